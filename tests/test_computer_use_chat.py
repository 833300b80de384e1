"""The gateway's computer-use route: every event type to its client message,
failures, and a whole task with the real agent behind it."""

import asyncio
import logging
import sys

import pytest
from starlette.websockets import WebSocketDisconnect

from orvex.core.deskhand import ComputerUseAgent, ComputerUseEvent
from orvex.gateway import sockhub
from support.anthropic_service import reply, text, tool_use
from support.deskhand import Executor
from support.doubles import FakeCUAgent, FakeSocket

MODE = {"type": "mode", "mode": "computer_use", "message": "Using Computer Use mode — I can see and control your screen"}


class Result(dict):
    """A dict subclass counts as a dict."""


class Opaque:
    def __str__(self):
        return "opaque result"


E = ComputerUseEvent

CASES = [
    # tool_call
    (E("tool_call", {"id": "t1", "tool": "computer", "input": {"action": "screenshot"}}),
     {"type": "tool_call", "id": "t1", "tool": "computer.screenshot", "arguments": {"action": "screenshot"}}),
    (E("tool_call", {"id": "t2", "tool": "computer", "input": {"coordinate": [1, 2]}}),
     {"type": "tool_call", "id": "t2", "tool": "computer.", "arguments": {"coordinate": [1, 2]}}),
    (E("tool_call", {"id": "t3", "tool": "computer", "input": "screenshot"}),
     {"type": "tool_call", "id": "t3", "tool": "computer.", "arguments": "screenshot"}),
    (E("tool_call", {"id": "t4", "tool": "computer", "input": Result(action="key")}),
     {"type": "tool_call", "id": "t4", "tool": "computer.key", "arguments": {"action": "key"}}),
    (E("tool_call", {"id": "t5", "tool": "computer", "input": {"action": 7}}),
     {"type": "tool_call", "id": "t5", "tool": "computer.7", "arguments": {"action": 7}}),
    (E("tool_call", {"id": "t6", "tool": "bash", "input": {"command": "ls"}}),
     {"type": "tool_call", "id": "t6", "tool": "bash", "arguments": {"command": "ls"}}),
    (E("tool_call"), {"type": "tool_call", "id": "", "tool": "", "arguments": {}}),
    # tool_result
    (E("tool_result", {"id": "r1", "tool": "computer", "result": {"type": "image", "base64": "QUJD", "media_type": "image/png"}}),
     {"type": "tool_result", "id": "r1", "tool": "computer", "screenshot": True, "image_base64": "QUJD",
      "result": "Screenshot captured"}),
    (E("tool_result", {"id": "r2", "tool": "computer", "result": {"type": "image"}}),
     {"type": "tool_result", "id": "r2", "tool": "computer", "screenshot": True, "image_base64": "",
      "result": "Screenshot captured"}),
    (E("tool_result", {"id": "r3", "tool": "bash", "result": {"type": "error", "error": "No command provided"}}),
     {"type": "tool_result", "id": "r3", "tool": "bash", "result": "No command provided", "error": True}),
    (E("tool_result", {"id": "r4", "tool": "bash", "result": Result(type="error")}),
     {"type": "tool_result", "id": "r4", "tool": "bash", "result": "Unknown error", "error": True}),
    (E("tool_result", {"id": "r5", "tool": "bash", "result": {"type": "text", "text": "hi\n"}}),
     {"type": "tool_result", "id": "r5", "tool": "bash", "result": "hi\n"}),
    (E("tool_result", {"id": "r6", "tool": "x", "result": {"text": ""}}),
     {"type": "tool_result", "id": "r6", "tool": "x", "result": ""}),
    (E("tool_result", {"id": "r7", "tool": "x", "result": {"value": 1}}),
     {"type": "tool_result", "id": "r7", "tool": "x", "result": "{'value': 1}"}),
    (E("tool_result", {"id": "r8", "tool": "x", "result": "plain string"}),
     {"type": "tool_result", "id": "r8", "tool": "x", "result": "plain string"}),
    (E("tool_result", {"id": "r9", "tool": "x", "result": Opaque()}),
     {"type": "tool_result", "id": "r9", "tool": "x", "result": "opaque result"}),
    (E("tool_result", {"id": "r10", "tool": "x", "result": None}),
     {"type": "tool_result", "id": "r10", "tool": "x", "result": "None"}),
    (E("tool_result"), {"type": "tool_result", "id": "", "tool": "", "result": "{}"}),
    # the rest
    (E("text", {"content": "Looking"}), {"type": "text", "content": "Looking"}),
    (E("text"), {"type": "text", "content": ""}),
    (E("thinking", {"message": "Starting task: x"}), {"type": "thinking", "message": "Starting task: x"}),
    (E("thinking"), {"type": "thinking", "message": ""}),
    (E("iteration", {"number": 3, "max": 9}), {"type": "iteration", "number": 3, "max": 9}),
    (E("iteration"), {"type": "iteration", "number": 0, "max": 50}),
    (E("done", {"iterations": 2, "message": "Task completed"}), {"type": "done", "iterations": 2}),
    (E("done"), {"type": "done", "iterations": 0}),
    (E("error", {"message": "API error: x"}), {"type": "error", "message": "API error: x"}),
    (E("error"), {"type": "error", "message": "Unknown error"}),
    (E("cancelled", {"message": "Task cancelled by user"}), {"type": "cancelled", "message": "Task cancelled by user"}),
    (E("cancelled"), {"type": "cancelled", "message": "Task cancelled"}),
]


