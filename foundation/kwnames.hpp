// Keyword names for `call_kw`, as a tuple of interned strings.
//
// A Python callee matches keyword arguments against its parameter names
// by identity first and falls back to comparing the texts; its parameter
// names are interned, so interned keyword names take the fast path.
//
//     names->kw_timeout = kwnames({"timeout"});
#pragma once

#include "py.hpp"

#include <initializer_list>

namespace orvex {

inline object kwnames(std::initializer_list<const char *> names) {
    object t = check(PyTuple_New((Py_ssize_t) names.size()));
    Py_ssize_t i = 0;
    for (const char *n : names) PyTuple_SET_ITEM(t.ptr(), i++, intern(n).release().ptr());
    return t;
}

} // namespace orvex
