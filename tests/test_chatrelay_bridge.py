"""The Discord bridge's surface, lifecycle and queue worker, with host doubles."""

import ast
import asyncio
import contextlib
import gc
import inspect
import logging
import os
import subprocess
import sys
import weakref
from pathlib import Path

import pytest

from orvex.connectors import chatrelay
from support.doubles import FakeAgent, FakeBroadcaster, FakeConnectorManager, Gate, ev, wait_until

LOGGER = "orvex.connectors.chatrelay"
NOT_AVAILABLE = "Cannot start Discord bridge — Discord connector not available or not configured"


def records(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


@pytest.fixture
def discord(host_state):
    return host_state["connector_manager"].connectors["discord"]


@pytest.fixture
async def bridge():
    b = chatrelay.DiscordBridge()
    yield b
    task = b._worker_task
    if task is not None and not task.done():
        task.cancel()
        with contextlib.suppress(BaseException):
            await task


@pytest.fixture(autouse=True)
def log_everything(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)


class Recorder:
    """Stands in for ``_handle_message``: records start and end of each call,
    optionally held at a gate or failing."""

    def __init__(self, gates=None, failures=None):
        self.trace = []
        self.gates = gates or {}
        self.failures = failures or {}

    async def __call__(self, text, metadata):
        self.trace.append(("start", text))
        if text in self.gates:
            await self.gates[text].wait(5)
        await asyncio.sleep(0)
        self.trace.append(("end", text))
        if text in self.failures:
            raise self.failures[text]

    @property
    def handled(self):
        return [t for kind, t in self.trace if kind == "end"]


# --------------------------------------------------------------- module surface


def stub() -> ast.Module:
    """The module's type stub, the one place its docstring and the names
    and kinds of its members are written down."""
    return ast.parse(Path(chatrelay.__file__).with_name("chatrelay.pyi").read_text(encoding="utf-8"))


def test_module_docstring_globals_and_logger():
    assert chatrelay.__doc__ == ast.get_docstring(stub(), clean=False)
    names = list(vars(chatrelay))
    assert [n for n in names if n in ("logger", "DiscordBridge", "_bridge", "get_chatrelay")] == [
        "logger", "DiscordBridge", "_bridge", "get_chatrelay"]
    assert names.index("logger") > max(names.index(n) for n in ("asyncio", "base64", "logging", "tempfile", "Path", "Any"))
    assert chatrelay.logger is logging.getLogger(LOGGER)
    assert chatrelay.get_chatrelay.__doc__ == "Get or create the singleton Discord bridge."
    assert inspect.signature(chatrelay.get_chatrelay).return_annotation is chatrelay.DiscordBridge


def test_import_loads_no_host_module_and_the_singleton_starts_nothing():
    code = (
        "import asyncio, sys\n"
        "from orvex.connectors import chatrelay as c\n"
        "assert c._bridge is None\n"
        "assert 'orvex.gateway.server' not in sys.modules and 'orvex.gateway.sockhub' not in sys.modules\n"
        "b = c.get_chatrelay()\n"
        "assert c.get_chatrelay() is b is c._bridge and type(b) is c.DiscordBridge\n"
        "assert b.is_running is False and b._worker_task is None\n"
        "assert 'orvex.gateway.server' not in sys.modules\n"
        "print('ok')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ), timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_get_chatrelay_creates_once_through_the_module_globals(monkeypatch):
    monkeypatch.setattr(chatrelay, "_bridge", None)
    made = []

    class Counting(chatrelay.DiscordBridge):
        def __init__(self):
            made.append(self)
            super().__init__()

    monkeypatch.setattr(chatrelay, "DiscordBridge", Counting)
    first = chatrelay.get_chatrelay()
    assert chatrelay.get_chatrelay() is first is chatrelay._bridge
    assert made == [first]


def test_class_is_a_plain_python_class_with_its_state_in_the_instance_dict():
    cls = chatrelay.DiscordBridge
    assert cls.__bases__ == (object,) and cls.__module__ == LOGGER
    assert cls.__doc__ == "Routes Discord messages through the Orvex agent and sends responses back."
    b = cls()
    assert list(vars(b).items())[:2] == [("_running", False), ("_processing", False)]
    assert list(vars(b)) == ["_running", "_processing", "_queue", "_worker_task"]
    assert type(b._queue) is asyncio.Queue and b._queue.maxsize == 0 and b._worker_task is None
    assert b.is_running is False
    b._running = "yes"
    assert b.is_running == "yes"          # the flag itself, unchanged
    with pytest.raises(AttributeError):
        b.is_running = True
    assert cls.__init__.__doc__ is None and cls.is_running.__doc__ is None

    class Sub(cls):
        extra = 1

    assert Sub().is_running is False and vars(Sub())["_queue"] is not b._queue


def stub_methods() -> list[ast.FunctionDef | ast.AsyncFunctionDef]:
    [cls] = [node for node in stub().body if isinstance(node, ast.ClassDef) and node.name == "DiscordBridge"]
    return [node for node in cls.body if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))
            and not node.decorator_list]


