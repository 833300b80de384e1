"""Native coroutines and async generators against `async def` twins.

Every scenario below is written once and run twice: against the bodies of
the test extension and against the `async def` functions of this file that
say the same thing.  What each protocol call does (its result, or the type,
message, ``__context__`` and ``__cause__`` of what it raises), what the
objects report about themselves, what the collector sees and which warnings
are issued must be the same, on every interpreter the suite runs on.
"""

from __future__ import annotations

import asyncio
import gc
import inspect
import io
import logging
import re
import sys
import traceback
import types
import warnings
import weakref

import pytest

import orvex_testkit._bridgetest as bt

# Generators that ignore GeneratorExit are reported when dropped, by both twins.
pytestmark = pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")


# ------------------------------------------------------------- the twins


class Hop:
    """Awaitable that yields `tag` up to the driver and returns what comes back."""

    def __init__(self, tag):
        self.tag = tag

    def __await__(self):
        return (yield self.tag)


class Run:
    """Awaitable that calls `fn` while the awaiting body is executing."""

    def __init__(self, fn, seen):
        self.fn, self.seen = fn, seen

    def __await__(self):
        self.seen.append(outcome(self.fn))
        return "ran"
        yield  # a generator, so that __await__ returns an iterator


@types.coroutine
def legacy_hop(tag):
    """A generator-based coroutine: `await` takes it as its own iterator."""
    return (yield tag)


class AnextGives:
    """Async iterator whose __anext__ returns `value` as it is."""

    def __init__(self, value):
        self.value = value

    def __aiter__(self):
        return self

    def __anext__(self):
        return self.value


class AiterGives:
    """Async iterable whose __aiter__ returns `it` as it is."""

    def __init__(self, it):
        self.it = it

    def __aiter__(self):
        return self.it


class AwaitGives:
    """Awaitable whose __await__ returns `it` as it is."""

    def __init__(self, it):
        self.it = it

    def __await__(self):
        return self.it


async def relay(aw):
    return await aw


async def close_returns(aw, value):
    try:
        return await aw
    except GeneratorExit:
        return value


async def await_all(awaitables):
    return [await aw for aw in awaitables]


async def collect(iterable):
    items = []
    async for item in iterable:
        items.append(item)
    return items


async def stubborn(first, second):
    try:
        return await first
    except BaseException:
        return await second


async def raise_it(exc):
    raise exc


async def chain(n):
    return 0 if n == 0 else await chain(n - 1) + 1


async def hold_local(box, aw):
    held = box.pop()  # noqa: F841 - kept alive by the frame
    return await aw


async def await_and_yield(aws):
    for aw in aws:
        yield await aw


async def agen_stubborn(aws):
    for aw in aws:
        try:
            item = await aw
        except BaseException:
            item = "ignored"
        yield item


async def agen_raise(exc):
    raise exc
    yield


async def agen_hold_local(box, aw):
    held = box.pop()  # noqa: F841
    yield 1
    yield await aw


async def handle_with(aw, handler):
    try:
        return await aw
    except Exception:
        return await handler()


async def finally_with(aw, cleanup):
    try:
        return await aw
    finally:
        await cleanup()


def call_with(fn, handler):
    try:
        return fn()
    except Exception:
        return handler()


async def with_cm(cm, aw):
    async with cm as entered:
        result = await aw
    return (entered, result)


async def agen_handle_with(aw, handler):
    try:
        item = await aw
    except Exception:
        yield "handling"
        yield await handler()
    else:
        yield item


PY = types.SimpleNamespace(relay=relay, await_all=await_all, stubborn=stubborn, raise_it=raise_it, chain=chain,
                           hold_local=hold_local, close_returns=close_returns, collect=collect,
                           await_and_yield=await_and_yield,
                           agen_stubborn=agen_stubborn, agen_raise=agen_raise,
                           agen_hold_local=agen_hold_local, handle_with=handle_with,
                           finally_with=finally_with, call_with=call_with,
                           agen_handle_with=agen_handle_with, with_cm=with_cm)
NATIVE = types.SimpleNamespace(**{name: getattr(bt, name) for name in vars(PY)})


# ------------------------------------------------------------ observation


def kind(exc):
    return None if exc is None else type(exc).__name__


async def awaited(aw):
    """outcome() of `await aw`."""
    try:
        value = await aw
    except BaseException as e:  # noqa: BLE001
        return (type(e).__name__, str(e), kind(e.__context__), kind(e.__cause__))
    return ("returned", show(value))


def outcome(fn):
    """What a call did, as plain data that both twins can produce."""
    try:
        value = fn()
    except StopIteration as e:
        return ("StopIteration", show(e.value), kind(e.__context__), kind(e.__cause__))
    except BaseException as e:  # noqa: BLE001 - the point is to see everything
        return (type(e).__name__, str(e), kind(e.__context__), kind(e.__cause__))
    return ("returned", show(value))


def show(value):
    if value is None or isinstance(value, (str, int, bool, tuple)):
        return value
    return type(value).__name__


def scenario(fn):
    """Mark a scenario: run against both twins, the observations must match."""
    SCENARIOS.append(pytest.param(fn, id=fn.__name__))
    return fn


SCENARIOS: list = []


# --------------------------------------------------- coroutine scenarios


@scenario
def coro_send_at_each_state(ns):
    seen = []
    c = ns.relay(Hop("a"))
    seen.append(outcome(lambda: c.send(1)))           # non-None into a fresh one
    seen.append((c.cr_running, c.cr_await))
    seen.append(outcome(lambda: c.send(None)))        # suspends at the hop
    seen.append((c.cr_running, show(c.cr_await), c.cr_suspended))
    seen.append(outcome(lambda: c.send("x")))         # the hop returns "x"
    seen.append(outcome(lambda: c.send(None)))        # finished
    seen.append(outcome(lambda: c.close()))
    seen.append((c.cr_running, c.cr_await, c.cr_suspended))
    return seen


