// Basic vocabulary shared by every Orvex extension module.
//
// Ownership is carried by nanobind's handles: `object` owns a reference,
// `handle` borrows one.  A failing CPython call is turned into a C++
// exception (`nb::python_error`, which holds the normalised exception
// object) as soon as it is detected, so that native code reads like the
// Python it stands for and unwinds through destructors the way Python
// unwinds through `finally`.
#pragma once

#include <nanobind/nanobind.h>

#include "detail/typeattr.hpp"

#include <cstring>
#include <optional>
#include <source_location>
#include <string_view>
#include <utility>

// CPython's Windows pyconfig.h of 3.11 sets MS_WIN64 only under MSVC: under
// any other compiler a 64-bit build then reads Py_ssize_t and every object
// layout as 32-bit, and nothing else complains.  Such a build must name
// MS_WIN64 itself (scripts/windows.py does).
static_assert(SIZEOF_VOID_P == sizeof(void *), "pyconfig.h disagrees with the compiler on the pointer size "
                                               "(on Windows: define MS_WIN64 for a 64-bit build)");
static_assert(SIZEOF_SIZE_T == sizeof(size_t), "pyconfig.h disagrees with the compiler on size_t");

namespace orvex {

namespace nb = nanobind;
using nb::handle;
using nb::object;
using Error = nb::python_error;

// Throw the exception being raised, noting where a module's own check() or
// raise() raised it, for the traceback entry of its body (traceback.hpp).
// Called only on failure; the location is a constant of the call site, so
// the paths that succeed pay nothing for it.
[[noreturn]] void throw_at(std::source_location where);

// Take ownership of a new reference returned by the C API; throw on NULL.
inline object check(PyObject *o, std::source_location where = std::source_location::current()) {
    if (!o) throw_at(where);
    return nb::steal(o);
}

// Throw if a C API call reported failure through an int status.
inline int check_status(int rc, std::source_location where = std::source_location::current()) {
    if (rc < 0) throw_at(where);
    return rc;
}

// Raise a Python exception of the given type from C++.
[[noreturn]] inline void raise(PyObject *type, const char *message,
                               std::source_location where = std::source_location::current()) {
    PyErr_SetString(type, message);
    throw_at(where);
}

[[noreturn]] inline void raise(PyObject *type, handle message,
                               std::source_location where = std::source_location::current()) {
    PyErr_SetObject(type, message.ptr());
    throw_at(where);
}

// Set the exception instance `inst` as the one being raised, as it is,
// without chaining it to the exception being handled (as `throw()` does in
// CPython, and a bare `raise` of a caught exception).
void restore_exception(PyObject *inst);

// `exc.__traceback__` (None when it has none).
object traceback_of(handle exc);

// Make the exception being raised come from `cause`, its __cause__ and
// __context__ both, as the interpreter chains an error it reports in its
// own words to the error behind it.
void chain_from(const Error &cause);

// python_error is move-constructible but not move-assignable.
void move_into(std::optional<Error> &dst, std::optional<Error> &&src);

// `except Exception:` — true for ordinary failures, false for
// CancelledError, KeyboardInterrupt, SystemExit and GeneratorExit, which
// derive from BaseException only and must pass through every guard.
inline bool is_exception(const Error &e) { return e.matches(PyExc_Exception); }

// An interned string created once per process; used for attribute and
// key lookups so that CPython's identity fast paths apply.
object intern(const char *s);

inline object str(std::string_view s) {
    return check(PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t) s.size()));
}

// Python `str(x)`.
inline object to_str(handle x) { return check(PyObject_Str(x.ptr())); }

// Python `a + b` on str objects.
inline object concat(handle a, handle b) {
    return check(PyUnicode_Concat(a.ptr(), b.ptr()));
}

