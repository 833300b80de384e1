"""A client that completes the handshake and then never reads (a frozen or
sleeping browser tab), on a real uvicorn server: its sends run out of time,
it is dropped and closed with 1008, and everyone else is served meanwhile."""

import asyncio
import gc
import json
import logging

import pytest
from fastapi import FastAPI
from websockets.asyncio.client import connect

from orvex.gateway import sockhub
from support.doubles import FakeAgent, FakeCUAgent, FakeSocket, ev, wait_until
from support.raw_ws import open_raw
from support.servers import serve_app_async

LIMIT = 0.3
# Enough to fill the kernel's buffers and the transport's on loopback.
PAD = "x" * (256 * 1024)
ROUNDS = 40


@pytest.fixture
async def server(host_state, monkeypatch, caplog):
    caplog.set_level(logging.INFO, "orvex.sockhub")
    monkeypatch.setattr(sockhub, "_SEND_TIMEOUT", LIMIT)
    manager = sockhub.ConnectionManager()
    monkeypatch.setattr(sockhub, "manager", manager)
    app = FastAPI()
    app.include_router(sockhub.create_sockhub_router())
    async with serve_app_async(app) as port:
        yield port, manager


async def chat(ws, text):
    await ws.send(json.dumps({"type": "chat", "content": text}))
    replies = []
    while not replies or replies[-1]["type"] != "done":
        replies.append(json.loads(await asyncio.wait_for(ws.recv(), 5)))
    return [r["type"] for r in replies]


async def test_broadcasts_go_on_past_a_client_that_stops_reading(server, host_state, caplog):
    port, manager = server
    host_state["agent"] = FakeAgent([ev("text", content="hi"), ev("done")])
    stuck = await open_raw(port)
    assert stuck.status == 101
    try:
        async with connect(f"ws://127.0.0.1:{port}/sockhub", max_size=None) as good:
            await wait_until(lambda: len(manager._connections) == 2)
            frozen = manager._connections[0]
            got = []

            async def read_all():
                for _ in range(ROUNDS):
                    got.append(json.loads(await good.recv())["n"])

            reading = asyncio.create_task(read_all())
            loop = asyncio.get_running_loop()
            slowest = 0.0
            for n in range(ROUNDS):
                began = loop.time()
                await asyncio.wait_for(manager.broadcast({"type": "news", "n": n, "pad": PAD}), 5)
                slowest = max(slowest, loop.time() - began)
            await asyncio.wait_for(reading, 10)
            assert got == list(range(ROUNDS))
            assert frozen not in manager._connections and len(manager._connections) == 1
            assert slowest < LIMIT + 2          # one wait of the limit, never an open-ended one
            assert caplog.messages.count(f"Client dropped: the client took no data for {LIMIT} s") == 1
            assert await chat(good, "hello") == ["mode", "text", "done"]

            # The tab wakes up: everything it was sent, then the close with
            # 1008; its endpoint has ended.
            code, _ = await asyncio.wait_for(stuck.close_code(), 10)
            assert code == 1008
            await wait_until(lambda: "Client disconnected (1 total)" in caplog.messages)
            await wait_until(lambda: not sockhub._closing)   # the close task is over
    finally:
        stuck.close()


async def test_a_turn_whose_client_stops_reading_releases_the_lock(server, host_state, caplog):
    port, manager = server
    agent = FakeAgent(lambda text: [ev("text", content=PAD) for _ in range(ROUNDS)] + [ev("done")]
                      if text == "flood" else [ev("text", content="hi"), ev("done")])
    host_state["agent"] = agent
    stuck = await open_raw(port)
    try:
        await wait_until(lambda: len(manager._connections) == 1)
        frozen = manager._connections[0]
        stuck.send_json({"type": "chat", "content": "flood"})
        await wait_until(lambda: agent.turns_started == 1)
        async with connect(f"ws://127.0.0.1:{port}/sockhub") as good:
            # Served once the flooded turn gave up on its client and drained.
            assert await asyncio.wait_for(chat(good, "hello"), 10) == ["mode", "text", "done"]
            # The stuck client's endpoint waits for its next message, but it
            # holds no place under the connection limit any more.
            assert frozen not in manager._connections and len(manager._connections) == 1
        assert agent.turns_finished == 2
        assert caplog.messages.count(
            f"Client disconnected during processing: the client took no data for {LIMIT} s") == 1
        code, messages = await asyncio.wait_for(stuck.close_code(), 10)
        assert code == 1008 and messages[0]["type"] == "mode"
        assert len(messages) < ROUNDS + 2    # the rest of the turn was drained unsent
    finally:
        stuck.close()