@scenario
def coro_states_as_inspect_reads_them(ns):
    seen = []
    c = ns.relay(Hop("a"))
    seen.append((inspect.getcoroutinestate(c), type(c.cr_frame).__name__))
    c.send(None)
    seen.append(inspect.getcoroutinestate(c))
    seen.append(outcome(lambda: c.send("x")))
    seen.append((inspect.getcoroutinestate(c), c.cr_frame))
    d = ns.relay(Run(lambda: inspect.getcoroutinestate(d), seen))   # from inside the body
    seen.append(outcome(lambda: d.send(None)))
    e = ns.relay(Hop("a"))
    e.close()
    seen.append((inspect.getcoroutinestate(e), inspect.getcoroutinelocals(c)))
    return seen


@scenario
def coro_throw_at_each_state(ns):
    seen = []
    c = ns.relay(Hop("a"))
    seen.append(outcome(lambda: c.throw(KeyError("fresh"))))  # before the first step
    seen.append(outcome(lambda: c.send(None)))
    c = ns.relay(Hop("a"))
    c.send(None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        seen.append(outcome(lambda: c.throw(ValueError, ValueError("v"))))
    seen.append([(w.category.__name__, str(w.message)) for w in caught])
    seen.append(outcome(lambda: c.throw(ValueError("again"))))  # finished
    c = ns.stubborn(Hop("a"), Hop("b"))
    c.send(None)
    seen.append(outcome(lambda: c.throw(ValueError("caught"))))  # caught: awaits "b"
    seen.append(outcome(lambda: c.send("done")))
    return seen


@scenario
def coro_throw_while_the_caller_handles_an_exception(ns):
    seen = []
    c = ns.relay(Hop("a"))
    c.send(None)
    try:
        raise KeyError("being handled")
    except KeyError:
        seen.append(outcome(lambda: c.throw(ValueError("thrown"))))
    c = ns.relay(Hop("a"))
    c.send(None)
    try:
        raise KeyError("being handled")
    except KeyError:
        seen.append(outcome(lambda: c.close()))
    return seen


@scenario
def coro_close_at_each_state(ns):
    seen = []
    c = ns.relay(Hop("a"))
    seen.append(outcome(lambda: c.close()))  # never started: no warning later
    seen.append(outcome(lambda: c.send(None)))
    c = ns.relay(Hop("a"))
    c.send(None)
    seen.append(outcome(lambda: c.close()))
    seen.append(outcome(lambda: c.close()))
    c = ns.stubborn(Hop("a"), Hop("b"))
    c.send(None)
    seen.append(outcome(lambda: c.close()))  # GeneratorExit ignored
    return seen


@scenario
def coro_close_returning_a_value(ns):
    # From 3.13 on close() returns what the body returned while closing.
    seen = []
    for value in ("kept", None, (1, 2)):
        c = ns.close_returns(Hop("a"), value)
        c.send(None)
        seen.append(outcome(c.close))
        seen.append(outcome(c.close))                   # finished
    seen.append(outcome(ns.close_returns(Hop("a"), "kept").close))  # never started
    c = ns.relay(ns.close_returns(Hop("a"), "inner"))   # the inner one's value stays inside
    c.send(None)
    seen.append(outcome(c.close))
    return seen


@scenario
def coro_awaiting_a_generator_based_coroutine(ns):
    seen = []
    c = ns.relay(legacy_hop("a"))
    seen.append(outcome(lambda: c.send(None)))
    seen.append(show(c.cr_await))
    seen.append(outcome(lambda: c.send("x")))
    c = ns.relay(legacy_hop("a"))
    c.send(None)
    seen.append(outcome(lambda: c.throw(KeyError("k"))))
    c = ns.relay(legacy_hop("a"))
    c.send(None)
    seen.append(outcome(c.close))

    def plain_generator():
        yield "p"

    seen.append(outcome(lambda: ns.relay(plain_generator()).send(None)))
    seen.append(outcome(lambda: ns.relay(AwaitGives(legacy_hop("b"))).send(None)))
    return seen


@scenario
def coro_awaiting_a_coroutine_driven_elsewhere(ns):
    seen = []
    for other in (PY, NATIVE):
        inner = other.relay(Hop("a"))
        seen.append(outcome(lambda: inner.send(None)))            # its driver waits at the hop
        outer = ns.relay(inner)
        seen.append(outcome(lambda: outer.send(None)))            # refused, not taken over
        seen.append((outer.cr_await, inspect.getcoroutinestate(outer)))
        seen.append(outcome(lambda: inner.send("x")))             # still its driver's
        seen.append(outcome(lambda: ns.relay(inner).send(None)))  # finished
        inner = other.relay(Hop("b"))
        seen.append(outcome(lambda: ns.relay(inner).send(None)))  # a fresh one is awaited
        c = None
        c = other.relay(Run(lambda: ns.relay(c).send(None), seen))  # awaited by its own body
        seen.append(outcome(lambda: c.send(None)))
    return seen


@scenario
def coro_awaiting_a_coroutine_a_task_drives(ns):
    async def main(other):
        fut = asyncio.get_running_loop().create_future()
        inner = other.relay(fut)
        task = asyncio.ensure_future(inner)
        await asyncio.sleep(0)
        seen = [await awaited(ns.relay(inner))]
        fut.set_result("done")
        seen.append(await awaited(task))
        return seen

    return [asyncio.run(main(other)) for other in (PY, NATIVE)]


@scenario
def coro_stop_iteration_inside_the_body(ns):
    return [outcome(lambda: ns.raise_it(StopIteration("leak")).send(None)),
            outcome(lambda: ns.raise_it(StopAsyncIteration()).send(None)),
            outcome(lambda: ns.raise_it(KeyError("plain")).send(None))]


@scenario
def coro_reentry_while_running(ns):
    seen = []
    c = None
    running = []
    c = ns.relay(Run(lambda: (running.append(c.cr_running), c.send(None)), seen))
    seen.append(outcome(lambda: c.send(None)))
    c = ns.relay(Run(lambda: c.throw(ValueError("in")), seen))
    seen.append(outcome(lambda: c.send(None)))
    c = ns.relay(Run(lambda: c.close(), seen))
    seen.append(outcome(lambda: c.send(None)))
    return seen + running


@scenario
def coro_left_suspended_by_a_refused_or_ignored_close(ns):
    seen = []
    c = None
    c = ns.await_all([Run(lambda: c.close(), seen), Hop("b")])  # closes itself: refused
    seen.append(outcome(lambda: c.send(None)))                   # then waits at "b"
    seen.append(inspect.getcoroutinestate(c))
    seen.append(outcome(lambda: c.send("B")))
    c = ns.stubborn(Hop("a"), Hop("b"))
    c.send(None)
    seen.append(outcome(c.close))                                # ignored: waits at "b"
    seen.append(inspect.getcoroutinestate(c))
    seen.append(outcome(lambda: c.send("B")))
    seen.append(outcome(c.close))                                # finished
    return seen


@scenario
def renaming(ns):
    seen = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for make in (lambda: ns.relay(Hop("a")), lambda: ns.await_and_yield([])):
            obj = make()
            for attr in ("__name__", "__qualname__"):
                for value in (f"renamed{attr}", 42, None, b"bytes"):
                    seen.append(outcome(lambda: setattr(obj, attr, value)))
                seen.append(outcome(lambda: delattr(obj, attr)))
                seen.append(getattr(obj, attr))
            seen.append(repr(obj).split(" at ")[0])
            del obj                                              # the warning names it anew
            gc.collect()
    seen.append([(w.category.__name__, str(w.message)) for w in caught])
    return seen


@scenario
def coro_never_awaited_warning(ns):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        c = ns.relay(Hop("a"))
        del c
        gc.collect()
    return [(w.category.__name__, str(w.message)) for w in caught]


@scenario
def coro_reference_counts(ns):
    arg = object()
    before = sys.getrefcount(arg)
    c = ns.relay(Hop(arg))
    c.send(None)
    with pytest.raises(StopIteration):
        c.send("x")
    del c
    finished = sys.getrefcount(arg) - before
    c = ns.relay(Hop(arg))
    c.send(None)
    del c
    gc.collect()
    dropped = sys.getrefcount(arg) - before
    return [finished, dropped]


@scenario
def coro_collector_tracking(ns):
    c = ns.relay(Hop("a"))
    seen = [gc.is_tracked(c)]
    c.send(None)
    seen.append(gc.is_tracked(c))
    c.close()
    seen.append(gc.is_tracked(c))
    return seen


@scenario
def coro_deep_await_chain(ns):
    # Python and native alike: RecursionError, not a crashed process.
    seen = [outcome(lambda: ns.chain(30000).send(None))[0]]
    seen.append(outcome(lambda: ns.chain(200).send(None)))
    return seen


@scenario
def coro_cycle_through_a_local(ns):
    class Owner:
        pass

    owner = Owner()
    alive = weakref.ref(owner)
    box = [owner]
    owner.coro = ns.hold_local(box, Hop("a"))
    owner.coro.send(None)
    del owner, box
    gc.collect()
    return [alive() is None]


@scenario
def coro_cycle_through_a_parameter(ns):
    class Owner:
        pass

    owner = Owner()
    alive = weakref.ref(owner)
    owner.coro = ns.relay(Hop(owner))
    owner.coro.send(None)
    del owner
    gc.collect()
    return [alive() is None]


@scenario
def async_for_over_unusable_iterators(ns):
    cases = [
        AnextGives(42),                                  # __anext__ gives no awaitable
        AnextGives(AwaitGives(5)),                       # nor does its __await__
        AnextGives(ns.raise_it(StopAsyncIteration())),   # a coroutine: the end
        AiterGives(object()),                            # __aiter__ gives no iterator
        AiterGives(AiterGives(None)),
        object(),                                        # no __aiter__ at all
    ]
    return [outcome(lambda: ns.collect(it).send(None)) for it in cases]


# ---------------------------------------------- async generator scenarios


@scenario
def agen_first_step_with_a_value(ns):
    g = ns.await_and_yield([Hop("a")])
    seen = [outcome(lambda: g.asend(1).send(None))]
    g = ns.await_and_yield([Hop("a")])
    seen.append(outcome(lambda: g.__anext__().send(5)))
    seen.append(outcome(lambda: g.__anext__().send(None)))
    g = ns.await_and_yield([Hop("a")])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        seen.append(outcome(lambda: g.athrow(KeyError("k")).send(1)))
        seen.append(outcome(lambda: g.aclose().send(1)))
        seen.append(outcome(lambda: g.athrow(KeyError, KeyError("k")).send(None)))
        gc.collect()
    seen.append([(w.category.__name__, str(w.message)) for w in caught])
    return seen


@scenario
def agen_fresh_awaitables_of_a_generator_that_never_ran_or_ended(ns):
    # A finished generator answers before the value sent is looked at, and
    # what is thrown into a fresh awaitable comes back out (bar what ends
    # an aclose()); every row leaves the generator finished.
    seen = []
    thrown = (lambda: ValueError("t"), GeneratorExit, StopAsyncIteration, lambda: StopIteration("s"))
    steps = (lambda g: g.__anext__(), lambda g: g.asend("v"), lambda g: g.athrow(KeyError("k")),
             lambda g: g.aclose())

    def generator(ended):
        g = ns.await_and_yield([])
        if ended:
            outcome(lambda: g.__anext__().send(None))
        return g

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")                          # steps never awaited
        for ended in (False, True):
            for step in steps:
                g = generator(ended)
                seen.append((ended, outcome(lambda: step(g).send(1)), outcome(lambda: step(g).send(None))))
                for exc in thrown:
                    g = generator(ended)
                    seen.append((ended, outcome(lambda: step(g).throw(exc())),
                                 outcome(lambda: g.__anext__().send(None))))
    return seen


@scenario
def agen_full_protocol(ns):
    seen = []
    g = ns.await_and_yield([Hop("a"), Hop("b")])
    step = g.__anext__()
    seen.append(outcome(lambda: step.send(None)))       # yields the hop "a" up
    seen.append((g.ag_running, show(g.ag_await)))
    seen.append(outcome(lambda: step.send("A")))        # the item "A"
    seen.append(outcome(lambda: step.send(None)))       # reused
    seen.append((g.ag_running, g.ag_await))
    step = g.asend(None)
    seen.append(outcome(lambda: step.send(None)))
    seen.append(outcome(lambda: step.throw(ValueError("into b"))))
    seen.append(outcome(lambda: g.__anext__().send(None)))  # finished
    seen.append(outcome(lambda: g.athrow(KeyError("late")).send(None)))
    seen.append(outcome(lambda: g.aclose().send(None)))
    return seen


@scenario
def agen_states_as_inspect_reads_them(ns):
    # getasyncgenstate and ag_suspended came with 3.12; the frame is older.
    state = getattr(inspect, "getasyncgenstate", lambda g: (g.ag_frame is None, g.ag_running))
    seen = []
    g = ns.await_and_yield([Hop("a")])
    seen.append((state(g), type(g.ag_frame).__name__))
    step = g.__anext__()
    seen.append(outcome(lambda: step.send(None)))     # suspended inside, at the hop
    seen.append(state(g))
    seen.append(outcome(lambda: step.send("x")))      # yields "x"
    seen.append(state(g))
    seen.append(outcome(lambda: g.__anext__().send(None)))
    seen.append((state(g), g.ag_frame))
    return seen


@scenario
def agen_aclose_at_each_state(ns):
    seen = []
    g = ns.await_and_yield([Hop("a")])
    seen.append(outcome(lambda: g.aclose().send(None)))  # never started
    seen.append(outcome(lambda: g.__anext__().send(None)))
    g = ns.await_and_yield([Hop("a"), Hop("b")])
    step = g.__anext__()
    step.send(None)
    seen.append(outcome(lambda: step.send("A")))
    closing = g.aclose()
    seen.append(outcome(lambda: closing.send(None)))    # suspended at a yield
    seen.append(outcome(lambda: closing.send(None)))
    seen.append(outcome(lambda: g.aclose().send(None)))  # finished
    g = ns.agen_stubborn([Hop("a"), Hop("b")])
    step = g.__anext__()
    step.send(None)
    seen.append(outcome(lambda: step.send("A")))
    seen.append(outcome(lambda: g.aclose().send(None)))  # GeneratorExit ignored
    return seen


@scenario
def agen_athrow_at_each_state(ns):
    seen = []
    g = ns.await_and_yield([Hop("a")])
    seen.append(outcome(lambda: g.athrow(KeyError("fresh")).send(None)))
    seen.append(outcome(lambda: g.__anext__().send(None)))
    g = ns.agen_stubborn([Hop("a"), Hop("b")])
    step = g.__anext__()
    step.send(None)
    seen.append(outcome(lambda: step.throw(ValueError("caught"))))  # yields "ignored"
    throwing = g.athrow(ValueError("at the yield"))
    seen.append(outcome(lambda: throwing.send(None)))
    try:
        raise KeyError("being handled")
    except KeyError:
        g = ns.await_and_yield([Hop("a"), Hop("b")])
        step = g.__anext__()
        step.send(None)
        seen.append(outcome(lambda: step.throw(ValueError("thrown"))))
    return seen


@scenario
def agen_stop_iteration_inside_the_body(ns):
    return [outcome(lambda: ns.agen_raise(StopIteration("s")).__anext__().send(None)),
            outcome(lambda: ns.agen_raise(StopAsyncIteration()).__anext__().send(None)),
            outcome(lambda: ns.agen_raise(KeyError("k")).__anext__().send(None))]


@scenario
def agen_reentry_of_a_running_step(ns):
    seen = []
    g = step = None

    def again():
        return step.send(None)

    def close_then_anext():
        step.close()
        return g.__anext__().send(None)

    def athrow():
        return g.athrow(ValueError("t")).send(None)

    def aclose():
        return g.aclose().send(None)

    def close_then_aclose():
        step.close()
        return g.aclose().send(None)

    for fn in (again, close_then_anext, athrow, aclose, close_then_aclose):
        g = ns.await_and_yield([Run(fn, seen), Hop("b")])
        step = g.__anext__()
        seen.append(outcome(lambda: step.send(None)))
        seen.append(outcome(lambda: g.__anext__().send(None)))
    return seen


@scenario
def agen_dropped_step_mid_flight(ns):
    seen = []
    g = ns.await_and_yield([Hop("a"), Hop("b")])
    step = g.__anext__()
    step.send(None)
    del step
    seen.append(outcome(lambda: g.__anext__().send(None)))
    g = ns.await_and_yield([Hop("a"), Hop("b")])
    step = g.__anext__()
    step.send(None)
    step.close()
    seen.append(outcome(lambda: g.__anext__().send(None)))
    seen.append(outcome(lambda: step.send(None)))
    return seen


@scenario
def agen_closing_and_throwing_into_step_awaitables(ns):
    seen = []

    def fresh(make=ns.await_and_yield):
        return make([Hop("a"), Hop("b")])

    def first_item(g):
        step = g.__anext__()
        step.send(None)
        seen.append(outcome(lambda: step.send("A")))

    cases = {
        "close a fresh step": lambda g: g.__anext__().close(),
        "throw into a fresh step": lambda g: g.__anext__().throw(KeyError("k")),
        "close a fresh athrow": lambda g: g.athrow(KeyError("x")).close(),
        "close a fresh aclose": lambda g: g.aclose().close(),
    }
    for name, act in cases.items():
        for started in (False, True):
            g = fresh()
            if started:
                first_item(g)
            seen.append((name, started, outcome(lambda: act(g)),
                         outcome(lambda: g.__anext__().send(None))))
    for make in (ns.await_and_yield, ns.agen_stubborn):
        g = fresh(make)
        step = g.__anext__()
        step.send(None)
        seen.append(("close mid-step", outcome(step.close), outcome(lambda: g.__anext__().send(None))))
        g = fresh(make)
        step = g.__anext__()
        step.send(None)
        seen.append(("throw mid-step", outcome(lambda: step.throw(KeyError("k"))),
                     outcome(lambda: g.__anext__().send(None))))
    return seen


@scenario
def agen_hooks(ns):
    calls = []
    kept = []

    def firstiter(gen):
        calls.append(("firstiter", gc.is_tracked(gen)))

    def finalizer(gen):
        calls.append(("finalizer", gc.is_tracked(gen)))
        kept.append(gen)  # resurrected, as asyncio's hook does

    old = sys.get_asyncgen_hooks()
    sys.set_asyncgen_hooks(firstiter=firstiter, finalizer=finalizer)
    try:
        g = ns.await_and_yield([Hop("a"), Hop("b")])
        calls.append("created")
        step = g.__anext__()
        step.send(None)
        calls.append(outcome(lambda: step.send("A")))
        del step, g
        gc.collect()
        calls.append(("resurrected and tracked", gc.is_tracked(kept[0])))
        closing = kept[0].aclose()
        calls.append(outcome(lambda: closing.send(None)))
        g = ns.await_and_yield([Hop("a")])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            g.__anext__()  # hooks run on the first step awaitable, not at creation
            del g
            gc.collect()
        calls.append([(w.category.__name__, str(w.message)) for w in caught])
    finally:
        sys.set_asyncgen_hooks(*old)
        kept.clear()
    return calls


@scenario
def agen_cycle_through_a_local_without_a_loop(ns):
    class Owner:
        pass

    old = sys.get_asyncgen_hooks()
    sys.set_asyncgen_hooks(None, None)
    try:
        owner = Owner()
        alive = weakref.ref(owner)
        box = [owner]
        owner.gen = ns.agen_hold_local(box, Hop("a"))
        first = outcome(lambda: owner.gen.__anext__().send(None))
        del owner, box
        gc.collect()
        return [first, alive() is None]
    finally:
        sys.set_asyncgen_hooks(*old)


# ------------------------------------- what a handler sees being handled


def handled():
    """What sys.exception() and sys.exc_info() report, as plain data."""
    return (kind(sys.exception()), kind(sys.exc_info()[1]))


def fails(exc):
    def fn():
        raise exc
    return fn


class ThrowSeer(AwaitGives):
    """Awaitable that is its own iterator and reports what is being handled
    when thrown into."""

    def __init__(self, seen):
        super().__init__(self)
        self.seen = seen

    def __next__(self):
        return "seer"

    def send(self, value):
        raise StopIteration(value)

    def throw(self, *exc):
        self.seen.append(("thrown into", handled()))
        raise StopIteration("swallowed")


async def hop_then(tag, then):
    """Suspend at a hop, then call `then`."""
    await Hop(tag)
    return then()


@scenario
def handler_raising_gets_the_handled_exception_as_context(ns):
    seen = []
    # raised by Python code the handler calls, and by a coroutine it awaits
    for handler in (fails(ValueError("in handler")),
                    lambda: raise_it(ValueError("awaited")),
                    lambda: NATIVE.raise_it(ValueError("native"))):
        seen.append(outcome(lambda: ns.handle_with(raise_it(KeyError("k")), handler).send(None)))
    # the handler's failure carries the handled one even when it had a context of its own
    seen.append(outcome(lambda: ns.call_with(fails(KeyError("k")), fails(ValueError("v")))))
    seen.append(outcome(lambda: ns.call_with(lambda: None, fails(ValueError("v")))))
    # nothing is being handled once the handler has ended
    seen.append(outcome(lambda: ns.call_with(fails(KeyError("k")), lambda: "ok")))
    seen.append(handled())
    seen.append(outcome(lambda: ns.finally_with(raise_it(KeyError("k")),
                                                lambda: raise_it(ValueError("cleanup"))).send(None)))
    seen.append(outcome(lambda: ns.finally_with(relay("fine"),
                                                lambda: raise_it(ValueError("cleanup"))).send(None)))
    return seen


@scenario
def handler_suspending_keeps_its_exception_across_resumption(ns):
    seen = []
    c = ns.handle_with(raise_it(KeyError("k")), lambda: hop_then("h", fails(ValueError("v"))))
    seen.append(outcome(lambda: c.send(None)))
    seen.append(handled())                          # the driver's, not the body's
    seen.append(outcome(lambda: c.send("x")))       # raised after the hop, chained
    seen.append(handled())
    c = ns.handle_with(raise_it(KeyError("k")), lambda: hop_then("h", handled))
    c.send(None)
    try:
        raise TypeError("the driver's own")
    except TypeError:
        seen.append(outcome(lambda: c.send("x")))   # the body's again while it runs
        seen.append(handled())                      # and the driver's after it
    # thrown in while the handler waits
    c = ns.handle_with(raise_it(KeyError("k")), lambda: Hop("h"))
    c.send(None)
    seen.append(outcome(lambda: c.throw(ValueError("thrown"))))
    # what it awaits is thrown into with the driver's exception handled
    c = ns.handle_with(raise_it(KeyError("k")), lambda: ThrowSeer(seen))
    c.send(None)
    seen.append(outcome(lambda: c.throw(ValueError("thrown"))))
    # closed while the handler waits
    c = ns.handle_with(raise_it(KeyError("k")), lambda: stubborn(Hop("h"), raise_it(ValueError("closing"))))
    c.send(None)
    seen.append(outcome(c.close))
    # a finally clause whose cleanup waits
    c = ns.finally_with(raise_it(KeyError("k")), lambda: hop_then("h", handled))
    seen.append(outcome(lambda: c.send(None)))
    seen.append(handled())
    seen.append(outcome(lambda: c.send("x")))
    # an async generator that yields from inside its handler
    g = ns.agen_handle_with(raise_it(KeyError("k")), lambda: hop_then("h", fails(ValueError("v"))))
    seen.append(outcome(lambda: g.__anext__().send(None)))
    seen.append(handled())
    step = g.__anext__()
    seen.append(outcome(lambda: step.send(None)))
    seen.append(handled())
    seen.append(outcome(lambda: step.send("x")))
    return seen


@scenario
def handled_exception_reference_counts(ns):
    seen = []
    for ending in ("finished", "thrown", "dropped"):
        exc = KeyError("counted")
        before = sys.getrefcount(exc)
        c = ns.handle_with(raise_it(exc), lambda: hop_then("h", lambda: "done"))
        c.send(None)
        if ending == "finished":
            seen.append(outcome(lambda: c.send("x")))
        elif ending == "thrown":
            seen.append(outcome(lambda: c.throw(ValueError("thrown"))))
        del c
        gc.collect()
        seen.append(sys.getrefcount(exc) - before)
    return seen


@scenario
def handler_calling_python_sees_the_handled_exception(ns):
    seen = []
    seen.append(outcome(lambda: ns.call_with(fails(KeyError("k")), handled)))
    seen.append(outcome(lambda: ns.handle_with(raise_it(KeyError("k")),
                                               lambda: relay(Run(handled, seen))).send(None)))
    # nested handlers: the inner one's, then the outer one's again
    def inner():
        before = handled()
        during = ns.call_with(fails(TypeError("inner")), handled)
        return (before, during, handled())
    seen.append(outcome(lambda: ns.call_with(fails(KeyError("k")), inner)))
    c = ns.handle_with(raise_it(KeyError("k")),
                       lambda: ns.handle_with(raise_it(TypeError("inner")), lambda: hop_then("h", handled)))
    seen.append(outcome(lambda: c.send(None)))
    seen.append(outcome(lambda: c.send("x")))
    # a coroutine awaited by the handler that handles nothing inherits it
    c = ns.handle_with(raise_it(KeyError("k")), lambda: NATIVE.relay(Run(handled, seen)))
    seen.append(outcome(lambda: c.send(None)))
    # cancellation is not handled by `except Exception`
    c = ns.handle_with(raise_it(asyncio.CancelledError()), lambda: relay("never"))
    seen.append(outcome(lambda: c.send(None)))
    seen.append(handled())
    return seen


class ExitSeer:
    """Async context manager whose __aexit__ reports what is being handled,
    waits at a hop, and then raises `exc` if given."""

    def __init__(self, seen, exc=None):
        self.seen, self.exc = seen, exc

    async def __aenter__(self):
        return "entered"

    async def __aexit__(self, *exc_info):
        self.seen.append(("aexit", handled()))
        await Hop("exiting")
        self.seen.append(("aexit resumed", handled()))
        if self.exc is not None:
            raise self.exc


@scenario
def async_with_exit_sees_the_body_failure_handled(ns):
    seen = []
    for cm in (ExitSeer(seen), ExitSeer(seen, ValueError("in exit"))):
        for aw in (relay("fine"), raise_it(KeyError("body"))):
            c = ns.with_cm(cm, aw)
            seen.append(outcome(lambda: c.send(None)))
            seen.append(handled())
            seen.append(outcome(lambda: c.send(None)))
    return seen


@scenario
def failures_held_across_a_suspension_are_collected(ns):
    """A body suspended inside a handler holds the failure it handles (and
    Python code holds it as `e` and as the handled exception): a cycle back
    to the body through that failure is garbage the collector frees."""
    class Owner:
        pass

    forms = {
        "except: await": lambda exc: ns.handle_with(raise_it(exc), lambda: Hop("h")),
        "finally: await": lambda exc: ns.finally_with(raise_it(exc), lambda: Hop("h")),
        "async with, __aexit__ awaits": lambda exc: ns.with_cm(ExitSeer([]), raise_it(exc)),
        "async generator, except: yield": lambda exc: ns.agen_handle_with(raise_it(exc), lambda: Hop("h")),
    }
    seen = []
    for name, make in forms.items():
        for back_to_the_body in (True, False):
            owner = Owner()
            alive = weakref.ref(owner)
            exc = KeyError(name)
            exc.owner = owner
            body = make(exc)
            if back_to_the_body:
                owner.body = body
            step = body.__anext__() if name.startswith("async generator") else body
            seen.append((name, outcome(lambda: step.send(None))))
            del owner, exc, body, step
            gc.collect()
            seen.append((name, back_to_the_body, alive() is None))
    return seen


@scenario
def other_tasks_see_nothing_handled_while_a_handler_waits(ns):
    async def watcher(seen, release):
        seen.append(("watcher", handled()))
        try:
            raise ValueError("watcher's own")
        except ValueError as e:
            seen.append(("watcher context", kind(e.__context__)))
        release.set_result(None)
        await asyncio.sleep(0)
        seen.append(("watcher later", handled()))

    async def main():
        seen = []
        release = asyncio.get_running_loop().create_future()

        async def handler():
            await release
            seen.append(("handler", handled()))
            raise ValueError("after the wait")

        task = asyncio.ensure_future(ns.handle_with(raise_it(KeyError("k")), handler))
        await asyncio.sleep(0)
        seen.append(("main", handled()))
        await watcher(seen, release)
        seen.append(("task", await awaited(task)))
        seen.append(("main after", handled()))
        return seen

    return asyncio.run(main())


# ------------------------------------------ tracebacks and introspection


def entries(exc):
    """The names of the traceback's entries, outermost first."""
    return [f.name for f in traceback.extract_tb(exc.__traceback__)]


def caught(fn):
    try:
        fn()
    except BaseException as e:  # noqa: BLE001
        return e
    raise AssertionError("nothing raised")


async def handled_entries(aw):
    """The entries `traceback.format_exc()` shows inside the handler."""
    try:
        await aw
    except Exception:
        return [line.split(", in ")[-1] for line in traceback.format_exc().splitlines()
                if line.lstrip().startswith("File ")]


@scenario
def tracebacks_show_every_frame_a_failure_passes(ns):
    def run(aw):
        return entries(caught(lambda: asyncio.run(relay(aw))))

    return [
        run(ns.relay(ns.relay(raise_it(ValueError("deep"))))),
        run(ns.raise_it(KeyError("k"))),
        run(ns.collect(ns.agen_raise(OSError("in a generator")))),
        run(ns.handle_with(raise_it(KeyError("k")), lambda: raise_it(ValueError("handler")))),
        run(ns.finally_with(raise_it(KeyError("body")), lambda: raise_it(ValueError("cleanup")))),
        asyncio.run(handled_entries(ns.relay(raise_it(ValueError("caught"))))),
        entries(caught(lambda: ns.relay(Hop("a")).throw(ValueError("before the start")))),
        entries(caught(lambda: ns.call_with(lambda: 1 / 0, lambda: {}["missing"]))),
    ]


@scenario
def type_names_in_messages(ns):
    c, g = ns.relay(Hop("a")), ns.await_and_yield([])
    seen = [outcome(lambda: obj()) for obj in (c, g, ns.relay)]
    seen += [outcome(lambda: obj.missing) for obj in (c, g, ns.relay)]
    seen += [(type(obj).__name__, type(obj).__qualname__, type(obj).__module__) for obj in (c, g, ns.relay)]
    c.close()
    return seen


@scenario
def coro_origin_tracking(ns):
    old = sys.get_coroutine_origin_tracking_depth()
    seen = []
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        try:
            for depth in (0, 1, 3):
                sys.set_coroutine_origin_tracking_depth(depth)
                c = ns.relay(Hop("a"))
                # (the frames outside this scenario differ between the runs)
                seen.append(c.cr_origin and (len(c.cr_origin), c.cr_origin[0]))
                del c
                gc.collect()
        finally:
            sys.set_coroutine_origin_tracking_depth(old)
    # what the warning says first, and how many frames it shows
    seen.append([(str(w.message).splitlines()[:3], str(w.message).count("File ")) for w in warned])
    return seen


@scenario
def task_repr_and_stack_say_where_a_body_waits(ns):
    def place(text):
        # The twins' files and lines differ; the form must not.
        text = re.sub(r"name='Task-\d+' ", "", re.sub(r" at 0x[0-9a-f]+", "", text))
        text = re.sub(r'File "[^"]+", line \d+', "File FILE, line LINE", text)
        return re.sub(r"\S+:\d+", "FILE:LINE", text)

    async def main():
        fut = asyncio.get_running_loop().create_future()
        task = asyncio.ensure_future(ns.relay(fut))
        seen = [place(repr(task))]
        await asyncio.sleep(0)
        seen.append(place(repr(task)))
        seen.append([(f.f_code.co_name, bool(f.f_lineno)) for f in task.get_stack()])
        out = io.StringIO()
        task.print_stack(file=out)
        seen.append([place(line) for line in out.getvalue().splitlines() if line.lstrip().startswith("File")])
        fut.set_result(1)
        await task
        seen.append(place(repr(task)))
        return seen

    return asyncio.run(main())


@pytest.mark.parametrize("run", SCENARIOS)
def test_native_matches_async_def(run):
    gc.collect()
    expected = run(PY)
    gc.collect()
    assert run(NATIVE) == expected


# ---------------------------------------- the same, driven by asyncio


async def _dropped_task_awaiting_a_lone_future(ns):
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda loop, ctx: None)  # "Task was destroyed ..."
    fut = loop.create_future()
    alive = weakref.ref(fut)
    task = asyncio.ensure_future(ns.relay(fut))
    await asyncio.sleep(0)
    del task, fut
    gc.collect()
    return alive() is None


