// Texts built in native bodies.
//
// `cat({a, b, c})` is the f-string f"{a}{b}{c}" of parts that are already
// str: one allocation of the result and one copy of each part; no tuple or
// list is built on the way, so nothing reaches the cycle collector (a tuple
// per log line was enough to trigger collections on hot paths).
//
// `TEXT("...")` is a fixed text, interned once per call site and kept for
// the life of the process.
#pragma once

#include "py.hpp"

#include <cstring>
#include <initializer_list>

#define TEXT(s) ([]() -> ::orvex::handle { static PyObject *t = ::orvex::intern(s).release().ptr(); return t; }())

namespace orvex {

inline object cat(std::initializer_list<handle> parts) {
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0;
    for (handle h : parts) {
        if (!PyUnicode_Check(h.ptr())) {
            PyErr_Format(PyExc_TypeError, "expected str, not %.200s", Py_TYPE(h.ptr())->tp_name);
            throw Error();
        }
        length += PyUnicode_GET_LENGTH(h.ptr());
        Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(h.ptr());
        if (m > max_char) max_char = m;
    }
    object out = check(PyUnicode_New(length, max_char));
    int kind = PyUnicode_KIND(out.ptr());
    char *data = (char *) PyUnicode_DATA(out.ptr());
    Py_ssize_t at = 0;
    for (handle h : parts) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(h.ptr());
        if (!n) continue;
        if (PyUnicode_KIND(h.ptr()) == kind)  // the usual case: a plain copy
            std::memcpy(data + at * kind, PyUnicode_DATA(h.ptr()), (size_t) (n * kind));
        else if (PyUnicode_CopyCharacters(out.ptr(), at, h.ptr(), 0, n) < 0)
            throw Error();
        at += n;
    }
    return out;
}

} // namespace orvex
