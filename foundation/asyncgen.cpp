// The Python side of native async generators, following the protocol of
// CPython's async_generator, async_generator_asend and
// async_generator_athrow: every __anext__/asend/athrow/aclose call returns
// a one-shot awaitable ("step") that drives the body until it yields an
// item (the step's result), ends (StopAsyncIteration), or fails.
#include "asyncgen.hpp"
#include "detail/body_object.hpp"
#include "detail/runtime.hpp"
#include "detail/errstate.hpp"
#include "detail/send_protocol.hpp"

namespace orvex {

namespace {

using namespace detail;

struct GenObject : BodyObject {
    PyObject *finalizer;  // asyncio's finaliser hook, if a loop set one
    bool hooks_inited;
};

bool executing(const GenObject *g) { return g->frame_state && g->frame_state->executing; }

enum class Kind : char { Send, Throw, Close };
enum class State : char { Init, Iter, Closed };

struct StepObject {
    PyObject_HEAD
    GenObject *gen;
    PyObject *value;  // Send: the value to deliver; Throw: the exception instance
    Kind kind;
    State state;
};

PyTypeObject *step_type();

int init_hooks(GenObject *g) {
    if (g->hooks_inited) return 0;
    g->hooks_inited = true;
    static PyObject *getter = nullptr;
    if (!getter) {
        PyObject *sys = PyImport_ImportModule("sys");
        if (!sys) return -1;
        getter = PyObject_GetAttrString(sys, "get_asyncgen_hooks");
        Py_DECREF(sys);
        if (!getter) return -1;
    }
    PyObject *hooks = PyObject_CallNoArgs(getter);
    if (!hooks) return -1;
    PyObject *firstiter = PySequence_GetItem(hooks, 0);
    PyObject *finalizer = firstiter ? PySequence_GetItem(hooks, 1) : nullptr;
    Py_DECREF(hooks);
    if (!finalizer) {
        Py_XDECREF(firstiter);
        return -1;
    }
    if (finalizer != Py_None)
        g->finalizer = finalizer;
    else
        Py_DECREF(finalizer);
    int rc = 0;
    if (firstiter != Py_None) {
        PyObject *r = PyObject_CallOneArg(firstiter, (PyObject *) g);
        if (r)
            Py_DECREF(r);
        else
            rc = -1;
    }
    Py_DECREF(firstiter);
    return rc;
}

PyObject *new_step(GenObject *g, Kind kind, PyObject *value) {
    if (init_hooks(g) < 0) return nullptr;
    auto *s = PyObject_GC_New(StepObject, step_type());
    if (!s) return nullptr;
    s->gen = (GenObject *) Py_NewRef(g);
    s->value = Py_XNewRef(value);
    s->kind = kind;
    s->state = State::Init;
    PyObject_GC_Track((PyObject *) s);
    return (PyObject *) s;
}

const char *reuse_message(Kind k) {
    return k == Kind::Send ? "cannot reuse already awaited __anext__()/asend()"
                           : "cannot reuse already awaited aclose()/athrow()";
}

const char *already_running_message(Kind k) {
    switch (k) {
    case Kind::Send: return "anext(): asynchronous generator is already running";
    case Kind::Throw: return "athrow(): asynchronous generator is already running";
    case Kind::Close: break;
    }
    return "aclose(): asynchronous generator is already running";
}

// The step ends without a result; the generator may be stepped again.
PySendResult abandon(StepObject *s, PyObject *type, const char *message) {
    s->state = State::Closed;
    s->gen->running = false;
    PyErr_SetString(type, message);
    return PYGEN_ERROR;
}

// As PEP 479: a StopIteration or StopAsyncIteration leaving the body (the
// error set) is a bug, reported as a RuntimeError caused by it.
void replace_stop_error() {
    Error e;
    PyErr_SetString(PyExc_RuntimeError,
                    PyErr_GivenExceptionMatches(e.value().ptr(), PyExc_StopIteration)
                        ? "async generator raised StopIteration"
                        : "async generator raised StopAsyncIteration");
    chain_from(e);
}

// aclose() takes a GeneratorExit or StopAsyncIteration (the error set) as
// the generator's ending: its step then completes with None.
bool closed_quietly(StepObject *s, PyObject **out) {
    if (s->kind != Kind::Close || !(PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
                                    PyErr_ExceptionMatches(PyExc_StopAsyncIteration)))
        return false;
    PyErr_Clear();
    *out = Py_NewRef(Py_None);
    return true;
}

// Map the outcome of one resumption of the body to the step's result.
PySendResult conclude(StepObject *s, Step r, PyObject **out) {
    GenObject *g = s->gen;
    if (r == Step::Suspended) return PYGEN_NEXT;
    g->running = false;
    s->state = State::Closed;
    switch (r) {
    case Step::Yielded:
        if (s->kind == Kind::Close) {
            Py_CLEAR(*out);
            PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
            return PYGEN_ERROR;
        }
        return PYGEN_RETURN;
    case Step::Returned:
        body_finish(g);
        Py_CLEAR(*out);
        if (s->kind == Kind::Close) {
            *out = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return PYGEN_ERROR;
    default:
        break;
    }
    body_finish(g);
    if (closed_quietly(s, out)) return PYGEN_RETURN;
    if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) ||
        PyErr_ExceptionMatches(PyExc_StopIteration))
        replace_stop_error();
    return PYGEN_ERROR;
}

// A later step of the awaitable: the body, suspended in this step, goes on.
PySendResult step_continue(StepObject *s, PyObject *arg, std::optional<Error> &exc,
                           PyObject **out) {
    GenObject *g = s->gen;
    if (executing(g)) return abandon(s, PyExc_ValueError, "async generator already executing");
    if (g->finished) {
        // Ended meanwhile through another awaitable.
        s->state = State::Closed;
        g->running = false;
        if (s->kind == Kind::Close) {
            *out = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return PYGEN_ERROR;
    }
    return conclude(s, resume(*g->frame_state, g->h, arg, std::move(exc), out), out);
}

// The first step of an awaitable whose generator has ended.  Nothing more
// comes out, whatever value is sent (checked before the value, as CPython
// does): athrow() and aclose() complete quietly, __anext__() ends.  An
// exception thrown into the fresh awaitable comes back out as it is, bar
// aclose()'s own endings.
PySendResult step_after_end(StepObject *s, std::optional<Error> &exc, PyObject **out) {
    s->state = State::Closed;
    if (exc) {
        exc->restore();
        return closed_quietly(s, out) ? PYGEN_RETURN : PYGEN_ERROR;
    }
    if (s->kind != Kind::Send) {
        *out = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return PYGEN_ERROR;
}

// The awaitable's own request, for its first step: the value an
// __anext__()/asend() sends (a value sent into the fresh awaitable replaces
// it), or the exception athrow() or aclose() throws in (set in `exc`).
// False, with the error set, when the value sent is refused.
bool step_request(StepObject *s, PyObject *arg, std::optional<Error> &exc, PyObject **deliver) {
    if (s->kind == Kind::Send) {
        *deliver = arg && arg != Py_None ? arg : s->value;
        return true;
    }
    if (arg && arg != Py_None) {
        PyErr_SetString(PyExc_RuntimeError,
                        "can't send non-None value to a just-started coroutine");
        return false;
    }
    if (s->kind == Kind::Throw)
        restore_exception(s->value);
    else
        PyErr_SetNone(PyExc_GeneratorExit);
    exc.emplace();
    return true;
}

// Closing or throwing into a generator that never ran: it ends, and the
// exception comes out (aclose() completes).
PySendResult step_into_unstarted(StepObject *s, std::optional<Error> &exc, PyObject **out) {
    s->state = State::Closed;
    body_finish(s->gen);
    exc->restore();
#if PY_VERSION_HEX < 0x030C0000
    // Before 3.12 the exception is raised inside the body, whose
    // StopIteration and StopAsyncIteration become RuntimeErrors.
    if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) ||
        PyErr_ExceptionMatches(PyExc_StopIteration))
        replace_stop_error();
#endif
    return closed_quietly(s, out) ? PYGEN_RETURN : PYGEN_ERROR;
}

PySendResult step_send_impl(PyObject *self, PyObject *arg, std::optional<Error> exc,
                            PyObject **out) {
    auto *s = (StepObject *) self;
    *out = nullptr;
    GenObject *g = s->gen;
    if (s->state == State::Closed) {
        PyErr_SetString(PyExc_RuntimeError, reuse_message(s->kind));
        return PYGEN_ERROR;
    }
    if (s->state == State::Iter) return step_continue(s, arg, exc, out);
    // First step of this awaitable: deliver the step's own request to the body.
    if (g->running) {
        s->state = State::Closed;
        PyErr_SetString(PyExc_RuntimeError, already_running_message(s->kind));
        return PYGEN_ERROR;
    }
    if (g->finished) return step_after_end(s, exc, out);
    PyObject *deliver = nullptr;
    if (!exc && !step_request(s, arg, exc, &deliver)) return PYGEN_ERROR;
    if (executing(g)) return abandon(s, PyExc_ValueError, "async generator already executing");
    if (!g->started) {
        if (exc) return step_into_unstarted(s, exc, out);
        if (deliver && deliver != Py_None) {
            s->state = State::Closed;
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started async generator");
            return PYGEN_ERROR;
        }
        g->started = true;
    }
    s->state = State::Iter;
    g->running = true;
    Step step = resume(*g->frame_state, g->h, exc ? nullptr : deliver, std::move(exc), out);
    return conclude(s, step, out);
}

using StepMethods = SendMethods<step_send_impl>;

PyObject *step_iternext(PyObject *self) {
    PyObject *out;
    PySendResult r = step_send_impl(self, Py_None, std::nullopt, &out);
    return send_result(r, out);
}

#if PY_VERSION_HEX >= 0x030D0000
// Since 3.13, closing a step awaitable throws GeneratorExit through it, as
// closing a coroutine does: the generator unwinds unless it yields again.
PyObject *step_close(PyObject *self, PyObject *) {
    if (((StepObject *) self)->state == State::Closed) Py_RETURN_NONE;
    return StepMethods::close_by_throwing(self, true);
}
#else
// Before 3.13, closing a step awaitable only retires it; one closed
// mid-flight leaves its generator marked as running for good.
PyObject *step_close(PyObject *self, PyObject *) {
    ((StepObject *) self)->state = State::Closed;
    Py_RETURN_NONE;
}
#endif

int step_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *s = (StepObject *) self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->gen);
    Py_VISIT(s->value);
    return 0;
}

