"""Faults at every point of a turn: clients that drop, agents that raise,
a Discord connector that fails on every call.  Whatever fails, the agent
lock is released, nothing escapes where nothing may, the bridge's queue
keeps its order and loses no message, and the next client is served."""

import asyncio
import base64
import logging

import pytest
from starlette.websockets import WebSocketDisconnect

import orvex.gateway.server as server
from orvex.connectors import chatrelay
from orvex.gateway import sockhub
from orvex.pc.computer_use import make_png
from support.doubles import (FakeAgent, FakeBroadcaster, FakeCUAgent, FakeDiscordConnector, FakeSocket,
                             ev, wait_until)

SHOT = base64.b64encode(make_png(2, 2)).decode()
STANDARD = [ev("text", content="a"), ev("tool_approval_needed", approval_id="x"),
            ev("text", content="b"), ev("done")]
STANDARD_TYPES = ["mode", "text", "tool_approval_needed", "text", "done"]
# What the starting client is sent when it is also listed: the approval
# event directly, then its broadcast copy.
STANDARD_SENDS = ["mode", "text", "tool_approval_needed", "tool_approval_needed", "text", "done"]
COMPUTER = [ev("thinking", message="m"), ev("tool_call", tool="computer", input={"action": "screenshot"}),
            ev("tool_result", tool="computer", result={"type": "image", "base64": SHOT}),
            ev("text", content="t"), ev("done", iterations=1)]
COMPUTER_TYPES = ["mode", "thinking", "tool_call", "tool_result", "text", "done"]


@pytest.fixture
def manager(monkeypatch):
    m = sockhub.ConnectionManager()
    monkeypatch.setattr(sockhub, "manager", m)
    return m


def chat(text="go", **fields):
    return {"type": "chat", "content": text, **fields}


async def served(host_state):
    """The next client gets a whole standard turn."""
    host_state["agent"] = FakeAgent(STANDARD)
    ws = FakeSocket()
    await asyncio.wait_for(sockhub._handle_chat(ws, chat()), 5)
    assert ws.types == STANDARD_TYPES


# ------------------------------------------------------------ standard turn


@pytest.mark.parametrize("gone_from", range(1, len(STANDARD_SENDS) + 1))
async def test_client_gone_at_every_send_of_a_standard_turn(host_state, manager, caplog, gone_from):
    agent = FakeAgent(STANDARD)
    host_state["agent"] = agent
    ws = FakeSocket(fail_send_from=gone_from)
    manager._connections.append(ws)
    if gone_from == 1:
        # The mode reply is not guarded: the endpoint ends the connection.
        with pytest.raises(WebSocketDisconnect):
            await sockhub._handle_chat(ws, chat())
        assert agent.calls == []
    else:
        await sockhub._handle_chat(ws, chat())
        assert agent.turns_finished == 1                      # drained to its end
        assert ws.types == STANDARD_SENDS[:gone_from - 1]
        assert len([m for m in caplog.messages
                    if m.startswith("Client disconnected during processing: ")]) == 1
        assert not [m for m in ws.sent if m.get("type") == "error"]
    assert not server._agent_lock.locked()
    manager._connections.clear()
    await served(host_state)


@pytest.mark.parametrize("fails_at", range(len(STANDARD) + 1))
async def test_agent_raising_at_every_await_of_a_standard_turn(host_state, manager, fails_at):
    host_state["agent"] = FakeAgent(STANDARD[:fails_at] + [RuntimeError("boom")])
    ws = FakeSocket()
    await sockhub._handle_chat(ws, chat())
    assert ws.sent[-1] == {"type": "error", "message": "Agent error: boom"}
    assert not server._agent_lock.locked()
    await served(host_state)


async def test_agent_refusing_the_turn_outright(host_state, manager):
    def refuse(text):
        raise RuntimeError("no turn")
    host_state["agent"] = FakeAgent(refuse)
    ws = FakeSocket()
    await sockhub._handle_chat(ws, chat())
    assert ws.sent[-1] == {"type": "error", "message": "Agent error: no turn"}
    assert not server._agent_lock.locked()
    await served(host_state)


# ------------------------------------------------------------ computer-use turn


