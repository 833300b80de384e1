// Native coroutines: a C++20 coroutine body behind a Python coroutine object.
//
//     Coro handler(object websocket, object message) {
//         Local reply = make_dict({{names->type, names->pong}});
//         co_await call_method(websocket, names->send_json, reply);
//     }
//
// `Coro` bodies finish with None (plain `co_return;` or falling off the end);
// `CoroV` bodies must `co_return value;`.  The Python object created from
// either offers send/throw/close/__await__ and the am_send slot, so asyncio
// drives it exactly like an `async def` coroutine.
#pragma once

#include "frame.hpp"

namespace orvex {

template <bool ReturnsValue> struct BasicCoro;

struct CoroPromiseNone : PromiseBase {
    using PromiseBase::PromiseBase;
    BasicCoro<false> get_return_object();
    void return_void() {}
};

struct CoroPromiseValue : PromiseBase {
    using PromiseBase::PromiseBase;
    BasicCoro<true> get_return_object();
    void return_value(object v) { result = v.release().ptr(); }
};

template <bool ReturnsValue>
struct BasicCoro
    : OwnedBody<std::conditional_t<ReturnsValue, CoroPromiseValue, CoroPromiseNone>> {
    using BasicCoro::OwnedBody::OwnedBody;
};

using Coro = BasicCoro<false>;
using CoroV = BasicCoro<true>;

inline Coro CoroPromiseNone::get_return_object() {
    return Coro(std::coroutine_handle<CoroPromiseNone>::from_promise(*this));
}
inline CoroV CoroPromiseValue::get_return_object() {
    return CoroV(std::coroutine_handle<CoroPromiseValue>::from_promise(*this));
}

// Hand a suspended-at-start frame over to a new Python coroutine object.
PyObject *make_coroutine(std::coroutine_handle<> h, FrameState *frame_state, PyObject *name,
                         PyObject *qualname);

template <bool V>
object to_python(BasicCoro<V> &&c, PyObject *name, PyObject *qualname) {
    auto h = c.release();
    return check(make_coroutine(h, &h.promise(), name, qualname));
}

// The coroutine an on_wait hook (frame.hpp) makes to finish the await it
// was called for: part of the awaiting body's level of recursion.
template <bool V>
object to_python_within_await(BasicCoro<V> &&c, PyObject *name, PyObject *qualname) {
    c.h.promise().within_await = true;
    return to_python(std::move(c), name, qualname);
}

// The Python type of native coroutine objects (created on first use).
PyTypeObject *coroutine_type();

} // namespace orvex
