// One set of native types per interpreter, shared by every module.
//
// CPython has one `function` and one `coroutine` type however many modules
// define functions; so do we.  Each module links its own copy of the
// foundation, and the first one to need a type creates it and publishes it
// in the interpreter's state dict, under a key naming the layout this copy
// was built with (project version, compiler, nanobind, object sizes).  A
// later module built the same way finds the type there and uses it; a
// module built another way finds nothing under its own key and creates
// types of its own rather than sharing ones whose objects it would misread.
#pragma once

#include "../py.hpp"

#include <cstddef>

namespace orvex {

// The type called `name` whose instances are `object_size` bytes: taken
// from the interpreter's registry, or created with `create` and published.
// The caller keeps the returned reference for the life of the process.
PyTypeObject *shared_type(const char *name, std::size_t object_size, PyTypeObject *(*create)());

// A type named as CPython names its own, from a spec named
// "builtins.<name>": its __module__ is "builtins" and messages show the
// bare name ('coroutine' object is not callable), as for a static type.
// A new reference; raises on failure.
PyTypeObject *builtin_type(PyType_Spec *spec);

// Create or look up every shared type now, while a module is being
// initialised, so that no slot called later has to create one (and fail
// there).
void runtime_init();

} // namespace orvex
