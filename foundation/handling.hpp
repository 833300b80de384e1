// The exception being handled, as the interpreter sees it, while a native
// `except`/`finally` handler runs.
//
// C++ cannot await inside a catch block, so a native handler runs after the
// catch has ended (guard.hpp parks the failure), where the interpreter
// would not know that anything is being handled: an exception raised in
// the handler would get no `__context__`, and Python code it calls would
// find `sys.exception()` empty.  A `Handling` at the top of the handler
// says what is being handled, for as long as it is in scope:
//
//     if (failed) {
//         Handling handling(failed);
//         co_await reply_error(...);    // raises with __context__ = *failed
//     }
//
// It sets the interpreter's handled exception and puts back the previous
// one when it ends.  In a native coroutine or async generator body it
// lives across suspensions as a Python frame's own exception state does:
// resume() (frame.cpp) puts the driver's handled exception back whenever
// the body suspends and the body's again whenever it resumes, so nothing
// the body handles is seen by other tasks meanwhile.  A body with no
// handler of its own changes nothing and so sees its caller's, as the
// interpreter's lookup skips frames that handle nothing.
// What the handlers of a suspended body hold is visited by its frame's
// collector traversal (traverse()), as a Python frame's handled exception
// is.
#pragma once

#include "guard.hpp"
#include "py.hpp"

#include <optional>

namespace orvex {

struct FrameState;

class Handling {
public:
    explicit Handling(const Error &e) noexcept : Handling(e.value().ptr()) {}
    // Handles nothing when nothing was caught: a `finally:` reached
    // without a failure, an `async with` body that ended well.
    explicit Handling(const Caught &failed) noexcept : Handling(failed.exception()) {}
    explicit Handling(PyObject *exc) noexcept;
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;
    ~Handling();

    // resume() around one step of a frame whose body is inside a handler
    // (frame_state.handling set): `reinstate` before the step, `set_aside` after it
    // if the body is still inside one.
    static void reinstate(FrameState &frame_state) noexcept;
    static void set_aside(FrameState &frame_state) noexcept;
    // Raise `thrown` again where the handled exception is set, which makes
    // that its `__context__`.
    static void chain(std::optional<Error> &thrown);
    // The collector's visit of what the handlers of a suspended body hold
    // (`innermost`: FrameState::handling): the exception each handles and
    // what each will put back.
    static int traverse(const Handling *innermost, visitproc visit, void *arg);

private:
    Handling *outermost() noexcept;

    PyObject *exc_ = nullptr;     // owned; null: handles nothing
    // What the interpreter's slot held before this one took it (owned, or
    // null), put back when it ends.  For the outermost handler of a body
    // that suspended, refreshed at every resumption: the driver may differ.
    PyObject *saved_ = nullptr;
    Handling *enclosing_ = nullptr;  // the next one out in the same frame
    FrameState *frame_ = nullptr;    // the body it belongs to, if any
};

} // namespace orvex