void step_dealloc(PyObject *self) {
    auto *s = (StepObject *) self;
    // A step dropped mid-flight leaves its generator marked as running, as
    // CPython does: the generator cannot be stepped again.
    PyObject_GC_UnTrack(self);
#if PY_VERSION_HEX >= 0x030D0000
    if (s->state == State::Init) {
        static const char *const methods[] = {"asend", "athrow", "aclose"};
        SavedError saved;
        // The generator is the warning's source, as CPython gives it.
        PyObject *msg = PyUnicode_FromFormat("coroutine method '%s' of %R was never awaited",
                                             methods[(int) s->kind], s->gen->qualname);
        PyObject *warnings = msg ? PyImport_ImportModule("warnings") : nullptr;
        PyObject *r = warnings ? PyObject_CallMethod(warnings, "warn", "OOiO", msg,
                                                     PyExc_RuntimeWarning, 1, s->gen)
                               : nullptr;
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self);
        Py_XDECREF(warnings);
        Py_XDECREF(msg);
    }
#endif
    Py_CLEAR(s->gen);
    Py_CLEAR(s->value);
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef step_methods[] = {
    {"send", (PyCFunction) StepMethods::send, METH_O, nullptr},
    {"throw", (PyCFunction) (void (*)()) StepMethods::throw_, METH_FASTCALL, nullptr},
    {"close", (PyCFunction) step_close, METH_NOARGS, nullptr},
    {"__await__", (PyCFunction) body_self_method, METH_NOARGS, nullptr},
    {},
};

