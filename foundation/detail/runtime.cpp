#include "runtime.hpp"

#include "../asyncgen.hpp"
#include "../coroutine.hpp"
#include "../function.hpp"

#include <cstring>
#include <version>

#ifndef ORVEX_VERSION
#error "ORVEX_VERSION (the project version) must be defined by the build"
#endif

#define ORVEX_STR2(x) #x
#define ORVEX_STR(x) ORVEX_STR2(x)

// What decides whether two copies of the foundation lay their objects out
// alike: the compiler and its standard library (std::optional,
// std::coroutine_handle), nanobind (python_error) and the build mode.
#if defined(__clang__)
#define ORVEX_COMPILER "clang" ORVEX_STR(__clang_major__)
#elif defined(_MSC_VER)
#define ORVEX_COMPILER "msvc" ORVEX_STR(_MSC_VER)
#elif defined(__GNUC__)
#define ORVEX_COMPILER "gcc" ORVEX_STR(__GNUC__)
#else
#define ORVEX_COMPILER "c++"
#endif

#if defined(_LIBCPP_VERSION)
#define ORVEX_STDLIB "libc++"
#elif defined(__GLIBCXX__)
#define ORVEX_STDLIB "libstdc++"
#elif defined(_MSVC_STL_VERSION)
#define ORVEX_STDLIB "msvcstl"
#else
#define ORVEX_STDLIB "stdlib"
#endif

#ifdef NDEBUG
#define ORVEX_BUILD_MODE "release"
#else
#define ORVEX_BUILD_MODE "debug"
#endif

namespace orvex {

namespace {

// The registry's key in the interpreter state dict.  The sizes of the
// state every native frame carries belong to it; each type's own object
// size is part of that type's entry.
object registry_key() {
    return check(PyUnicode_FromFormat(
        "orvex.runtime/" ORVEX_VERSION "/" ORVEX_COMPILER "/" ORVEX_STDLIB
        "/nanobind" ORVEX_STR(NB_VERSION_MAJOR) "." ORVEX_STR(NB_VERSION_MINOR) "/" ORVEX_BUILD_MODE
        "/frame%zu/error%zu",
        sizeof(FrameState), sizeof(Error)));
}

// The dict of shared types for this layout (created on first use), or an
// invalid object when the interpreter offers no state dict.
object registry() {
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!state) return object();
    object key = registry_key();
    PyObject *reg = PyDict_GetItemWithError(state, key.ptr());  // borrowed
    if (reg) return nb::borrow(reg);
    if (PyErr_Occurred()) throw Error();
    object fresh = check(PyDict_New());
    dict_set(state, key, fresh);
    return fresh;
}

} // namespace

PyTypeObject *shared_type(const char *name, std::size_t object_size, PyTypeObject *(*create)()) {
    object reg = registry();
    if (!reg.is_valid()) return create();
    object key = check(PyUnicode_FromFormat("%s/%zu", name, object_size));
    PyObject *found = PyDict_GetItemWithError(reg.ptr(), key.ptr());  // borrowed
    if (found) {
        if (!PyType_Check(found)) raise(PyExc_SystemError, "native type registry holds a non-type");
        return (PyTypeObject *) Py_NewRef(found);
    }
    if (PyErr_Occurred()) throw Error();
    object made = nb::steal((PyObject *) create());
    dict_set(reg, key, made);
    return (PyTypeObject *) made.release().ptr();
}

void runtime_init() {
    await_init();
    function_type();
    coroutine_type();
    async_generator_type();
    async_generator_step_type();
}

PyTypeObject *builtin_type(PyType_Spec *spec) {
    auto *tp = (PyTypeObject *) check(PyType_FromSpec(spec)).release().ptr();
    // The heap type takes __module__ from the dotted name (without one,
    // 3.11+ warn that it has none); tp_name, what messages print, may be
    // any text that outlives the type: the PyType_Spec's name is a literal.
    if (const char *dot = std::strrchr(spec->name, '.')) tp->tp_name = dot + 1;
    return tp;
}

} // namespace orvex
