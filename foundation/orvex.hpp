// Everything a module source needs from the foundation, in one include (the
// files under detail/ are the foundation's own).  README.md says which
// concept lives where; the platform headers (posix_io.hpp,
// process_group.hpp, job_object.hpp) stay separate includes, so that only
// the sources that start processes or call the OS directly see <unistd.h>
// or <windows.h>.
#pragma once

#include "py.hpp"          // object/handle, Error, check(), calls, dicts, imports
#include "frame.hpp"       // awaiting Python from a body, Local, next_item
#include "coroutine.hpp"   // Coro, CoroV
#include "asyncgen.hpp"    // AsyncGen
#include "function.hpp"    // the Python function around a body
#include "module.hpp"      // Module (globals at call time), ClassBuilder
#include "guard.hpp"       // Caught, ORVEX_EXCEPT_EXCEPTION
#include "handling.hpp"    // Handling
#include "aio.hpp"         // With, AsyncWith, aiter, cancellation
#include "logging.hpp"     // log, log_exception
#include "traceback.hpp"   // format_error
#include "boundary.hpp"    // at_c_boundary
#include "text.hpp"        // cat, TEXT
#include "kwnames.hpp"     // kwnames
#include "names.hpp"       // ORVEX_NAMES tables
#include "detail/errstate.hpp"  // SavedError
