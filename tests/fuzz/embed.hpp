// The embedded interpreter of the fuzz harnesses and the oracle module
// (oracle.py beside this file) that says what each routine must give.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <cstdio>
#include <cstdlib>

#ifndef ORVEX_FUZZ_DIR
#error "ORVEX_FUZZ_DIR must name the folder of oracle.py"
#endif

// The interpreter keeps caches and interned objects for its whole life,
// which the leak checker would report after every input.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

namespace fuzz {

inline PyObject *oracle = nullptr;

[[noreturn]] inline void fail(const char *what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    if (PyErr_Occurred()) PyErr_Print();
    std::abort();
}

inline void start_interpreter() {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
    PyObject *path = PySys_GetObject("path");  // borrowed
    PyObject *dir = PyUnicode_FromString(ORVEX_FUZZ_DIR);
    if (!path || !dir || PyList_Insert(path, 0, dir) < 0) fail("sys.path");
    Py_DECREF(dir);
    oracle = PyImport_ImportModule("oracle");
    if (!oracle) fail("cannot import oracle.py");
}

// A call's value, or the type of the exception it raised (both owned).
struct Outcome {
    PyObject *value = nullptr;
    PyObject *error = nullptr;
};

inline Outcome outcome(PyObject *r) {
    Outcome o;
    o.value = r;
    if (!r) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (!type) fail("NULL without an exception");
        Py_XDECREF(value);
        Py_XDECREF(tb);
        o.error = type;
    }
    return o;
}

// oracle.<name>(*args)
inline Outcome ask(const char *name, PyObject *args) {
    PyObject *f = PyObject_GetAttrString(oracle, name);
    if (!f) fail(name);
    PyObject *r = PyObject_CallObject(f, args);
    Py_DECREF(f);
    return outcome(r);
}

inline void print(const char *label, const Outcome &o) {
    std::fputs(label, stderr);
    PyObject_Print(o.value ? o.value : o.error, stderr, 0);
    std::fputc('\n', stderr);
}

// The same value, or an exception of the same type.
inline void expect_same(const char *what, PyObject *args, Outcome native, Outcome expected) {
    bool same = native.error || expected.error ? native.error == expected.error : false;
    if (native.value && expected.value) {
        const int eq = PyObject_RichCompareBool(native.value, expected.value, Py_EQ);
        if (eq < 0) fail("comparison");
        same = eq == 1;
    }
    if (!same) {
        std::fprintf(stderr, "fuzz: %s differs from Python for ", what);
        PyObject_Print(args, stderr, 0);
        std::fputc('\n', stderr);
        print("native:   ", native);
        print("expected: ", expected);
        std::abort();
    }
    Py_XDECREF(native.value);
    Py_XDECREF(native.error);
    Py_XDECREF(expected.value);
    Py_XDECREF(expected.error);
}

}  // namespace fuzz
