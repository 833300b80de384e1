#include "frame.hpp"
#include "boundary.hpp"
#include "handling.hpp"

namespace orvex {

namespace {
// Frames are recycled by size class: sizes rounded up to a cache line (64
// bytes), so that similar bodies share a class and the classes stay few.
constexpr std::size_t kGrain = 64;
// Classes cover frames below 64 lines (4 KiB); a larger frame goes straight
// to the allocator.
constexpr std::size_t kClasses = 64;
// Frames kept per class: a bound on the memory held once a burst of
// messages has passed.
constexpr std::size_t kKeep = 32;
struct FreeList {
    void *head[kClasses] = {};
    std::size_t count[kClasses] = {};
};
FreeList &free_lists() {
    static FreeList *lists = new FreeList();  // never released
    return *lists;
}
} // namespace

void *frame_alloc(std::size_t size) {
    std::size_t c = (size + kGrain - 1) / kGrain;
    if (c < kClasses) {
        FreeList &fl = free_lists();
        if (void *p = fl.head[c]) {
            fl.head[c] = *static_cast<void **>(p);
            --fl.count[c];
            return p;
        }
        return ::operator new(c * kGrain);
    }
    return ::operator new(size);
}

void frame_free(void *p, std::size_t size) noexcept {
    std::size_t c = (size + kGrain - 1) / kGrain;
    if (c < kClasses) {
        FreeList &fl = free_lists();
        if (fl.count[c] < kKeep) {
            *static_cast<void **>(p) = fl.head[c];
            fl.head[c] = p;
            ++fl.count[c];
            return;
        }
    }
    ::operator delete(p);
}

int FrameState::traverse(visitproc visit, void *arg) {
    Py_VISIT(inner);
    Py_VISIT(yielded);
    Py_VISIT(resume_value);
    Py_VISIT(agen_value);
    Py_VISIT(result);
    if (error) Py_VISIT(error->value().ptr());
    for (int i = 0; i < nparams; ++i) Py_VISIT(params[i]->ptr());
    for (Local *l = locals; l; l = l->next_linked()) Py_VISIT(l->ptr());
    for (Caught *c = caught; c; c = c->next_linked()) Py_VISIT(c->exception());
    return Handling::traverse(handling, visit, arg);
}

void FrameState::capture_unhandled() {
    try {
        throw;
    } catch (Error &e) {
        error.emplace(std::move(e));
    } catch (...) {
        restore_current_exception();
        error.emplace();
    }
    trace_unhandled();
}

namespace {

// The getter of `coroutine.cr_await`: what the coroutine is suspended on,
// None when it is not suspended in an await (not started, running,
// finished).  Looked up once (await_init) and called directly, so that the
// check on every await of a Python coroutine costs one call.
getter cr_await_of = nullptr;

// A Python coroutine suspended in an await of its own is driven by someone
// else (a task, another coroutine): awaiting it too would take it over
// behind its driver's back.  Refused as the interpreter's `await` refuses:
// answers true with RuntimeError set (or the getter's error).
bool driven_elsewhere(PyObject *coro) {
    PyObject *yf = cr_await_of(coro, nullptr);
    if (!yf) return true;
    bool busy = yf != Py_None;
    Py_DECREF(yf);
    if (busy) PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return busy;
}

// A generator-based coroutine (made with @types.coroutine): a plain
// generator whose code is flagged CO_ITERABLE_COROUTINE, which `await`
// takes as its own iterator.
bool is_iterable_coroutine(PyObject *o) {
    if (!PyGen_CheckExact(o)) return false;
#if PY_VERSION_HEX >= 0x030C0000
    PyCodeObject *code = PyGen_GetCode((PyGenObject *) o);
    int flags = code->co_flags;
    Py_DECREF(code);
#else
    int flags = ((PyGenObject *) o)->gi_code->co_flags;
#endif
    return (flags & CO_ITERABLE_COROUTINE) != 0;
}

} // namespace

void await_init() {
    if (cr_await_of) return;
    object d = check(PyObject_GetAttrString((PyObject *) &PyCoro_Type, "cr_await"));
    if (!Py_IS_TYPE(d.ptr(), &PyGetSetDescr_Type))
        raise(PyExc_SystemError, "coroutine.cr_await is not a getset descriptor");
    // The descriptor lives in the type for good, and its table is static.
    cr_await_of = ((PyGetSetDescrObject *) d.ptr())->d_getset->get;
}

PyObject *await_iter(PyObject *o) {
    if (PyCoro_CheckExact(o)) return driven_elsewhere(o) ? nullptr : Py_NewRef(o);
    PyTypeObject *tp = Py_TYPE(o);
    unaryfunc am_await = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
    if (!am_await) {
        if (is_iterable_coroutine(o)) return Py_NewRef(o);
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     tp->tp_name);
        return nullptr;
    }
    // A native coroutine's slot refuses one that is driven elsewhere.
    PyObject *it = am_await(o);
    if (!it) return nullptr;
    if (PyCoro_CheckExact(it) || is_iterable_coroutine(it)) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

namespace {
// PyIter_Send, calling the am_send slot itself when the iterator has one
// (coroutines, generators, futures' iterators): one call less per step.
PySendResult send_to(PyObject *it, PyObject *arg, PyObject **res) {
    PyAsyncMethods *am = Py_TYPE(it)->tp_as_async;
    if (am && am->am_send) return am->am_send(it, arg, res);
    return PyIter_Send(it, arg, res);
}

// The iterator that awaiting `aw` (handed over) drives, or null with an
// exception set.  Only the iterator is needed from here on, and it is what
// the collector sees (FrameState::inner) while the body waits.  A Python
// coroutine (unless someone else drives it) or an async generator's step
// (the usual awaitables) is its own iterator: taken over as it is.  With
// `from_anext`, a failure is reported as `async for` reports an unusable
// result of __anext__: chained to the reason, as the interpreter chains it.
PyObject *take_iter(PyObject *aw, bool from_anext) {
    PyObject *it;
    if (PyCoro_CheckExact(aw)) {
        if (!driven_elsewhere(aw)) return aw;
        it = nullptr;
    } else {
        PyAsyncMethods *am = Py_TYPE(aw)->tp_as_async;
        if (am && am->am_await == PyObject_SelfIter && PyIter_Check(aw)) return aw;
        it = await_iter(aw);
    }
    if (!it && from_anext) {
        Error cause;
        PyErr_Format(PyExc_TypeError,
                     "'async for' received an invalid object from __anext__: %.100s",
                     Py_TYPE(aw)->tp_name);
        chain_from(cause);
    }
    Py_DECREF(aw);
    return it;
}
} // namespace

bool PyAwaiter::first_step(bool from_anext) {
    if (!awaitable) return true;  // ready_value(): the value is at hand
    PyObject *it = take_iter(std::exchange(awaitable, nullptr), from_anext);
    if (!it) {
        failed = true;
        return true;
    }
    PyObject *res = nullptr;
    PySendResult r = send_to(it, Py_None, &res);
    if (r == PYGEN_NEXT) {
        if (on_wait) {
            awaitable = std::exchange(on_wait, nullptr)(it, res);
            if (!awaitable) {
                failed = true;
                return true;
            }
            return first_step(false);
        }
        suspend_on(it, res);
        return false;
    }
    Py_DECREF(it);
    if (r == PYGEN_RETURN)
        value = res;
    else
        failed = true;
    return true;
}

void PyAwaiter::suspend_on(PyObject *it, PyObject *yielded) noexcept {
    frame_state = current_frame();
    frame_state->suspended_at = where;
    frame_state->inner = it;
    frame_state->yielded = yielded;
}

object PyAwaiter::resume_slow() {
    if (frame_state) {
        frame_state->enter();
        if (frame_state->resume_error) raise_here(frame_state);
        return take_outcome();
    }
    raise_here(current_frame());  // the first step failed
}

object PyAwaiter::take_outcome() {
    if (frame_state->resume_error) {
        Error e = std::move(*frame_state->resume_error);
        frame_state->resume_error.reset();
        throw e;
    }
    PyObject *v = std::exchange(frame_state->resume_value, nullptr);
    return v ? nb::steal(v) : nb::none();
}

std::optional<Local> AnextAwaiter::item_slow() {
    // The end of iteration is the common case: recognised without a C++ throw.
    if (frame_state) {
        frame_state->enter();
        std::optional<Error> &pending = frame_state->resume_error;
        if (pending && pending->matches(PyExc_StopAsyncIteration)) {
            pending.reset();
            return std::nullopt;
        }
        if (pending) raise_here(frame_state);
        return std::optional<Local>(std::in_place, take_outcome());
    }
    if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
        PyErr_Clear();
        return std::nullopt;
    }
    raise_here(current_frame());
}

