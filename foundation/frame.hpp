// A native coroutine or async generator body: `Local`, its variables the
// collector sees; the awaiter that lets it `co_await` any Python awaitable;
// the promise every body type builds on; `resume()`.  The frame's state
// itself is detail/frame_state.hpp.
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
#include "detail/frame_state.hpp"

#include <coroutine>
#include <optional>
#include <source_location>

namespace orvex {

// A Python reference held by a native body across its suspensions.  Plain
// `object` locals work, but the collector cannot see them; a `Local` links
// itself into the frame that is running when it is created, so that a cycle
// through it (a generator stored on the object its body holds) is found and
// collected as Python would.  For variables of coroutine bodies only.
class Local : public object, public FrameLinked<Local, &FrameState::locals> {
public:
    Local() noexcept = default;
    Local(object &&o) noexcept : object(std::move(o)) {}
    Local(const object &o) noexcept : object(o) {}
    Local(const Local &o) noexcept : object(o), FrameLinked(o) {}
    Local(Local &&o) noexcept : object(std::move(static_cast<object &>(o))), FrameLinked(o) {}
    Local &operator=(object &&o) noexcept {
        object::operator=(std::move(o));
        return *this;
    }
    Local &operator=(const object &o) noexcept {
        object::operator=(o);
        return *this;
    }
    Local &operator=(const Local &o) noexcept {
        object::operator=(o);
        return *this;
    }
    Local &operator=(Local &&o) noexcept {
        object::operator=(std::move(static_cast<object &>(o)));
        return *this;
    }
};

// What a nested function captured from its enclosing call.
struct Closure {
    object value;
};

// `awaitable.__await__()` as the interpreter's own `await` obtains it.
// Coroutines (Python's, native ones, generator-based ones) are their own
// iterators and are driven through am_send; one that another awaiter is
// driving is refused.
PyObject *await_iter(PyObject *awaitable);

// Look up, once per module, what every later await needs from the
// interpreter (see frame.cpp).
void await_init();

// `co_await obj` inside a native body.
//
// Like `yield from`, the first step runs in await_ready: an awaitable that
// completes at once (the usual case) never suspends the body, and its
// result or failure goes straight to await_resume.  Nothing runs between
// the two, so a failure stays set in the interpreter until await_resume
// raises it.  The frame is looked up (current_frame()) only when the body
// really suspends.
struct PyAwaiter {
    // Called when the first step did not complete the awaitable, with its
    // iterator and what that step yielded (both handed over): returns the
    // awaitable to wait on instead (whose first step is taken next), or
    // null with an exception set.  A body can so do something only for an
    // await that really waits (arm a time limit, say) and keep the common
    // path free of it.
    using WaitHook = PyObject *(*)(PyObject *iter, PyObject *yielded) noexcept;

    std::source_location where;     // of the `co_await`, for a traceback
    PyObject *awaitable = nullptr;  // owned until the first step takes it over
    PyObject *value = nullptr;      // owned: the result, when it came at once
    FrameState *frame_state = nullptr;       // the awaiting frame, once suspended
    WaitHook on_wait = nullptr;
    bool failed = false;            // the first step raised (set in Python)

    PyAwaiter() = default;
    explicit PyAwaiter(object &&aw, WaitHook hook = nullptr) noexcept
        : awaitable(aw.release().ptr()), on_wait(hook) {}
    PyAwaiter(object &&aw, const std::source_location &at) noexcept
        : where(at), awaitable(aw.release().ptr()) {}
    PyAwaiter(PyAwaiter &&o) noexcept
        : where(o.where), awaitable(std::exchange(o.awaitable, nullptr)),
          value(std::exchange(o.value, nullptr)),
          frame_state(o.frame_state), on_wait(o.on_wait), failed(o.failed) {}
    PyAwaiter(const PyAwaiter &) = delete;
    ~PyAwaiter() {
        // Both are taken in the usual run: test before the release, which
        // the compiler may keep out of line in a large body.
        if (awaitable) Py_DECREF(awaitable);
        if (value) Py_DECREF(value);
    }