async def _dropped_generator_holding_its_owner(ns):
    class Owner:
        pass

    owner = Owner()
    alive = weakref.ref(owner)
    box = [owner]
    owner.gen = ns.agen_hold_local(box, asyncio.get_running_loop().create_future())
    assert await owner.gen.__anext__() == 1
    del owner, box
    for _ in range(3):  # the loop's finaliser hook closes it on a later turn
        gc.collect()
        await asyncio.sleep(0)
    gc.collect()
    return alive() is None


@pytest.mark.parametrize("case", [_dropped_task_awaiting_a_lone_future,
                                  _dropped_generator_holding_its_owner])
def test_cycles_collected_under_asyncio(case):
    expected = asyncio.run(case(PY))
    assert expected is True
    assert asyncio.run(case(NATIVE)) is True


# ------------------------------------------------- the same, in a gateway turn


class StopButtonAgent:
    """An agent that keeps the task of its turn (as a stop button needs it)
    and whose turn raises."""

    def __init__(self):
        self.task = None

    async def process_message(self, user_text, attachments=None):
        self.task = asyncio.current_task()
        raise RuntimeError("the turn failed")
        yield


class ErrorReplyNeverSent:
    """A socket on which the "Agent error" reply waits for a future that
    nobody completes."""

    async def send_json(self, data, mode="text"):
        if data["type"] == "error":
            await asyncio.get_running_loop().create_future()


