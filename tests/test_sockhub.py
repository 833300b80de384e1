"""The gateway's handlers, in-process, with socket and host doubles."""

import asyncio
import inspect
import logging

import pytest
from starlette.websockets import WebSocketDisconnect

from orvex.gateway import sockhub
from support.native_tb import native_frames, source_line
from support.doubles import (FakeAgent, FakeConfig, FakeCUAgent, FakeGuardrails, FakeHeartbeat, FakeMemory,
                             FakeSocket, Gate, ev, wait_until)

MODE_TEXT = "🖥️ Computer Use mode — I can see and control your screen"


@pytest.fixture
def manager(monkeypatch):
    fresh = sockhub.ConnectionManager()
    monkeypatch.setattr(sockhub, "manager", fresh)
    return fresh


def records(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == "orvex.sockhub" and r.levelno == level]


# --------------------------------------------------------------- module surface


def test_module_surface_matches_python_conventions():
    assert sockhub._MAX_SOCKHUB_CONNECTIONS == 50
    assert sockhub._FORCE_CU_KEYWORDS == {
        "use computer use", "computer use mode", "use screenshots", "screenshot mode",
        "vision mode", "use vision", "switch to computer use", "enable computer use"}
    assert sockhub.logger is logging.getLogger("orvex.sockhub")
    assert sockhub.ConnectionManager.__doc__ == "Manages active WebSocket connections."
    assert isinstance(sockhub.manager, sockhub.ConnectionManager)
    for name in ("_handle_message", "_handle_chat", "_handle_standard_chat", "_handle_computer_use_chat",
                 "_handle_approval", "_handle_stop_task", "_handle_heartbeat_control"):
        assert asyncio.iscoroutinefunction(getattr(sockhub, name)), name
    assert asyncio.iscoroutinefunction(sockhub.manager.broadcast)
    assert list(inspect.signature(sockhub._handle_standard_chat).parameters) == [
        "websocket", "agent", "user_text", "attachments"]
    assert inspect.signature(sockhub._handle_standard_chat).parameters["attachments"].default is None
    assert sockhub.manager.__dict__ == {"_connections": []}


@pytest.mark.parametrize(
    "call",
    [
        lambda: sockhub._handle_message(FakeSocket(), None),
        lambda: sockhub._handle_message(FakeSocket(), type("D", (dict,), {})()),
        lambda: sockhub._handle_standard_chat(FakeSocket(), FakeAgent(), "x", attachments=()),
        lambda: sockhub._should_use_computer_use(b"use vision"),
        lambda: sockhub.manager.broadcast([{"type": "x"}]),
    ],
)
def test_wrong_argument_types_are_refused_at_the_call(call):
    with pytest.raises(TypeError):
        call()


# --------------------------------------------------------------- manager


async def test_connect_admits_up_to_the_limit_then_refuses(manager, caplog, monkeypatch):
    caplog.set_level(logging.INFO, "orvex.sockhub")
    monkeypatch.setattr(sockhub, "_MAX_SOCKHUB_CONNECTIONS", 2)
    sockets = [FakeSocket(accepted=False, name=str(i)) for i in range(3)]
    assert [await manager.connect(s) for s in sockets] == [True, True, False]
    assert manager._connections == sockets[:2]
    assert sockets[2].accept_calls == 1 and sockets[2].closed == (1013, "Too many connections")
    assert records(caplog, logging.WARNING) == ["Rejected WebSocket — limit of 2 reached"]
    assert records(caplog, logging.INFO) == ["Client connected (1 total)", "Client connected (2 total)"]
    manager.disconnect(sockets[0])
    manager.disconnect(sockets[0])        # not listed: nothing removed, still logged
    assert records(caplog, logging.INFO)[-2:] == ["Client disconnected (1 total)"] * 2
    assert await manager.connect(sockets[2]) is True


