/*
 * Implements a Python callable that stands in front of a native body and behaves like a Python
 * function. make_function fills a FuncObject from a list of parameters. A call then enters at
 * func_vectorcall, and bind_and_call arranges its positional and keyword arguments in one array in
 * parameter order, has them checked or converted, and hands the array to the trampoline.
 * Parameters that accept positions come before keyword-only ones, which both the binding and the
 * getters of defaults rely on. Introspection reads the same Param array as binding, so signature,
 * annotations and defaults agree with what a call accepts.
 */
#include "function.hpp"
#include "kwnames.hpp"
#include "traceback.hpp"
#include "detail/runtime.hpp"
#include "detail/body_names.hpp"

#include <structmember.h>

namespace orvex {

// The object pointers are references owned by the FuncObject. A null default_value marks a
// required parameter, and a null annotation one that has none.
struct Param {
    PyObject *name;        // interned
    PyObject *default_value;
    PyObject *annotation;
    Check check;
    ParamKind kind;
};

// Object pointers are owned, and closure, signature, return_annotation, dict and weakrefs may be
// null. name and qualname are left alone by func_clear, so error messages and repr can still use
// them until deallocation.
struct FuncObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Trampoline tramp;
    // The body with its type erased. It is not called directly here: tramp receives it along with
    // the bound arguments, so the two must reach make_function as a matching pair.
    void (*fn)();
    Param *params;
    Py_ssize_t nparams;
    // Also the index of the first keyword-only parameter, since those come last: for (a, b, *, c)
    // it is 2 while nparams is 3.
    Py_ssize_t npositional;  // parameters that may be passed by position
    FuncKind kind;
    // Computed once in make_function, so that functions without such a parameter skip the argument
    // copy made by convert_and_call.
    bool converts;  // some parameter's check converts its argument (Real)
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *return_annotation;
    PyObject *signature;  // built on first use
    PyObject *closure;
    PyObject *dict;
    PyObject *weakrefs;
};

// These accessors return borrowed references. function_closure answers None both when nothing was
// captured and after the collector has cleared the field.
PyObject *function_name(FuncObject *f) { return f->name; }
PyObject *function_qualname(FuncObject *f) { return f->qualname; }
PyObject *function_closure(FuncObject *f) { return f->closure ? f->closure : Py_None; }

