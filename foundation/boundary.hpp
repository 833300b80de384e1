// Where native code returns to CPython (vectorcall, slots, getters, module
// init) no C++ exception may pass: unwinding through the interpreter's C
// frames is undefined behaviour, and MSVC builds terminate on it.  Every
// such entry point either cannot throw or catches everything and reports
// it as the Python exception it stands for.
#pragma once

#include "py.hpp"

#include <exception>
#include <new>

namespace orvex {

// Inside a catch block: set the Python error for the C++ exception in
// flight.  A Python error is restored as it is, an allocation failure
// becomes MemoryError, any other standard exception RuntimeError with its
// message.
inline void restore_current_exception() noexcept {
    try {
        throw;
    } catch (Error &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// Run `body` where CPython called in: its C++ exception becomes the Python
// one and `failed` is returned instead.
template <typename R, typename F> R at_c_boundary(R failed, F &&body) noexcept {
    try {
        return body();
    } catch (...) {
        restore_current_exception();
        return failed;
    }
}

} // namespace orvex