async def test_broadcast_reaches_everyone_and_prunes_failed_sockets(manager):
    good, bad, late = FakeSocket(), FakeSocket(fail_send_from=1, send_error=RuntimeError()), FakeSocket()
    manager._connections.extend([good, bad, late])
    await manager.broadcast({"type": "x"})
    assert good.sent == late.sent == [{"type": "x"}]
    assert manager._connections == [good, late]
    await sockhub.ConnectionManager().broadcast({"type": "nobody"})


async def test_broadcast_skips_a_socket_removed_while_it_runs(manager):
    gate = Gate()

    class Slow(FakeSocket):
        async def send_json(self, data, mode="text"):
            await gate.wait(2)
            await super().send_json(data)

    first, second, third = Slow(), FakeSocket(), FakeSocket()
    manager._connections.extend([first, second, third])
    task = asyncio.create_task(manager.broadcast({"type": "x"}))
    await asyncio.sleep(0.01)
    manager.disconnect(second)
    gate.open()
    await task
    assert first.sent == third.sent == [{"type": "x"}] and second.sent == []


# --------------------------------------------------------------- dispatch and control


@pytest.mark.parametrize(
    "message, reply",
    [
        ({"type": "ping"}, {"type": "pong"}),
        ({}, {"type": "error", "message": "Unknown message type: None"}),
        ({"type": 5}, {"type": "error", "message": "Unknown message type: 5"}),
        ({"type": "CHAT"}, {"type": "error", "message": "Unknown message type: CHAT"}),
    ],
)
async def test_dispatcher_replies(message, reply):
    ws = FakeSocket()
    await sockhub._handle_message(ws, message)
    assert ws.sent == [reply]
    assert list(ws.sent[0]) == list(reply)


async def test_dispatcher_calls_handlers_through_the_module(monkeypatch):
    seen = []

    async def fake(websocket, *rest):
        seen.append(rest)

    for name in ("_handle_chat", "_handle_approval", "_handle_new_conversation",
                 "_handle_resume_conversation", "_handle_heartbeat_control", "_handle_stop_task"):
        monkeypatch.setattr(sockhub, name, fake)
    ws = FakeSocket()
    for kind in ("chat", "approve", "new_conversation", "resume_conversation", "heartbeat_control", "stop_task"):
        await sockhub._handle_message(ws, {"type": kind})
    assert [len(r) for r in seen] == [1, 1, 0, 1, 1, 0]


@pytest.mark.parametrize(
    "guardrails, message, reply",
    [
        (None, {"type": "approve"}, {"type": "error", "message": "Guardrails not initialized"}),
        ("ok", {"type": "approve", "approval_id": ""}, {"type": "error", "message": "Missing approval_id"}),
        ("ok", {"type": "approve", "approval_id": "a1"},
         {"type": "approval_resolved", "approval_id": "a1", "approved": False, "success": True}),
        ("ok", {"type": "approve", "approval_id": "a1", "approved": "yes"},
         {"type": "approval_resolved", "approval_id": "a1", "approved": "yes", "success": True}),
    ],
)
async def test_approval(host_state, guardrails, message, reply):
    if guardrails is None:
        host_state["guardrails"] = None
    ws = FakeSocket()
    await sockhub._handle_message(ws, message)
    assert ws.sent == [reply] and list(ws.sent[0]) == list(reply)
    if reply["type"] == "approval_resolved":
        assert host_state["guardrails"].calls == [("a1", message.get("approved", False))]


async def test_conversations(host_state):
    ws = FakeSocket()
    host_state["memory"].messages["conv-7"] = [{"role": "user", "content": "hi"}]
    await sockhub._handle_message(ws, {"type": "new_conversation"})
    await sockhub._handle_message(ws, {"type": "resume_conversation", "conversation_id": "conv-7"})
    await sockhub._handle_message(ws, {"type": "resume_conversation"})
    assert ws.sent == [
        {"type": "conversation_started", "conversation_id": "conv-1"},
        {"type": "conversation_resumed", "conversation_id": "conv-7",
         "messages": [{"role": "user", "content": "hi"}]},
    ]
    host_state["agent"] = None
    await sockhub._handle_message(ws, {"type": "new_conversation"})
    await sockhub._handle_message(ws, {"type": "resume_conversation", "conversation_id": "conv-7"})
    assert len(ws.sent) == 2


