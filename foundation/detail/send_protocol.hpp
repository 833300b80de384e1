// The Python face of a native send function, shared by coroutines and the
// step awaitables of async generators.
//
// Both types reduce every resumption to one function of the shape
//
//     PySendResult send(Obj *, PyObject *arg, std::optional<Error> thrown, PyObject **out)
//
// (the am_send slot with an exception to throw in), and build send(),
// throw() and close() on top of it exactly as Objects/genobject.c builds
// gen_send, gen_throw and gen_close on gen_send_ex2.  What they add of their
// own (a coroutine's plain exhaustion in __next__, the step's retiring close
// before 3.13) stays with them.
#pragma once

#include "../py.hpp"

#include <optional>

namespace orvex {

using SendFunction = PySendResult (*)(PyObject *self, PyObject *arg, std::optional<Error> thrown,
                                      PyObject **out);

// Normalise the arguments of `throw(typ[, val[, tb]])` into a raised
// exception.  `method` ("throw", "athrow") names the caller in messages and
// warnings.
std::optional<Error> exception_from_throw_args(PyObject *const *args, Py_ssize_t nargs,
                                               const char *method);

// Set StopIteration carrying `value` (wrapping it so tuples survive).
void set_stop_iteration(PyObject *value);

// What send() and throw() return for one step: the yielded value, or NULL
// with StopIteration carrying the returned value, or NULL with the error.
PyObject *send_result(PySendResult r, PyObject *out);

// What close() returns once GeneratorExit was thrown in and the body took
// its step: None when the body ended (returned, or let GeneratorExit or a
// StopIteration, and for an async generator's `step` a StopAsyncIteration,
// out), except that from 3.13 on a coroutine's close() returns the value
// its body returned; the RuntimeError "coroutine ignored GeneratorExit"
// when it yielded again; the body's own error otherwise.
PyObject *close_result(PySendResult r, PyObject *out, bool step);

// send(arg), throw(...) and the am_send slot, for a type whose resumption is
// `Send`.
template <SendFunction Send> struct SendMethods {
    static PySendResult am_send(PyObject *self, PyObject *arg, PyObject **out) {
        return Send(self, arg, std::nullopt, out);
    }
    static PyObject *send(PyObject *self, PyObject *arg) {
        PyObject *out;
        PySendResult r = Send(self, arg, std::nullopt, &out);
        return send_result(r, out);
    }
    static PyObject *throw_(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
        std::optional<Error> thrown = exception_from_throw_args(args, nargs, "throw");
        if (!thrown) return nullptr;
        PyObject *out;
        PySendResult r = Send(self, nullptr, std::move(thrown), &out);
        return send_result(r, out);
    }
    // Throw GeneratorExit in and report as close() does.
    static PyObject *close_by_throwing(PyObject *self, bool step) {
        PyErr_SetNone(PyExc_GeneratorExit);
        PyObject *out;
        PySendResult r = Send(self, nullptr, Error(), &out);
        return close_result(r, out, step);
    }
};

} // namespace orvex
