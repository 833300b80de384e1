// What a type answers for an attribute name, remembered while the type
// stays as it was: the interpreter's own inline caches, for native code.
//
// `o.name(...)` and `o.name` from native code go through the generic
// lookup every time (walk the MRO behind the type's method cache, look for
// an instance dict, bind or call the descriptor).  Python code does that
// once per call site and then only checks the type's version tag, which
// every change to the class or to one of its bases resets.  The cache
// below does the same for instances without a __dict__ (built-in objects,
// classes with `__slots__`), where the answer depends on the type alone:
//   * a method (a function or method descriptor found on the type): nothing
//     on the instance can shadow it;
//   * a slot (a member descriptor).
// Anything else (an instance with a __dict__, a type with its own
// __getattribute__ or __getattr__, properties, a type without a version
// tag) takes the generic way.  A patched class changes its version tag, so
// a patch takes effect at the next call exactly as in Python.
#pragma once

#include <Python.h>
#include <structmember.h>  // PyMemberDef, PyMember_GetOne (3.11)

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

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

// Direct-mapped, as the interpreter's own method cache: a pair that lands
// on a taken entry replaces it.  Large enough that the pairs a module uses
// again and again rarely meet.
inline constexpr int kTypeAttrBits = 10;
inline constexpr std::size_t kTypeAttrEntries = std::size_t(1) << kTypeAttrBits;
extern TypeAttrEntry type_attr_entries[kTypeAttrEntries];

inline TypeAttrEntry &type_attr_entry(PyTypeObject *tp, PyObject *name) noexcept {
    // Objects are 16-byte aligned: the low bits say nothing.  The product
    // spreads the name's address over the high bits that are kept.
    auto t = reinterpret_cast<std::uintptr_t>(tp), n = reinterpret_cast<std::uintptr_t>(name);
    std::uint32_t h = static_cast<std::uint32_t>((t >> 4) ^ (n >> 4)) * 0x9E3779B1u;
    return type_attr_entries[h >> (32 - kTypeAttrBits)];
}

// The attribute as the type's MRO holds it (borrowed), as the generic
// lookup finds it; null when absent or when the walk cannot be trusted.
// Runs no Python code and sets no error.
PyObject *find_on_type(PyTypeObject *tp, PyObject *name) noexcept;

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

// Instances of a class with an instance __dict__ (most classes written in
// Python) take the generic way at once: their own attributes could shadow
// a method, and classes that mix slots with a __dict__ are rare.
inline bool cacheable_instance(PyTypeObject *tp) noexcept {
    return tp->tp_dictoffset == 0 && !PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT);
}

// The function `o.name` would call with `o` prepended; null when the
// generic lookup must decide.  Borrowed.
inline PyObject *cached_method(PyObject *o, PyObject *name) noexcept {
    if (!cacheable_instance(Py_TYPE(o))) return nullptr;
    const detail::TypeAttrEntry *e = detail::type_attr(o, name);
    return e ? e->method : nullptr;
}

// The slot `o.name` is, when it is one; null when the generic lookup must
// decide.
inline PyMemberDef *cached_member(PyObject *o, PyObject *name) noexcept {
    if (!cacheable_instance(Py_TYPE(o))) return nullptr;
    const detail::TypeAttrEntry *e = detail::type_attr(o, name);
    return e ? e->member : nullptr;
}

// Whether a class still answers some names with what it answered when it
// was remembered (nothing patched on it or on a base since): a native
// shortcut that does what those methods do may run only then.  The answers
// are compared again only when the version tag has changed, so the check
// costs one comparison per call and a patch is seen at the next call.  It
// speaks for instances of exactly this class, and only when they have no
// __dict__ and the generic attribute lookup (nothing could shadow the
// class's answers).
class Unpatched {
public:
    // Remembers what the class's MRO holds for `names` now (functions,
    // properties, ...).  A name it lacks makes the check fail for good.
    Unpatched(PyTypeObject *tp, std::initializer_list<const char *> names);
    Unpatched(const Unpatched &) = delete;
    Unpatched &operator=(const Unpatched &) = delete;

    bool holds() noexcept {
        unsigned int tag = tp_->tp_version_tag;
        return (tag != 0 && tag == verified_) || recheck();
    }

private:
    bool recheck() noexcept;

    PyTypeObject *tp_;                                    // owned
    std::vector<std::pair<PyObject *, PyObject *>> answers_;  // (name, answer), owned
    bool complete_ = true;
    unsigned int verified_ = 0;  // the tag at which the answers were the same
};

} // namespace orvex
