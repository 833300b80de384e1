// The suspended state of a native coroutine or async generator body, and
// the awaiter that lets such a body `co_await` any Python awaitable.
//
// A C++20 coroutine body only ever suspends at one of two places:
//   * a `co_await` on a Python awaitable that did not finish at once; the
//     frame then delegates to that awaitable's iterator (`inner`) exactly
//     like `yield from`: values sent in go down to it, values it yields go
//     up to whoever drives us (normally an asyncio.Task), `throw` is
//     forwarded into it, and `close` closes it first;
//   * a `co_yield` in an async generator body.
// `resume()` below is the one routine that moves a frame forward; the
// coroutine and async generator objects are thin protocol shells around it.
#pragma once

#include "py.hpp"

#include <coroutine>
#include <optional>

namespace orvex {

struct FrameState {
    // Iterator of the awaitable the body is suspended on (owned), or null.
    PyObject *inner = nullptr;
    // First value the awaitable yielded while the body was running; handed
    // up to the driver once the body has suspended (owned).
    PyObject *yielded = nullptr;
    // What the pending `co_await` / `co_yield` receives when resumed.
    PyObject *resume_value = nullptr;
    std::optional<Error> resume_error;
    // Async generators: the value given to `co_yield` (owned).
    PyObject *agen_value = nullptr;
    bool agen_yielded = false;
    // Outcome of the body once it has run to its end.
    PyObject *result = nullptr;
    std::optional<Error> error;
    bool done = false;

    FrameState() = default;
    FrameState(const FrameState &) = delete;
    ~FrameState() {
        Py_XDECREF(inner);
        Py_XDECREF(yielded);
        Py_XDECREF(resume_value);
        Py_XDECREF(agen_value);
        Py_XDECREF(result);
    }

    int traverse(visitproc visit, void *arg) {
        Py_VISIT(inner);
        Py_VISIT(yielded);
        Py_VISIT(resume_value);
        Py_VISIT(agen_value);
        Py_VISIT(result);
        return 0;
    }

    void capture_unhandled();
};

// `awaitable.__await__()` as the interpreter's own `await` obtains it.
// Native coroutines are their own iterators and are driven through am_send.
PyObject *await_iter(PyObject *awaitable);

// `co_await obj` inside a native body.
struct PyAwaiter {
    FrameState *st;
    object awaitable;
    object value{};
    std::optional<Error> err{};
    bool suspended = false;

    bool await_ready();
    void await_suspend(std::coroutine_handle<>) noexcept { suspended = true; }
    object await_resume();
};

// `co_await next_item(it)`: one step of `async for`; an empty result
// means StopAsyncIteration.
struct AnextAwaiter : PyAwaiter {
    std::optional<object> await_resume();
};

// Outcome of one `resume()`.
enum class Step {
    Suspended,  // the body awaits something; *out is the value to pass up
    Yielded,    // the body reached `co_yield`; *out is the yielded value
    Returned,   // the body ended; *out is its result
    Raised      // the body ended with an exception, now set in Python
};

// Move a frame forward.  Exactly one of `arg` (a value to send; borrowed)
// and `exc` (an exception to throw in) is given.  Runs the delegation to
// the inner iterator first, then the body itself if the inner one is done.
Step resume(FrameState &st, std::coroutine_handle<> h, PyObject *arg,
            std::optional<Error> exc, PyObject **out);

// Coroutine frames are allocated and freed at the rate of handled messages;
// recycle them by size class (the GIL serialises every allocation).
void *frame_alloc(std::size_t size);
void frame_free(void *p, std::size_t size) noexcept;

// Common promise behaviour: every `co_await` of a Python object goes
// through PyAwaiter; exceptions escaping the body are recorded.
struct PromiseBase : FrameState {
    static void *operator new(std::size_t size) { return frame_alloc(size); }
    static void operator delete(void *p, std::size_t size) noexcept { frame_free(p, size); }
    PyAwaiter await_transform(handle awaitable) {
        return PyAwaiter{this, nb::borrow(awaitable)};
    }
    PyAwaiter await_transform(object &&awaitable) {
        return PyAwaiter{this, std::move(awaitable)};
    }
    template <typename A>
        requires std::is_base_of_v<PyAwaiter, std::remove_cvref_t<A>>
    std::remove_cvref_t<A> await_transform(A &&a) {
        std::remove_cvref_t<A> moved(std::forward<A>(a));
        moved.st = this;
        return moved;
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept {
        done = true;
        return {};
    }
    void unhandled_exception() { capture_unhandled(); }
};

// Awaiters built outside the promise get their frame state later.
AnextAwaiter next_item(handle async_iterator);

} // namespace orvex
