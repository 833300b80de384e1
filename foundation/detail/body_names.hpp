// `__name__` and `__qualname__` of native functions, coroutines and async
// generators.
//
// Python code may rename them (functools.wraps-style helpers, task
// factories do), so both are writable, but only with a str: whatever the
// object reports about itself (repr, signatures, warnings, the placeholder
// frame) relies on it.  The getset entries pass the offset of the object's
// own slot as their closure, so all three types share these functions.
#pragma once

#include <Python.h>

#include <cstddef>

namespace orvex {

inline PyObject *&str_slot_at(PyObject *self, void *offset) {
    return *(PyObject **) ((char *) self + (std::size_t) offset);
}

inline PyObject *get_str_slot(PyObject *self, void *offset) {
    return Py_NewRef(str_slot_at(self, offset));
}

// Deleting is refused with the same message, as CPython does.
inline int set_str_slot(PyObject *self, PyObject *value, void *offset, const char *message) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_SETREF(str_slot_at(self, offset), Py_NewRef(value));
    return 0;
}

inline int set_name_slot(PyObject *self, PyObject *value, void *offset) {
    return set_str_slot(self, value, offset, "__name__ must be set to a string object");
}

inline int set_qualname_slot(PyObject *self, PyObject *value, void *offset) {
    return set_str_slot(self, value, offset, "__qualname__ must be set to a string object");
}

} // namespace orvex