async def standard_chat_twin(websocket, agent, user_text, attachments=None):
    """The gateway's standard turn as Python code, as far as its error reply."""
    from orvex.gateway.server import _agent_lock

    await websocket.send_json({"type": "mode"})
    try:
        async with _agent_lock:
            async for event in agent.process_message(user_text, attachments=attachments):
                await websocket.send_json(event.to_dict())
    except Exception as e:
        logging.getLogger("orvex.sockhub").exception("Standard agent error")
        try:
            await websocket.send_json({"type": "error", "message": f"Agent error: {e}"})
        except Exception:
            pass


@pytest.mark.parametrize("native", [False, True], ids=["async def", "native"])
def test_a_dropped_turn_waiting_in_its_error_reply_is_collected(host_state, monkeypatch, native):
    """The turn's failure leads back to its task (through the agent); the task
    waits in the error reply, with no send time limit, and is dropped."""
    from orvex.gateway import sockhub

    monkeypatch.setattr(sockhub, "_SEND_TIMEOUT", None)
    # A log record kept for the report would hold the failure from outside.
    monkeypatch.setattr(logging.getLogger("orvex.sockhub"), "disabled", True)
    handle = sockhub._handle_standard_chat if native else standard_chat_twin

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda loop, ctx: None)  # "Task was destroyed ..."
        agents = []
        for _ in range(20):
            agent = StopButtonAgent()
            agents.append(weakref.ref(agent))
            task = asyncio.ensure_future(handle(ErrorReplyNeverSent(), agent, "go"))
            for _ in range(3):
                await asyncio.sleep(0)
            assert agent.task is task and not task.done()
            del task, agent
        gc.collect()
        return [alive() for alive in agents].count(None)

    assert asyncio.run(main()) == 20