namespace {

// isinstance(x, numbers.Real), the built-in numbers without a call.
bool is_real(PyObject *v) {
    // bool passes too, being a subclass of int. Other types must be registered as numbers.Real: a
    // Fraction is accepted, a Decimal is not.
    if (PyFloat_Check(v) || PyLong_Check(v)) return true;
    static PyObject *real = [] {  // kept for the life of the process
        object r = import_from("numbers", nb::str("Real"));
        return r.release().ptr();
    }();
    return check_status(PyObject_IsInstance(v, real)) != 0;
}

// The wording used by wrong_type. Check::Any falls to the default, but the callers skip or accept
// it before an error can arise.
const char *check_name(Check c) {
    switch (c) {
    case Check::Str: case Check::StrOrNone: return "str";
    case Check::Dict: case Check::DictOrNone: return "dict";
    case Check::List: case Check::ListOrNone: return "list";
    case Check::Mapping: return "a mapping";
    case Check::MappingOrNone: return "a mapping or None";
    case Check::Real: return "a real number";
    default: return "object";
    }
}

// The str, dict and list checks are exact, so an instance of a subclass is refused. Check::Real
// may run Python code through isinstance, unlike the exact checks.
bool passes(Check c, PyObject *v) {
    switch (c) {
    case Check::Mapping: return is_mapping(v);
    case Check::MappingOrNone: return v == Py_None || is_mapping(v);
    case Check::Any: return true;
    case Check::Str: return PyUnicode_CheckExact(v);
    case Check::Dict: return PyDict_CheckExact(v);
    case Check::List: return PyList_CheckExact(v);
    case Check::StrOrNone: return v == Py_None || PyUnicode_CheckExact(v);
    case Check::DictOrNone: return v == Py_None || PyDict_CheckExact(v);
    case Check::ListOrNone: return v == Py_None || PyList_CheckExact(v);
    case Check::Real: return is_real(v);
    }
    return true;
}

// Expects defaults to be filled in already, so that a null slot means a required argument nobody
// gave. Missing positional parameters are reported first; keyword-only ones are named only when no
// positional one is missing. Returns null so that the caller can return the result directly.
PyObject *missing_error(FuncObject *f, PyObject **slots) {
    // "f() missing 2 required positional arguments: 'a' and 'b'"
    for (int pass = 0; pass < 2; ++pass) {
        ParamKind want = pass == 0 ? ParamKind::PositionalOrKeyword : ParamKind::KeywordOnly;
        std::vector<PyObject *> names;
        for (Py_ssize_t i = 0; i < f->nparams; ++i)
            if (!slots[i] && f->params[i].kind == want) names.push_back(f->params[i].name);
        if (names.empty()) continue;
        PyObject *list = PyUnicode_FromString("");
        for (size_t i = 0; i < names.size() && list; ++i) {
            // One name gives "'a'", two give "'a' and 'b'", and three give "'a', 'b', and 'c'".
            const char *sep = i == 0 ? "" : (i + 1 == names.size() ? (names.size() > 2 ? ", and " : " and ") : ", ");
            PyObject *part = PyUnicode_FromFormat("%s'%U'", sep, names[i]);
            if (!part) { Py_CLEAR(list); break; }
            // On failure PyUnicode_Append drops the string and sets list to null, which ends the
            // loop and leaves its exception in place.
            PyUnicode_Append(&list, part);
            Py_DECREF(part);
        }
        if (!list) return nullptr;
        PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f->qualname,
                     (Py_ssize_t) names.size(),
                     want == ParamKind::KeywordOnly ? "keyword-only" : "positional",
                     names.size() == 1 ? "" : "s", list);
        Py_DECREF(list);
        return nullptr;
    }
    return nullptr;
}

// The wording depends on whether positional parameters have defaults. With (a, b=1) and three
// arguments, required is 1 and npositional 2, giving "takes from 1 to 2 positional arguments but 3
// were given"; without defaults a single number is shown.
PyObject *too_many_positional(FuncObject *f, Py_ssize_t given) {
    Py_ssize_t required = 0;
    for (Py_ssize_t i = 0; i < f->npositional; ++i)
        if (!f->params[i].default_value) ++required;
    if (required == f->npositional)
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given",
                     f->qualname, f->npositional, f->npositional == 1 ? "" : "s", given,
                     given == 1 ? "was" : "were");
    else
        PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given",
                     f->qualname, required, f->npositional, given, given == 1 ? "was" : "were");
    return nullptr;
}

// Bound arguments live in a stack array for functions of up to this many
// parameters (every function of the modules); longer ones use the heap.
constexpr Py_ssize_t kInlineParams = 12;

PyObject *wrong_type(FuncObject *f, Py_ssize_t i, PyObject *v) {
    PyErr_Format(PyExc_TypeError, "%U() argument '%U' must be %s, not %.200s", f->qualname,
                 f->params[i].name, check_name(f->params[i].check), Py_TYPE(v)->tp_name);
    return nullptr;
}

// The checks of a function some of whose arguments are converted: the body
// gets a copy of the bound arguments with the converted ones in place.
PyObject *convert_and_call(FuncObject *f, PyObject *const *bound) {
    Py_ssize_t n = f->nparams;
    // bound may be the caller's own argument array, which must not be changed, so replacements go
    // into this copy.
    std::vector<PyObject *> args(bound, bound + n);
    std::vector<object> converted;  // owned until the body returns
    for (Py_ssize_t i = 0; i < n; ++i) {
        Check c = f->params[i].check;
        if (c == Check::Any) continue;
        if (!passes(c, args[i])) return wrong_type(f, i, args[i]);
        // An exact float is passed through as it is. An int, a float subclass or another real
        // number is replaced by a new float: 3 arrives as 3.0 and True as 1.0.
        if (c == Check::Real && !PyFloat_CheckExact(args[i])) {
            converted.push_back(check(PyNumber_Float(args[i])));
            // args keeps the bare pointer and converted keeps the reference. Growth of the vector
            // moves the owners, not the float objects, so earlier pointers stay valid.
            args[i] = converted.back().ptr();
        }
    }
    return f->tramp(f, f->fn, args.data());
}

