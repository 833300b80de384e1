"""The native coroutine / async generator / function foundation, through a
test-only extension whose bodies hold a probe object counting destructors."""

import asyncio
import copy
import gc
import inspect
import pickle
import pydoc
import sys
import tracemalloc
import types

import pytest

from orvex_testkit import _bridgetest as bt


def live_probes():
    return bt.probes()[0]


async def value_later(x, delay=0.0):
    await asyncio.sleep(delay)
    return x


async def fail_later(exc):
    await asyncio.sleep(0)
    raise exc


# --------------------------------------------------------------- coroutines


async def test_results_pass_back_from_pending_and_completed_awaitables():
    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    loop.call_later(0.01, fut.set_result, "from future")
    done = loop.create_future()
    done.set_result("already done")
    results = await bt.await_all([value_later(1), fut, done, bt.await_all([value_later(2)])])
    assert results == [1, "from future", "already done", [2]]
    assert live_probes() == 0


async def test_exceptions_propagate_and_guards_catch_only_exception():
    with pytest.raises(KeyError):
        await bt.await_all([fail_later(KeyError("k"))])
    kind, exc = await bt.guarded(fail_later(ValueError("boom")))
    assert kind == "caught" and isinstance(exc, ValueError)
    with pytest.raises(KeyboardInterrupt):
        await bt.guarded(fail_later(KeyboardInterrupt()))
    assert live_probes() == 0


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
@pytest.mark.parametrize("position", [0, 1, 2])
async def test_cancellation_reaches_the_innermost_await_at_each_point(position):
    """Cancel while the body waits on its n-th awaitable: the inner awaitable
    sees the CancelledError, the guard lets it through, the frame unwinds."""
    seen = []

    async def waiter(i):
        try:
            await asyncio.sleep(0 if i < position else 10)
        except asyncio.CancelledError:
            seen.append(i)
            raise
        return i

    task = asyncio.create_task(bt.guarded(bt.await_all([waiter(0), waiter(1), waiter(2)])))
    await asyncio.sleep(0.02)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert seen == [position]
    assert live_probes() == 0


async def test_wait_for_times_out_and_cancels_the_native_coroutine():
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(bt.await_all([asyncio.sleep(10)]), 0.02)
    assert live_probes() == 0
    assert await asyncio.wait_for(bt.await_all([value_later(3)]), 1) == [3]


def test_coroutine_protocol_send_throw_close():
    coro = bt.await_all([asyncio.sleep(0)])
    assert asyncio.iscoroutine(coro)
    assert coro.send(None) is None          # asyncio.sleep(0) yields None once
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == [None]
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)

    coro = bt.await_all([asyncio.sleep(0)])
    coro.send(None)
    with pytest.raises(ZeroDivisionError):
        coro.throw(ZeroDivisionError())
    coro = bt.await_all([asyncio.sleep(0)])
    coro.send(None)
    coro.close()
    assert live_probes() == 0
    unstarted = bt.await_all([])
    unstarted.close()
    assert "await_all" in repr(unstarted)


async def test_async_with_releases_the_lock_on_error_and_on_cancel():
    lock = asyncio.Lock()
    assert await bt.with_cm(lock, value_later("x")) == (None, "x")
    with pytest.raises(ValueError):
        await bt.with_cm(lock, fail_later(ValueError()))
    assert not lock.locked()
    task = asyncio.create_task(bt.with_cm(lock, asyncio.sleep(10)))
    await asyncio.sleep(0.01)
    assert lock.locked()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert not lock.locked()
    assert live_probes() == 0


class Manager:
    """Records what `with` hands it; `suppress` and `fail_exit` steer __exit__."""

    def __init__(self, suppress=False, fail_exit=None):
        self.suppress, self.fail_exit, self.calls = suppress, fail_exit, []

    def __enter__(self):
        self.calls.append("enter")
        return "value"

    def __exit__(self, tp, value, tb):
        self.calls.append((tp, value, tb is not None))
        if self.fail_exit is not None:
            raise self.fail_exit
        return self.suppress


def python_with(cm, body):
    with cm as v:
        return body(v)


def with_outcome(run, cm, body):
    try:
        return ("returned", run(cm, body))
    except Exception as e:
        return ("raised", type(e), str(e), type(e.__context__), cm.calls if hasattr(cm, "calls") else None)


BODY_ERROR = KeyError("body")


def failing_body(v):
    raise BODY_ERROR