# The stub leaves out the private members' docstrings (the docstring test
# compares the ones it has).
PRIVATE_DOCS = {
    "__init__": None,
    "_get_discord": "Get the Discord connector from the server state.",
    "_get_agent": "Get the Orvex agent from the server state.",
    "_on_discord_message": "Callback when a Discord message arrives — queue it for processing.",
    "_process_queue": "Worker that processes queued Discord messages one at a time.",
    "_handle_message": "Route a Discord message through the agent and send the response back.",
    "_send_reply": "Send a reply back to the Discord channel.",
    "_send_screenshot": "Decode a base64 screenshot and send it as a file to Discord.",
}


def _annotation(value) -> str:
    return inspect.formatannotation(value).replace("typing.", "")


@pytest.mark.parametrize("node", stub_methods(), ids=lambda node: node.name)
def test_members_are_as_the_stub_declares_them(node):
    """Coroutine kind (stubtest checks only one way), bound form, parameter
    names and the annotations the module gives at run time, against the stub."""
    member = getattr(chatrelay.DiscordBridge, node.name)
    is_coroutine = isinstance(node, ast.AsyncFunctionDef)
    assert asyncio.iscoroutinefunction(member) is is_coroutine
    bound = getattr(chatrelay.DiscordBridge(), node.name)
    assert asyncio.iscoroutinefunction(bound) is is_coroutine
    assert "self" not in inspect.signature(bound).parameters
    signature = inspect.signature(member)
    assert list(signature.parameters) == [arg.arg for arg in node.args.args]
    for arg in node.args.args[1:]:
        assert _annotation(signature.parameters[arg.arg].annotation) == ast.unparse(arg.annotation), arg.arg
    if signature.return_annotation is not inspect.Signature.empty:
        assert _annotation(signature.return_annotation) == ast.unparse(node.returns)
    if node.name in PRIVATE_DOCS:
        assert member.__doc__ == PRIVATE_DOCS[node.name]


def test_every_private_docstring_belongs_to_a_stub_member():
    assert set(PRIVATE_DOCS) <= {node.name for node in stub_methods()}


class DictSub(dict):
    pass


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "method, args, argument",
    [
        ("_on_discord_message", (None, {}), "text"),
        ("_on_discord_message", (StrSub("hi"), {}), "text"),
        ("_on_discord_message", ("hi", DictSub()), "metadata"),
        ("_on_discord_message", ("hi", None), "metadata"),
        ("_handle_message", (b"hi", {}), "text"),
        ("_handle_message", ("hi", [("channel_id", 1)]), "metadata"),
        ("_send_reply", (None, {}), "text"),
        ("_send_reply", ("hi", DictSub(channel_id=1)), "metadata"),
        ("_send_screenshot", (b"aGk=", None, None), "image_base64"),
        ("_send_screenshot", (None, None, None), "image_base64"),
    ],
)
def test_wrong_argument_types_are_refused_at_the_call(host_state, discord, caplog, method, args, argument):
    b = chatrelay.DiscordBridge()
    with pytest.raises(TypeError, match=f"'{argument}'"):
        getattr(b, method)(*args)      # refused before any coroutine exists
    assert b._queue.qsize() == 0
    assert records(caplog) == [] and discord.calls == []


# --------------------------------------------------------------- lookups


