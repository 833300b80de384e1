// The Python side of native coroutines, modelled on Objects/genobject.c:
// send/throw/close with `yield from` delegation, am_send so that tasks
// and `await` skip the StopIteration round trip, PEP 442 finalisation that
// closes a coroutine dropped while suspended.
#include "coroutine.hpp"
#include "runtime.hpp"
#include "errstate.hpp"
#include "send_protocol.hpp"
#include "pyframe.hpp"
#include "body_names.hpp"

#include <structmember.h>

namespace orvex {

namespace {

struct CoroObject {
    PyObject_HEAD
    std::coroutine_handle<> h;
    FrameState *st;
    PyObject *name;
    PyObject *qualname;
    PyObject *weakrefs;
    bool started;
    bool running;
    bool finished;
};

void finish(CoroObject *c) {
    c->finished = true;
    if (c->h && !c->st->executing) {
        auto h = std::exchange(c->h, {});
        c->st = nullptr;
        h.destroy();
    }
}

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
            finish(c);
            exc->restore();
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
    Step s = resume(*c->st, c->h, arg, std::move(exc), out);
    c->running = false;
    switch (s) {
    case Step::Suspended:
        return PYGEN_NEXT;
    case Step::Returned:
        finish(c);
        return PYGEN_RETURN;
    case Step::Yielded:
        Py_CLEAR(*out);
        PyErr_SetString(PyExc_SystemError, "coroutine body used co_yield");
        finish(c);
        return PYGEN_ERROR;
    case Step::Raised:
        break;
    }
    finish(c);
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
        finish(c);
        Py_RETURN_NONE;
    }
    // The step ends the coroutine when its body returns or raises.  One that
    // is running (a body closing itself is refused) or that ignored
    // GeneratorExit and waits again stays as it is, as in CPython: a later
    // send() resumes it.
    return Methods::close_by_throwing(self, false);
}

PyObject *coro_await(PyObject *self) { return Py_NewRef(self); }

// The am_await slot, which both the interpreter's `await` and a native
// body's call: a coroutine suspended on an awaitable of its own is driven
// by someone else (a task, another coroutine), and awaiting it too would
// take it over behind its driver's back.  Refused as `await` refuses a
// Python coroutine.  (A running one is left to send(), which reports it.)
PyObject *coro_am_await(PyObject *self) {
    auto *c = (CoroObject *) self;
    if (!c->running && c->st && c->st->inner) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

PyObject *coro_await_method(PyObject *self, PyObject *) { return Py_NewRef(self); }

void coro_finalize(PyObject *self) {
    auto *c = (CoroObject *) self;
    if (c->finished) return;
    SavedError saved;
    if (!c->started) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                             c->qualname) < 0)
            PyErr_WriteUnraisable(self);
        finish(c);
    } else {
        PyObject *r = coro_close(self, nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self);
    }
}

int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *c = (CoroObject *) self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    if (c->st) return c->st->traverse(visit, arg);
    return 0;
}

// A cycle of garbage through the body's parameters or locals: the frame is
// dropped (its destructors release what it holds), as CPython clears a
// generator's frame.
int coro_clear(PyObject *self) {
    auto *c = (CoroObject *) self;
    if (!c->running) finish(c);
    return 0;
}

void coro_dealloc(PyObject *self) {
    auto *c = (CoroObject *) self;
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    // As genobject.c: tracked while the finaliser runs, so that an object it
    // resurrects stays visible to the collector.  A finished coroutine (every
    // awaited one) has nothing to finalise: no round trip through it.
    if (!c->finished) {
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
        PyObject_GC_UnTrack(self);
    }
    finish(c);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *coro_repr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", ((CoroObject *) self)->qualname,
                                self);
}

PyObject *get_running(PyObject *self, void *) {
    return PyBool_FromLong(((CoroObject *) self)->running);
}
PyObject *get_await(PyObject *self, void *) {
    auto *c = (CoroObject *) self;
    if (c->st && c->st->inner) return Py_NewRef(c->st->inner);
    Py_RETURN_NONE;
}
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }
PyObject *get_frame(PyObject *self, void *) {
    auto *c = (CoroObject *) self;
    if (c->finished) Py_RETURN_NONE;
    return placeholder_frame(c->name);
}
PyObject *get_suspended(PyObject *self, void *) {
    auto *c = (CoroObject *) self;
    return PyBool_FromLong(c->started && !c->finished && !c->running);
}

PyMethodDef coro_methods[] = {
    {"send", (PyCFunction) Methods::send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", (PyCFunction) (void (*)()) Methods::throw_, METH_FASTCALL, "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\nStopIteration."},
    {"close", (PyCFunction) coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {"__await__", (PyCFunction) coro_await_method, METH_NOARGS, "Return an iterator to be used in await expression."},
    {},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_str_slot, set_name_slot, nullptr, (void *) offsetof(CoroObject, name)},
    {"__qualname__", get_str_slot, set_qualname_slot, nullptr,
     (void *) offsetof(CoroObject, qualname)},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {},
};

PyTypeObject *create_type() {
    PyType_Slot slots[] = {
        {Py_am_await, (void *) coro_am_await},
        {Py_am_send, (void *) Methods::am_send},
        {Py_tp_iter, (void *) coro_await},
        {Py_tp_iternext, (void *) coro_iternext},
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, coro_getset},
        {Py_tp_members, coro_members},
        {Py_tp_finalize, (void *) coro_finalize},
        {Py_tp_traverse, (void *) coro_traverse},
        {Py_tp_clear, (void *) coro_clear},
        {Py_tp_dealloc, (void *) coro_dealloc},
        {Py_tp_repr, (void *) coro_repr},
        {0, nullptr},
    };
    PyType_Spec spec = {"builtins.coroutine", sizeof(CoroObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                            Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        slots};
    return (PyTypeObject *) check(PyType_FromSpec(&spec)).release().ptr();
}

} // namespace

PyTypeObject *coroutine_type() {
    static PyTypeObject *tp = shared_type("coroutine", sizeof(CoroObject), create_type);
    return tp;
}

PyObject *make_coroutine(std::coroutine_handle<> h, FrameState *st, PyObject *name,
                         PyObject *qualname) {
    PyTypeObject *tp = coroutine_type();
    auto *c = PyObject_GC_New(CoroObject, tp);
    if (!c) {
        h.destroy();
        return nullptr;
    }
    c->h = h;
    c->st = st;
    c->name = Py_NewRef(name);
    c->qualname = Py_NewRef(qualname);
    c->weakrefs = nullptr;
    c->started = c->running = c->finished = false;
    PyObject_GC_Track((PyObject *) c);
    return (PyObject *) c;
}

} // namespace orvex