@pytest.mark.parametrize(
    "agent, cu_running, reply_type, stops",
    [
        (True, False, "task_stopped", 0),
        (True, True, "task_stopped", 1),
        (False, True, "task_stopped", 1),
        (False, False, "info", 0),
    ],
)
async def test_stop_task(host_state, agent, cu_running, reply_type, stops):
    host_state["agent"] = FakeAgent() if agent else None
    host_state["cu_agent"] = cu = FakeCUAgent(is_running=cu_running)
    ws = FakeSocket()
    await sockhub._handle_message(ws, {"type": "stop_task"})
    message = "Task stopped" if reply_type == "task_stopped" else "No task is currently running"
    assert ws.sent == [{"type": reply_type, "message": message}]
    assert cu.stop_count == stops
    if agent:
        assert host_state["agent"].cancel_count == 1


@pytest.mark.parametrize(
    "message, config, reply, call",
    [
        ({"action": "start", "interval": 60}, 300,
         {"type": "heartbeat_status", "status": "running", "interval": 60}, ("start", (60,))),
        ({"action": "start", "interval": 0}, 120,
         {"type": "heartbeat_status", "status": "running", "interval": 120}, ("start", (120,))),
        ({"action": "start"}, None,
         {"type": "heartbeat_status", "status": "running", "interval": 300}, ("start", (300,))),
        ({"action": "stop"}, 300, {"type": "heartbeat_status", "status": "stopped"}, ("stop", ())),
        ({"action": "pause"}, 300, {"type": "heartbeat_status", "status": "paused"}, ("pause", ())),
        ({"action": "resume"}, 300, {"type": "heartbeat_status", "status": "running"}, ("resume", ())),
        ({"action": "status"}, 300,
         {"type": "heartbeat_status", "status": "running", "paused": True, "interval": 42}, None),
        ({"action": "Start"}, 300, {"type": "error", "message": "Unknown heartbeat action: Start"}, None),
        ({}, 300, {"type": "error", "message": "Unknown heartbeat action: "}, None),
    ],
)
async def test_heartbeat_control(host_state, message, config, reply, call):
    hb = host_state["heartbeat"] = FakeHeartbeat(is_running=True, is_paused=True, interval=42)
    host_state["config"] = FakeConfig(config) if config else None
    ws = FakeSocket()
    await sockhub._handle_message(ws, {"type": "heartbeat_control", **message})
    assert ws.sent == [reply] and list(ws.sent[0]) == list(reply)
    assert hb.calls == ([call] if call else [])


async def test_heartbeat_missing(host_state):
    host_state["heartbeat"] = None
    ws = FakeSocket()
    await sockhub._handle_message(ws, {"type": "heartbeat_control", "action": "status"})
    assert ws.sent == [{"type": "error", "message": "Heartbeat not initialized"}]


async def test_resume_asks_memory_for_the_last_200_messages_by_keyword(host_state):
    host_state["memory"].messages["conv-9"] = [{"role": "assistant", "content": "hello"}]
    ws = FakeSocket()
    await sockhub._handle_message(ws, {"type": "resume_conversation", "conversation_id": "conv-9"})
    assert host_state["agent"].conversation.resumed == ["conv-9"]
    assert host_state["memory"].calls == [(("conv-9",), {"limit": 200})]


async def test_heartbeat_status_of_a_stopped_heartbeat(host_state):
    host_state["heartbeat"] = FakeHeartbeat(is_running=0, is_paused=False, interval=90)
    ws = FakeSocket()
    await sockhub._handle_message(ws, {"type": "heartbeat_control", "action": "status"})
    assert ws.sent == [{"type": "heartbeat_status", "status": "stopped", "paused": False, "interval": 90}]