void no_anext(PyTypeObject *tp) {
    PyErr_Format(PyExc_TypeError,
                 "'async for' requires an iterator with __anext__ method, got %.100s", tp->tp_name);
    throw Error();
}

namespace {

// Value carried by a StopIteration that is being raised, then cleared.
PyObject *take_stop_iteration_value() {
    Error e;
    PyObject *v = PyObject_GetAttrString(e.value().ptr(), "value");
    if (!v) {
        PyErr_Clear();
        v = Py_NewRef(Py_None);
    }
    return v;
}

// get_attr(o, name) that answers NULL without an error when it is missing.
PyObject *optional_attr(PyObject *o, const char *name) {
    PyObject *v = PyObject_GetAttrString(o, name);
    if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return v;
}

} // namespace

namespace {
Step resume_step(FrameState &frame_state, std::coroutine_handle<> h, PyObject *arg,
                 std::optional<Error> &exc, PyObject **out);

// Closing a body that waits: what it waits on is closed first, before the
// body is entered, as genobject.c's close does.  A chain so closes from its
// far end, each body unwinding one level above whoever closes it, not at
// the depth of the whole chain.  What the close raises is thrown into the
// body instead of GeneratorExit.
void close_inner(FrameState &frame_state, std::optional<Error> &exc) {
    PyObject *inner = std::exchange(frame_state.inner, nullptr);
    PyObject *close = optional_attr(inner, "close");
    if (close) {
        PyObject *cr = PyObject_CallNoArgs(close);
        Py_DECREF(close);
        if (cr)
            Py_DECREF(cr);
        else
            exc.emplace();
    } else if (PyErr_Occurred()) {
        exc.emplace();
    }
    Py_DECREF(inner);
}
} // namespace