@pytest.mark.parametrize("make_cm, body", [
    (Manager, lambda v: v * 2),
    (Manager, failing_body),
    (lambda: Manager(suppress=True), failing_body),
    (lambda: Manager(suppress=1), failing_body),                       # truthy, not True
    (lambda: Manager(fail_exit=OSError("exit")), failing_body),        # chained to the body's
    (lambda: Manager(fail_exit=OSError("exit")), lambda v: v),
    (lambda: 1, lambda v: v),                                          # not a context manager
], ids=["value", "raises", "suppressed", "truthy", "exit-fails", "exit-fails-alone", "no-protocol"])
def test_with_statement_matches_python(make_cm, body):
    assert with_outcome(bt.with_sync, make_cm(), body) == with_outcome(python_with, make_cm(), body)


def test_with_looks_its_methods_up_on_the_type():
    cm = Manager()
    cm.__enter__ = cm.__exit__ = None       # ignored, as by the interpreter
    assert bt.with_sync(cm, lambda v: v) == "value"
    assert cm.calls == ["enter", (None, None, False)]


@pytest.mark.parametrize(
    "kind, expected",
    [("bad_alloc", MemoryError), ("runtime_error", RuntimeError), ("other", SystemError)],
)
async def test_cxx_exceptions_reach_python_as_python_exceptions(kind, expected):
    """A C++ exception never crosses into the interpreter: a failed allocation
    is MemoryError, other exceptions RuntimeError or SystemError, whether
    raised by a plain call or inside a suspended coroutine body."""
    with pytest.raises(expected):
        bt.cxx_failure(kind)
    with pytest.raises(expected):
        await bt.cxx_failure_async(kind)


# --------------------------------------------------------------- async generators


async def test_async_generator_is_lazy_and_iterates():
    gen = bt.count_to(3)
    assert live_probes() == 0            # nothing runs before the first __anext__
    assert [x async for x in gen] == [0, 1, 2]
    assert live_probes() == 0
    assert await bt.collect(bt.await_and_yield([value_later("a", 0.01), value_later("b")])) == ["a", "b"]
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()


async def test_async_generator_closed_early_or_dropped_runs_destructors():
    gen = bt.count_to(100)
    assert await gen.__anext__() == 0
    assert live_probes() == 1
    await gen.aclose()
    assert live_probes() == 0
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()

    gen = bt.count_to(100)
    await gen.__anext__()
    del gen                                # asyncio's finaliser hook closes it
    await asyncio.sleep(0.01)
    gc.collect()
    assert live_probes() == 0


async def test_async_generator_athrow_and_cancellation_inside_an_await():
    gen = bt.count_to(5)
    await gen.__anext__()
    with pytest.raises(KeyError):
        await gen.athrow(KeyError("x"))
    assert live_probes() == 0

    gen = bt.await_and_yield([asyncio.sleep(10)])
    task = asyncio.create_task(gen.__anext__())
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert live_probes() == 0


# --------------------------------------------------------------- functions and classes


def test_functions_look_like_python_functions():
    assert bt.await_all.__name__ == "await_all"
    assert bt.await_all.__doc__ == "Await each awaitable in turn."
    assert bt.await_all.__module__ == "orvex_testkit._bridgetest"
    assert asyncio.iscoroutinefunction(bt.await_all)
    assert not asyncio.iscoroutinefunction(bt.typed)
    assert str(inspect.signature(bt.typed)) == "(text: str, mapping: dict, *, items=None)"
    bt.await_all.custom = 1                # functions carry a __dict__
    assert bt.await_all.custom == 1


def test_function_names_are_renamed_as_python_functions_are():
    def plain():
        pass

    def attempts(f):
        seen = []
        for attr in ("__name__", "__qualname__"):
            for value in (42, None, b"bytes"):
                try:
                    setattr(f, attr, value)
                    seen.append("set")
                except TypeError as exc:
                    seen.append(str(exc))
            try:
                delattr(f, attr)
                seen.append("deleted")
            except TypeError as exc:
                seen.append(str(exc))
        return seen

    assert attempts(bt.typed) == attempts(plain)
    old = bt.typed.__name__, bt.typed.__qualname__
    try:
        bt.typed.__name__, bt.typed.__qualname__ = "renamed", "Renamed.renamed"
        assert (bt.typed.__name__, bt.typed.__qualname__) == ("renamed", "Renamed.renamed")
    finally:
        bt.typed.__name__, bt.typed.__qualname__ = old


def test_functions_pickle_and_copy_by_reference_as_python_functions():
    from orvex.core import deskhand
    from orvex.gateway import sockhub

    functions = [sockhub.create_sockhub_router, deskhand.ComputerUseAgent.stop,
                 bt.typed, bt.Counter.bump]
    for f in functions:
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(f, protocol)) is f, (f, protocol)
        assert copy.copy(f) is f and copy.deepcopy(f) is f
    # One that its module does not hold under its name fails as a Python
    # function does.
    stray = bt.typed
    stray.__qualname__ = "not_there"
    try:
        with pytest.raises(pickle.PicklingError):
            pickle.dumps(stray)
    finally:
        stray.__qualname__ = "typed"