class HostFailure(Exception):
    pass


def _failing_guardrails(state):
    state["guardrails"] = FakeGuardrails(error=HostFailure("resolve"))


def _failing_start(state):
    state["agent"].conversation.start_error = HostFailure("start")


def _failing_resume(state):
    state["agent"].conversation.resume_error = HostFailure("resume")


def _failing_memory(state):
    state["memory"] = FakeMemory(error=HostFailure("memory"))


def _no_memory(state):
    del state["memory"]


@pytest.mark.parametrize(
    "break_host, message, raised",
    [
        (_failing_guardrails, {"type": "approve", "approval_id": "a1"}, HostFailure),
        (_failing_start, {"type": "new_conversation"}, HostFailure),
        (_failing_resume, {"type": "resume_conversation", "conversation_id": "c"}, HostFailure),
        (_failing_memory, {"type": "resume_conversation", "conversation_id": "c"}, HostFailure),
        (_no_memory, {"type": "resume_conversation", "conversation_id": "c"}, KeyError),
    ],
)
async def test_host_failures_in_control_handlers_reach_the_caller(host_state, break_host, message, raised):
    """Nothing in the control handlers catches a host failure: it ends the
    connection at the endpoint, and no reply is sent before it."""
    break_host(host_state)
    ws = FakeSocket()
    with pytest.raises(raised):
        await sockhub._handle_message(ws, message)
    assert ws.sent == []


# --------------------------------------------------------------- chat routing


@pytest.fixture
def routes(monkeypatch):
    seen = []

    async def cu(websocket, cu_agent, user_text):
        seen.append(("cu", user_text))

    async def standard(websocket, agent, user_text, attachments=None):
        seen.append(("standard", user_text, attachments))

    monkeypatch.setattr(sockhub, "_handle_computer_use_chat", cu)
    monkeypatch.setattr(sockhub, "_handle_standard_chat", standard)
    return seen


@pytest.mark.parametrize(
    "agent, cu_agent, message, route",
    [
        (True, True, {"content": "  Please USE VISION now "}, ("cu", "Please USE VISION now")),
        (True, True, {"content": "use vision", "computer_use": False}, ("standard", "use vision", None)),
        (True, True, {"content": "hello", "computer_use": True}, ("cu", "hello")),
        (True, False, {"content": "hello", "computer_use": True}, ("standard", "hello", None)),
        (True, True, {"content": "screenshot modes", "computer_use": None}, ("cu", "screenshot modes")),
        (True, False, {"content": "hi", "attachments": [{"name": "a"}]}, ("standard", "hi", [{"name": "a"}])),
        (False, True, {"content": "hello"}, {"type": "error", "message": "No suitable agent available"}),
        (False, False, {"content": "hello"}, {"type": "error", "message": "Agent not initialized"}),
        (True, True, {"content": "   "}, None),
    ],
)
async def test_chat_routing(host_state, routes, agent, cu_agent, message, route):
    host_state["agent"] = FakeAgent() if agent else None
    host_state["cu_agent"] = FakeCUAgent() if cu_agent else None
    ws = FakeSocket()
    await sockhub._handle_message(ws, {"type": "chat", **message})
    if isinstance(route, tuple):
        assert routes == [route] and ws.sent == []
    else:
        assert routes == [] and ws.sent == ([route] if route else [])
    resets = host_state["heartbeat"].names.count("reset_consecutive")
    assert resets == (1 if isinstance(route, tuple) or route == {"type": "error", "message": "No suitable agent available"} else 0)


