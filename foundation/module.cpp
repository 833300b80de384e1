/*
 * Reads and binds a Python module's globals, and builds Python classes on top of that.
 * ClassBuilder collects members in a namespace dict and decorators in a list through chained
 * calls. The module sees nothing of the class until finish() creates it, decorates it and binds
 * the result.
 */
#include "module.hpp"
#include "detail/runtime.hpp"

#include <string>

namespace orvex {

Module::Module(handle module)
    : mod_(nb::borrow(module)), name_(check(PyModule_GetNameObject(module.ptr()))),
      dict_(PyModule_GetDict(module.ptr())) {
    runtime_init();
}

object Module::global(handle name) const {
    PyObject *v = PyDict_GetItemWithError(dict_, name.ptr());
    if (v) return nb::borrow(v);
    // Null with no exception set just means an absent key; a failed lookup must not turn into a
    // NameError.
    if (PyErr_Occurred()) throw Error();
    v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw Error();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw Error();
}

void Module::set(const char *name, handle value) const {
    check_status(PyModule_AddObjectRef(mod_.ptr(), name, value.ptr()));
}

// Only a reference to `m` and the `name` pointer are kept, so both must outlive finish().
ClassBuilder::ClassBuilder(const Module &m, const char *name, const char *doc)
    : module_(m), name_(name), ns_(check(PyDict_New())) {
    dict_set(ns_, nb::str("__module__"), m.name());
    dict_set(ns_, nb::str("__qualname__"), nb::str(name));
    dict_set(ns_, nb::str("__doc__"), doc ? handle(nb::str(doc)) : handle(Py_None));
}


ClassBuilder &ClassBuilder::property(const char *name, object (*getter)(object),
                                     const char *doc) {
    std::string qual = std::string(name_) + "." + name;
    object f = function(module_.name(), FuncInfo{name, qual.c_str(), doc}, getter, {P("self")});
    object prop = call(handle((PyObject *) &PyProperty_Type), f);
    dict_set(ns_, nb::str(name), prop);
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, handle value) {
    dict_set(ns_, nb::str(name), value);
    return *this;
}

ClassBuilder &ClassBuilder::annotated(const char *name, handle annotation,
                                      handle default_value) {
    // Made on first use, so a class without annotated names gets no `__annotations__` entry here.
    if (!annotations_.is_valid()) {
        annotations_ = check(PyDict_New());
        dict_set(ns_, nb::str("__annotations__"), annotations_);
    }
    object key = intern(name);
    dict_set(annotations_, key, annotation);
    if (default_value.is_valid()) dict_set(ns_, key, default_value);
    return *this;
}

ClassBuilder &ClassBuilder::decorate(handle decorator) {
    if (!decorators_.is_valid()) decorators_ = check(PyList_New(0));
    check_status(PyList_Append(decorators_.ptr(), decorator.ptr()));
    return *this;
}

object ClassBuilder::finish() {
    object bases = nb::steal(PyTuple_Pack(1, (PyObject *) &PyBaseObject_Type));
    // type() copies the namespace, so members added to the builder afterwards do not reach this
    // class.
    object cls = call(handle((PyObject *) &PyType_Type), nb::str(name_), bases, ns_);
    // With decorate(a) then decorate(b), the result is b(a(cls)).
    if (decorators_.is_valid())
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(decorators_.ptr()); i < n; ++i)
            cls = call(PyList_GET_ITEM(decorators_.ptr(), i), cls);
    // Bound last, so a decorator that raises leaves the module's global as it was.
    module_.set(name_, cls);
    return cls;
}

} // namespace orvex
