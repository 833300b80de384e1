// The text `traceback.format_exc()` gives inside an `except` block, for an
// exception caught in native code: there is no Python handler on the stack
// then, so `format_exc()` itself would see nothing.  The captured exception
// still carries its traceback, which `format_exception` renders.
#pragma once

#include "py.hpp"

namespace orvex {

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