@pytest.mark.parametrize("event, message", CASES, ids=[f"{e.type}-{i}" for i, (e, _) in enumerate(CASES)])
async def test_event_messages(event, message):
    ws = FakeSocket()
    agent = FakeCUAgent([event])
    await sockhub._handle_computer_use_chat(ws, agent, "task")
    assert ws.sent[0] == MODE
    [sent] = ws.sent[1:]
    assert list(sent.items()) == list(message.items())
    assert agent.tasks == ["task"]


async def test_other_event_types_send_nothing_and_the_loop_goes_on():
    ws = FakeSocket()
    events = [E("thinking", {"message": "a"}), E("progress", {"message": "x"}), E("Text"), E("done", {"iterations": 1})]
    await sockhub._handle_computer_use_chat(ws, FakeCUAgent(events), "t")
    assert ws.types == ["mode", "thinking", "done"]


async def test_mappings_are_passed_through_unchanged():
    image = "QUJD" * 1000
    arguments = {"action": "screenshot", "nested": {"k": [1]}}
    result = {"type": "image", "base64": image, "media_type": "image/png"}
    events = [E("tool_call", {"id": "a", "tool": "computer", "input": arguments}),
              E("tool_result", {"id": "a", "tool": "computer", "result": result})]
    ws = FakeSocket()
    await sockhub._handle_computer_use_chat(ws, FakeCUAgent(events), "t")
    assert ws.sent[1]["arguments"] is arguments
    assert ws.sent[2]["image_base64"] is image
    assert result == {"type": "image", "base64": image, "media_type": "image/png"}


async def test_log_and_mode_reply_come_first(caplog):
    ws = FakeSocket()
    with caplog.at_level(logging.INFO, logger="orvex.sockhub"):
        await sockhub._handle_computer_use_chat(ws, FakeCUAgent([]), "x" * 100 + "tail")
    assert ws.sent == [MODE]
    logged = [r for r in caplog.records if r.name == "orvex.sockhub"]
    assert [(r.levelno, r.getMessage()) for r in logged] == [
        (logging.INFO, "Computer Use agent handling: " + "x" * 80)]


async def test_agent_failure_midway_is_reported_once(caplog):
    ws = FakeSocket()
    agent = FakeCUAgent([E("thinking", {"message": "m"}), RuntimeError("executor died")])
    with caplog.at_level(logging.INFO, logger="orvex.sockhub"):
        await sockhub._handle_computer_use_chat(ws, agent, "t")
    assert ws.sent[1:] == [{"type": "thinking", "message": "m"},
                           {"type": "error", "message": "Computer Use error: executor died"}]
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == ["Computer Use agent error"]
    assert errors[0].exc_info and isinstance(errors[0].exc_info[1], RuntimeError)
    # the connection stays usable
    await sockhub._handle_message(ws, {"type": "ping"})
    assert ws.sent[-1] == {"type": "pong"}


async def test_bad_event_object_is_reported():
    ws = FakeSocket()
    await sockhub._handle_computer_use_chat(ws, FakeCUAgent([object()]), "t")
    assert ws.sent[-1]["type"] == "error" and ws.sent[-1]["message"].startswith("Computer Use error: ")


async def test_client_gone_ends_the_handler_and_closes_the_task():
    ws = FakeSocket(fail_send_from=3)
    agent = FakeCUAgent([E("thinking"), E("iteration"), E("text"), E("done")])
    with pytest.raises(WebSocketDisconnect):
        await sockhub._handle_computer_use_chat(ws, agent, "t")
    assert ws.types == ["mode", "thinking"]
    await asyncio.wait_for(agent.finished.wait(), 5)
    assert agent.is_running is False


async def test_cancellation_passes_through():
    ws = FakeSocket()
    gate_event = E("thinking")

    class Slow(FakeCUAgent):
        async def _task(self, script):
            self.is_running = True
            try:
                yield gate_event
                await asyncio.sleep(30)
            finally:
                self.is_running = False

    agent = Slow()
    handler = asyncio.create_task(sockhub._handle_computer_use_chat(ws, agent, "t"))
    while len(ws.sent) < 2:
        await asyncio.sleep(0.01)
    handler.cancel()
    with pytest.raises(asyncio.CancelledError):
        await handler
    assert ws.types == ["mode", "thinking"]