@pytest.mark.parametrize(
    "message, raised, resets",
    [
        ({"content": 5}, AttributeError, 0),
        ({"content": None}, AttributeError, 0),
        ({"content": "hi", "attachments": "a.txt"}, TypeError, 1),
        ({"content": "hi", "attachments": {"name": "a"}}, TypeError, 1),
    ],
)
async def test_malformed_chat_requests_raise_before_any_reply(host_state, message, raised, resets):
    """A bad content fails before the heartbeat reset; bad attachments after it
    and before the standard route's mode reply."""
    ws = FakeSocket()
    with pytest.raises(raised):
        await sockhub._handle_message(ws, {"type": "chat", **message})
    assert ws.sent == []
    assert host_state["heartbeat"].names.count("reset_consecutive") == resets
    assert host_state["agent"].texts == []


@pytest.mark.parametrize(
    "text, expected",
    [("Switch To Computer Use please", True), ("use screenshots", True), ("computer use", False), ("", False)],
)
def test_should_use_computer_use(text, expected):
    assert sockhub._should_use_computer_use(text) is expected


# --------------------------------------------------------------- standard chat


async def test_standard_turn_streams_events_and_broadcasts_approvals(host_state, manager, caplog):
    caplog.set_level(logging.INFO, "orvex.sockhub")
    other = FakeSocket(name="other")
    manager._connections.append(other)
    approval = ev("tool_approval_needed", approval_id="a1")
    host_state["agent"] = agent = FakeAgent([ev("text", content="hi"), approval, ev("done")])
    ws = FakeSocket()
    text = "x" * 200
    await sockhub._handle_message(ws, {"type": "chat", "content": text, "attachments": [{"a": "b"}]})
    assert ws.sent == [
        {"type": "mode", "mode": "standard", "message": MODE_TEXT},
        {"type": "text", "content": "hi"},
        {"type": "tool_approval_needed", "approval_id": "a1"},
        {"type": "done"},
    ]
    assert other.sent == [{"type": "tool_approval_needed", "approval_id": "a1"}]
    assert approval.to_dict_calls == 2
    assert agent.calls == [((text,), {"attachments": [{"a": "b"}]})]
    assert records(caplog, logging.INFO) == ["Standard agent handling: " + "x" * 80]


async def test_two_clients_are_serialised_by_the_agent_lock(host_state):
    gate = Gate()
    host_state["agent"] = agent = FakeAgent(lambda text: [gate, ev("text", content=text)] if text == "one"
                                            else [ev("text", content=text)])
    first, second = FakeSocket(name="1"), FakeSocket(name="2")
    t1 = asyncio.create_task(sockhub._handle_message(first, {"type": "chat", "content": "one"}))
    await agent.started.wait(2)
    t2 = asyncio.create_task(sockhub._handle_message(second, {"type": "chat", "content": "two"}))
    await wait_until(lambda: second.sent)
    await asyncio.sleep(0.02)
    assert second.types == ["mode"]            # waits for the lock after its mode reply
    gate.open()
    await asyncio.gather(t1, t2)
    assert first.types == second.types == ["mode", "text"]
    assert agent.max_active == 1


async def test_client_gone_mid_turn_is_warned_once_and_the_turn_drains(host_state, caplog):
    import orvex.gateway.server as server
    host_state["agent"] = agent = FakeAgent([ev("text", content=str(i)) for i in range(5)] + [RuntimeError("late")])
    ws = FakeSocket(fail_send_from=3)
    await sockhub._handle_message(ws, {"type": "chat", "content": "go"})
    assert ws.types == ["mode", "text"]
    warnings = records(caplog, logging.WARNING)
    assert len(warnings) == 1 and warnings[0].startswith("Client disconnected during processing: ")
    assert agent.turns_finished == 1 and not server._agent_lock.locked()
    assert records(caplog, logging.ERROR) == ["Standard agent error"]
    assert ws.send_attempts == 3               # no error reply was attempted


