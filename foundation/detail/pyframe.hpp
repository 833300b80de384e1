// The frame object that `cr_frame` and `ag_frame` show for a native body
// that has not finished, and the code object `cr_code` and `ag_code` show.
//
// Python code tells the states of a coroutine or an async generator apart
// by these attributes: `inspect.getcoroutinestate()` and
// `inspect.getasyncgenstate()` read "no frame" as closed, so a body that
// has not started must have one.  A native body has no Python frame of its
// own; it shows an empty one whose code carries the body's qualified name,
// its source file and the line it is suspended at (its own line before it
// starts), with no caller, no locals and no lines to step through: what
// `Task.print_stack()` and a task's repr ("running at
// gateway/sockhub.cpp:531") print.  The code objects are the ones the
// body's traceback entries use (traceback.hpp).
#pragma once

#include <Python.h>

#include <source_location>

namespace orvex {

// A new reference, or null with an exception set.
PyObject *placeholder_frame(PyObject *qualname, const std::source_location &where);
PyObject *placeholder_code(PyObject *qualname, const std::source_location &where);

} // namespace orvex