// Produces one borrowed reference per parameter, in declaration order. The references belong to
// the caller's arguments or to the stored defaults, so nothing needs releasing on the error paths.
PyObject *bind_and_call(FuncObject *f, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t n = f->nparams;
    PyObject *small[kInlineParams];
    std::vector<PyObject *> big;
    PyObject **slots = small;
    PyObject *const *bound;

    // The common case: every parameter is positional and was passed by position. The caller's
    // array already has the right layout and is used without a copy.
    if (!kwnames && nargs == n && n == f->npositional) {
        bound = args;
    } else {
        // small is not initialised; the loop below writes the first n slots of whichever array is
        // used. Exactly 12 parameters still fit on the stack, 13 go to the heap.
        if (n > kInlineParams) {
            big.assign(n, nullptr);
            slots = big.data();
        }
        // Must precede the filling of the slots: beyond it nargs is at most npositional, so
        // positional values cannot land in keyword-only parameters or be dropped silently.
        if (nargs > f->npositional) return too_many_positional(f, nargs);
        for (Py_ssize_t i = 0; i < n; ++i) slots[i] = i < nargs ? args[i] : nullptr;
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t j = 0;
            // Parameter names are interned, and so are the keywords written in ordinary calls, so
            // comparing pointers usually finds the match.
            for (; j < n; ++j)
                if (f->params[j].name == key) break;
            // A keyword built at run time, as in f(**{key: value}), may be an equal but different
            // string object, so the names are compared by content before the keyword is rejected.
            if (j == n)
                for (j = 0; j < n; ++j)
                    if (PyUnicode_Compare(f->params[j].name, key) == 0) break;
            if (j == n) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                             f->qualname, key);
                return nullptr;
            }
            // Filled already, by position: f(1, a=2) for a first parameter a. Defaults are not in
            // the slots yet, so they cannot be mistaken for a given value.
            if (slots[j]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             f->qualname, key);
                return nullptr;
            }
            // In the vectorcall convention keyword values follow the positional ones, in the order
            // of kwnames. With two positional arguments, the first keyword's value is args[2].
            slots[j] = args[nargs + k];
        }
        bool missing = false;
        // Defaults go in only after all keywords are placed. The loop runs to the end even when
        // something is missing, leaving null just those slots that missing_error should name.
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!slots[i]) {
                if (f->params[i].default_value)
                    slots[i] = f->params[i].default_value;
                else
                    missing = true;
            }
        }
        if (missing) return missing_error(f, slots);
        bound = slots;
    }
    // The conversion path does the type checks itself, so the loop below serves only functions
    // without a Real parameter.
    if (f->converts) return convert_and_call(f, bound);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Check c = f->params[i].check;
        if (c != Check::Any && !passes(c, bound[i])) return wrong_type(f, i, bound[i]);
    }
    return f->tramp(f, f->fn, bound);
}

// The interpreter calls this through a C function pointer, so a C++ exception must not leave it;
// null is the result returned in that case.
PyObject *func_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                          PyObject *kwnames) {
    return at_c_boundary<PyObject *>(
        nullptr, [&] { return bind_and_call((FuncObject *) self, args, nargsf, kwnames); });
}

PyObject *func_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Looked up on the class, the function itself is returned; on an instance it is bound, so that
    // obj becomes the first argument.
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *func_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", ((FuncObject *) self)->qualname, self);
}

