// send()/throw()/close() results and throw() arguments, as genobject.c
// makes them.
#include "send_protocol.hpp"

namespace orvex {

// An empty result means a Python error is set, so a caller such as throw_() can return null at
// once.
std::optional<Error> exception_from_throw_args(PyObject *const *args, Py_ssize_t nargs,
                                               const char *method) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "%s expected at least 1 argument, got %zd", method, nargs);
        return std::nullopt;
    }
#if PY_VERSION_HEX >= 0x030C0000
    // When warnings are turned into errors this call fails, and the throw is abandoned before any
    // exception object is made.
    if (nargs > 1 && PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                                      "the (type, exc, tb) signature of %s() is deprecated, "
                                      "use the single-arg signature instead.",
                                      method) < 0)
        return std::nullopt;
#endif
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : Py_None;
    PyObject *tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return std::nullopt;
    }
    PyObject *inst;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return std::nullopt;
        }
        inst = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        // A value that is already an instance of the class is raised as it is. Otherwise the class
        // is called, with a tuple spread as its arguments: (ValueError, (1, 2)) gives
        // ValueError(1, 2), while (ValueError, 1) gives ValueError(1).
        if (PyObject_TypeCheck(val, (PyTypeObject *) typ))
            inst = Py_NewRef(val);
        else if (val == Py_None)
            inst = PyObject_CallNoArgs(typ);
        else if (PyTuple_Check(val))
            inst = PyObject_Call(typ, val, nullptr);
        else
            inst = PyObject_CallOneArg(typ, val);
        if (!inst) return std::nullopt;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, "
                     "not %s",
                     Py_TYPE(typ)->tp_name);
        return std::nullopt;
    }
    // Without a traceback argument, an instance passed in keeps the one it already carries.
    if (tb != Py_None) PyException_SetTraceback(inst, tb);
    // Made the current error only so that Error() below can pick it up.
    restore_exception(inst);
    Py_DECREF(inst);
    return Error();
}

// The instance is built here because PyErr_SetObject would spread a bare tuple as arguments: (1,
// 2) would arrive as StopIteration(1, 2), whose value is 1. If building it fails, that error is
// left set instead.
void set_stop_iteration(PyObject *value) {
    PyObject *e = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (!e) return;
    PyErr_SetObject(PyExc_StopIteration, e);
    Py_DECREF(e);
}

// Consumes the reference in `out`, which is read only for PYGEN_NEXT and PYGEN_RETURN; on
// PYGEN_ERROR the exception already set goes through untouched.
PyObject *send_result(PySendResult r, PyObject *out) {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) {
        if (out == Py_None)
            PyErr_SetNone(PyExc_StopIteration);
        else
            set_stop_iteration(out);
        Py_DECREF(out);
    }
    return nullptr;
}

PyObject *close_result(PySendResult r, PyObject *out, bool step) {
    if (r == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
#if PY_VERSION_HEX >= 0x030D0000
        // Since 3.13 a coroutine's close() returns what its body returned
        // while closing; a step's result (the item yielded) is dropped.
        if (!step) return out;
#endif
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    // Only PYGEN_ERROR gets here, so an exception is set. StopAsyncIteration counts as a normal
    // end for a step alone; out of a coroutine it propagates like other errors.
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration) ||
        (step && PyErr_ExceptionMatches(PyExc_StopAsyncIteration))) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

} // namespace orvex