class PythonCounter:
    def __init__(self, value):
        self.value = value

    async def bump(self, by=1):
        self.value += by
        return self.value


@pytest.mark.parametrize("cls", [bt.Counter, PythonCounter])
def test_bound_methods_pickle_and_copy_as_for_python(cls):
    counter = cls(5)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        method = pickle.loads(pickle.dumps(counter.bump, protocol))
        assert type(method) is types.MethodType and method.__func__ is cls.bump
        assert method.__self__ is not counter and method.__self__.__dict__ == {"value": 5}
    assert copy.copy(counter.bump).__self__ is counter
    deep = copy.deepcopy(counter.bump)
    assert deep.__self__ is not counter and deep.__self__.value == 5


def test_function_module_is_the_functions_own_and_the_types_is_builtins():
    f = bt.typed
    assert type(f).__module__ == types.FunctionType.__module__ == "builtins"
    assert inspect.getmodule(f) is sys.modules["orvex_testkit._bridgetest"]
    assert getattr(f, "".join(["__mod", "ule__"])) == "orvex_testkit._bridgetest"  # not interned
    try:
        f.__module__ = "elsewhere"
        assert f.__module__ == "elsewhere" and "__module__" not in f.__dict__
        del f.__module__                   # as a Python function: None afterwards
        assert f.__module__ is None
    finally:
        f.__module__ = "orvex_testkit._bridgetest"
    assert "class function in module builtins" in pydoc.render_doc(type(f))
    assert "typed(text: str, mapping: dict, *, items=None)" in pydoc.plain(pydoc.render_doc(bt))


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("a", {}), {}, None),
        (("a",), {"mapping": {}, "items": []}, None),
        ((type("S", (str,), {})("a"), {}), {}, "argument 'text' must be str, not S"),
        (("a", []), {}, "argument 'mapping' must be dict, not list"),
        (("a", {}), {"items": ()}, "argument 'items' must be list, not tuple"),
        (("a",), {}, "missing 1 required positional argument: 'mapping'"),
        (("a", {}, []), {}, "takes 2 positional arguments but 3 were given"),
        (("a", {}), {"other": 1}, "unexpected keyword argument 'other'"),
        (("a", {}), {"text": "b"}, "multiple values for argument 'text'"),
    ],
)
def test_arguments_bind_like_python_with_exact_types(args, kwargs, message):
    if message is None:
        assert bt.typed(*args, **kwargs)[0] == "a"
    else:
        with pytest.raises(TypeError, match=message):
            bt.typed(*args, **kwargs)


async def test_exact_type_error_comes_from_the_coroutine_call_itself():
    with pytest.raises(TypeError, match="'awaitables' must be list"):
        bt.await_all((1,))


async def test_classes_are_real_subclassable_python_classes():
    c = bt.Counter(5)
    assert type(bt.Counter) is type and bt.Counter.__mro__[-1] is object
    assert c.__dict__ == {"value": 5}
    assert await c.bump() == 6 and c.doubled == 12
    assert str(inspect.signature(c.bump)) == "(by=1)"
    assert asyncio.iscoroutinefunction(c.bump)

    class Tenfold(bt.Counter):
        async def step(self, by):          # bump() calls self.step: overrides apply
            self.value += 10 * by
            return self.value

    assert await Tenfold(0).bump(2) == 20


# Native code remembers what a class answers for a method or slot name while
# the class stays unchanged; each step below must see what Python sees.


def fresh_classes():
    class Base:
        __slots__ = ("x",)

        def m(self, *a):
            return ("Base.m", a)

    class Child(Base):
        __slots__ = ()

    class Open:
        def m(self, *a):
            return ("Open.m", a)

    class Other:
        __slots__ = ("y",)

    return Base, Child, Open, Other


def outcome(f):
    try:
        return ("ok", f())
    except Exception as e:
        return (type(e), str(e))


def lookups_agree(obj, name, args=None):
    for _ in range(2):  # the first lookup fills, the second is served remembered
        if args is None:
            assert outcome(lambda: bt.attr_named(obj, name)) == outcome(lambda: getattr(obj, name))
        else:
            native = outcome(lambda: bt.call_named(obj, name, list(args)))
            assert native == outcome(lambda: getattr(obj, name)(*args))


def change_method_on_class(Base, Child, Open, Other):
    obj = Base()
    yield obj, "m", (1,)
    Base.m = lambda self, *a: ("patched", a)
    yield obj, "m", (2,)
    del Base.m
    yield obj, "m", ()


