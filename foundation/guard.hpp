// A caught failure, held by a native body until its handler has run:
// `except Exception:`, `try/finally` and `async with` (aio.hpp) all park
// what they caught in one.
//
// C++ cannot `co_await` inside a catch block, so a native handler runs after
// the catch has ended, with the failure parked here:
//
//     Caught failed;
//     try { ... co_await ...; }
//     ORVEX_EXCEPT_EXCEPTION(e, failed)
//     if (failed) {
//         Handling handling(failed);   // handling.hpp: what is being handled
//         ... handle it, awaiting if needed ...
//     }
//
// and `try: ... finally: ...` whose cleanup is awaited:
//
//     Caught pending;
//     try { ...body... } catch (...) { pending.capture(); }
//     {
//         Handling handling(pending);  // the cleanup sees it handled
//         try { co_await cleanup(); } catch (...) { pending.capture(); }
//     }
//     pending.rethrow();               // what is pending, if anything
//
// As in Python, a failure of the cleanup replaces the body's and carries it
// as `__context__` (set by the Handling, as it is raised).
//
// A body may hold it across suspensions, as a Python frame holds `e` of
// `except ... as e`: it links itself into the running frame, whose
// collector traversal visits the exception (and through it its traceback,
// context and cause), and a frame dropped by the collector releases it.
// CancelledError, KeyboardInterrupt, SystemExit and GeneratorExit pass
// through ORVEX_EXCEPT_EXCEPTION at once.
#pragma once

#include "frame.hpp"
#include "py.hpp"

#include <optional>

namespace orvex {

// Turn the C++ exception in flight into a Python one (inside a catch).
Error current_error();

class Caught : public FrameLinked<Caught, &FrameState::caught> {
public:
    // Linked into the frame when it first holds a failure: the guard of a
    // send that succeeds (nearly every one) costs nothing.
    Caught() noexcept : FrameLinked(Later{}) {}
    Caught(const Caught &) = delete;
    Caught &operator=(const Caught &) = delete;

    explicit operator bool() const noexcept { return failure_.has_value(); }
    bool has_value() const noexcept { return failure_.has_value(); }
    Error &operator*() noexcept { return *failure_; }
    const Error &operator*() const noexcept { return *failure_; }
    Error *operator->() noexcept { return &*failure_; }
    const Error *operator->() const noexcept { return &*failure_; }
    // The exception object, or null when nothing is held.
    PyObject *exception() const noexcept { return failure_ ? failure_->value().ptr() : nullptr; }

    // Hold `e`, or the exception set in Python, instead of what was held.
    void emplace(Error &&e) noexcept {
        link_once();
        failure_.reset();
        failure_.emplace(std::move(e));
    }
    void emplace() {
        link_once();
        failure_.reset();
        failure_.emplace();
    }
    // Inside a catch block: hold what is in flight (a C++ failure becomes
    // the Python exception it stands for).
    void capture() { emplace(current_error()); }
    void reset() noexcept { failure_.reset(); }

    // `raise` of what is held, if anything: the same exception object,
    // traceback included.  Nothing is held afterwards.
    void rethrow() {
        if (failure_) throw take();
    }
    // What is held (there must be something), leaving nothing.
    Error take() noexcept {
        Error e = std::move(*failure_);
        failure_.reset();
        return e;
    }

private:
    std::optional<Error> failure_;
};

// `raise` of a failure that is held.
[[noreturn]] inline void rethrow(Caught &failed) { throw failed.take(); }

} // namespace orvex

#define ORVEX_EXCEPT_EXCEPTION(e, slot)                                                      \
    catch (::orvex::Error & e) {                                                             \
        if (!::orvex::is_exception(e)) throw;                                                \
        slot.emplace(std::move(e));                                                          \
    }

// Every handler of a caught failure opens a Handling of it.
#include "handling.hpp"