@pytest.mark.parametrize("agent", [FakeAgent(), 0, None, ""], ids=["agent", "zero", "none", "empty"])
def test_get_agent_returns_the_state_entry_unchanged(host_state, agent):
    host_state["agent"] = agent
    assert chatrelay.DiscordBridge()._get_agent() is agent
    del host_state["agent"]
    assert chatrelay.DiscordBridge()._get_agent() is None


def test_lookup_failures_are_logged_and_give_none(host_state, monkeypatch, caplog):
    import orvex.gateway.server as server

    def broken():
        raise RuntimeError("state gone")

    monkeypatch.setattr(server, "get_state", broken)
    b = chatrelay.DiscordBridge()
    assert b._get_agent() is None and b._get_discord() is None
    assert records(caplog, logging.ERROR) == ["Failed to get agent: state gone",
                                              "Failed to get Discord connector: state gone"]


def test_lookups_let_cancellation_through(host_state, monkeypatch):
    import orvex.gateway.server as server

    def cancelled():
        raise asyncio.CancelledError()

    monkeypatch.setattr(server, "get_state", cancelled)
    b = chatrelay.DiscordBridge()
    with pytest.raises(asyncio.CancelledError):
        b._get_discord()
    with pytest.raises(asyncio.CancelledError):
        b._get_agent()


# --------------------------------------------------------------- start and stop


async def test_start_registers_starts_and_runs_one_worker(host_state, discord, bridge, caplog):
    assert await bridge.start() is None
    assert discord.calls == [("set_message_handler",), ("start",)]
    assert discord.handler.__self__ is bridge
    assert discord.handler.__func__ is chatrelay.DiscordBridge._on_discord_message
    task = bridge._worker_task
    assert isinstance(task, asyncio.Task) and not task.done()
    assert bridge.is_running is True and bridge._running is True
    await wait_until(lambda: "Queue processor started" in records(caplog))
    assert records(caplog, logging.INFO) == [
        "Message handler registered", "Discord bot started",
        "Discord bridge started — two-way messaging active", "Queue processor started"]

    assert await bridge.start() is None
    assert records(caplog, logging.INFO)[-1] == "Discord bridge already running"
    assert discord.handler_calls == 1 and discord.start_count == 1 and bridge._worker_task is task


def _without_manager(state):
    del state["connector_manager"]


def _manager_none(state):
    state["connector_manager"] = None


def _no_discord(state):
    state["connector_manager"] = FakeConnectorManager()


def _not_configured(value):
    def setup(state):
        state["connector_manager"].connectors["discord"].is_configured = value
    return setup


@pytest.mark.parametrize(
    "setup",
    [_without_manager, _manager_none, _no_discord, _not_configured(False), _not_configured(0),
     _not_configured(None)],
    ids=["no-manager-key", "manager-none", "no-discord", "configured-false", "configured-0",
         "configured-none"],
)
async def test_start_without_a_usable_connector_stays_idle(host_state, bridge, caplog, setup):
    connector = host_state["connector_manager"].connectors["discord"]
    setup(host_state)
    await bridge.start()
    assert records(caplog) == [NOT_AVAILABLE]
    assert caplog.records[-1].levelno == logging.ERROR
    assert bridge.is_running is False and bridge._worker_task is None
    assert connector.calls == []


async def test_start_when_the_state_lookup_raises(host_state, bridge, caplog, monkeypatch):
    import orvex.gateway.server as server

    def broken():
        raise KeyError("state")

    monkeypatch.setattr(server, "get_state", broken)
    await bridge.start()
    assert records(caplog, logging.ERROR) == ["Failed to get Discord connector: 'state'", NOT_AVAILABLE]
    assert bridge.is_running is False and bridge._worker_task is None


async def test_a_failing_connector_start_propagates_and_leaves_the_bridge_idle(host_state, discord, bridge, caplog):
    discord.start_error = ConnectionError("gateway refused")
    with pytest.raises(ConnectionError, match="gateway refused"):
        await bridge.start()
    assert bridge.is_running is False and bridge._worker_task is None
    assert discord.handler_calls == 1          # the handler stays registered
    assert records(caplog, logging.INFO) == ["Message handler registered"]