async def test_agent_failure_is_reported_and_the_lock_released(host_state, caplog):
    import orvex.gateway.server as server
    host_state["agent"] = FakeAgent([ev("text", content="a"), ValueError("exploded")])
    ws = FakeSocket()
    await sockhub._handle_message(ws, {"type": "chat", "content": "go"})
    assert ws.sent[-1] == {"type": "error", "message": "Agent error: exploded"}
    error = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert error[0].getMessage() == "Standard agent error" and error[0].exc_info[0] is ValueError
    assert not server._agent_lock.locked()
    # The log's traceback shows the native handler at the await that failed.
    frames = native_frames(error[0].exc_info[1])
    assert [(file, name) for file, _, name in frames] == [("gateway/sockhub.cpp", "_handle_standard_chat")]
    assert "co_await" in source_line(*frames[0][:2])
    assert 'File "gateway/sockhub.cpp", line %d, in _handle_standard_chat' % frames[0][1] in caplog.text


async def test_cancelling_a_turn_passes_through_and_releases_the_lock(host_state):
    import orvex.gateway.server as server
    gate = Gate()
    host_state["agent"] = agent = FakeAgent([gate, ev("done")])
    task = asyncio.create_task(sockhub._handle_message(FakeSocket(), {"type": "chat", "content": "go"}))
    await agent.started.wait(2)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert not server._agent_lock.locked()


# --------------------------------------------------------------- endpoint, in-process


async def endpoint_for(**kwargs):
    router = sockhub.create_sockhub_router(**kwargs)
    (route,) = router.routes
    assert route.path == "/sockhub"
    return route.endpoint


@pytest.mark.parametrize("name", ["allowed_origins", "allowed_hosts"])
@pytest.mark.parametrize("value", ["myhost.lan", b"myhost.lan"])
def test_router_refuses_one_text_where_a_collection_belongs(name, value):
    # Taken letter by letter it would admit "m", "y", ... and not the name.
    with pytest.raises(TypeError, match=f"{name} must be a collection of texts, not {type(value).__name__}"):
        sockhub.create_sockhub_router(**{name: value})


async def test_endpoint_loop_ends_on_bad_frames_with_one_error_log(host_state, manager, caplog):
    endpoint = await endpoint_for()
    assert inspect.signature(endpoint).parameters["websocket"].annotation is sockhub.WebSocket
    for frame in ("{not json", "[1, 2]"):
        caplog.clear()
        ws = FakeSocket([{"type": "ping"}, frame, {"type": "ping"}], accepted=False)
        ws.headers = {}
        await endpoint(ws)
        assert ws.sent == [{"type": "pong"}]
        assert records(caplog, logging.ERROR) == ["WebSocket error"]
        assert manager._connections == []


async def test_endpoint_disconnect_ends_quietly(host_state, manager, caplog):
    endpoint = await endpoint_for()
    ws = FakeSocket([{"type": "ping"}], accepted=False)
    ws.headers = {}
    await endpoint(ws)
    assert ws.sent == [{"type": "pong"}] and manager._connections == []
    assert records(caplog, logging.ERROR) == []


async def test_a_dropped_handler_task_waiting_on_a_lone_future_is_freed(monkeypatch):
    """A handler task awaiting a send that never completes, dropped by its
    owner: the task, the socket and the future form garbage that the
    collector frees, as it would free the same Python handler.  (With a send
    time limit the loop's timer holds the task until the limit; without one
    nothing does.)"""
    import gc
    import weakref

    monkeypatch.setattr(sockhub, "_SEND_TIMEOUT", None)

    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed ..."

    class StuckSocket(FakeSocket):
        def send_json(self, data, mode="text"):
            return loop.create_future()  # nobody else holds it

    sockets = []
    for _ in range(20):
        ws = StuckSocket()
        sockets.append(weakref.ref(ws))
        task = asyncio.ensure_future(sockhub._handle_message(ws, {"type": "ping"}))
        await asyncio.sleep(0)
        del task, ws
    gc.collect()
    assert [alive() for alive in sockets] == [None] * 20
