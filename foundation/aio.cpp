/*
 * Carries out Python's `with`, `async with` and `async for` protocols for native code, turning
 * Python errors into thrown Errors. Both kinds of context manager find their two methods through
 * one shared lookup before entering, so an object lacking either is refused without being entered.
 * AsyncWith works in order: enter() stores the manager and its exit method, a failing body is
 * captured, then open_exit() makes the exit call whose result the Exit awaiter finishes. For
 * cancellation, a count taken before a wait is handed to keep_cancellation() after it.
 */
#include "aio.hpp"
#include "boundary.hpp"

namespace orvex {

// Call only inside a catch block: the bare rethrow below ends the process when no exception is in
// flight. An Error is moved out of the exception being handled, so the handler must not use that
// one afterwards.
Error current_error() {
    try {
        throw;
    } catch (Error &e) {
        return std::move(e);
    } catch (...) {
        restore_current_exception();
    }
    return Error();
}

object aiter(handle iterable) {
    PyTypeObject *tp = Py_TYPE(iterable.ptr());
    if (!tp->tp_as_async || !tp->tp_as_async->am_aiter) {
        PyErr_Format(PyExc_TypeError,
                     "'async for' requires an object with __aiter__ method, got %.100s",
                     tp->tp_name);
        throw Error();
    }
    object it = check(tp->tp_as_async->am_aiter(iterable.ptr()));
    // Checked here, before the first step, as the interpreter checks it.
    PyTypeObject *itp = Py_TYPE(it.ptr());
    if (!itp->tp_as_async || !itp->tp_as_async->am_anext) {
        PyErr_Format(PyExc_TypeError,
                     "'async for' received an object from __aiter__ that does not implement "
                     "__anext__: %.100s",
                     itp->tp_name);
        throw Error();
    }
    return it;
}

namespace {
handle asyncio_module() {
    // The reference is released on purpose, so no destructor touches Python at process exit. If
    // the import throws, the static stays uninitialised and the next call tries again.
    static PyObject *m = check(PyImport_ImportModule("asyncio")).release().ptr();
    return m;
}
} // namespace

Py_ssize_t cancel_requests() {
    object task = call_method(asyncio_module(), nb::str("current_task"));
    if (task.is_none()) return 0;
    Py_ssize_t n = PyLong_AsSsize_t(call_method(task, nb::str("cancelling")).ptr());
    // -1 is also what a failed conversion returns, so only the error indicator tells the two
    // apart.
    if (n == -1 && PyErr_Occurred()) throw Error();
    return n;
}

void keep_cancellation(Py_ssize_t before) {
    // With `before` at 1, a count still at 1 returns here, while 2 raises.
    if (cancel_requests() <= before) return;
    object cancelled = call(get_attr(asyncio_module(), nb::str("CancelledError")));
    PyErr_SetObject((PyObject *) Py_TYPE(cancelled.ptr()), cancelled.ptr());
    throw Error();
}

namespace {
// Special methods are looked up on the type, as the interpreter does.
object special(handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString((PyObject *) Py_TYPE(obj.ptr()), name);
    // Only a missing attribute gives the empty object that context_methods() tests for; other
    // errors are thrown by check().
    if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return object();
    }
    return check(v);
}

// The entry and exit methods of a (synchronous or asynchronous) context
// manager, or the TypeError the interpreter raises for an object without them.
void context_methods(handle cm, const char *enter_name, const char *exit_name,
                     const char *protocol, object &enter, object &exit) {
    enter = special(cm, enter_name);
    if (enter.is_valid()) exit = special(cm, exit_name);
    if (enter.is_valid() && exit.is_valid()) return;
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the %s protocol",
                 Py_TYPE(cm.ptr())->tp_name, protocol);
    throw Error();
}
} // namespace

With::With(handle cm) {
    object enter, exit;
    context_methods(cm, "__enter__", "__exit__", "context manager", enter, exit);
    // If this call raises, the constructor fails before with() reaches the body, so `__exit__` is
    // not called.
    value_ = call(enter, cm);
    cm_ = nb::borrow(cm);
    exit_ = std::move(exit);
}

void With::exit(Caught &failed) {
    if (!failed) {
        call(exit_, cm_, nb::none(), nb::none(), nb::none());
        return;
    }
    // __exit__ runs with the failure being handled, as in Python: what it
    // raises carries the failure as __context__.
    Handling handling(*failed);
    handle v = failed->value();
    object suppressed;
    try {
        suppressed = call(exit_, cm_, handle((PyObject *) Py_TYPE(v.ptr())), v, traceback_of(v));
    } catch (Error &) {
        failed.reset();
        throw;
    }
    exit_returned(failed, suppressed);
}

object AsyncWith::enter(handle cm) {
    object aenter, aexit;
    context_methods(cm, "__aenter__", "__aexit__", "asynchronous context manager", aenter, aexit);
    cm_ = nb::borrow(cm);
    aexit_ = std::move(aexit);
    // Returns the awaitable unawaited; the caller's `co_await` runs it.
    return call(aenter, cm);
}

object AsyncWith::open_exit() {
    handling_.emplace(failed_);
    try {
        return call_exit();
    } catch (...) {
        // A throw here means the Exit awaiter was never constructed, so its destructor cannot end
        // the handling; it has to end here.
        handling_.reset();
        failed_.reset();  // replaced by what __aexit__ raised
        throw;
    }
}

object AsyncWith::call_exit() {
    PyObject *v = failed_.exception();
    if (!v) return call(aexit_, cm_, nb::none(), nb::none(), nb::none());
    object tb = traceback_of(v);
    return call(aexit_, cm_, handle((PyObject *) Py_TYPE(v)), v, tb);
}

} // namespace orvex