// `a == b` of two exact str objects, as the interpreter's own specialised
// comparison does it: two interned strings are equal only when they are
// the same object; otherwise equal lengths, kinds and code units.
inline bool str_equal(PyObject *a, PyObject *b) noexcept {
    if (a == b) return true;
    if (PyUnicode_CHECK_INTERNED(a) && PyUnicode_CHECK_INTERNED(b)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b)) return false;
    int kind = PyUnicode_KIND(a);
    if (kind != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), (size_t) n * (size_t) kind) == 0;
}

// Python `a == b` as a truth value.  Exact str objects (event types, keys,
// routes: nearly every comparison the modules make) skip the generic rich
// comparison, which costs several times more; a subclass of str may
// override __eq__ and goes the generic way.
inline bool equals(handle a, handle b) {
    PyObject *x = a.ptr(), *y = b.ptr();
    if (PyUnicode_CheckExact(x) && PyUnicode_CheckExact(y)) return str_equal(x, y);
    return check_status(PyObject_RichCompareBool(x, y, Py_EQ)) != 0;
}

// f"{x}": format(x, ""), with exact str passed through.
inline object fmt(handle x) {
    if (PyUnicode_CheckExact(x.ptr())) return nb::borrow(x);
    static PyObject *empty = PyUnicode_InternFromString("");  // kept for the process
    return check(PyObject_Format(x.ptr(), empty));
}

// isinstance(x, collections.abc.Mapping), dicts without a call.
bool is_mapping(handle x);

// Python `bool(x)`.
inline bool truthy(handle x) { return check_status(PyObject_IsTrue(x.ptr())) != 0; }

// `m.name` of a module for a name that is not a dunder, read straight from
// the module's __dict__ (a new reference), or null where that does not
// answer: `o` is not a plain module, the name is a dunder, or the module
// has no such entry (its __getattr__, if any, is then for the caller's
// ordinary lookup to ask).  The module type's only data descriptors are
// dunders (__dict__, __class__, __annotations__), so for every other name
// its __dict__ is what the generic lookup would find, at a fraction of the
// cost: a standard-library function reached through its module (`time.time`,
// `os.path`) is the commonest call from native bodies.
inline PyObject *module_own_attr(PyObject *o, PyObject *name) {
    if (!PyModule_CheckExact(o) || !PyUnicode_CheckExact(name)) return nullptr;
    if (PyUnicode_GET_LENGTH(name) >= 2 && PyUnicode_READ_CHAR(name, 0) == '_' &&
        PyUnicode_READ_CHAR(name, 1) == '_')
        return nullptr;
    PyObject *v = PyDict_GetItemWithError(PyModule_GetDict(o), name);
    if (!v && PyErr_Occurred()) throw Error();
    return Py_XNewRef(v);
}

// Python `o.name`.  A module's own attribute comes from its __dict__ (see
// above); a slot is read directly while the class stays as it was
// (detail/typeattr.hpp): a filled object slot (what `__slots__` makes) as it is,
// anything else (an empty slot raises) by PyMember_GetOne.  Instances of
// plain classes are asked through the generic getter itself, without the
// dispatch.
inline object get_attr(handle o, handle name) {
    if (PyObject *v = module_own_attr(o.ptr(), name.ptr())) return nb::steal(v);
    if (PyMemberDef *m = cached_member(o.ptr(), name.ptr())) {
        if (m->type == T_OBJECT_EX) {
            PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o.ptr()) + m->offset);
            if (v) return nb::borrow(v);
        }
        return check(PyMember_GetOne(reinterpret_cast<const char *>(o.ptr()), m));
    }
    getattrofunc get = Py_TYPE(o.ptr())->tp_getattro;
    return check(get == PyObject_GenericGetAttr ? PyObject_GenericGetAttr(o.ptr(), name.ptr())
                                                : PyObject_GetAttr(o.ptr(), name.ptr()));
}

// Python `o.name = value`.
inline void set_attr(handle o, handle name, handle value) {
    setattrofunc set = Py_TYPE(o.ptr())->tp_setattro;
    check_status(set == PyObject_GenericSetAttr
                     ? PyObject_GenericSetAttr(o.ptr(), name.ptr(), value.ptr())
                     : PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()));
}