PyObject *build_signature(FuncObject *f) {
    object inspect = import("inspect");
    object Parameter = get_attr(inspect, nb::str("Parameter"));
    object empty = get_attr(Parameter, nb::str("empty"));
    object pok = get_attr(Parameter, nb::str("POSITIONAL_OR_KEYWORD"));
    object kwo = get_attr(Parameter, nb::str("KEYWORD_ONLY"));
    // The names must stay in the order of the values passed in each call_kw below: default first,
    // then annotation.
    object kw_param = kwnames({"default", "annotation"});
    object params = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        Param &p = f->params[i];
        object prm = call_kw(Parameter,
                             {p.name, p.kind == ParamKind::KeywordOnly ? kwo : pok}, kw_param,
                             {p.default_value ? handle(p.default_value) : handle(empty),
                              p.annotation ? handle(p.annotation) : handle(empty)});
        check_status(PyList_Append(params.ptr(), prm.ptr()));
    }
    object ra = f->return_annotation ? nb::borrow(f->return_annotation) : empty;
    return call_kw(get_attr(inspect, nb::str("Signature")), {params},
                   kwnames({"return_annotation"}), {ra})
        .release()
        .ptr();
}

PyObject *get_signature(PyObject *self, void *) {
    auto *f = (FuncObject *) self;
    if (!f->signature) {
        try {
            // Stored only on success, so a failed build is tried again at the next access. The
            // exception is turned back into a Python error here because the caller is C code.
            f->signature = build_signature(f);
        } catch (...) {
            restore_current_exception();
            return nullptr;
        }
    }
    return Py_NewRef(f->signature);
}

PyObject *get_annotations(PyObject *self, void *) {
    auto *f = (FuncObject *) self;
    // A new dict at each access: changing it does not change the function.
    PyObject *d = PyDict_New();
    if (!d) return nullptr;
    for (Py_ssize_t i = 0; i < f->nparams; ++i)
        if (f->params[i].annotation &&
            PyDict_SetItem(d, f->params[i].name, f->params[i].annotation) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    if (f->return_annotation && PyDict_SetItemString(d, "return", f->return_annotation) < 0) {
        Py_DECREF(d);
        return nullptr;
    }
    return d;
}

PyObject *get_defaults(PyObject *self, void *) {
    auto *f = (FuncObject *) self;
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < f->npositional; ++i)
        if (f->params[i].default_value) ++count;
    if (count == 0) Py_RETURN_NONE;
    PyObject *t = PyTuple_New(count);
    if (!t) return nullptr;
    // Walks the positional parameters in order, so (a, b=1, c=2) gives (1, 2). PyTuple_SET_ITEM
    // takes over a reference, hence the Py_NewRef.
    for (Py_ssize_t i = 0, k = 0; i < f->npositional; ++i)
        if (f->params[i].default_value) PyTuple_SET_ITEM(t, k++, Py_NewRef(f->params[i].default_value));
    return t;
}

PyObject *get_kwdefaults(PyObject *self, void *) {
    auto *f = (FuncObject *) self;
    PyObject *d = nullptr;
    // Starts at the first keyword-only parameter. The dict is made when the first default turns
    // up, so a function without any answers None.
    for (Py_ssize_t i = f->npositional; i < f->nparams; ++i) {
        if (!f->params[i].default_value) continue;
        if (!d && !(d = PyDict_New())) return nullptr;
        if (PyDict_SetItem(d, f->params[i].name, f->params[i].default_value) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    if (!d) Py_RETURN_NONE;
    return d;
}

// Pickled by reference, as pickle treats a Python function: the qualified
// name, which pickle looks up in the module __module__ names (and checks
// that it finds this very object); copy and deepcopy return the function
// itself, as they do a Python function.
PyObject *func_reduce(PyObject *self, PyObject *) {
    return Py_NewRef(((FuncObject *) self)->qualname);
}

PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {},
};

// __module__ is the function's own attribute (readable, writable, deleted
// to None, as a Python function's), but the type's dict must hold the
// type's own module under that key: a heap type's __module__ is read from
// there, and a member descriptor in its place would answer
// `type(f).__module__`.  So the name is answered before the generic lookup;
// calls never come this way.
bool is_module_name(PyObject *name) {
    static PyObject *key = PyUnicode_InternFromString("__module__");  // kept for the process
    if (name == key) return true;
    // Reached by a name that is not the interned object. Comparing lengths first settles most
    // other attribute names cheaply.
    return key && PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) == PyUnicode_GET_LENGTH(key) &&
           PyUnicode_Compare(name, key) == 0;
}