def change_method_on_base(Base, Child, Open, Other):
    obj = Child()
    yield obj, "m", ()
    Base.m = lambda self, *a: ("base patched", a)
    yield obj, "m", ()
    Child.m = lambda self, *a: ("child", a)
    yield obj, "m", ()


def shadow_method_on_instance(Base, Child, Open, Other):
    obj = Open()
    yield obj, "m", (1,)
    obj.m = lambda *a: ("instance", a)
    yield obj, "m", (1,)


def change_slot(Base, Child, Open, Other):
    obj = Child()
    yield obj, "x", None          # empty slot: AttributeError
    obj.x = 1
    yield obj, "x", None
    Base.x = property(lambda self: "property")
    yield obj, "x", None


def foreign_slot_and_getattr(Base, Child, Open, Other):
    obj = Base()
    Base.z = Other.__dict__["y"]  # a slot of another class: TypeError
    yield obj, "z", None
    Base.__getattr__ = lambda self, name: ("dynamic", name)
    yield obj, "w", None
    yield obj, "m", ()


# A module's own attributes are read from its __dict__.


def _from_module(*a, key=None):
    return ("module", a, key)


class _ModuleWithProperty(types.ModuleType):
    @property
    def f(self):
        return _from_module


def module_functions(*classes):
    m = types.ModuleType("plain")
    m.f = _from_module
    yield m, "f", (1,)
    yield m, "f", None
    yield m, "missing", (1,)
    m.__getattr__ = lambda name: _from_module  # asked for what __dict__ lacks
    yield m, "g", (2,)
    m.f = lambda *a, key=None: ("replaced", a, key)
    yield m, "f", (3,)


def module_subclass(*classes):
    sub = _ModuleWithProperty("sub")
    sub.__dict__["f"] = lambda *a, key=None: ("shadowed", a, key)
    yield sub, "f", (1,)  # the subclass's property wins
    yield sub, "f", None


@pytest.mark.parametrize(
    "steps",
    [change_method_on_class, change_method_on_base, shadow_method_on_instance, change_slot,
     foreign_slot_and_getattr, module_functions, module_subclass],
)
def test_remembered_lookups_follow_class_changes(steps):
    for obj, name, args in steps(*fresh_classes()):
        lookups_agree(obj, name, args)


@pytest.mark.parametrize(
    "steps", [change_method_on_class, shadow_method_on_instance, module_functions, module_subclass])
def test_method_calls_with_keywords_agree(steps):
    for obj, name, args in steps(*fresh_classes()):
        if args:
            expected = outcome(lambda: getattr(obj, name)(key=args[0]))
            assert outcome(lambda: bt.call_named_kw(obj, name, args[0])) == expected


def removing_itself(module):
    def f(*a, key=None):
        del module.f
        return ("removed", a, key)
    return f


def test_a_module_function_that_removes_itself_lives_through_its_call():
    once = types.ModuleType("once")
    once.f = removing_itself(once)  # the module holds the only reference
    assert bt.call_named(once, "f", [1]) == ("removed", (1,), None)
    once.f = removing_itself(once)
    assert bt.call_named_kw(once, "f", 2) == ("removed", (), 2)
    assert not hasattr(once, "f")


def test_module_dunders_come_from_the_module_type():
    m = types.ModuleType("plain")
    assert bt.attr_named(m, "__dict__") is m.__dict__
    m.__dict__["__class__"] = "not this"
    assert bt.attr_named(m, "__class__") is types.ModuleType


async def test_many_runs_leak_nothing():
    import sys

    sentinel = object()
    exc = ValueError("kept")

    async def run_all():
        for _ in range(200):
            await bt.await_all([value_later(sentinel), bt.guarded(fail_later(exc))])
            try:
                await bt.await_all([fail_later(exc)])
            except ValueError:
                pass
            await bt.collect(bt.count_to(5))
            gen = bt.count_to(5)
            await gen.__anext__()
            await gen.aclose()
            try:
                await asyncio.wait_for(bt.await_all([asyncio.sleep(1)]), 0.0001)
            except TimeoutError:
                pass
        exc.__traceback__ = None
        gc.collect()

    await run_all()                        # warm caches
    refs = sys.getrefcount(sentinel), sys.getrefcount(exc)
    objects = len(gc.get_objects())
    tracemalloc.start()
    sizes = []
    for _ in range(3):
        await run_all()
        sizes.append(tracemalloc.get_traced_memory()[0])
    tracemalloc.stop()
    assert live_probes() == 0
    assert (sys.getrefcount(sentinel), sys.getrefcount(exc)) == refs
    assert len(gc.get_objects()) - objects < 50
    # 2,000 operations between the first and the last reading: a leak of even
    # one small object each would exceed this (pytest itself allocates a little)
    assert sizes[2] - sizes[0] < 32768, sizes