async def test_stop_cancels_and_awaits_the_worker_then_stops_the_connector(host_state, discord, bridge, caplog):
    await bridge.start()
    task = bridge._worker_task
    await asyncio.sleep(0)
    assert await bridge.stop() is None
    assert task.done() and bridge._worker_task is None and bridge.is_running is False
    assert task not in asyncio.all_tasks()
    assert discord.calls[-1] == ("stop",) and discord.stop_count == 1
    assert records(caplog, logging.INFO)[-1] == "Discord bridge stopped"
    assert discord.handler is not None         # not unregistered


@pytest.mark.parametrize("configured", [True, False])
async def test_stop_of_a_bridge_never_started(host_state, discord, bridge, caplog, configured):
    discord.is_configured = configured
    await bridge.stop()
    assert discord.stop_count == (1 if configured else 0)
    assert records(caplog, logging.INFO) == ["Discord bridge stopped"]
    assert bridge._worker_task is None


async def test_a_failing_connector_stop_propagates_after_the_worker_is_gone(host_state, discord, bridge, caplog):
    await bridge.start()
    task = bridge._worker_task
    discord.stop_error = RuntimeError("bot stuck")
    with pytest.raises(RuntimeError, match="bot stuck"):
        await bridge.stop()
    assert task.done() and bridge._worker_task is None and bridge.is_running is False
    assert "Discord bridge stopped" not in records(caplog)


async def test_start_stop_cycles_leave_no_task_behind(host_state, discord, bridge):
    before = len(asyncio.all_tasks())
    tasks = []
    for _ in range(20):
        await bridge.start()
        tasks.append(bridge._worker_task)
        await asyncio.sleep(0)
        await bridge.stop()
    assert all(t.done() for t in tasks) and len(set(map(id, tasks))) == 20
    assert len(asyncio.all_tasks()) == before
    assert discord.start_count == discord.stop_count == 20


async def test_a_stopped_bridge_is_freed_once_the_host_lets_go(host_state, discord):
    b = chatrelay.DiscordBridge()
    await b.start()
    await discord.deliver("hello", {"channel_id": "1"})
    await wait_until(lambda: len(discord.messages) == 1)
    await b.stop()
    discord.handler = None
    ref = weakref.ref(b)
    del b
    gc.collect()
    assert ref() is None


# --------------------------------------------------------------- the queue and the worker


async def test_incoming_messages_are_queued_as_text_and_the_same_metadata(bridge, caplog):
    metadata = {"author_name": "ann", "channel_id": "1"}
    long_text = "x" * 200
    assert await bridge._on_discord_message(long_text, metadata) is None
    await bridge._on_discord_message("short", {})
    assert bridge._queue.qsize() == 2
    first = bridge._queue.get_nowait()
    assert type(first) is tuple and first[0] == long_text and first[1] is metadata
    assert records(caplog, logging.INFO) == [
        "Queuing Discord message from ann: " + "x" * 80,
        "Queuing Discord message from unknown: short"]


async def test_messages_are_handled_in_order_one_at_a_time(host_state, discord, bridge, caplog):
    gate = Gate()
    recorder = Recorder(gates={"one": gate})
    bridge._handle_message = recorder          # looked up on the instance at each message
    await bridge.start()
    for text in ("one", "two", "three"):
        await discord.deliver(text, {})
    await wait_until(lambda: recorder.trace == [("start", "one")])
    await asyncio.sleep(0.02)
    assert recorder.trace == [("start", "one")] and bridge._processing is True
    gate.open()
    await wait_until(lambda: len(recorder.handled) == 3)
    assert recorder.trace == [("start", "one"), ("end", "one"), ("start", "two"), ("end", "two"),
                              ("start", "three"), ("end", "three")]
    await wait_until(lambda: bridge._processing is False)
    assert [m for m in records(caplog, logging.INFO) if m.startswith("Processing queued")] == [
        "Processing queued message: one", "Processing queued message: two",
        "Processing queued message: three"]


async def test_processing_log_shows_the_first_80_characters(host_state, discord, bridge, caplog):
    recorder = Recorder()
    bridge._handle_message = recorder
    await bridge.start()
    await discord.deliver("y" * 200, {})
    await wait_until(lambda: recorder.handled)
    assert "Processing queued message: " + "y" * 80 in records(caplog, logging.INFO)