PyObject *func_getattro(PyObject *self, PyObject *name) {
    if (is_module_name(name)) {
        PyObject *module = ((FuncObject *) self)->module;  // null once cleared by the collector
        return Py_NewRef(module ? module : Py_None);
    }
    return PyObject_GenericGetAttr(self, name);
}

int func_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (is_module_name(name)) {
        // A null value means deletion, which stores None. Py_XSETREF puts the new value in place
        // before releasing the old one, whose destructor may run code that reads the attribute.
        Py_XSETREF(((FuncObject *) self)->module, Py_NewRef(value ? value : Py_None));
        return 0;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

// The two name entries pass the offset of their field as closure, so one getter serves both.
// Entries with a null setter are read-only from Python.
PyGetSetDef func_getset[] = {
    {"__name__", get_str_slot, set_name_slot, nullptr, (void *) offsetof(FuncObject, name)},
    {"__qualname__", get_str_slot, set_qualname_slot, nullptr,
     (void *) offsetof(FuncObject, qualname)},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {},
};

// The three offset entries are not ordinary attributes: PyType_FromSpec reads them to learn where
// the vectorcall pointer, the instance dict and the weak reference list lie.
PyMemberDef func_members[] = {
    {"__doc__", T_OBJECT, offsetof(FuncObject, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FuncObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FuncObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FuncObject, weakrefs), READONLY, nullptr},
    {},
};

int func_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = (FuncObject *) self;
    // Each instance of a heap type owns a reference to its type, so the type is reported as well.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    Py_VISIT(f->closure);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->return_annotation);
    // Names are not visited, as plain strings cannot form a cycle. Any owned reference added to
    // Param or FuncObject that can reach other objects belongs here and in func_clear.
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        Py_VISIT(f->params[i].default_value);
        Py_VISIT(f->params[i].annotation);
    }
    return 0;
}

int func_clear(PyObject *self) {
    auto *f = (FuncObject *) self;
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->return_annotation);
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        Py_CLEAR(f->params[i].default_value);
        Py_CLEAR(f->params[i].annotation);
    }
    return 0;
}

