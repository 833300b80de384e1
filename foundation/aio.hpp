// Python statements that native bodies need: `with`, `async with`,
// `async for`, and the cancellation checks of code that waits.
#pragma once

#include "frame.hpp"
#include "guard.hpp"
#include "handling.hpp"

#include <optional>

namespace orvex {

// `aiter(obj)` as `async for` takes it: the iterator must have __anext__.
object aiter(handle iterable);

// The end of a `with` or `async with` whose __exit__/__aexit__ returned
// `suppressed`: the body's failure, if any, is dropped when that is true and
// raised again otherwise.  Inline: every `async with` of a turn ends here.
inline void exit_returned(Caught &failed, handle suppressed) {
    if (!failed) return;
    if (truthy(suppressed)) {
        failed.reset();
        return;
    }
    rethrow(failed);
}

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
    void exit(Caught &failed);

private:
    object cm_;
    object exit_;
    object value_;
};

template <class Body>
void with(handle cm, Body &&body) {
    With w(cm);
    Caught failed;
    try {
        body(w.value());
    } catch (...) {
        failed.capture();
    }
    w.exit(failed);
}

// `async with cm as value:` —
//
//     AsyncWith with;
//     Local value = co_await with.enter(cm);
//     try { ...body... } catch (...) { with.capture(); }
//     co_await with.exit();
//
// exit() awaits `__aexit__` with the body's failure (or three Nones) being
// handled, as in Python, then raises the failure again unless `__aexit__`
// returned true.  A failure of `__aexit__` itself replaces the body's and
// carries it as `__context__`.  Split in two because C++ cannot await
// inside a catch block.
class AsyncWith {
public:
    object enter(handle cm);
    // Inside a catch block around the body: what it raised.
    void capture() { failed_.capture(); }
    class Exit;
    inline Exit exit();

private:
    object open_exit();
    object call_exit();

    // Held by the body that holds the statement, where the collector sees
    // them: the context manager (an `asyncio.timeout` refers back to the
    // task) and the body's failure, handled while `__aexit__` runs.
    Local cm_;
    Local aexit_;
    Caught failed_;
    std::optional<Handling> handling_;
};

// The awaiter of AsyncWith::exit(): the failure is handled from the call of
// `__aexit__` until the awaiter ends with the `co_await`.
class AsyncWith::Exit : public PyAwaiter {
public:
    explicit Exit(AsyncWith &with) : PyAwaiter(with.open_exit()), with_(&with) {}
    Exit(Exit &&o) noexcept : PyAwaiter(std::move(o)), with_(std::exchange(o.with_, nullptr)) {}
    ~Exit() {
        if (with_) with_->handling_.reset();
    }
    void await_resume() {
        Caught &failed = with_->failed_;
        object suppressed;
        try {
            suppressed = PyAwaiter::await_resume();
        } catch (...) {
            failed.reset();  // replaced by what __aexit__ raised
            throw;
        }
        exit_returned(failed, suppressed);
    }

private:
    AsyncWith *with_;
};

inline AsyncWith::Exit AsyncWith::exit() { return Exit(*this); }

// `asyncio.current_task().cancelling()`: the cancellations requested of
// the running task and not yet withdrawn (0 outside a task).  Code that
// swallows a CancelledError it caused compares this before and after its
// wait, as `asyncio.timeout` does: a count that grew means the running task
// was cancelled meanwhile, and that cancellation must go on.
Py_ssize_t cancel_requests();

// Raises asyncio.CancelledError when cancel_requests() has grown past `before`.
void keep_cancellation(Py_ssize_t before);

} // namespace orvex
