// The bodies of py.hpp's helpers that no path calls often enough to want
// them inline: errors, imports, keyword calls, building dicts.
#include "py.hpp"

#include <vector>

namespace orvex {

void restore_exception(PyObject *inst) {
    // PyErr_Restore, unlike PyErr_SetObject, leaves __context__ alone: an
    // exception thrown in is not chained to whatever its thrower handles.
    PyErr_Restore(Py_NewRef((PyObject *) Py_TYPE(inst)), Py_NewRef(inst),
                  PyException_GetTraceback(inst));
}

object traceback_of(handle exc) {
    PyObject *tb = PyException_GetTraceback(exc.ptr());
    return tb ? nb::steal(tb) : nb::none();
}

void chain_from(const Error &cause) {
    Error e;
    PyException_SetCause(e.value().ptr(), Py_NewRef(cause.value().ptr()));
    PyException_SetContext(e.value().ptr(), Py_NewRef(cause.value().ptr()));
    e.restore();
}

void move_into(std::optional<Error> &dst, std::optional<Error> &&src) {
    dst.reset();
    if (src) dst.emplace(std::move(*src));
    src.reset();
}

object intern(const char *s) {
    return check(PyUnicode_InternFromString(s));
}

object slice_to(handle x, Py_ssize_t n) {
    if (PyUnicode_CheckExact(x.ptr())) {
        if (PyUnicode_GET_LENGTH(x.ptr()) <= n) return nb::borrow(x);
        return check(PyUnicode_Substring(x.ptr(), 0, n));
    }
    object stop = check(PyLong_FromSsize_t(n));
    object slice = check(PySlice_New(nullptr, stop.ptr(), nullptr));
    return check(PyObject_GetItem(x.ptr(), slice.ptr()));
}

object import(const char *name) { return check(PyImport_ImportModule(name)); }

bool is_mapping(handle v) {
    if (PyDict_Check(v.ptr())) return true;
    static PyObject *abc = [] {  // kept for the life of the process
        object m = import_from("collections.abc", nb::str("Mapping"));
        return m.release().ptr();
    }();
    return check_status(PyObject_IsInstance(v.ptr(), abc)) != 0;
}

object mapping_get(handle m, handle key, handle dflt) {
    if (PyDict_CheckExact(m.ptr())) return dict_get(m, key, dflt);
    static PyObject *get = PyUnicode_InternFromString("get");
    if (dflt.is_none()) return call_method(m, get, key);
    return call_method(m, get, key, dflt);
}

namespace {
// The arguments of a call with keywords in a stack array (calls take a
// handful): a free slot that PY_VECTORCALL_ARGUMENTS_OFFSET lends to the
// callee, then `self` when there is one, the positional arguments and the
// keyword values.
class Arguments {
public:
    Arguments(handle self, std::initializer_list<handle> positional,
              std::initializer_list<handle> kwvalues)
        : nargs_(positional.size()) {
        std::size_t n = 2 + positional.size() + kwvalues.size();
        if (n > kInline) {
            big_.resize(n);
            argv_ = big_.data();
        }
        std::size_t i = 1;
        argv_[i++] = self.ptr();
        for (handle h : positional) argv_[i++] = h.ptr();
        for (handle h : kwvalues) argv_[i++] = h.ptr();
    }

    Arguments(const Arguments &) = delete;
    Arguments &operator=(const Arguments &) = delete;

    // The call without `self` (its slot is the free one), and with it.
    PyObject *const *plain() const { return argv_ + 2; }
    std::size_t plain_nargs() const { return nargs_ | PY_VECTORCALL_ARGUMENTS_OFFSET; }
    PyObject *const *with_self() const { return argv_ + 1; }
    std::size_t with_self_nargs() const { return (1 + nargs_) | PY_VECTORCALL_ARGUMENTS_OFFSET; }

private:
    // Room for the longest keyword call of the modules, with `self` and the
    // free slot; a longer one takes the heap.
    static constexpr std::size_t kInline = 18;
    PyObject *small_[kInline];
    PyObject **argv_ = small_;
    std::vector<PyObject *> big_;
    std::size_t nargs_;
};
} // namespace

object call_kw(handle f, std::initializer_list<handle> positional, handle kwnames,
               std::initializer_list<handle> kwvalues) {
    Arguments args(handle(), positional, kwvalues);
    return check(vectorcall(f.ptr(), args.plain(), args.plain_nargs(), kwnames.ptr()));
}

object call_method_kw(handle o, handle name, std::initializer_list<handle> positional,
                      handle kwnames, std::initializer_list<handle> kwvalues) {
    // As call_method: a module's own function, a method remembered for the
    // class, else the interpreter's lookup by name.
    Arguments args(o, positional, kwvalues);
    if (PyObject *f = module_own_attr(o.ptr(), name.ptr())) {
        object held = nb::steal(f);  // the call may remove it from the module
        return check(vectorcall(f, args.plain(), args.plain_nargs(), kwnames.ptr()));
    }
    if (PyObject *f = cached_method(o.ptr(), name.ptr()))
        return check(vectorcall(f, args.with_self(), args.with_self_nargs(), kwnames.ptr()));
    return check(PyObject_VectorcallMethod(name.ptr(), args.with_self(), args.with_self_nargs(),
                                           kwnames.ptr()));
}

object make_dict(std::initializer_list<std::pair<handle, handle>> items) {
    object d = check(PyDict_New());
    for (auto &[k, v] : items) dict_set(d, k, v);
    return d;
}

object import_from(handle module, handle name) {
    // sys.modules first, like the interpreter's own import; a None entry
    // (an import deliberately blocked) goes the long way so that it raises.
    PyObject *mod = PyImport_GetModule(module.ptr());
    if (mod == Py_None) Py_CLEAR(mod);
    if (!mod) {
        if (PyErr_Occurred()) throw Error();
        mod = PyImport_Import(module.ptr());
        if (!mod) throw Error();
    }
    object m = nb::steal(mod);
    PyObject *v = PyObject_GetAttr(m.ptr(), name.ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Error();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%U' from '%U'", name.ptr(),
                     module.ptr());
        throw Error();
    }
    return nb::steal(v);
}

object import_from(const char *module, handle name) { return import_from(nb::str(module), name); }

void unpack_pair(handle item, object &first, object &second) {
    // The usual cases, a tuple or a list of two, take no iterator.
    PyObject *v = item.ptr();
    if ((PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 2) ||
        (PyList_CheckExact(v) && PyList_GET_SIZE(v) == 2)) {
        first = nb::borrow(PySequence_Fast_GET_ITEM(v, 0));
        second = nb::borrow(PySequence_Fast_GET_ITEM(v, 1));
        return;
    }
    PyObject *it = PyObject_GetIter(v);
    if (!it) {
        // Only an object that cannot be iterated at all gets the unpacking
        // message; a TypeError its own __iter__ raises passes unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr &&
            !PySequence_Check(v)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(v)->tp_name);
        }
        throw Error();
    }
    object iter = nb::steal(it);
    object got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *next = PyIter_Next(iter.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw Error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw Error();
        }
        got[i] = nb::steal(next);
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
