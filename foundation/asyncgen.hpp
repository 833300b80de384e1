// Native async generators: a C++20 coroutine body that both awaits Python
// awaitables and `co_yield`s items, behind a Python async iterator object
// (__aiter__, __anext__, asend, athrow, aclose).
//
//     AsyncGen events(object self) {
//         co_yield make_event(...);
//         co_await asyncio_sleep(...);
//     }
//
// Nothing of the body runs before the first __anext__.  Cleanup belongs in
// destructors (RAII guards); they run when the body ends, when it is
// closed, and when the object is dropped (through asyncio's async
// generator finaliser hook when an event loop installed one).
#pragma once

#include "coroutine.hpp"

namespace orvex {

struct AsyncGen;

struct AsyncGenPromise : PromiseBase {
    using PromiseBase::PromiseBase;
    AsyncGen get_return_object();
    void return_void() {}

    struct YieldAwaiter {
        FrameState *frame_state;
        bool await_ready() noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) noexcept { frame_state->leave(); }
        void await_resume() {
            frame_state->enter();
            if (frame_state->resume_error) {
                Error e = std::move(*frame_state->resume_error);
                frame_state->resume_error.reset();
                e.restore();
                frame_state->trace(&frame_state->suspended_at);  // thrown in at this yield
                throw Error();
            }
        }
    };
    YieldAwaiter yield_value(object v, Where where = Where::current()) {
        suspended_at = where;
        agen_value = v.release().ptr();
        agen_yielded = true;
        return YieldAwaiter{this};
    }
};

struct AsyncGen : OwnedBody<AsyncGenPromise> {
    using OwnedBody::OwnedBody;
};

inline AsyncGen AsyncGenPromise::get_return_object() {
    return AsyncGen(std::coroutine_handle<AsyncGenPromise>::from_promise(*this));
}

PyObject *make_async_generator(std::coroutine_handle<> h, FrameState *frame_state, PyObject *name,
                               PyObject *qualname);

inline object to_python(AsyncGen &&g, PyObject *name, PyObject *qualname) {
    auto h = g.release();
    return check(make_async_generator(h, &h.promise(), name, qualname));
}

PyTypeObject *async_generator_type();

// The type of the awaitables that __anext__/asend/athrow/aclose return.
PyTypeObject *async_generator_step_type();

} // namespace orvex
