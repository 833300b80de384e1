// Native functions that look like Python functions.
//
// A `function` object carries __name__, __qualname__, __module__, __doc__,
// a real `inspect.Signature` (names, defaults, annotations), an instance
// __dict__ (so hosts and asyncio may set attributes such as the coroutine
// marker), and __get__, so that stored in a class it binds as a method.
// Arguments are bound like Python binds them (positional or by keyword,
// defaults filled in, the usual TypeErrors) and checked for exact types
// where a parameter is declared `str`, `dict` or `list`, before the body
// runs: for a coroutine function the error comes from the call itself.
//
// The C++ body receives one `object` per parameter (module.hpp makes the
// functions and methods of a module):
//
//     Coro connect(object self, object websocket);
//     ClassBuilder(mod, "ConnectionManager", "Manages active WebSocket connections.")
//         .method("connect", connect, {P("self"), P("websocket").ann(WebSocket)});
#pragma once

#include "asyncgen.hpp"
#include "boundary.hpp"
#include "coroutine.hpp"

#include <vector>

namespace orvex {

// Argument checks made when the call is made: exact built-in types for
// parameters declared `str`, `dict` or `list`; any `collections.abc.Mapping`
// for parameters declared as a mapping.  `Real` converts: it accepts what
// `isinstance(x, numbers.Real)` accepts and hands the body `float(x)`.
enum class Check : unsigned char {
    Any, Str, Dict, List, StrOrNone, DictOrNone, ListOrNone, Mapping, MappingOrNone, Real
};

enum class ParamKind : unsigned char { PositionalOrKeyword, KeywordOnly };

struct P {
    const char *name;
    Check check = Check::Any;
    handle annotation{};      // null: no annotation
    handle default_value{};   // null: required
    ParamKind kind = ParamKind::PositionalOrKeyword;

    P(const char *n) : name(n) {}
    P(const char *n, Check c) : name(n), check(c) {}
    P &ann(handle a) { annotation = a; return *this; }
    P &def(handle d) { default_value = d; return *this; }
    P &kwonly() { kind = ParamKind::KeywordOnly; return *this; }
};

enum class FuncKind : unsigned char { Sync, Coroutine, AsyncGenerator };

struct FuncObject;
using Trampoline = PyObject *(*) (FuncObject *, void (*)(), PyObject *const *);

struct FuncInfo {
    const char *name;
    const char *qualname = nullptr;  // defaults to name
    const char *doc = nullptr;       // null: no docstring
    handle return_annotation{};  // null: no annotation
};

// Create the function object.  `module` is the module's __name__;
// `closure` is handed to bodies that take a leading Closure parameter.
object make_function(handle module, const FuncInfo &info, std::vector<P> params,
                     FuncKind kind, Trampoline tramp, void (*fn)(), handle closure = handle());

PyObject *function_closure(FuncObject *f);

// Name and qualname of a function object, for naming its coroutines.
PyObject *function_name(FuncObject *f);
PyObject *function_qualname(FuncObject *f);

PyTypeObject *function_type();

// The traceback entry of a native function that raised (traceback.hpp).
void add_function_entry(FuncObject *f) noexcept;

// --- typed front end -------------------------------------------------------

namespace detail {

template <typename R> struct Kind;
template <> struct Kind<object> { static constexpr FuncKind value = FuncKind::Sync; };
template <> struct Kind<Coro> { static constexpr FuncKind value = FuncKind::Coroutine; };
template <> struct Kind<CoroV> { static constexpr FuncKind value = FuncKind::Coroutine; };
template <> struct Kind<AsyncGen> { static constexpr FuncKind value = FuncKind::AsyncGenerator; };

inline PyObject *finish(object &&r, FuncObject *) { return r.release().ptr(); }
template <bool V> PyObject *finish(BasicCoro<V> &&c, FuncObject *f) {
    return to_python(std::move(c), function_name(f), function_qualname(f)).release().ptr();
}
inline PyObject *finish(AsyncGen &&g, FuncObject *f) {
    return to_python(std::move(g), function_name(f), function_qualname(f)).release().ptr();
}

// Call the typed body with one `object` per bound argument (after the
// function's closure when the body takes one) and convert its result.
template <bool WithClosure, typename R, typename... A, std::size_t... I>
PyObject *invoke(FuncObject *f, void (*fn)(), PyObject *const *argv, std::index_sequence<I...>) {
    try {
        if constexpr (WithClosure) {
            auto typed = reinterpret_cast<R (*)(Closure, A...)>(fn);
            return finish(typed(Closure{nb::borrow(function_closure(f))}, nb::borrow(argv[I])...), f);
        } else {
            auto typed = reinterpret_cast<R (*)(A...)>(fn);
            return finish(typed(nb::borrow(argv[I])...), f);
        }
    } catch (...) {
        restore_current_exception();
        // A coroutine or generator function fails here only to make one:
        // its body has not run.
        if constexpr (Kind<R>::value == FuncKind::Sync) add_function_entry(f);
        return nullptr;
    }
}

template <bool WithClosure, typename R, typename... A>
PyObject *trampoline(FuncObject *f, void (*fn)(), PyObject *const *argv) {
    return invoke<WithClosure, R, A...>(f, fn, argv, std::index_sequence_for<A...>{});
}

template <bool WithClosure, typename R, typename... A>
object make(handle module, const FuncInfo &info, void (*fn)(), std::vector<P> params,
            handle closure) {
    static_assert((std::is_same_v<A, object> && ...), "parameters are passed as objects");
    if (params.size() != sizeof...(A)) raise(PyExc_SystemError, "parameter count mismatch");
    return make_function(module, info, std::move(params), Kind<R>::value,
                         &trampoline<WithClosure, R, A...>, fn, closure);
}

} // namespace detail

template <typename R, typename... A>
object function(handle module, const FuncInfo &info, R (*fn)(Closure, A...), std::vector<P> params,
                handle closure) {
    return detail::make<true, R, A...>(module, info, reinterpret_cast<void (*)()>(fn),
                                       std::move(params), closure);
}

template <typename R, typename... A>
object function(handle module, const FuncInfo &info, R (*fn)(A...), std::vector<P> params) {
    return detail::make<false, R, A...>(module, info, reinterpret_cast<void (*)()>(fn),
                                        std::move(params), handle());
}

} // namespace orvex