async def test_failing_import_ends_the_handler(monkeypatch):
    monkeypatch.setitem(sys.modules, "orvex.core.deskhand", None)
    ws = FakeSocket()
    with pytest.raises(ImportError):
        await sockhub._handle_computer_use_chat(ws, FakeCUAgent([]), "t")
    assert ws.sent == []


def _plain_python_version():
    """The gateway's computer-use chat written as plain `async def` (bench/)."""
    import importlib.util
    import os

    path = os.path.join(os.path.dirname(__file__), os.pardir, "bench", "baseline_deskhand.py")
    spec = importlib.util.spec_from_file_location("baseline_deskhand", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module._handle_computer_use_chat


class ReplyFailingSocket(FakeSocket):
    """The error reply fails (after a wait when `wait`); every send records
    what it sees being handled."""

    def __init__(self, wait):
        super().__init__(fail_send_from=2, send_error=ConnectionError("reply lost"))
        self.wait = wait
        self.handled = []

    async def send_json(self, data, mode="text"):
        self.handled.append(repr(sys.exception()))
        if self.wait and self.send_attempts + 1 >= self.fail_send_from:
            await asyncio.sleep(0)
        return await super().send_json(data, mode)


@pytest.mark.parametrize("wait", [False, True], ids=["at-once", "after-a-wait"])
async def test_a_failing_error_reply_carries_the_agent_failure_as_python_does(wait):
    seen = []
    for handler in (_plain_python_version(), sockhub._handle_computer_use_chat):
        ws = ReplyFailingSocket(wait)
        with pytest.raises(ConnectionError) as raised:
            await handler(ws, FakeCUAgent([KeyError("agent broke")]), "t")
        context = raised.value.__context__
        seen.append((repr(context), ws.handled, repr(sys.exception())))
    assert seen[0] == ("KeyError('agent broke')", ["None", "KeyError('agent broke')"], "None")
    assert seen[1] == seen[0]


def test_user_text_must_be_a_str():
    with pytest.raises(TypeError):
        sockhub._handle_computer_use_chat(FakeSocket(), FakeCUAgent([]), b"t")


# --------------------------------------------------------------- with the real agent


async def test_a_whole_task_through_the_gateway(fake_anthropic):
    service = fake_anthropic([
        reply(text("Let me look."), tool_use("computer", {"action": "screenshot"}, id="s1")),
        reply(text("I see the desktop.")),
    ])
    executor = Executor(image="iVBORw0KGgo" + "A" * 4096)
    agent = ComputerUseAgent("k", executor=executor)
    agent.ACTION_DELAY = 0
    ws = FakeSocket()
    await sockhub._handle_computer_use_chat(ws, agent, "what is on screen?")
    assert ws.sent == [
        MODE,
        {"type": "thinking", "message": "Starting task: what is on screen?"},
        {"type": "iteration", "number": 1, "max": 50},
        {"type": "text", "content": "Let me look."},
        {"type": "tool_call", "id": "s1", "tool": "computer.screenshot", "arguments": {"action": "screenshot"}},
        {"type": "tool_result", "id": "s1", "tool": "computer", "screenshot": True,
         "image_base64": executor.image, "result": "Screenshot captured"},
        {"type": "iteration", "number": 2, "max": 50},
        {"type": "text", "content": "I see the desktop."},
        {"type": "done", "iterations": 2},
    ]
    assert ws.sent[5]["image_base64"] is executor.image  # the executor's own string, not a copy
    assert service.requests[1].body["messages"][2]["content"][0]["content"][0]["source"]["data"] == executor.image
    assert not agent.is_running


async def test_a_second_task_on_a_busy_agent_is_refused_through_the_gateway(fake_anthropic):
    from support.anthropic_service import Hold
    from support.doubles import Gate, wait_until

    gate = Gate()
    service = fake_anthropic([Hold(gate, reply(text("first")))])
    agent = ComputerUseAgent("k", executor=Executor())
    first_ws, second_ws = FakeSocket(name="first"), FakeSocket(name="second")
    first = asyncio.create_task(sockhub._handle_computer_use_chat(first_ws, agent, "one"))
    try:
        await wait_until(lambda: len(service.requests) == 1)
        await sockhub._handle_computer_use_chat(second_ws, agent, "two")
    finally:
        gate.open()
    await asyncio.wait_for(first, 10)
    assert second_ws.sent == [MODE, {"type": "error", "message": "A computer use task is already running on this agent"}]
    assert first_ws.types == ["mode", "thinking", "iteration", "text", "done"]