async def test_a_subclass_override_is_what_the_worker_calls(host_state, discord):
    seen = []

    class Custom(chatrelay.DiscordBridge):
        async def _handle_message(self, text, metadata):
            seen.append((text, metadata))

    b = Custom()
    await b.start()
    await discord.deliver("hi", {"channel_id": "5"})
    await wait_until(lambda: seen)
    await b.stop()
    assert seen == [("hi", {"channel_id": "5"})]


async def test_the_queue_survives_stop_and_start(host_state, discord, bridge):
    gate = Gate()
    recorder = Recorder(gates={"a": gate})
    bridge._handle_message = recorder
    await bridge.start()
    for text in ("a", "b", "c"):
        await discord.deliver(text, {})
    await wait_until(lambda: recorder.trace == [("start", "a")])
    await bridge.stop()                       # cancels "a" mid-way
    assert bridge._processing is False
    await discord.deliver("d", {})            # still queued while stopped
    await asyncio.sleep(0.02)
    assert recorder.handled == [] and bridge._queue.qsize() == 3
    gate.open()
    await bridge.start()
    await wait_until(lambda: len(recorder.handled) == 3)
    assert recorder.handled == ["b", "c", "d"]


async def test_stop_while_a_message_is_in_the_agent_ends_it_and_sends_nothing(host_state, discord, bridge):
    hold = Gate()
    agent = FakeAgent([ev("text", content="early"), hold, ev("text", content="late")])
    host_state["agent"] = agent
    await bridge.start()
    await discord.deliver("question", {"channel_id": "7"})
    await wait_until(lambda: agent.started.is_open)
    await asyncio.sleep(0.01)
    assert bridge._processing is True
    task = bridge._worker_task
    await bridge.stop()
    assert task.done() and bridge._processing is False
    await wait_until(lambda: agent.finished.is_open)      # the cancellation reached the agent's stream
    hold.open()
    await asyncio.sleep(0.02)
    assert discord.messages == [] and discord.typing == ["7"]


@pytest.mark.parametrize("busy", [False, True], ids=["idle-worker", "worker-in-the-agent"])
async def test_a_cancelled_stop_keeps_its_own_cancellation(host_state, discord, bridge, busy):
    # The caller of stop() is cancelled while stop() waits for the worker it
    # cancelled: asyncio hands that cancellation on to the worker, which ends
    # normally (idle) or with a CancelledError (busy); either way the caller
    # must see its cancellation, not carry on.
    hold = Gate()
    agent = FakeAgent([ev("text", content="early"), hold])
    host_state["agent"] = agent
    await bridge.start()
    worker = bridge._worker_task
    if busy:
        await discord.deliver("question", {"channel_id": "7"})
        await wait_until(lambda: agent.started.is_open)
    reached_stop = []

    async def caller():
        reached_stop.append(True)
        await bridge.stop()
        reached_stop.append("after stop")

    task = asyncio.create_task(caller())
    await asyncio.sleep(0)               # stop() has cancelled the worker and waits for it
    assert not worker.done()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert reached_stop == [True] and worker.done()
    hold.open()


async def test_an_uncancelled_stop_swallows_only_the_worker_cancellation(host_state, discord, bridge):
    await bridge.start()
    await bridge.stop()
    assert asyncio.current_task().cancelling() == 0 and bridge._worker_task is None


async def test_the_worker_waits_two_seconds_at_a_time_and_ends_when_the_flag_drops(host_state, discord, bridge,
                                                                                   monkeypatch, caplog):
    waits = []

    class QuickAsyncio:
        def __getattr__(self, name):
            return getattr(asyncio, name)

        def wait_for(self, awaitable, *args, **kwargs):
            waits.append((args, kwargs))
            return asyncio.wait_for(awaitable, 0.005)

    monkeypatch.setattr(chatrelay, "asyncio", QuickAsyncio())
    recorder = Recorder()
    bridge._handle_message = recorder
    await bridge.start()
    await wait_until(lambda: len(waits) >= 3)            # timeouts only loop back
    await discord.deliver("late", {})
    await wait_until(lambda: recorder.handled == ["late"])
    assert set(map(repr, waits)) == {repr(((), {"timeout": 2.0}))}
    task = bridge._worker_task
    bridge._running = False
    await wait_until(task.done)
    assert not task.cancelled() and task.result() is None
    assert records(caplog, logging.INFO).count("Queue processor started") == 1
    assert records(caplog, logging.ERROR) == []


