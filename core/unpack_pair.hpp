// `a, b = item`, with Python's own messages when `item` is not a pair.
//
// One of the statements every module needs (the deskhand agent's mapping
// items, the Discord bridge's queued messages): its home is beside the
// other statements of foundation/py.hpp, where it is meant to move.
#pragma once

#include "foundation/py.hpp"

namespace orvex {

inline void unpack_pair(handle item, object &first, object &second) {
    // The usual case, a tuple of two, takes no iterator.
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
        first = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        second = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        return;
    }
    PyObject *it = PyObject_GetIter(item.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(item.ptr())->tp_name);
        }
        throw Error();
    }
    object iter = nb::steal(it);
    object got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *v = PyIter_Next(iter.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw Error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw Error();
        }
        got[i] = nb::steal(v);
    }
    if (PyObject *extra = PyIter_Next(iter.ptr())) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw Error();
    first = std::move(got[0]);
    second = std::move(got[1]);
}

} // namespace orvex
