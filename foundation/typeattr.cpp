#include "typeattr.hpp"

namespace orvex {

namespace detail {

TypeAttrEntry type_attr_entries[kTypeAttrEntries];

namespace {

// The attribute as the type's MRO holds it (borrowed), as the generic
// lookup finds it; null when absent or when the walk cannot be trusted.
PyObject *find_on_type(PyTypeObject *tp, PyObject *name) {
    PyObject *mro = tp->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        // Built-in types keep their dict elsewhere from 3.12 on.
        PyObject *dict = PyType_GetDict(base);
        if (!dict) return nullptr;
        Py_DECREF(dict);  // the type holds it
#else
        PyObject *dict = base->tp_dict;
        if (!dict) return nullptr;
#endif
        PyObject *v = PyDict_GetItemWithError(dict, name);
        if (v) return v;
        if (PyErr_Occurred()) {
            PyErr_Clear();  // the generic lookup will meet it again and raise it
            return nullptr;
        }
    }
    return nullptr;
}

// Slots read through the descriptor every time: audited reads and (3.12+)
// offsets not yet resolved.
#ifdef Py_RELATIVE_OFFSET
constexpr int kUncachedMemberFlags = PY_AUDIT_READ | Py_RELATIVE_OFFSET;
#else
constexpr int kUncachedMemberFlags = PY_AUDIT_READ;
#endif

} // namespace

const TypeAttrEntry *type_attr_fill(PyTypeObject *tp, PyObject *name) noexcept {
    // No tag yet (the interpreter's next lookup assigns one), or tags
    // exhausted for this type: the generic way, every time.  A name that is
    // not interned is most likely made for this one call.
    unsigned int tag = tp->tp_version_tag;
    if (!tag || !PyUnicode_CheckExact(name) || !PyUnicode_CHECK_INTERNED(name)) return nullptr;
    PyObject *method = nullptr;
    PyMemberDef *member = nullptr;
    if (tp->tp_getattro == PyObject_GenericGetAttr) {
        PyObject *found = find_on_type(tp, name);
        // The walk runs no Python code for str-keyed type dicts; should some
        // exotic key have done so, a changed tag tells.
        if (tp->tp_version_tag != tag) return nullptr;
        if (!found) {
        } else if (PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            if (cacheable_instance(tp)) method = found;  // nothing on the instance shadows it
        } else if (Py_IS_TYPE(found, &PyMemberDescr_Type)) {
            auto *descr = reinterpret_cast<PyMemberDescrObject *>(found);
            // A slot of another class stored here raises TypeError: generic way.
            if (!(descr->d_member->flags & kUncachedMemberFlags) &&
                PyType_IsSubtype(tp, PyDescr_TYPE(found)))
                member = descr->d_member;
        }
    }
    // The entry keeps its name alive: a name freed and another made at the
    // same address would otherwise match it.
    TypeAttrEntry &e = type_attr_entry(tp, name);
    PyObject *old = e.name;
    e = TypeAttrEntry{tp, Py_NewRef(name), tag, method, member};
    Py_XDECREF(old);
    return &e;
}

} // namespace detail

} // namespace orvex
