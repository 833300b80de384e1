"""Gateway and foundation benchmarks: native against the pure-Python baseline.

Run: .venv/bin/python bench/bench_gateway.py
Ratios are native speed over Python speed (> 1 means the native path is faster).
"""

import asyncio
import os
import sys
import time
import tracemalloc

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import baseline_gateway as py  # noqa: E402
from doubles import MemorySocket  # noqa: E402
from memory import growth, mark  # noqa: E402
from orvex.gateway import sockhub  # noqa: E402

try:
    from orvex_testkit import _bridgetest as bt
except ImportError:  # built only with ORVEX_BUILD_TESTS
    bt = None


async def timed(fn):
    t = time.perf_counter()
    await fn()
    return time.perf_counter() - t


async def compare(native_fn, python_fn, rounds=9):
    """Best time of each side over interleaved rounds, so that drift in the
    machine's speed falls on both alike."""
    native, python = [], []
    for _ in range(rounds):
        native.append(await timed(native_fn))
        python.append(await timed(python_fn))
    return min(native), min(python)


def report(name, native, python, unit_count, unit):
    ratio = python / native
    print(f"{name:<44} native {unit_count / native:>12,.0f} {unit}/s   "
          f"python {unit_count / python:>12,.0f} {unit}/s   ratio {ratio:5.2f}x")


async def main():
    n = 100_000
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    done.set_result(1)

    def completed():
        return done

    if bt is not None:
        native, python = await compare(lambda: bt.await_many(completed, n), lambda: py.await_many(completed, n))
        report("await N completed awaitables", native, python, n, "awaits")

        async def drain(gen):
            async for _ in gen:
                pass

        native, python = await compare(lambda: drain(bt.count_to(n)), lambda: drain(py.count_to(n)))
        report("async generator yielding N items", native, python, n, "items")

    sockets = [MemorySocket() for _ in range(50)]
    native_mgr = sockhub.ConnectionManager()
    native_mgr._connections.extend(sockets)
    python_mgr = py.ConnectionManager()
    python_mgr._connections.extend(sockets)
    rounds = 5_000
    message = {"type": "tool_approval_needed", "approval_id": "a1"}

    async def broadcasts(mgr):
        for _ in range(rounds):
            await mgr.broadcast(message)

    native, python = await compare(lambda: broadcasts(native_mgr), lambda: broadcasts(python_mgr))
    report("broadcast to 50 sockets (plain loop)", native, python, rounds, "msgs")
    same_mgr = py.SnapshotConnectionManager()
    same_mgr._connections.extend(sockets)
    native, python = await compare(lambda: broadcasts(native_mgr), lambda: broadcasts(same_mgr))
    report("broadcast to 50 sockets (same algorithm)", native, python, rounds, "msgs")

    ws = MemorySocket()
    ping = {"type": "ping"}
    pings = 100_000

    async def dispatch(handler):
        for _ in range(pings):
            await handler(ws, ping)

    native, python = await compare(lambda: dispatch(sockhub._handle_message), lambda: dispatch(py._handle_message))
    report("_handle_message ping", native, python, pings, "msgs")

    await soak()


async def soak():
    """10,000 handled messages (chat turns, pings, broadcasts): live objects and
    traced memory after the first 1,000 and after the last."""
    import orvex.gateway.server as server
    from support.doubles import ev, make_state

    class Agent:  # keeps no record of its turns, unlike the test double
        events = [ev("text", content="hi"), ev("tool_approval_needed", approval_id="a"), ev("done")]

        async def process_message(self, text, attachments=None):
            for e in self.events:
                yield e

        def cancel(self):
            pass

    state = make_state(agent=Agent(), heartbeat=None, cu_agent=None)
    server.get_state = lambda: state
    server._agent_lock = asyncio.Lock()
    sockhub.manager._connections[:] = [MemorySocket() for _ in range(5)]
    ws = MemorySocket()
    messages = [{"type": "chat", "content": "hello"}, {"type": "ping"}, {"type": "stop_task"}]
    marks = {}
    tracemalloc.start()
    for i in range(10_000):
        m = messages[i % 3]
        await sockhub._handle_message(ws, m)
        await sockhub.manager.broadcast({"type": "x"})
        if i + 1 in (1_000, 10_000):
            marks[i + 1] = mark()
    tracemalloc.stop()
    print(f"soak 10,000 messages: {growth(marks[1_000], marks[10_000])}")


if __name__ == "__main__":
    asyncio.run(main())