async def test_a_desktop_task_whose_client_stops_reading_is_ended(server, host_state, caplog):
    """Nobody is watching the screen any more: the task is closed, the failure
    logged with its traceback, and the client closed with 1008 as a stuck
    client of a standard turn is; other clients are served meanwhile."""
    port, manager = server
    shot = {"type": "image", "base64": PAD}
    cu = FakeCUAgent([ev("tool_result", id="t%d" % n, tool="computer", result=shot) for n in range(ROUNDS)]
                     + [ev("done", iterations=ROUNDS)])
    host_state["cu_agent"] = cu
    host_state["agent"] = FakeAgent([ev("text", content="hi"), ev("done")])
    stuck = await open_raw(port)
    try:
        await wait_until(lambda: len(manager._connections) == 1)
        frozen = manager._connections[0]
        stuck.send_json({"type": "chat", "content": "look", "computer_use": True})
        await cu.started.wait(5)
        async with connect(f"ws://127.0.0.1:{port}/sockhub") as good:
            assert await asyncio.wait_for(chat(good, "hello"), 10) == ["mode", "text", "done"]
            await wait_until(lambda: "Computer Use agent error" in caplog.messages, timeout=10)
            assert frozen not in manager._connections and len(manager._connections) == 1
        await cu.finished.wait(10)
        assert not cu.is_running
        errors = [r for r in caplog.records if r.levelno == logging.ERROR]
        assert [r.getMessage() for r in errors] == ["Computer Use agent error"]
        assert errors[0].exc_info[0] is TimeoutError
        # The tab wakes up: the events it was sent, no error reply, then the
        # close with 1008; its endpoint has ended.
        code, messages = await asyncio.wait_for(stuck.close_code(), 10)
        assert code == 1008 and messages[0]["type"] == "mode"
        assert all(m["type"] == "tool_result" for m in messages[1:])
        await wait_until(lambda: manager._connections == [], timeout=10)
        await wait_until(lambda: not sockhub._closing)
    finally:
        stuck.close()


async def test_a_time_out_of_the_desktop_agent_itself_leaves_the_client_open(server, host_state):
    """Only a send that ran out of time means the client is stuck."""
    port, manager = server

    class SlowModel:
        async def run_task(self, text):
            yield ev("thinking", content="...")
            raise TimeoutError("model request timed out")

    host_state["cu_agent"] = SlowModel()
    async with connect(f"ws://127.0.0.1:{port}/sockhub") as ws:
        await ws.send(json.dumps({"type": "chat", "content": "look", "computer_use": True}))
        types = []
        while not types or types[-1]["type"] != "error":
            types.append(json.loads(await asyncio.wait_for(ws.recv(), 5)))
        assert types[-1]["message"] == "Computer Use error: model request timed out"
        await ws.send(json.dumps({"type": "ping"}))
        assert json.loads(await asyncio.wait_for(ws.recv(), 5))["type"] == "pong"
    assert not sockhub._closing


async def test_a_stuck_send_whose_close_fails_stays_inside_the_broadcast(monkeypatch):
    monkeypatch.setattr(sockhub, "_SEND_TIMEOUT", 0.05)
    loop = asyncio.get_running_loop()
    reported = []
    loop.set_exception_handler(lambda loop, context: reported.append(context))

    class Stuck(FakeSocket):
        def send_json(self, data, mode="text"):
            return loop.create_future()          # never completes

        async def close(self, code=1000, reason=None):
            self.close_calls.append((code, reason))
            raise RuntimeError("already closed")

    manager = sockhub.ConnectionManager()
    stuck, fine = Stuck(), FakeSocket()
    manager._connections[:] = [stuck, fine]
    await asyncio.wait_for(manager.broadcast({"type": "x"}), 2)
    assert manager._connections == [fine] and fine.sent == [{"type": "x"}]
    await wait_until(lambda: not sockhub._closing)
    gc.collect()
    assert stuck.close_calls == [(1008, None)] and reported == []