async def test_a_failing_message_gets_an_error_reply_and_the_next_is_handled(host_state, discord, bridge, caplog):
    recorder = Recorder(failures={"bad": ValueError("z" * 600)})
    bridge._handle_message = recorder
    await bridge.start()
    await discord.deliver("bad", {"channel_id": "42"})
    await discord.deliver("good", {"channel_id": "42"})
    await wait_until(lambda: recorder.handled == ["bad", "good"] and discord.messages)
    await wait_until(lambda: bridge._processing is False)
    assert discord.messages == [("⚠️ Sorry, I encountered an error:\n" + "z" * 500, "42")]
    [failure] = [r for r in caplog.records if r.getMessage().startswith("Error processing Discord message: ")]
    assert failure.levelno == logging.ERROR and failure.getMessage() == "Error processing Discord message: " + "z" * 600
    assert failure.exc_info and failure.exc_info[1] is recorder.failures["bad"]
    assert not bridge._worker_task.done()


async def test_the_worker_survives_a_failing_error_reply(host_state, discord, bridge, caplog):
    def message_result(text, channel_id):
        if text.startswith("⚠️ Sorry"):
            raise ConnectionResetError("discord down")
        return {"success": True, "message_ids": [1]}

    discord.message_result = message_result
    recorder = Recorder(failures={"bad": RuntimeError("handler broke")})
    bridge._handle_message = recorder
    await bridge.start()
    await discord.deliver("bad", {"channel_id": "1"})
    await discord.deliver("after", {"channel_id": "1"})
    await wait_until(lambda: recorder.handled == ["bad", "after"])
    await wait_until(lambda: bridge._processing is False)
    [reply_failure] = [r for r in caplog.records if r.getMessage().startswith("Failed to send error reply")]
    assert reply_failure.levelno == logging.ERROR
    assert reply_failure.getMessage() == "Failed to send error reply to Discord: discord down"
    assert isinstance(reply_failure.exc_info[1], ConnectionResetError)
    assert not bridge._worker_task.done() and bridge.is_running is True
    await bridge.stop()


async def test_an_agent_turn_failing_beyond_its_guard_reaches_the_worker(host_state, discord, bridge):
    # text content that is not a str makes the composition fail inside _handle_message
    host_state["agent"] = FakeAgent([ev("text", content=5)])
    await bridge.start()
    await discord.deliver("q", {"channel_id": "3"})
    await wait_until(lambda: discord.messages)
    assert discord.messages == [
        ("⚠️ Sorry, I encountered an error:\nsequence item 0: expected str instance, int found", "3")]


async def test_cancellation_from_a_handler_is_not_treated_as_a_failure(host_state, discord, bridge, caplog):
    recorder = Recorder(failures={"x": asyncio.CancelledError()})
    bridge._handle_message = recorder
    await bridge.start()
    task = bridge._worker_task
    await discord.deliver("x", {"channel_id": "1"})
    await wait_until(task.done)
    assert task.cancelled() and bridge._processing is False
    assert discord.messages == [] and records(caplog, logging.ERROR) == []
    await bridge.stop()
    assert bridge._worker_task is None


async def test_end_to_end_turn_through_the_connector(host_state, discord, bridge, monkeypatch):
    web = FakeBroadcaster()
    monkeypatch.setattr("orvex.gateway.sockhub.manager", web)
    host_state["agent"] = FakeAgent([ev("text", content="Hi Ann"), ev("done")])
    await bridge.start()
    metadata = {"author_name": "ann", "author_display_name": "Ann", "channel_id": "12"}
    await discord.deliver("hello", metadata)
    await wait_until(lambda: discord.messages)
    await bridge.stop()
    assert discord.messages == [("Hi Ann", "12")] and discord.typing == ["12"]
    assert [m["type"] for m in web.messages] == ["discord_message", "text", "done"]
