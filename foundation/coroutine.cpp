// The Python side of native coroutines, modelled on Objects/genobject.c:
// send/throw/close with `yield from` delegation, am_send so that tasks
// and `await` skip the StopIteration round trip, PEP 442 finalisation that
// closes a coroutine dropped while suspended.
#include "coroutine.hpp"
#include "detail/body_object.hpp"
#include "detail/runtime.hpp"
#include "detail/errstate.hpp"
#include "detail/send_protocol.hpp"
#include "traceback.hpp"

namespace orvex {

namespace {

using namespace detail;

struct CoroObject : BodyObject {
    PyObject *origin;  // cr_origin (owned), null when not tracked
};

PySendResult send_impl(PyObject *self, PyObject *arg, std::optional<Error> exc, PyObject **out) {
    auto *c = (CoroObject *) self;
    *out = nullptr;
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (c->finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (!c->started) {
        if (exc) {
            // Thrown in before the first step: raised at the very start.
            exc->restore();
            Py_XDECREF(add_native_entry(c->qualname, &c->site, nullptr));
            body_finish(c);
            return PYGEN_ERROR;
        }
        if (arg && arg != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        c->started = true;
    }
    c->running = true;
    Step s = resume(*c->frame_state, c->h, arg, std::move(exc), out);
    c->running = false;
    switch (s) {
    case Step::Suspended:
        return PYGEN_NEXT;
    case Step::Returned:
        body_finish(c);
        return PYGEN_RETURN;
    case Step::Yielded:
        Py_CLEAR(*out);
        PyErr_SetString(PyExc_SystemError, "coroutine body used co_yield");
        body_finish(c);
        return PYGEN_ERROR;
    case Step::Raised:
        break;
    }
    body_finish(c);
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        // As PEP 479: a StopIteration leaking out of the body is a bug.
        Error e;
        PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
        chain_from(e);
    }
    return PYGEN_ERROR;
}

using Methods = SendMethods<send_impl>;

PyObject *coro_iternext(PyObject *self) {
    PyObject *out;
    PySendResult r = send_impl(self, Py_None, std::nullopt, &out);
    if (r == PYGEN_RETURN && out == Py_None) {
        Py_DECREF(out);
        return nullptr;  // plain exhaustion
    }
    return send_result(r, out);
}

PyObject *coro_close(PyObject *self, PyObject *) {
    auto *c = (CoroObject *) self;
    if (!c->started || c->finished) {
        body_finish(c);
        Py_RETURN_NONE;
    }
    // The step ends the coroutine when its body returns or raises.  One that
    // is running (a body closing itself is refused) or that ignored
    // GeneratorExit and waits again stays as it is, as in CPython: a later
    // send() resumes it.
    return Methods::close_by_throwing(self, false);
}

// The am_await slot, which both the interpreter's `await` and a native
// body's call: a coroutine suspended on an awaitable of its own is driven
// by someone else (a task, another coroutine), and awaiting it too would
// take it over behind its driver's back.  Refused as `await` refuses a
// Python coroutine.  (A running one is left to send(), which reports it.)
PyObject *coro_am_await(PyObject *self) {
    auto *c = (CoroObject *) self;
    if (!c->running && c->frame_state && c->frame_state->inner) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

// The warning for a coroutine that was never awaited.  One whose origin was
// recorded says where it was made, through the warnings module's own
// helper, as CPython's coroutines do.
int warn_never_awaited(CoroObject *c) {
    if (c->origin) {
        static PyObject *helper = nullptr;  // kept for the life of the process
        if (!helper) {
            PyObject *warnings = PyImport_ImportModule("warnings");
            if (warnings) {
                helper = PyObject_GetAttrString(warnings, "_warn_unawaited_coroutine");
                Py_DECREF(warnings);
            }
            if (!helper) PyErr_Clear();
        }
        if (helper) {
            PyObject *r = PyObject_CallOneArg(helper, (PyObject *) c);
            Py_XDECREF(r);
            return r ? 0 : -1;
        }
    }
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                            c->qualname);
}

void coro_finalize(PyObject *self) {
    auto *c = (CoroObject *) self;
    if (c->finished) return;
    SavedError saved;
    if (!c->started) {
        if (warn_never_awaited(c) < 0) PyErr_WriteUnraisable(self);
        body_finish(c);
    } else {
        PyObject *r = coro_close(self, nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self);
    }
}

// A cycle of garbage through the body's parameters or locals: the frame is
// dropped (its destructors release what it holds), as CPython clears a
// generator's frame.
int coro_clear(PyObject *self) {
    auto *c = (CoroObject *) self;
    if (!c->running) body_finish(c);
    return 0;
}

void coro_dealloc(PyObject *self) {
    if (!body_dealloc_start(self)) return;  // resurrected
    Py_CLEAR(((CoroObject *) self)->origin);
    body_dealloc_end(self);
}

PyObject *coro_repr(PyObject *self) { return body_repr(self, "coroutine"); }

PyObject *get_origin(PyObject *self, void *) {
    auto *c = (CoroObject *) self;
    return Py_NewRef(c->origin ? c->origin : Py_None);
}
PyObject *get_suspended(PyObject *self, void *) {
    auto *c = (CoroObject *) self;
    return PyBool_FromLong(c->started && !c->finished && !c->running);
}

PyMethodDef coro_methods[] = {
    {"send", (PyCFunction) Methods::send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", (PyCFunction) (void (*)()) Methods::throw_, METH_FASTCALL, "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\nStopIteration."},
    {"close", (PyCFunction) coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {"__await__", (PyCFunction) body_self_method, METH_NOARGS, "Return an iterator to be used in await expression."},
    {},
};

PyGetSetDef coro_getset[] = {
    ORVEX_BODY_GETSET("cr"),
    {"cr_origin", get_origin, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {},
};

PyTypeObject *create_type() {
    PyType_Slot slots[] = {
        {Py_am_await, (void *) coro_am_await},
        {Py_am_send, (void *) Methods::am_send},
        {Py_tp_iter, (void *) body_self},
        {Py_tp_iternext, (void *) coro_iternext},
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, coro_getset},
        {Py_tp_members, body_members},
        {Py_tp_finalize, (void *) coro_finalize},
        {Py_tp_traverse, (void *) body_traverse},
        {Py_tp_clear, (void *) coro_clear},
        {Py_tp_dealloc, (void *) coro_dealloc},
        {Py_tp_repr, (void *) coro_repr},
        {0, nullptr},
    };
    PyType_Spec spec = {"builtins.coroutine", sizeof(CoroObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                            Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        slots};
    return builtin_type(&spec);
}

// cr_origin as CPython records it: ((filename, lineno, funcname), ...) of
// the innermost `depth` Python frames that made the coroutine, innermost
// first.
PyObject *origin_of_new_coroutine(int depth) {
    PyFrameObject *f = PyEval_GetFrame();  // borrowed
    Py_XINCREF(f);
    PyObject *items = PyList_New(0);
    while (items && f && depth-- > 0) {
        PyCodeObject *code = PyFrame_GetCode(f);
        PyObject *item = Py_BuildValue("(OiO)", code->co_filename, PyFrame_GetLineNumber(f),
                                       code->co_name);
        Py_DECREF(code);
        if (!item || PyList_Append(items, item) < 0) Py_CLEAR(items);
        Py_XDECREF(item);
        PyFrameObject *back = PyFrame_GetBack(f);
        Py_SETREF(f, back);
    }
    Py_XDECREF(f);
    if (!items) return nullptr;
    PyObject *origin = PyList_AsTuple(items);
    Py_DECREF(items);
    return origin;
}

} // namespace

PyTypeObject *coroutine_type() {
    static PyTypeObject *tp = shared_type("coroutine", sizeof(CoroObject), create_type);
    return tp;
}

PyObject *make_coroutine(std::coroutine_handle<> h, FrameState *frame_state, PyObject *name,
                         PyObject *qualname) {
    auto *c = body_new<CoroObject>(coroutine_type(), h, frame_state, name, qualname);
    if (!c) return nullptr;
    c->origin = nullptr;
    // sys.set_coroutine_origin_tracking_depth(): read where CPython reads it.
    if (int depth = PyThreadState_Get()->coroutine_origin_tracking_depth; depth > 0) {
        if (!(c->origin = origin_of_new_coroutine(depth))) {
            c->finished = true;  // not a coroutine to warn about
            Py_DECREF(c);
            return nullptr;
        }
    }
    PyObject_GC_Track((PyObject *) c);
    return (PyObject *) c;
}

} // namespace orvex