    bool await_ready() { return first_step(false); }
    void await_suspend(std::coroutine_handle<>) noexcept { frame_state->leave(); }
    object await_resume() {
        if (!frame_state && !failed)  // came at once
            return nb::steal(std::exchange(value, nullptr));
        return resume_slow();
    }
    // What the driver delivered on resumption: a value, or an exception.
    object take_outcome();

protected:
    // await_ready(): take the awaitable's iterator and the first step on
    // it; `from_anext` reports an awaitable that is none as `async for`
    // reports a result of __anext__.
    bool first_step(bool from_anext);
    object resume_slow();
    // Raise the failure of this await from the body `frame` (the one
    // resumed, else the running one), with the body's traceback entry.
    [[noreturn]] void raise_here(FrameState *frame);
    // The body goes on waiting on `it` (owned), whose first step yielded
    // `yielded` (owned) up to the driver.
    void suspend_on(PyObject *it, PyObject *yielded) noexcept;
};

// `co_await next_item(it)`: one step of `async for`; an empty result
// means StopAsyncIteration.
struct AnextAwaiter : PyAwaiter {
    using PyAwaiter::PyAwaiter;
    bool await_ready() { return first_step(true); }
    // Built in place: a Local moved into the optional would link twice.
    std::optional<Local> await_resume() {
        if (!frame_state && !failed)  // the item came at once
            return std::optional<Local>(std::in_place, nb::steal(std::exchange(value, nullptr)));
        return item_slow();
    }

private:
    std::optional<Local> item_slow();
};

// `co_await continue_await(iter, yielded)`: the rest of an await whose
// first step was taken elsewhere (see PyAwaiter::on_wait): wait on the
// iterator `iter`, whose first step yielded `yielded` up to the driver.
struct ContinuedAwaiter : PyAwaiter {
    object iter, yielded;
    bool await_ready() noexcept {
        suspend_on(iter.release().ptr(), yielded.release().ptr());
        return false;
    }
};
inline ContinuedAwaiter continue_await(object &&iter, object &&yielded) {
    return ContinuedAwaiter{{}, std::move(iter), std::move(yielded)};
}

// A helper that returns a PyAwaiter (`co_await helper(...)`) may finish at
// once: `ready_value(v)` then, with no awaitable made; `awaiting(obj)`
// otherwise.
inline PyAwaiter ready_value(object v) {
    PyAwaiter a;
    a.value = v.release().ptr();
    return a;
}
inline PyAwaiter awaiting(object awaitable, PyAwaiter::WaitHook on_wait = nullptr) {
    return PyAwaiter(std::move(awaitable), on_wait);
}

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
Step resume(FrameState &frame_state, std::coroutine_handle<> h, PyObject *arg,
            std::optional<Error> &&exc, PyObject **out);

// Coroutine frames are allocated and freed at the rate of handled messages;
// recycle them by size class (the GIL serialises every allocation).
void *frame_alloc(std::size_t size);
void frame_free(void *p, std::size_t size) noexcept;

// Common promise behaviour: every `co_await` of a Python object goes
// through PyAwaiter; exceptions escaping the body are recorded.
struct PromiseBase : FrameState {
    static void *operator new(std::size_t size) { return frame_alloc(size); }
    static void operator delete(void *p, std::size_t size) noexcept { frame_free(p, size); }
    // Each await notes where it is, for the traceback of a failure that
    // comes out of it: a constant stored with the awaiter.
    using Where = std::source_location;
    PyAwaiter await_transform(handle awaitable, Where where = Where::current()) {
        return PyAwaiter(nb::borrow(awaitable), where);
    }
    PyAwaiter await_transform(object &&awaitable, Where where = Where::current()) {
        return PyAwaiter(std::move(awaitable), where);
    }
    // An awaiter made by a helper is awaited where it is: the temporary
    // lives in the frame until the end of the full expression.
    template <typename A>
        requires std::is_base_of_v<PyAwaiter, std::remove_cvref_t<A>>
    A &&await_transform(A &&a, Where where = Where::current()) noexcept {
        a.where = where;
        return static_cast<A &&>(a);
    }
    PromiseBase() = default;
    // Sees the frame's own copies of the body's parameters (C++ hands them
    // to a promise constructor that accepts them).
    template <typename... A> explicit PromiseBase(A &...args) {
        static_assert((0 + ... + int(kSeenParam<A>)) <= kMaxVisibleParams,
                      "a body with more object parameters than kMaxVisibleParams: the "
                      "collector would not see the rest (raise the limit)");
        (see_param(args), ...);
    }

    struct StartAwaiter {
        FrameState *frame_state;
        bool await_ready() noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) noexcept {}
        void await_resume() noexcept { frame_state->enter(); }
    };
    // Where the body is (the traceback's line when no step of it is known).
    StartAwaiter initial_suspend(Where where = Where::current()) noexcept {
        body_site = where;
        return {this};
    }
    std::suspend_always final_suspend() noexcept {
        done = true;
        leave();
        return {};
    }
    void unhandled_exception() { capture_unhandled(); }

private:
    // The parameters recorded: exactly `object` and `Closure` (overload
    // resolution picks the template for anything else, Local included).
    template <typename T>
    static constexpr bool kSeenParam = std::is_same_v<std::remove_cvref_t<T>, object> ||
                                       std::is_same_v<std::remove_cvref_t<T>, Closure>;
    void see_param(const object &o) noexcept { see(&o); }
    void see_param(const Closure &c) noexcept { see(&c.value); }
    template <typename T> void see_param(const T &) noexcept {}
    // Within bounds: the constructor's static_assert counted them.
    void see(const object *o) noexcept { params[nparams++] = o; }
};

// What a body function returns (Coro, CoroV, AsyncGen): the frame, owned
// until to_python() hands it to the Python object that drives it.
template <class Promise> struct OwnedBody {
    using promise_type = Promise;
    std::coroutine_handle<promise_type> h;

    explicit OwnedBody(std::coroutine_handle<promise_type> handle) : h(handle) {}
    OwnedBody(OwnedBody &&o) noexcept : h(std::exchange(o.h, {})) {}
    OwnedBody(const OwnedBody &) = delete;
    ~OwnedBody() {
        if (h) h.destroy();
    }
    std::coroutine_handle<promise_type> release() { return std::exchange(h, {}); }
};

// Raises the TypeError of `async for` over an object without __anext__.
[[noreturn]] void no_anext(PyTypeObject *tp);

inline AnextAwaiter next_item(handle async_iterator) {
    PyTypeObject *tp = Py_TYPE(async_iterator.ptr());
    if (!tp->tp_as_async || !tp->tp_as_async->am_anext) no_anext(tp);
    return AnextAwaiter(check(tp->tp_as_async->am_anext(async_iterator.ptr())));
}

} // namespace orvex