Step resume(FrameState &frame_state, std::coroutine_handle<> h, PyObject *arg,
            std::optional<Error> &&exc, PyObject **out) {
    // Re-entering a body that is on the C stack would run it from inside
    // itself (and free it under its own feet when it ends); the protocol
    // shells refuse with CPython's own messages first, this is the backstop.
    if (frame_state.executing) {
        PyErr_SetString(PyExc_ValueError, "native coroutine already executing");
        return Step::Raised;
    }
    if (exc && frame_state.inner && exc->matches(PyExc_GeneratorExit)) {
        frame_state.executing = true;
        close_inner(frame_state, exc);
        frame_state.executing = false;
    }
    // Each awaiting native body nests a resume on the C stack.  A chain of
    // them is held to the interpreter's recursion limit, as a chain of
    // awaiting Python frames is (3.12+ allow far more C levels than
    // Python ones, more than a thread's stack holds of ours), and to the
    // interpreter's own C stack check.
    static thread_local int depth = 0;  // resumes on this thread's stack
    // The limit is read once per outermost resume (what a driver such as a
    // task starts), not at every level of the chain: a limit changed by a
    // body in the middle of a chain holds from the next outermost resume.
    static thread_local int limit = 0;
    // A body that finishes another's await (a send under a time limit, say)
    // stands for what Python writes inside the awaiting frame (an `async
    // with` around the await), which adds no frame: it is part of its
    // awaiter's level, and a chain of such pairs reaches Python's depth.
    // Its C stack is bounded by the level it belongs to.
    bool counted = !frame_state.within_await;
    if (counted) {
        if (depth == 0) limit = Py_GetRecursionLimit();
        if (depth >= limit) {
            PyErr_SetString(PyExc_RecursionError,
                            "maximum recursion depth exceeded while resuming a native coroutine");
            return Step::Raised;
        }
        if (Py_EnterRecursiveCall(" while resuming a native coroutine")) return Step::Raised;
        ++depth;
    }
    frame_state.executing = true;
    // A body suspended inside a handler (handling.hpp) handles its exception
    // again while it runs, and gives the driver's back when it suspends.
    // As for a Python frame, a step that sends has it set for the delegation
    // to what the body awaits too; a throw reaches what it awaits with the
    // driver's still set, and the body's is set where the throw gets to the
    // body (resume_step).  Either way resume_step returns with the body's
    // set whenever the body is inside a handler.
    if (frame_state.handling && !exc) Handling::reinstate(frame_state);
    Step r = resume_step(frame_state, h, arg, exc, out);
    if (frame_state.handling) Handling::set_aside(frame_state);
    frame_state.executing = false;
    if (counted) {
        --depth;
        Py_LeaveRecursiveCall();
    }
    return r;
}