void func_dealloc(PyObject *self) {
    auto *f = (FuncObject *) self;
    // Untracked first, so that a collection started by the releases below does not traverse a
    // half-dismantled object. This is also harmless for an object that make_function had not
    // tracked yet.
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    func_clear(self);
    // func_clear leaves the names in place, so they are released here, before the array that holds
    // them is deleted.
    for (Py_ssize_t i = 0; i < f->nparams; ++i) Py_CLEAR(f->params[i].name);
    delete[] f->params;
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    // The type is read before the memory is freed and released last, since this may be the final
    // reference to it.
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyTypeObject *create_type() {
    PyType_Slot slots[] = {
        {Py_tp_call, (void *) PyVectorcall_Call},
        {Py_tp_descr_get, (void *) func_descr_get},
        {Py_tp_repr, (void *) func_repr},
        {Py_tp_getattro, (void *) func_getattro},
        {Py_tp_setattro, (void *) func_setattro},
        {Py_tp_methods, func_methods},
        {Py_tp_getset, func_getset},
        {Py_tp_members, func_members},
        {Py_tp_traverse, (void *) func_traverse},
        {Py_tp_clear, (void *) func_clear},
        {Py_tp_dealloc, (void *) func_dealloc},
        {0, nullptr},
    };
    // The method descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without making a
    // bound method, which holds only while func_descr_get binds obj as first argument. Python code
    // cannot instantiate the type; instances come from make_function.
    PyType_Spec spec = {"builtins.function", sizeof(FuncObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        slots};
    return builtin_type(&spec);
}

// Let asyncio (and inspect on 3.12+) recognise a coroutine function.
void mark_coroutine_function(handle f) {
    // Both kept for the life of the process (never released at exit).
    static PyObject *marker =
        get_attr(import("asyncio.coroutines"), nb::str("_is_coroutine")).release().ptr();
    static PyObject *mark = [] {
        object inspect = import("inspect");
        PyObject *m = PyObject_GetAttrString(inspect.ptr(), "markcoroutinefunction");
        // Before Python 3.12 inspect has no such function; the error is cleared, mark stays null
        // and only the asyncio marker is set.
        if (!m) PyErr_Clear();
        return m;
    }();
    set_attr(f, nb::str("_is_coroutine"), marker);
    if (mark) call(mark, f);
}

} // namespace

PyTypeObject *function_type() {
    // The static keeps the type after the first call. If creating it throws, the static stays
    // unset and the next call tries again.
    static PyTypeObject *tp = shared_type("function", sizeof(FuncObject), create_type);
    return tp;
}

object make_function(handle module, const FuncInfo &info, std::vector<P> params, FuncKind kind,
                     Trampoline tramp, void (*fn)(), handle closure) {
    // PyObject_GC_New initialises only the object header, so every pointer field must be set
    // before self takes ownership below. From then on an exception destroys the object through
    // func_dealloc, which reads them all.
    auto *f = PyObject_GC_New(FuncObject, function_type());
    if (!f) throw Error();
    f->vectorcall = func_vectorcall;
    f->tramp = tramp;
    f->fn = fn;
    f->nparams = (Py_ssize_t) params.size();
    // The trailing parentheses zero the array, so func_dealloc can also clean up when the loop
    // below stops halfway.
    f->params = new Param[params.size()]();
    f->npositional = 0;
    f->kind = kind;
    f->converts = false;
    f->name = f->qualname = f->module = f->doc = f->return_annotation = f->signature = nullptr;
    f->dict = f->weakrefs = nullptr;
    f->closure = closure ? Py_NewRef(closure.ptr()) : nullptr;
    object self = nb::steal((PyObject *) f);
    for (size_t i = 0; i < params.size(); ++i) {
        P &p = params[i];
        Param &q = f->params[i];
        q.name = intern(p.name).release().ptr();
        q.default_value = p.default_value ? Py_NewRef(p.default_value.ptr()) : nullptr;
        q.annotation = p.annotation ? Py_NewRef(p.annotation.ptr()) : nullptr;
        q.check = p.check;
        q.kind = p.kind;
        if (p.check == Check::Real) f->converts = true;
        if (p.kind == ParamKind::PositionalOrKeyword) {
            // Up to here all parameters must have been positional. For a, keyword-only k, then b,
            // index 2 meets npositional 1 and is refused.
            if (f->npositional != (Py_ssize_t) i)
                raise(PyExc_SystemError, "keyword-only parameters must come last");
            ++f->npositional;
        }
    }
    f->name = intern(info.name).release().ptr();
    f->qualname = intern(info.qualname ? info.qualname : info.name).release().ptr();
    f->module = Py_NewRef(module.ptr());
    f->doc = info.doc ? str(info.doc).release().ptr() : Py_NewRef(Py_None);
    f->return_annotation =
        info.return_annotation ? Py_NewRef(info.return_annotation.ptr()) : nullptr;
    // Tracked once all fields are filled in, so the collector does not meet a function still being
    // built.
    PyObject_GC_Track((PyObject *) f);
    if (kind == FuncKind::Coroutine) mark_coroutine_function(self);
    return self;
}

void add_function_entry(FuncObject *f) noexcept {
    // Only the added traceback entry matters here; the reference returned, which may be null, is
    // dropped.
    Py_XDECREF(add_native_entry(function_qualname(f), nullptr, nullptr));
}

} // namespace orvex
