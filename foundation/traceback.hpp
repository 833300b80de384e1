// Tracebacks that show native code.
//
// An exception that passes through a native function, coroutine or async
// generator gets an entry for it, as for a Python frame: the body's
// qualified name, its source file relative to the project
// ("gateway/sockhub.cpp") and the line of the step that failed: the
// `co_await` it came out of, else the check() or raise() of the body that
// raised it, else the body itself (the line the compiler gives a body).
//
// And the text `traceback.format_exc()` gives inside an `except` block, for an
// exception caught in native code: there is no Python handler on the stack
// then, so `format_exc()` itself would see nothing.  The captured exception
// still carries its traceback, which `format_exception` renders.
#pragma once

#include "py.hpp"

#include <source_location>

namespace orvex {

// Add the entry of a native frame called `qualname` to the exception being
// raised (set in the interpreter): at `step` when given, else where a
// check() or raise() of a module's own source raised this exception, else
// at `body` (null: no line known).  Returns the frame object of the entry
// (new reference), or null when it could not be made (the exception stays
// as it was, without the entry).
PyObject *add_native_entry(PyObject *qualname, const std::source_location *step,
                           const std::source_location *body);

// The latest entry of the exception being raised is of `frame`: the body
// that made it already shows in the traceback.
bool traceback_starts_with(PyObject *frame);

// "".join(traceback.format_exception(exc))
inline object format_error(const Error &e) {
    // Kept for the life of the process (never released at exit).
    static PyObject *format_exception = [] {
        object tb = import("traceback");
        return get_attr(tb, nb::str("format_exception")).release().ptr();
    }();
    object lines = call(format_exception, e.value());
    object empty = str("");
    return check(PyUnicode_Join(empty.ptr(), lines.ptr()));
}

} // namespace orvex
