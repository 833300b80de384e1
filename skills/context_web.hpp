// The skill context's browser and language-model methods, added to
// OrvexContext while the class is built (see skills/scriptling.cpp).
#pragma once

#include "foundation/module.hpp"

void add_context_web_methods(orvex::ClassBuilder &cls);
