"""One set of native types per interpreter, as CPython has one `function`
and one `coroutine` type: objects made by different modules share them."""

import asyncio
import itertools

import pytest

from orvex.connectors import chatrelay
from orvex.core import deskhand
from orvex.gateway import sockhub
from orvex.skills import scriptling
from orvex_testkit import _bridgetest


def same_type(objects):
    """Every pair of objects has one type; the message names the culprits."""
    for (a_name, a), (b_name, b) in itertools.combinations(objects.items(), 2):
        assert type(a) is type(b), f"{a_name}: {type(a)!r} vs {b_name}: {type(b)!r}"
    return type(next(iter(objects.values())))


def test_functions_of_every_module_share_one_type():
    functions = {
        "sockhub": sockhub._handle_message,
        "deskhand": deskhand.ComputerUseAgent.__dict__["stop"],
        "chatrelay": chatrelay.get_chatrelay,
        "scriptling": scriptling.OrvexContext.__dict__["log"],
        "bridgetest": _bridgetest.count_to,
    }
    tp = same_type(functions)
    assert tp.__name__ == "function"


def test_coroutines_of_every_module_share_one_type():
    coroutines = {
        "sockhub": sockhub._handle_stop_task(object()),
        "deskhand": deskhand.ComputerUseAgent._emit(object(), object()),
        "chatrelay": chatrelay.DiscordBridge.stop(object()),
        "scriptling": scriptling.OrvexContext.cleanup(object()),
        "bridgetest": _bridgetest.nothing(),
    }
    try:
        tp = same_type(coroutines)
        assert tp.__name__ == "coroutine"
        assert all(asyncio.iscoroutine(c) for c in coroutines.values())
    finally:
        for c in coroutines.values():
            c.close()


async def test_async_generators_and_their_steps_share_one_type_each():
    agent = deskhand.ComputerUseAgent("key")
    generators = {
        "deskhand": agent.run_task("hello"),
        "bridgetest": _bridgetest.count_to(2),
    }
    assert same_type(generators).__name__ == "async_generator"
    steps = {}
    for name, gen in generators.items():
        steps[f"{name} __anext__"] = gen.__anext__()
        steps[f"{name} asend"] = gen.asend(None)
        steps[f"{name} athrow"] = gen.athrow(ValueError)
        steps[f"{name} aclose"] = gen.aclose()
    same_type(steps)
    for step in steps.values():
        step.close()  # unawaited step awaitables warn when dropped (3.13)
    # The shared types work for every module: the test module's generator
    # runs to its end through the type another module may have created.
    assert [x async for x in _bridgetest.count_to(3)] == [0, 1, 2]


def test_a_different_layout_gets_types_of_its_own():
    """The registry is keyed by object size: a module whose objects are laid
    out differently never receives a type that would misread them."""
    assert _bridgetest.layout_type(24) is _bridgetest.layout_type(24)
    assert _bridgetest.layout_type(32) is not _bridgetest.layout_type(24)
