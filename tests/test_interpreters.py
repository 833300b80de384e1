"""What changes between the shipped interpreters (3.11, 3.12, 3.13) around
coroutines: how coroutine functions are recognised, how `wait_for`, tasks,
task groups and eager tasks drive a coroutine.  Every case runs against a
native coroutine and the same `async def`, on whichever interpreter runs
the suite; the two must agree."""

import asyncio
import inspect
import sys

import pytest

from orvex_testkit import _bridgetest as bt


async def python_await_all(awaitables):
    return [await a for a in awaitables]


class PyCounter:
    async def bump(self, by=1):
        return by


# The native side and its Python twin.
KINDS = {
    "native": (bt.await_all, bt.Counter(0).bump, bt.typed),
    "python": (python_await_all, PyCounter().bump, lambda text, mapping: None),
}


@pytest.mark.parametrize("kind", KINDS)
def test_coroutine_functions_are_recognised_as_python_ones_are(kind):
    function, method, plain = KINDS[kind]
    assert asyncio.iscoroutinefunction(function)
    assert asyncio.iscoroutinefunction(method)
    assert not asyncio.iscoroutinefunction(plain)
    assert not inspect.iscoroutinefunction(plain)
    if kind == "python" or sys.version_info >= (3, 12):
        # 3.12 added inspect.markcoroutinefunction, which native functions use.
        assert inspect.iscoroutinefunction(function)
        assert inspect.iscoroutinefunction(method)
    else:
        # 3.11's inspect knows only code flags; asyncio's check is the one
        # that holds there.
        assert not inspect.iscoroutinefunction(function)


def live_probes():
    return bt.probes()[0]


async def current_task():
    await asyncio.sleep(0)
    return asyncio.current_task()


@pytest.mark.parametrize("make", [bt.await_all, python_await_all], ids=["native", "python"])
async def test_wait_for_tasks_and_task_groups_drive_it(make):
    # wait_for: a task of its own on 3.11, run in place since 3.12.
    assert await asyncio.wait_for(make([asyncio.sleep(0, "x")]), 1) == ["x"]
    assert await asyncio.wait_for(make([asyncio.sleep(0, "y")]), None) == ["y"]
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(make([asyncio.sleep(10)]), 0.01)
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.01):
            await make([asyncio.sleep(10)])

    coro = make([current_task()])
    task = asyncio.create_task(coro)
    assert task.get_coro() is coro
    assert await task == [task]

    with pytest.raises(ExceptionGroup) as group:
        async with asyncio.TaskGroup() as tg:
            sibling = tg.create_task(make([asyncio.sleep(10)]))
            tg.create_task(make([asyncio.sleep(0), asyncio.sleep(0, "a"), current_task(), fail()]))
    assert group.value.exceptions[0].args == ("failed",)
    assert sibling.cancelled()
    assert live_probes() == 0


async def fail():
    raise ValueError("failed")


@pytest.mark.skipif(sys.version_info < (3, 12), reason="eager tasks came with 3.12")
@pytest.mark.parametrize("make", [bt.await_all, python_await_all], ids=["native", "python"])
async def test_eager_tasks_run_to_the_first_suspension_at_creation(make):
    loop = asyncio.get_running_loop()
    loop.set_task_factory(asyncio.eager_task_factory)
    try:
        done_at_once = asyncio.create_task(make([asyncio.sleep(0, "now")]))
        assert not done_at_once.done()  # sleep(0) suspends once
        finished = asyncio.create_task(make([]))
        assert finished.done() and finished.result() == []
        assert await done_at_once == ["now"]
        waits = asyncio.create_task(make([current_task()]))
        assert await waits == [waits]
    finally:
        loop.set_task_factory(None)
    assert live_probes() == 0
