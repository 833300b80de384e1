"""The gateway under load on a real uvicorn server, all on 127.0.0.1 and
bounded in count and time: a crowd at the door, a broadcast storm while
clients come and go, and a long run of messages that must leave memory and
descriptors where they were."""

import asyncio
import gc
import json
import os
import random

import pytest
from fastapi import FastAPI
from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed

from orvex.gateway import sockhub
from support.doubles import ev, wait_until
from support.servers import serve_app_async


def open_descriptors():
    """Descriptors the process holds (Linux), or None elsewhere."""
    try:
        return len(os.listdir("/proc/self/fd"))
    except FileNotFoundError:  # pragma: no cover
        return None


def resident_kib():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    except FileNotFoundError:  # pragma: no cover
        return None


@pytest.fixture
async def gateway(host_state, monkeypatch):
    manager = sockhub.ConnectionManager()
    monkeypatch.setattr(sockhub, "manager", manager)
    app = FastAPI()
    app.include_router(sockhub.create_sockhub_router())
    async with serve_app_async(app) as port:
        yield f"ws://127.0.0.1:{port}/sockhub", manager


async def test_a_crowd_of_500_gets_exactly_50_places(gateway):
    url, manager = gateway
    before = open_descriptors()

    async def attempt():
        ws = await connect(url, open_timeout=30, close_timeout=5)
        try:
            await ws.send('{"type": "ping"}')
            assert json.loads(await asyncio.wait_for(ws.recv(), 30)) == {"type": "pong"}
            return ws
        except ConnectionClosed:
            return ws.close_code

    outcomes = await asyncio.wait_for(asyncio.gather(*(attempt() for _ in range(500))), 60)
    admitted = [o for o in outcomes if not isinstance(o, int)]
    assert len(admitted) == 50 and len(manager._connections) == 50
    assert [o for o in outcomes if isinstance(o, int)] == [1013] * 450
    await asyncio.gather(*(ws.close() for ws in admitted))
    await wait_until(lambda: manager._connections == [], timeout=10)
    if before is not None:
        await wait_until(lambda: open_descriptors() <= before, timeout=10)


async def test_broadcast_storm_while_clients_come_and_go(gateway):
    """Every socket listed when a broadcast starts and still listed at its
    turn gets the message once: each broadcast is sent exactly once to every
    client listed both at its start and at its end, each client sees an
    unbroken, ordered run of the messages, and those that stay see them all.

    What was sent is counted at the server's sockets: a client that closes
    drops what reaches it during its closing handshake, which says nothing
    about the gateway."""
    url, manager = gateway
    messages = 300
    rng = random.Random(7)
    seen = {}

    async def client(name, stay):
        got = seen.setdefault(name, [])
        async with connect(url, additional_headers={"X-Client": name}) as ws:
            await ws.send('{"type": "ping"}')           # listed once answered

            async def read():
                # Until the connection is closed: what was sent before a
                # close still arrives.
                async for raw in ws:
                    m = json.loads(raw)
                    if m["type"] == "pong":
                        ready.append(name)
                        continue
                    got.append(m["n"])
                    if m["n"] == messages - 1:
                        return

            reading = asyncio.create_task(read())
            try:
                if not stay:
                    await asyncio.wait([reading], timeout=rng.uniform(0.005, 0.05))
                    await ws.close()
                await reading
            finally:
                reading.cancel()

    sent = {}                       # client -> the messages its server socket took

    def recording(ws):
        name, send_json = ws.headers["x-client"], ws.send_json

        async def send(data):
            await send_json(data)
            if data.get("type") == "storm":
                sent.setdefault(name, []).append(data["n"])
        return send

    def listed():
        for ws in manager._connections:
            if "send_json" not in vars(ws):
                ws.send_json = recording(ws)
        return {ws.headers["x-client"] for ws in manager._connections}

    ready = []
    steady = [asyncio.create_task(client(f"steady{i}", True)) for i in range(5)]
    await wait_until(lambda: len(ready) == 5)

    async def churn(k):
        for i in range(60):
            await client(f"churn{k}.{i}", False)

    churning = [asyncio.create_task(churn(k)) for k in range(3)]
    stayed = []                     # per broadcast: listed at its start and at its end
    for n in range(messages):
        before = listed()
        await manager.broadcast({"type": "storm", "n": n})
        stayed.append(before & listed())
        if n % 10 == 0:
            await asyncio.sleep(0.001)
    await asyncio.wait_for(asyncio.gather(*steady), 20)
    for task in churning:
        task.cancel()
    await asyncio.gather(*churning, return_exceptions=True)

    for name, got in seen.items():
        if got:
            assert got == list(range(got[0], got[0] + len(got))), name
        if name.startswith("steady"):
            assert got == list(range(messages)), name
    for n, names in enumerate(stayed):
        for name in names:
            assert sent[name].count(n) == 1, (name, n)
    for name, got in seen.items():
        assert got == sent.get(name, [])[:len(got)], name
    assert sum(1 for got in seen.values() if got) > 5    # churning clients took part
    assert sum(len(names) for names in stayed) > 5 * messages   # and were checked above


class QuietAgent:
    """A standard agent that keeps no record of its turns."""

    def process_message(self, text, attachments=None):
        return self._turn(text)

    async def _turn(self, text):
        yield ev("text", content=text)
        yield ev("done")


async def test_100000_messages_leave_memory_flat(gateway, host_state):
    url, manager = gateway
    host_state["agent"] = QuietAgent()
    kinds = [
        ({"type": "ping"}, 1),
        ({"type": "nonsense"}, 1),
        ({"type": "chat", "content": "hello"}, 3),
        ({"type": "heartbeat_control", "action": "status"}, 1),
    ]
    clients, batch = 10, 50

    async def run(total):
        async def one(ws):
            for _ in range(total // clients // batch):
                expected = 0
                for i in range(batch):
                    message, replies = kinds[i % len(kinds)]
                    await ws.send(json.dumps(message))
                    expected += replies
                for _ in range(expected):
                    await ws.recv()
        sockets = [await connect(url) for _ in range(clients)]
        try:
            await asyncio.gather(*(one(ws) for ws in sockets))
        finally:
            for ws in sockets:
                await ws.close()
        await wait_until(lambda: manager._connections == [])

    def measure():
        gc.collect()
        return len(gc.get_objects()), resident_kib(), open_descriptors()

    await run(10_000)            # warm up: caches, interned names, allocator pools
    objects0, rss0, fds0 = measure()
    await run(100_000)
    objects1, rss1, fds1 = measure()
    figures = (f"100,000 messages: live objects {objects0} -> {objects1}, "
               f"RSS {rss0} -> {rss1} KiB, descriptors {fds0} -> {fds1}")
    assert objects1 - objects0 < 2_000, figures
    if rss0 is not None:
        assert rss1 - rss0 < 16 * 1024, figures
    if fds0 is not None:
        assert fds1 <= fds0, figures
