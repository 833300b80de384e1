// What a type answers for an attribute name, remembered while the type
// stays as it was: the interpreter's own inline caches, for native code.
//
// `o.name(...)` and `o.name` from native code go through the generic
// lookup every time (walk the MRO behind the type's method cache, look for
// an instance dict, bind or call the descriptor).  Python code does that
// once per call site and then only checks the type's version tag, which
// every change to the class or to one of its bases resets.  The cache
// below does the same for the two cases whose answer depends on the type
// alone:
//   * a method (a function or method descriptor found on the type) called
//     on an instance that has no __dict__: nothing on the instance can
//     shadow it;
//   * a slot (a member descriptor, a data descriptor: it wins over an
//     instance __dict__).
// Anything else (an instance with a __dict__, a type with its own
// __getattribute__ or __getattr__, properties, a type without a version
// tag) takes the generic way.  A patched class changes its version tag, so
// a patch takes effect at the next call exactly as in Python.
#pragma once

#include <Python.h>
#include <structmember.h>  // PyMemberDef, PyMember_GetOne (3.11)

#include <cstddef>
#include <cstdint>

namespace orvex {

namespace detail {

struct TypeAttrEntry {
    PyTypeObject *type;  // not owned: compared only, together with the tag
    PyObject *name;      // owned (kept alive so that its address stays its own)
    unsigned int tag;    // the type's version tag when filled (never 0)
    // What `o.name(...)` calls with `o` prepended (borrowed: the type's
    // dict holds it as long as the tag stays), null for the generic way.
    PyObject *method;
    // The slot `o.name` reads, null for the generic way.
    PyMemberDef *member;
};

inline constexpr std::size_t kTypeAttrEntries = 256;
extern TypeAttrEntry type_attr_entries[kTypeAttrEntries];

inline TypeAttrEntry &type_attr_entry(PyTypeObject *tp, PyObject *name) noexcept {
    auto t = reinterpret_cast<std::uintptr_t>(tp), n = reinterpret_cast<std::uintptr_t>(name);
    return type_attr_entries[((t >> 4) ^ (n >> 4) ^ (n >> 12)) & (kTypeAttrEntries - 1)];
}

// The entry of (type, name), looked up on the type and filled in; null when
// the type or the name cannot be cached (no version tag, a name that is not
// interned).  Sets no error.
const TypeAttrEntry *type_attr_fill(PyTypeObject *tp, PyObject *name) noexcept;

inline const TypeAttrEntry *type_attr(PyObject *o, PyObject *name) noexcept {
    PyTypeObject *tp = Py_TYPE(o);
    const TypeAttrEntry &e = type_attr_entry(tp, name);
    if (e.type == tp && e.name == name && e.tag == tp->tp_version_tag) return &e;
    return type_attr_fill(tp, name);
}

} // namespace detail

// The function `o.name` would call with `o` prepended, when no instance
// attribute can shadow it; null otherwise.  Borrowed.
inline PyObject *cached_method(PyObject *o, PyObject *name) noexcept {
    const detail::TypeAttrEntry *e = detail::type_attr(o, name);
    return e ? e->method : nullptr;
}

// The slot `o.name` is, when it is one; null otherwise.
inline PyMemberDef *cached_member(PyObject *o, PyObject *name) noexcept {
    const detail::TypeAttrEntry *e = detail::type_attr(o, name);
    return e ? e->member : nullptr;
}

} // namespace orvex
