// What the other source files of orvex.skills.scriptling share with its
// chief source.
#pragma once

#include "foundation/orvex.hpp"

// The module, for globals looked up at call time (`asyncio`, `Path`,
// `OUTPUT_DIR`, `logger`, ...).  Valid once the module has been imported.
const orvex::Module &scriptling_module();
