// Python statements that native bodies need: `with`, `async with`,
// `async for`, guarded blocks and logging through the module's logger.
#pragma once

#include "frame.hpp"
#include "handling.hpp"

#include <optional>

namespace orvex {

// Turn the C++ exception in flight into a Python one (inside a catch).
Error current_error();

// `aiter(obj)` as `async for` takes it: the iterator must have __anext__.
object aiter(handle iterable);

// `with cm as value:` —
//
//     with(cm, [&](handle value) { ...body... });
//
// `__exit__` gets the body's failure (or three Nones); unless it returns
// true the failure goes on.  A failure of `__exit__` itself replaces the
// body's and carries it as `__context__`, as in Python.
class With {
public:
    explicit With(handle cm);
    handle value() const { return value_; }
    // After the body: rethrow the failure unless __exit__ suppressed it.
    void exit(std::optional<Error> &failed);

private:
    object cm_;
    object exit_;
    object value_;
};

template <class Body>
void with(handle cm, Body &&body) {
    With w(cm);
    std::optional<Error> failed;
    try {
        body(w.value());
    } catch (...) {
        failed.emplace(current_error());
    }
    w.exit(failed);
}

// `async with cm:` —
//
//     AsyncWith with;
//     co_await with.enter(cm);
//     std::optional<Error> failed;
//     try { ...body... } catch (...) { failed.emplace(current_error()); }
//     object suppressed;
//     {
//         Handling handling(failed);   // __aexit__ runs with it handled
//         suppressed = co_await with.exit(failed);
//     }
//     AsyncWith::rethrow_unless(suppressed, failed);
//
// Split in two because C++ cannot await inside a catch block.
class AsyncWith {
public:
    object enter(handle cm);
    // Awaitable of __aexit__ with the failure (or three Nones).
    object exit(const std::optional<Error> &failed);
    // After awaiting exit(): rethrow the failure unless it was suppressed.
    static void rethrow_unless(handle suppressed, std::optional<Error> &failed);

private:
    // Locals of the body that holds the statement: the collector sees the
    // context manager (an `asyncio.timeout` refers back to the task).
    Local cm_;
    Local aexit_;
};

// `asyncio.current_task().cancelling()`: the cancellations requested of
// the running task and not yet withdrawn (0 outside a task).  Code that
// swallows a CancelledError it caused compares this before and after its
// wait, as `asyncio.timeout` does: a count that grew means the running task
// was cancelled meanwhile, and that cancellation must go on.
Py_ssize_t cancel_requests();

// Raises asyncio.CancelledError when cancel_requests() has grown past `before`.
void keep_cancellation(Py_ssize_t before);

// Logging with complete messages; `exception` logs at ERROR with the
// traceback of `e`, as `logger.exception` does inside an except block.
enum class Level { Debug, Info, Warning, Error };
void log(handle logger, Level level, handle message);
void log_exception(handle logger, handle message, const Error &e);

} // namespace orvex