# ------------------------------- depth of a chain of sends that really wait

SEND_LIMIT = 30.0


async def ping_twin(websocket, message):
    """The gateway's ping as Python writes it: its send under a time limit."""
    async with asyncio.timeout(SEND_LIMIT):
        await websocket.send_json({"type": "pong"})


class SendToNext:
    """A socket whose send hands a ping to the next level of a chain of
    `levels` handlers; the last one's send waits for `fut`."""

    def __init__(self, handle, levels, fut):
        self.handle, self.levels, self.fut = handle, levels, fut

    def send_json(self, data, mode="text"):
        if self.levels == 0:
            return self.fut
        return self.handle(SendToNext(self.handle, self.levels - 1, self.fut), {"type": "ping"})


def run_send_chain(handle, levels, limit_while_waiting=None):
    """Build the chain (each send waits, so each level is suspended inside
    its time limit), then let the far end's send complete: what the task
    ended with, how many time limits were left armed, and how many failures
    were reported as ignored."""
    async def main():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        task = asyncio.ensure_future(handle(SendToNext(handle, levels, fut), {"type": "ping"}))
        await asyncio.sleep(0)
        limit = sys.getrecursionlimit()
        if limit_while_waiting:
            sys.setrecursionlimit(limit_while_waiting)
        try:
            if not fut.done():
                fut.set_result(None)
            ended = await awaited(task)
        finally:
            sys.setrecursionlimit(limit)
        del task
        gc.collect()
        return ended[0], sum(not h.cancelled() for h in loop._scheduled)

    ignored = []
    hook, sys.unraisablehook = sys.unraisablehook, ignored.append
    try:
        ended, armed = asyncio.run(main())
    finally:
        sys.unraisablehook = hook
    return ended, armed, len(ignored)


