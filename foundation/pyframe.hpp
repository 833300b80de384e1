// The frame object that `cr_frame` and `ag_frame` show for a native body
// that has not finished.
//
// Python code tells the states of a coroutine or an async generator apart
// by these attributes: `inspect.getcoroutinestate()` and
// `inspect.getasyncgenstate()` read "no frame" as closed, so a body that
// has not started must have one.  A native body has no Python frame of its
// own; it shows an empty one whose code carries the body's name (what
// `Task.print_stack()` prints), with no caller, no locals and no lines to
// step through.  `cr_code`/`ag_code` stay None: asyncio takes a code object
// as a sign that the frame's lines can be shown.
#pragma once

#include <Python.h>
#include <frameobject.h>  // PyFrame_New

namespace orvex {

// A new reference, or null with an exception set.
inline PyObject *placeholder_frame(PyObject *name) {
    // Made on first use and kept for the life of the process; a failed
    // first attempt is retried on the next call rather than remembered.
    static PyObject *globals = nullptr;
    if (!globals && !(globals = PyDict_New())) return nullptr;
    const char *text = PyUnicode_AsUTF8(name);
    if (!text) return nullptr;
    PyCodeObject *code = PyCode_NewEmpty("<native>", text, 0);
    if (!code) return nullptr;
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    Py_DECREF(code);
    return (PyObject *) frame;
}

} // namespace orvex