@pytest.mark.parametrize("gone_from", range(1, len(COMPUTER_TYPES) + 1))
async def test_client_gone_at_every_send_of_a_computer_use_turn(host_state, manager, gone_from):
    cu = FakeCUAgent(COMPUTER)
    host_state["cu_agent"] = cu
    ws = FakeSocket(fail_send_from=gone_from)
    # Its error reply fails as well: that reaches the endpoint, which ends
    # the connection without a log for WebSocketDisconnect.
    with pytest.raises(WebSocketDisconnect):
        await sockhub._handle_chat(ws, chat(computer_use=True))
    assert [m["type"] for m in ws.sent] == COMPUTER_TYPES[:gone_from - 1]
    if gone_from > 1:
        await wait_until(lambda: cu.finished.is_open)            # the task was closed
    assert not server._agent_lock.locked()
    await served(host_state)


@pytest.mark.parametrize("fails_at", range(len(COMPUTER) + 1))
async def test_computer_use_agent_raising_at_every_await(host_state, manager, fails_at):
    host_state["cu_agent"] = FakeCUAgent(COMPUTER[:fails_at] + [RuntimeError("boom")])
    ws = FakeSocket()
    await sockhub._handle_chat(ws, chat(computer_use=True))
    assert [m["type"] for m in ws.sent] == COMPUTER_TYPES[:fails_at + 1] + ["error"]
    assert ws.sent[-1]["message"] == "Computer Use error: boom"
    host_state["cu_agent"] = None
    await served(host_state)


# ------------------------------------------------------------ Discord bridge

BRIDGE_SCRIPT = [ev("text", content="hello"), ev("tool_call", tool="shell", arguments={}),
                 ev("tool_result", screenshot=True, image_base64=SHOT), ev("done")]


def failing_connector(call):
    boom = RuntimeError(f"{call} failed")
    return FakeDiscordConnector(
        typing_error=boom if call == "typing" else None,
        message_result=boom if call == "message" else ({"success": False} if call == "unsent" else None),
        file_result=boom if call == "file" else None,
    )


def taken(caplog):
    """Texts the worker took from the queue, in order."""
    prefix = "Processing queued message: "
    return [r.getMessage()[len(prefix):] for r in caplog.records
            if r.name == "orvex.connectors.chatrelay" and r.getMessage().startswith(prefix)]


async def run_queue(host_state, monkeypatch, caplog, connector, agent, web, texts):
    caplog.set_level(logging.INFO, "orvex.connectors.chatrelay")
    host_state["connector_manager"].connectors["discord"] = connector
    host_state["agent"] = agent
    monkeypatch.setattr(sockhub, "manager", web)
    bridge = chatrelay.DiscordBridge()
    await bridge.start()
    try:
        for text in texts:
            await connector.deliver(text, {"channel_id": "7"})
        await wait_until(lambda: len(taken(caplog)) == len(texts) and not bridge._processing, timeout=10)
        await asyncio.sleep(0.01)
        assert not bridge._worker_task.done()                 # the worker lives on
    finally:
        await bridge.stop()
    assert taken(caplog) == texts                             # in order, none lost
    return bridge


@pytest.mark.parametrize("call", ["typing", "message", "unsent", "file", "web"])
async def test_discord_connector_failing_on_every_call(host_state, monkeypatch, caplog, call):
    connector = failing_connector(call)
    agent = FakeAgent(BRIDGE_SCRIPT)
    web = FakeBroadcaster(error=RuntimeError("web gone") if call == "web" else None)
    texts = ["one", "two", "three"]
    await run_queue(host_state, monkeypatch, caplog, connector, agent, web, texts)
    # Every message reached the agent (a typing failure ends a turn before
    # it starts), in order, one at a time.
    assert agent.texts == ([] if call == "typing" else texts) and agent.max_active <= 1


@pytest.mark.parametrize("fails_at", range(len(BRIDGE_SCRIPT) + 1))
async def test_bridge_agent_raising_at_every_await(host_state, monkeypatch, caplog, fails_at):
    connector = FakeDiscordConnector()
    agent = FakeAgent(lambda text: BRIDGE_SCRIPT[:fails_at] + [RuntimeError("boom")] if text == "bad"
                      else BRIDGE_SCRIPT)
    await run_queue(host_state, monkeypatch, caplog, connector, agent, FakeBroadcaster(), ["bad", "good"])
    bad, good = [text for text, _ in connector.messages]
    assert "⚠️ Processing error: boom" in bad
    assert good.startswith("hello")