// Python `d.get(key)` on an exact dict (None when absent) and with a default.
inline object dict_get(handle d, handle key, handle dflt = Py_None) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw Error();
        return nb::borrow(dflt);
    }
    return nb::borrow(v);
}

// Python `m.get(key)` on any mapping: exact dicts take the fast path,
// anything else is asked through its own `get` method.
object mapping_get(handle m, handle key, handle dflt = Py_None);

inline void dict_set(handle d, handle key, handle value) {
    check_status(PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()));
}

// `lst.append(item)` on a list made here (a subclass's own append is not
// called).
inline void append(handle list, handle item) {
    check_status(PyList_Append(list.ptr(), item.ptr()));
}

// PyObject_Vectorcall, entering the callee's vectorcall function directly
// (found as PyVectorcall_Function finds it): no look-up of the thread state
// and no second look at a result that every caller checks anyway.  Only a
// NULL without an exception is still turned into the interpreter's
// SystemError.
inline PyObject *vectorcall(PyObject *f, PyObject *const *args, std::size_t nargsf,
                            PyObject *kwnames) {
    PyTypeObject *tp = Py_TYPE(f);
    if (PyType_HasFeature(tp, Py_TPFLAGS_HAVE_VECTORCALL)) {
        vectorcallfunc fn = *reinterpret_cast<vectorcallfunc *>(reinterpret_cast<char *>(f) +
                                                                tp->tp_vectorcall_offset);
        if (fn) {
            PyObject *r = fn(f, args, nargsf, kwnames);
            if (!r && !PyErr_Occurred())
                PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", f);
            return r;
        }
    }
    return PyObject_Vectorcall(f, args, nargsf, kwnames);
}

// Call helpers: vectorcall without building tuples.
template <typename... Args>
object call(handle f, Args &&...args) {
    PyObject *argv[] = {nullptr, handle(args).ptr()...};
    return check(vectorcall(f.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                            nullptr));
}

// o.name(*args).  A module's own function is taken from its __dict__ and
// called as such (a module attribute never binds); a method found on the
// class of an instance without a __dict__ is called directly while the
// class stays as it was (detail/typeattr.hpp).  The slot before the arguments is
// free for the callee's use.
template <typename... Args>
object call_method(handle o, handle name, Args &&...args) {
    PyObject *argv[] = {nullptr, o.ptr(), handle(args).ptr()...};
    constexpr std::size_t n = (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    if (PyObject *f = module_own_attr(o.ptr(), name.ptr())) {
        object held = nb::steal(f);  // the call may remove it from the module
        return check(vectorcall(f, argv + 2, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                nullptr));
    }
    if (PyObject *f = cached_method(o.ptr(), name.ptr()))
        return check(vectorcall(f, argv + 1, n, nullptr));
    return check(PyObject_VectorcallMethod(name.ptr(), argv + 1, n, nullptr));
}

// f(*positional, **{kwnames[i]: kwvalues[i]}) — kwnames is a tuple of str.
object call_kw(handle f, std::initializer_list<handle> positional, handle kwnames,
               std::initializer_list<handle> kwvalues);

// o.name(*positional, **{kwnames[i]: kwvalues[i]}): the method is called
// as the interpreter calls `o.name(..., k=v)`, without a bound method.
object call_method_kw(handle o, handle name, std::initializer_list<handle> positional,
                      handle kwnames, std::initializer_list<handle> kwvalues);

// Build a dict with keys in the given order (insertion order is observable).
object make_dict(std::initializer_list<std::pair<handle, handle>> items);

// Python `x[:n]`, for any sliceable x (a str, the usual case, without a
// slice object).
object slice_to(handle x, Py_ssize_t n);

// `first, second = item`, with Python's own messages when `item` is not a
// pair.
void unpack_pair(handle item, object &first, object &second);

// Import a module by its dotted name (`import a.b` then take `a.b`).
object import(const char *name);

// `from module import name`
object import_from(handle module, handle name);
object import_from(const char *module, handle name);

} // namespace orvex