PyTypeObject *create_step_type() {
    PyType_Slot slots[] = {
        {Py_am_await, (void *) body_self},
        {Py_am_send, (void *) StepMethods::am_send},
        {Py_tp_iter, (void *) body_self},
        {Py_tp_iternext, (void *) step_iternext},
        {Py_tp_methods, step_methods},
        {Py_tp_traverse, (void *) step_traverse},
        {Py_tp_dealloc, (void *) step_dealloc},
        {0, nullptr},
    };
    PyType_Spec spec = {"builtins.async_generator_step", sizeof(StepObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                            Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        slots};
    return builtin_type(&spec);
}

PyTypeObject *step_type() {
    static PyTypeObject *tp =
        shared_type("async_generator_step", sizeof(StepObject), create_step_type);
    return tp;
}

// --- the generator object -------------------------------------------------

PyObject *gen_anext(PyObject *self) { return new_step((GenObject *) self, Kind::Send, Py_None); }

PyObject *gen_asend(PyObject *self, PyObject *arg) {
    return new_step((GenObject *) self, Kind::Send, arg);
}

PyObject *gen_athrow(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    auto exc = exception_from_throw_args(args, nargs, "athrow");
    if (!exc) return nullptr;
    return new_step((GenObject *) self, Kind::Throw, exc->value().ptr());
}

PyObject *gen_aclose(PyObject *self, PyObject *) {
    return new_step((GenObject *) self, Kind::Close, nullptr);
}

// Close synchronously: unwind the body from its yield with GeneratorExit.
// Used when no event loop installed a finaliser hook.
void close_now(GenObject *g) {
    if (!g->started || g->finished || executing(g)) {
        if (!executing(g)) body_finish(g);
        return;
    }
    PyErr_SetNone(PyExc_GeneratorExit);
    PyObject *out = nullptr;
    Step r = resume(*g->frame_state, g->h, nullptr, Error(), &out);
    Py_XDECREF(out);
    if (r == Step::Raised) {
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit))
            PyErr_Clear();
        else
            PyErr_WriteUnraisable((PyObject *) g);
    } else if (r != Step::Returned) {
        PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
        PyErr_WriteUnraisable((PyObject *) g);
    }
    body_finish(g);
}

