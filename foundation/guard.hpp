// `except Exception:` for native bodies.
//
//     std::optional<Error> failed;
//     try { ... co_await ...; }
//     ORVEX_EXCEPT_EXCEPTION(e, failed)
//     if (failed) {
//         Handling handling(*failed);   // handling.hpp: what is being handled
//         ... handle it, awaiting if needed ...
//     }
//
// Ordinary failures are parked in the slot so the handler can run outside
// the catch block (C++ cannot `co_await` there); CancelledError,
// KeyboardInterrupt, SystemExit and GeneratorExit are rethrown at once.
#pragma once

#include "handling.hpp"
#include "py.hpp"

#define ORVEX_EXCEPT_EXCEPTION(e, slot)                                                      \
    catch (::orvex::Error & e) {                                                             \
        if (!::orvex::is_exception(e)) throw;                                                \
        slot.emplace(std::move(e));                                                          \
    }

namespace orvex {

// `raise` of a failure parked by ORVEX_EXCEPT_EXCEPTION, after its handler
// has run (the same exception object, traceback included).
[[noreturn]] inline void rethrow(std::optional<Error> &failed) {
    Error e = std::move(*failed);
    failed.reset();
    throw e;
}

} // namespace orvex
