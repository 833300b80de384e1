// A test-only extension that exercises the foundation on its own: native
// coroutines and async generators awaiting Python awaitables, guards,
// `async with`, `async for`, native functions and classes.  Each body holds
// a Probe whose destructor counts, so tests can see that frames unwind.
#include "foundation/orvex.hpp"
#include "foundation/detail/runtime.hpp"

#include <new>
#include <stdexcept>
#include <string_view>

using namespace orvex;

namespace {

// The module once imported.  `global(name)` is Python's `name` in one of
// its functions: looked up when the call is made.
const Module *this_module;
inline object global(handle name) { return this_module->global(name); }

long live_probes = 0;
long destroyed_probes = 0;

struct Probe {
    Probe() { ++live_probes; }
    Probe(const Probe &) = delete;
    ~Probe() {
        --live_probes;
        ++destroyed_probes;
    }
};

object probes(object) {
    return nb::steal(Py_BuildValue("(ll)", live_probes, destroyed_probes));
}

// await each awaitable of a list in turn; return the list of results.
CoroV await_all(object awaitables) {
    Probe p;
    Local results = check(PyList_New(0));
    Py_ssize_t n = PyList_GET_SIZE(awaitables.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Local r = co_await nb::borrow(PyList_GET_ITEM(awaitables.ptr(), i));
        check_status(PyList_Append(results.ptr(), r.ptr()));
    }
    co_return results;
}

// await factory() n times; return the number of awaits.
CoroV await_many(object factory, object n) {
    long count = PyLong_AsLong(n.ptr());
    long i = 0;
    for (; i < count; ++i) co_await call(factory);
    co_return nb::int_(i);
}

// await an awaitable inside `try: ... except Exception as e: return ...`
CoroV guarded(object awaitable) {
    Probe p;
    Caught caught;
    try {
        Local r = co_await awaitable;
        co_return nb::make_tuple("ok", r);
    } catch (Error &e) {
        if (!is_exception(e)) throw;
        caught.emplace(std::move(e));
    }
    co_return nb::make_tuple("caught", caught->value());
}

// async with cm: return await awaitable
CoroV with_cm(object cm, object awaitable) {
    Probe p;
    AsyncWith with;
    Local entered = co_await with.enter(cm);
    Local result = nb::none();
    try {
        result = co_await awaitable;
    } catch (...) {
        with.capture();
    }
    co_await with.exit();
    co_return nb::make_tuple(entered, result);
}

// with cm as v: return body(v)
object with_sync(object cm, object body) {
    object result = nb::none();
    with(cm, [&](handle v) { result = call(body, v); });
    return result;
}

// [item async for item in iterable]
CoroV collect(object iterable) {
    Probe p;
    Local items = check(PyList_New(0));
    Local it = aiter(iterable);
    while (auto item = co_await next_item(it)) check_status(PyList_Append(items.ptr(), item->ptr()));
    co_return items;
}

// for i in range(n): yield i
AsyncGen count_to(object n) {
    Probe p;
    long count = PyLong_AsLong(n.ptr());
    for (long i = 0; i < count; ++i) co_yield nb::int_(i);
}

// for aw in awaitables: yield await aw
AsyncGen await_and_yield(object awaitables) {
    Probe p;
    Local it = check(PyObject_GetIter(awaitables.ptr()));
    while (PyObject *aw = PyIter_Next(it.ptr())) {
        Local r = co_await nb::steal(aw);
        co_yield r;
    }
    if (PyErr_Occurred()) throw Error();
}

// --- bodies mirrored by `async def` twins in the protocol tests -----------

// return await aw
CoroV relay(object aw) {
    Local r = co_await aw;
    co_return r;
}

// try: return await first
// except BaseException: return await second      (ignores GeneratorExit too)
CoroV stubborn(object first, object second) {
    try {
        Local r = co_await first;
        co_return r;
    } catch (Error &) {
    }
    Local r = co_await second;
    co_return r;
}

// try: return await aw
// except GeneratorExit: return value
CoroV close_returns(object aw, object value) {
    try {
        Local r = co_await aw;
        co_return r;
    } catch (Error &e) {
        if (!e.matches(PyExc_GeneratorExit)) throw;
    }
    co_return value;
}

// raise exc
CoroV raise_it(object exc) {
    PyErr_SetObject((PyObject *) Py_TYPE(exc.ptr()), exc.ptr());
    if (PyErr_Occurred()) throw Error();
    co_return nb::none();
}

// return 0 if n == 0 else await chain(n - 1) + 1, through the module global
CoroV chain(object n) {
    long k = PyLong_AsLong(n.ptr());
    if (k == 0) co_return nb::int_(0);
    Local below = call(global(nb::str("chain")), nb::int_(k - 1));
    Local r = co_await below;
    co_return check(PyNumber_Add(r.ptr(), nb::int_(1).ptr()));
}

// held = box.pop(); return await aw          (a cycle through a local)
CoroV hold_local(object box, object aw) {
    Local held = call_method(box, nb::str("pop"));
    Local r = co_await aw;
    co_return r;
}

// for aw in aws:
//     try: yield await aw
//     except BaseException: yield "ignored"
AsyncGen agen_stubborn(object aws) {
    Local it = check(PyObject_GetIter(aws.ptr()));
    while (PyObject *aw = PyIter_Next(it.ptr())) {
        Local item;
        bool failed = false;
        try {
            item = co_await nb::steal(aw);
        } catch (Error &) {
            failed = true;
        }
        if (failed) item = nb::str("ignored");
        co_yield item;
    }
    if (PyErr_Occurred()) throw Error();
}

// raise exc; yield
AsyncGen agen_raise(object exc) {
    PyErr_SetObject((PyObject *) Py_TYPE(exc.ptr()), exc.ptr());
    if (PyErr_Occurred()) throw Error();
    co_yield nb::none();
}

// held = box.pop(); yield 1; yield await aw    (a cycle through a local)
AsyncGen agen_hold_local(object box, object aw) {
    Local held = call_method(box, nb::str("pop"));
    co_yield nb::int_(1);
    Local r = co_await aw;
    co_yield r;
}

// try: return await aw
// except Exception: return await handler()
CoroV handle_with(object aw, object handler) {
    Caught failed;
    try {
        Local r = co_await aw;
        co_return r;
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    Handling handling(failed);
    Local r = co_await call(handler);
    co_return r;
}

// try: return await aw
// finally: await cleanup()
CoroV finally_with(object aw, object cleanup) {
    Caught fin;
    Local r;
    try {
        r = co_await aw;
    } catch (...) {
        fin.capture();
    }
    {
        Handling handling(fin);
        try {
            co_await call(cleanup);
        } catch (...) {
            fin.capture();
        }
    }
    fin.rethrow();
    co_return r;
}

// try: return fn()
// except Exception: return handler()
object call_with(object fn, object handler) {
    Caught failed;
    try {
        return call(fn);
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    Handling handling(failed);
    return call(handler);
}

// try: yield await aw
// except Exception:
//     yield "handling"
//     yield await handler()
AsyncGen agen_handle_with(object aw, object handler) {
    Caught failed;
    Local r;
    try {
        r = co_await aw;
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    if (!failed) {
        co_yield r;
        co_return;
    }
    Handling handling(failed);
    co_yield nb::str("handling");
    r = co_await call(handler);
    co_yield r;
}

object typed(object text, object mapping, object items) {
    return nb::make_tuple(text, mapping, items);
}

Coro nothing(object) { co_return; }

object counter_init(object self, object start) {
    set_attr(self, nb::str("value"), start);
    return nb::none();
}

// Calls self.step() through the instance, so overrides and patches apply.
CoroV counter_bump(object self, object by) {
    Local r = co_await call_method(self, nb::str("step"), by);
    co_return r;
}

CoroV counter_step(object self, object by) {
    Local v = check(PyNumber_Add(get_attr(self, nb::str("value")).ptr(), by.ptr()));
    set_attr(self, nb::str("value"), v);
    co_return v;
}

object counter_doubled(object self) {
    return check(PyNumber_Multiply(get_attr(self, nb::str("value")).ptr(), nb::int_(2).ptr()));
}

// `obj.<name>(*args)` and `obj.<name>` as native code makes them: with an
// interned name, through the remembered type lookups.
object interned_copy(handle name) {
    PyObject *p = check(PyUnicode_FromObject(name.ptr())).release().ptr();
    PyUnicode_InternInPlace(&p);
    return nb::steal(p);
}

object call_named(object obj, object name, object args) {
    object interned = interned_copy(name);
    switch (PyList_GET_SIZE(args.ptr())) {
    case 0: return call_method(obj, interned);
    case 1: return call_method(obj, interned, PyList_GET_ITEM(args.ptr(), 0));
    default: raise(PyExc_ValueError, "at most one argument");
    }
}

object attr_named(object obj, object name) { return get_attr(obj, interned_copy(name)); }

// `obj.<name>(key=arg)`
object call_named_kw(object obj, object name, object arg) {
    static PyObject *kw = Py_BuildValue("(s)", "key");  // kept for the process
    return call_method_kw(obj, interned_copy(name), {}, kw, {arg});
}

// Throw the C++ exception named by `kind`, as native code may deep inside a
// body; what reaches Python must be a Python exception.
[[noreturn]] void throw_cxx(handle kind) {
    const char *k = PyUnicode_AsUTF8(kind.ptr());
    if (!k) throw Error();
    std::string_view name(k);
    if (name == "bad_alloc") throw std::bad_alloc();
    if (name == "runtime_error") throw std::runtime_error("native failure");
    throw 42;  // not a std::exception at all
}

object cxx_failure(object kind) { throw_cxx(kind); }

CoroV cxx_failure_async(object kind) {
    co_await call(get_attr(import("asyncio"), nb::str("sleep")), nb::int_(0));
    throw_cxx(kind);
}

// The shared type registered for a made-up object size: the same size gives
// the same type, another size (another layout) a type of its own.
PyTypeObject *create_layout_probe() {
    PyType_Slot slots[] = {{0, nullptr}};
    PyType_Spec spec = {"_bridgetest.LayoutProbe", 0, 0, Py_TPFLAGS_DEFAULT, slots};
    return (PyTypeObject *) check(PyType_FromSpec(&spec)).release().ptr();
}

object layout_type(object size) {
    Py_ssize_t n = PyLong_AsSsize_t(size.ptr());
    if (n < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "size must not be negative");
        throw Error();
    }
    return nb::steal((PyObject *) shared_type("layout_probe", (std::size_t) n, create_layout_probe));
}

} // namespace

NB_MODULE(_bridgetest, m) {
    // Never destroyed: module objects outlive every static destructor.
    Module &mod = *new Module(m);
    this_module = &mod;
    handle str_t((PyObject *) &PyUnicode_Type), dict_t((PyObject *) &PyDict_Type);
    mod.def({"probes"}, probes, {P("unused").def(Py_None)});
    mod.def({"await_all", nullptr, "Await each awaitable in turn."}, await_all,
            {P("awaitables", Check::List)});
    mod.def({"await_many"}, await_many, {P("factory"), P("n")});
    mod.def({"guarded"}, guarded, {P("awaitable")});
    mod.def({"with_cm"}, with_cm, {P("cm"), P("awaitable")});
    mod.def({"with_sync"}, with_sync, {P("cm"), P("body")});
    mod.def({"collect"}, collect, {P("iterable")});
    mod.def({"count_to"}, count_to, {P("n")});
    mod.def({"await_and_yield"}, await_and_yield, {P("awaitables")});
    mod.def({"relay"}, relay, {P("aw")});
    mod.def({"stubborn"}, stubborn, {P("first"), P("second")});
    mod.def({"close_returns"}, close_returns, {P("aw"), P("value")});
    mod.def({"raise_it"}, raise_it, {P("exc")});
    mod.def({"chain"}, chain, {P("n")});
    mod.def({"hold_local"}, hold_local, {P("box"), P("aw")});
    mod.def({"agen_stubborn"}, agen_stubborn, {P("aws")});
    mod.def({"agen_raise"}, agen_raise, {P("exc")});
    mod.def({"handle_with"}, handle_with, {P("aw"), P("handler")});
    mod.def({"finally_with"}, finally_with, {P("aw"), P("cleanup")});
    mod.def({"call_with"}, call_with, {P("fn"), P("handler")});
    mod.def({"agen_handle_with"}, agen_handle_with, {P("aw"), P("handler")});
    mod.def({"agen_hold_local"}, agen_hold_local, {P("box"), P("aw")});
    mod.def({"typed", nullptr, "Exact types only."}, typed,
            {P("text", Check::Str).ann(str_t), P("mapping", Check::Dict).ann(dict_t),
             P("items", Check::ListOrNone).def(Py_None).kwonly()});
    mod.def({"nothing"}, nothing, {P("self").def(Py_None)});
    mod.def({"layout_type"}, layout_type, {P("size")});
    mod.def({"cxx_failure"}, cxx_failure, {P("kind")});
    mod.def({"call_named"}, call_named, {P("obj"), P("name"), P("args", Check::List)});
    mod.def({"attr_named"}, attr_named, {P("obj"), P("name")});
    mod.def({"call_named_kw"}, call_named_kw, {P("obj"), P("name"), P("arg")});
    mod.def({"cxx_failure_async"}, cxx_failure_async, {P("kind")});
    ClassBuilder(mod, "Counter", "Counts.")
        .method("__init__", counter_init, {P("self"), P("start").def(nb::int_(0))})
        .method("bump", counter_bump, {P("self"), P("by").def(nb::int_(1))}, "Bump it.")
        .method("step", counter_step, {P("self"), P("by")})
        .property("doubled", counter_doubled)
        .attr("LIMIT", nb::int_(50))
        .finish();
}