namespace {

// Throw `exc` into what the body awaits through its throw() (`thr`), as
// `yield from` does; its outcome in *res as send_to() gives it.
PySendResult throw_to_inner(FrameState &frame_state, PyObject *thr, std::optional<Error> &exc,
                            PyObject **res) {
    *res = PyObject_CallOneArg(thr, exc->value().ptr());
    Py_DECREF(thr);
    exc.reset();
    if (*res) {
        // What it awaits took the throw and waits on: the body stays
        // suspended inside its handler (set for resume() to set aside).
        if (frame_state.handling) Handling::reinstate(frame_state);
        return PYGEN_NEXT;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        *res = take_stop_iteration_value();
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// The step of what the body awaits (`yield from`'s delegation): true when
// it waits on, its yielded value in *out; false when it finished, its
// outcome (or the throw it had no throw() for) left for the body's
// `co_await` to pick up.
bool delegate_step(FrameState &frame_state, PyObject *arg, std::optional<Error> &exc,
                   PyObject **out) {
    PyObject *res = nullptr;
    PySendResult r;
    if (!exc) {
        r = send_to(frame_state.inner, arg, &res);
    } else if (PyObject *thr = optional_attr(frame_state.inner, "throw")) {
        r = throw_to_inner(frame_state, thr, exc, &res);
    } else {
        if (PyErr_Occurred()) exc.emplace();  // the lookup failed
        Py_CLEAR(frame_state.inner);
        move_into(frame_state.resume_error, std::move(exc));
        return false;
    }
    if (r == PYGEN_NEXT) {
        *out = res;
        return true;
    }
    Py_CLEAR(frame_state.inner);
    if (r == PYGEN_RETURN)
        frame_state.resume_value = res;
    else
        frame_state.resume_error.emplace();
    return false;
}

// What the body's last step left: a value passed up from what it awaits,
// a `co_yield`, or its end.
Step body_outcome(FrameState &frame_state, PyObject **out) {
    if (frame_state.yielded) {
        *out = std::exchange(frame_state.yielded, nullptr);
        return Step::Suspended;
    }
    if (frame_state.agen_yielded) {
        frame_state.agen_yielded = false;
        *out = std::exchange(frame_state.agen_value, nullptr);
        return Step::Yielded;
    }
    if (frame_state.done) {
        if (frame_state.error) {
            frame_state.error->restore();
            frame_state.error.reset();
            return Step::Raised;
        }
        *out = frame_state.result ? std::exchange(frame_state.result, nullptr) : Py_NewRef(Py_None);
        return Step::Returned;
    }
    PyErr_SetString(PyExc_SystemError, "native coroutine suspended outside an await");
    return Step::Raised;
}

// One step: the delegation first, then, once what the body awaits is done
// (or it awaits nothing), the body itself with what its await receives.
Step resume_step(FrameState &frame_state, std::coroutine_handle<> h, PyObject *arg,
                 std::optional<Error> &exc, PyObject **out) {
    bool thrown = exc.has_value();
    if (frame_state.inner) {
        if (delegate_step(frame_state, arg, exc, out)) return Step::Suspended;
    } else if (exc) {
        move_into(frame_state.resume_error, std::move(exc));
    } else if (arg && arg != Py_None) {
        frame_state.resume_value = Py_NewRef(arg);
    }
    if (thrown && frame_state.handling) {
        Handling::reinstate(frame_state);
        // What is thrown into a body inside a handler comes out of it with
        // that handler's exception as its context, as the interpreter
        // chains it when a throw reaches a frame that is handling one.
        if (frame_state.resume_error) Handling::chain(frame_state.resume_error);
    }
    h.resume();
    // Whatever the body did not pick up (a start has no awaiter) is dropped.
    Py_CLEAR(frame_state.resume_value);
    frame_state.resume_error.reset();
    return body_outcome(frame_state, out);
}

} // namespace

} // namespace orvex