void gen_finalize(PyObject *self) {
    auto *g = (GenObject *) self;
    // As CPython: once a step awaitable was made (hooks initialised), even a
    // generator that never ran goes to the loop's finaliser.
    if (g->finished || (!g->started && !g->finalizer)) {
        body_finish(g);
        return;
    }
    SavedError saved;
    if (g->finalizer) {
        PyObject *f = std::exchange(g->finalizer, nullptr);
        PyObject *r = PyObject_CallOneArg(f, self);
        Py_DECREF(f);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self);
    } else {
        close_now(g);
    }
}

int gen_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(((GenObject *) self)->finalizer);
    return body_traverse(self, visit, arg);
}

int gen_clear(PyObject *self) {
    auto *g = (GenObject *) self;
    if (!executing(g)) body_finish(g);
    Py_CLEAR(g->finalizer);
    return 0;
}

// asyncio's hook resurrects the generator to close it on the loop
// (body_dealloc_start keeps it collectable meanwhile).
void gen_dealloc(PyObject *self) {
    if (!body_dealloc_start(self)) return;  // resurrected
    Py_CLEAR(((GenObject *) self)->finalizer);
    body_dealloc_end(self);
}

PyObject *gen_repr(PyObject *self) { return body_repr(self, "async_generator"); }

#if PY_VERSION_HEX >= 0x030C0000
// Async generators of Python code have it from 3.12 on.
PyObject *g_suspended(PyObject *self, void *) {
    auto *g = (GenObject *) self;
    return PyBool_FromLong(g->started && !g->finished && !executing(g));
}
#endif

PyMethodDef gen_methods[] = {
    {"asend", (PyCFunction) gen_asend, METH_O, "asend(v) -> send 'v' in generator."},
    {"athrow", (PyCFunction) (void (*)()) gen_athrow, METH_FASTCALL,
     "athrow(value)\nathrow(type[,value[,tb]])\n\nraise exception in generator."},
    {"aclose", (PyCFunction) gen_aclose, METH_NOARGS,
     "aclose() -> raise GeneratorExit inside generator."},
    {},
};

PyGetSetDef gen_getset[] = {
    ORVEX_BODY_GETSET("ag"),
#if PY_VERSION_HEX >= 0x030C0000
    {"ag_suspended", g_suspended, nullptr, nullptr, nullptr},
#endif
    {},
};

PyTypeObject *create_gen_type() {
    PyType_Slot slots[] = {
        {Py_am_aiter, (void *) body_self},
        {Py_am_anext, (void *) gen_anext},
        {Py_tp_methods, gen_methods},
        {Py_tp_getset, gen_getset},
        {Py_tp_members, body_members},
        {Py_tp_finalize, (void *) gen_finalize},
        {Py_tp_traverse, (void *) gen_traverse},
        {Py_tp_clear, (void *) gen_clear},
        {Py_tp_dealloc, (void *) gen_dealloc},
        {Py_tp_repr, (void *) gen_repr},
        {0, nullptr},
    };
    PyType_Spec spec = {"builtins.async_generator", sizeof(GenObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                            Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        slots};
    return builtin_type(&spec);
}

} // namespace

PyTypeObject *async_generator_type() {
    static PyTypeObject *tp = shared_type("async_generator", sizeof(GenObject), create_gen_type);
    return tp;
}

PyTypeObject *async_generator_step_type() { return step_type(); }

PyObject *make_async_generator(std::coroutine_handle<> h, FrameState *frame_state, PyObject *name,
                               PyObject *qualname) {
    auto *g = body_new<GenObject>(async_generator_type(), h, frame_state, name, qualname);
    if (!g) return nullptr;
    g->finalizer = nullptr;
    g->hooks_inited = false;
    PyObject_GC_Track((PyObject *) g);
    return (PyObject *) g;
}

} // namespace orvex