def longest_send_chain(handle):
    done, failed = 1, 4 * sys.getrecursionlimit()
    while failed - done > 1:
        mid = (done + failed) // 2
        if run_send_chain(handle, mid)[0] == "returned":
            done = mid
        else:
            failed = mid
    return done


@pytest.fixture
def gateway_send_limit(monkeypatch):
    from orvex.gateway import sockhub

    monkeypatch.setattr(sockhub, "_SEND_TIMEOUT", SEND_LIMIT)
    return sockhub._handle_message


def test_a_chain_of_waiting_sends_reaches_python_depth(gateway_send_limit):
    """A send that waits finishes in a coroutine of its own (its time limit):
    that is part of the awaiting handler's level, as the `async with` it
    stands for adds no Python frame."""
    native, python = longest_send_chain(gateway_send_limit), longest_send_chain(ping_twin)
    assert native >= 0.95 * python, (native, python)


@pytest.mark.parametrize("levels, limit_while_waiting", [
    (0.7, None),     # completes in Python
    (1.5, None),     # too deep for Python already while it is built
    (0.7, 0.4),      # the limit lowered while the chain waits
], ids=["within-the-limit", "beyond-the-limit", "limit-lowered"])
def test_recursion_error_in_a_chain_of_waiting_sends_unwinds_as_python(
        gateway_send_limit, levels, limit_while_waiting):
    limit = sys.getrecursionlimit()
    args = (int(levels * limit), limit_while_waiting and int(limit_while_waiting * limit))
    n_ended, n_armed, n_ignored = run_send_chain(gateway_send_limit, *args)
    p_ended, p_armed, p_ignored = run_send_chain(ping_twin, *args)
    assert (n_ended, n_ignored) == (p_ended, p_ignored)
    assert n_armed <= p_armed   # every time limit the Python chain leaves is left at most


def test_deep_native_chain_under_a_task_raises_recursion_error():
    async def main():
        with pytest.raises(RecursionError):
            await asyncio.create_task(bt.chain(30000))
        assert await asyncio.create_task(bt.chain(300)) == 300

    asyncio.run(main())


def test_deep_native_chain_in_a_small_thread_stack_raises_instead_of_crashing():
    """A 1 MiB thread stack, as Windows gives threads: the chain is held to the
    interpreter's recursion limit before the stack runs out."""
    import subprocess
    import textwrap

    script = textwrap.dedent("""
        import threading
        import orvex_testkit._bridgetest as bt
        seen = []
        def run():
            try:
                bt.chain(30000).send(None)
            except RecursionError:
                seen.append("RecursionError")
        threading.stack_size(1 << 20)
        t = threading.Thread(target=run)
        t.start()
        t.join()
        print(*seen)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout.strip()) == (0, "RecursionError"), done.stderr
