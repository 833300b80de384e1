#include "typeattr.hpp"

namespace orvex {

namespace detail {

TypeAttrEntry type_attr_entries[kTypeAttrEntries];

PyObject *find_on_type(PyTypeObject *tp, PyObject *name) noexcept {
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

namespace {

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

Unpatched::Unpatched(PyTypeObject *tp, std::initializer_list<const char *> names)
    : tp_(reinterpret_cast<PyTypeObject *>(Py_NewRef(reinterpret_cast<PyObject *>(tp)))) {
    for (const char *n : names) {
        PyObject *name = PyUnicode_InternFromString(n);
        if (!name) {
            PyErr_Clear();
            complete_ = false;
            continue;
        }
        PyObject *answer = detail::find_on_type(tp, name);
        if (!answer) complete_ = false;
        answers_.emplace_back(name, Py_XNewRef(answer));
    }
}

bool Unpatched::recheck() noexcept {
    if (!complete_ || tp_->tp_getattro != PyObject_GenericGetAttr || !cacheable_instance(tp_))
        return false;
    unsigned int tag = tp_->tp_version_tag;
    for (auto &[name, answer] : answers_)
        if (detail::find_on_type(tp_, name) != answer) return false;
    // Without a tag (none given yet, or the interpreter ran out of them)
    // every call walks again; the walk runs no Python code, so a tag that
    // is still the same covers what was compared.
    if (tag != 0 && tp_->tp_version_tag == tag) verified_ = tag;
    return true;
}

} // namespace orvex
