"""One Discord message through the agent, the reply and screenshot delivery."""

import asyncio
import base64
import gc
import logging
import os
import sys
import tempfile

import pytest

from orvex.connectors import chatrelay
from orvex.pc.computer_use import make_png
from support.native_tb import native_frames, source_line
from support.doubles import FakeAgent, FakeBroadcaster, FakeDiscordConnector, Gate, ev, wait_until

LOGGER = "orvex.connectors.chatrelay"
FALLBACK = "I received your message but had no response to give. Could you try rephrasing?"
NOT_INITIALIZED = ("⚠️ Orvex agent is not initialized. Please check the web UI and ensure an API key "
                   "is configured.")
PNG = make_png(4, 3)
PNG_B64 = base64.b64encode(PNG).decode()


def records(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


@pytest.fixture(autouse=True)
def log_everything(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)


@pytest.fixture
def discord(host_state):
    return host_state["connector_manager"].connectors["discord"]


@pytest.fixture
def web(monkeypatch):
    fake = FakeBroadcaster()
    monkeypatch.setattr("orvex.gateway.sockhub.manager", fake)
    return fake


@pytest.fixture
def tmpdir_only(tmp_path, monkeypatch):
    """Temporary files go to a folder of the test's own, checked empty afterwards."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    return tmp_path


@pytest.fixture
def bridge():
    return chatrelay.DiscordBridge()


async def turn(host_state, bridge, script, text="question", metadata=None):
    agent = FakeAgent(script)
    host_state["agent"] = agent
    await bridge._handle_message(text, {"channel_id": "55"} if metadata is None else metadata)
    return agent


def tool(name, **arguments):
    return ev("tool_call", tool=name, arguments=arguments) if arguments else ev("tool_call", tool=name)


def calls(n):
    return [tool(f"t{i}") for i in range(n)]


def actions(*lines):
    return "\n\n📋 Actions:\n" + "\n".join(lines)


class Boom(Exception):
    pass


# --------------------------------------------------------------- the composed reply


REPLIES = [
    ("text", [ev("text", content="Hello"), ev("done")], "Hello"),
    ("texts-stripped", [ev("text", content="A"), ev("text", content="B ")], "A\nB"),
    ("empty-text-ignored", [ev("text", content=""), ev("text"), ev("text", content=None), ev("text", content="X")], "X"),
    ("blank-text-falls-back", [ev("text", content="  \n ")], FALLBACK),
    ("tool-calls", [tool("files", operation="read"), tool("shell"), tool("plan"), tool("memory", operation="save")],
     "✅ Done!" + actions("🔧 files.read", "🔧 shell")),
    ("empty-operation", [ev("tool_call", tool="web", arguments={"operation": ""})], "✅ Done!" + actions("🔧 web")),
    ("missing-tool-name", [ev("tool_call")], "✅ Done!" + actions("🔧 ")),
    ("text-and-tools", [ev("text", content="Here"), tool("web", operation="search")],
     "Here" + actions("🔧 web.search")),
    ("ten-tools", calls(10), "✅ Done!" + actions(*[f"🔧 t{i}" for i in range(8)]) + "\n... and 2 more"),
    ("eight-tools", calls(8), "✅ Done!" + actions(*[f"🔧 t{i}" for i in range(8)])),
    ("nine-tools", calls(9), "✅ Done!" + actions(*[f"🔧 t{i}" for i in range(8)]) + "\n... and 1 more"),
    ("no-events", [], FALLBACK),
    ("done-only", [ev("done")], FALLBACK),
    ("other-types", [ev("thinking", message="hm"), ev("tool_approval_needed", approval_id="a")], FALLBACK),
    ("error-without-message", [ev("error")], "⚠️ Unknown error"),
    ("text-then-error", [ev("text", content="partial answer"), ev("error", message="rate limited")],
     "partial answer\n⚠️ rate limited"),
    ("error-non-str-message", [ev("error", message=429)], "⚠️ 429"),
    ("failure-mid-turn", [tool("files", operation="list"), ev("text", content="partial"), Boom("e" * 400),
                          ev("text", content="never")],
     "partial\n⚠️ Processing error: " + "e" * 300 + actions("🔧 files.list")),
    ("failure-at-once", [Boom("no model")], "⚠️ Processing error: no model"),
    ("arguments-not-a-mapping", [ev("tool_call", tool="x", arguments=None), ev("text", content="after")],
     "⚠️ Processing error: 'NoneType' object has no attribute 'get'"),
]


@pytest.mark.parametrize("script, reply", [r[1:] for r in REPLIES], ids=[r[0] for r in REPLIES])
async def test_composed_reply(host_state, discord, web, bridge, caplog, script, reply):
    agent = await turn(host_state, bridge, script)
    assert agent.texts == ["question"] and agent.calls == [(("question",), {})]
    assert discord.messages == [(reply, "55")]
    assert f"Sending reply to Discord ({len(reply)} chars)" in records(caplog, logging.INFO)


async def test_turn_logs(host_state, discord, web, bridge, caplog):
    script = [ev("text", content="t" * 150), tool("files", operation="read"), ev("error"), ev("done")]
    await turn(host_state, bridge, script)
    assert records(caplog, logging.DEBUG) == ["Agent text: " + "t" * 100, "Agent tool call: 🔧 files.read"]
    assert records(caplog, logging.WARNING) == ["Agent error event: Unknown error"]
    info = records(caplog, logging.INFO)
    assert info[0] == "Sending message to agent for processing..."
    assert "Agent processing complete" in info


async def test_agent_failure_is_logged_with_its_traceback(host_state, discord, web, bridge, caplog):
    failure = Boom("stream broke")
    await turn(host_state, bridge, [failure])
    [record] = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert record.getMessage() == "Agent processing failed for Discord message"
    assert record.exc_info[1] is failure
    # ... which shows the native handler at the await the failure came out of
    [(file, line, name)] = native_frames(failure)
    assert (file, name) == ("connectors/chatrelay.cpp", "DiscordBridge._handle_message")
    assert "co_await next_item" in source_line(file, line)


async def test_typing_is_shown_first_and_refreshed_per_counted_tool_call(host_state, discord, web, bridge):
    await turn(host_state, bridge, [tool("files", operation="read"), tool("shell"), tool("plan")])
    assert discord.typing == ["55", "55", "55"]
    assert all(kw == {"channel_id": "55"} and args == () for name, args, kw in discord.raw if name == "send_typing")


async def test_order_of_effects_in_one_turn(host_state, discord, bridge, monkeypatch):
    class Traced(FakeBroadcaster):
        async def broadcast(self, message):
            discord.calls.append(("broadcast", message["type"]))

    monkeypatch.setattr("orvex.gateway.sockhub.manager", Traced())
    script = [ev("text", content="hi"), tool("shell"), ev("tool_result", screenshot=True, image_base64=PNG_B64),
              ev("done")]
    await turn(host_state, bridge, script)
    assert [c[0] if c[0] != "broadcast" else c for c in discord.calls] == [
        "typing", ("broadcast", "discord_message"), ("broadcast", "text"), ("broadcast", "tool_call"),
        "typing", ("broadcast", "tool_result"), "file", ("broadcast", "done"), "message"]


# --------------------------------------------------------------- what the web clients see


async def test_web_echo_and_every_event_forwarded_unchanged(host_state, discord, web, bridge):
    long_text = "word " * 300
    script = [ev("thinking", message="..."), ev("text", content="ok"), ev("custom", x=[1, 2]), ev("done")]
    await turn(host_state, bridge, script, text=long_text,
               metadata={"author_display_name": "Ann", "channel_id": "1"})
    echo = web.messages[0]
    assert list(echo.items()) == [("type", "discord_message"),
                                  ("content", f"💬 **Discord** (Ann): {long_text}"),
                                  ("source", "discord")]
    assert web.messages[1:] == [e.to_dict() for e in script]
    assert all(e.to_dict_calls == 2 for e in script)    # once by the bridge, once above


@pytest.mark.parametrize("metadata, shown", [({}, "User"), ({"author_display_name": None}, "None"),
                                             ({"author_display_name": 7}, "7")])
async def test_web_echo_names_the_author(host_state, discord, web, bridge, metadata, shown):
    await turn(host_state, bridge, [], text="hi", metadata=metadata)
    assert web.messages[0]["content"] == f"💬 **Discord** ({shown}): hi"


async def test_a_failing_broadcast_costs_only_the_web_copies(host_state, discord, bridge, monkeypatch, caplog):
    web = FakeBroadcaster(error=RuntimeError("socket gone"))
    monkeypatch.setattr("orvex.gateway.sockhub.manager", web)
    await turn(host_state, bridge, [ev("text", content="A"), ev("text", content="B"), ev("done")])
    assert len(web.messages) == 4               # each attempted
    assert records(caplog, logging.DEBUG).count("Could not broadcast to WebSocket: socket gone") == 1
    assert [m for m in records(caplog) if "broadcast" in m] == ["Could not broadcast to WebSocket: socket gone"]
    assert discord.messages == [("A\nB", "55")]


async def test_the_gateway_failing_to_import_costs_only_the_web_copies(host_state, discord, bridge, monkeypatch,
                                                                        caplog):
    monkeypatch.setitem(sys.modules, "orvex.gateway.sockhub", None)
    await turn(host_state, bridge, [ev("text", content="A"), ev("done")])
    debug = [m for m in records(caplog, logging.DEBUG) if m.startswith("Could not broadcast to WebSocket: ")]
    assert len(debug) == 1
    assert discord.messages == [("A", "55")]


async def test_an_event_that_cannot_be_serialised_is_still_handled(host_state, discord, web, bridge, caplog):
    class Broken:
        type, data = "text", {"content": "kept"}

        def to_dict(self):
            raise ValueError("no dict")

    await turn(host_state, bridge, [ev("text", content="first"), Broken(), ev("done")])
    assert [m["type"] for m in web.messages] == ["discord_message", "text", "done"]
    assert discord.messages == [("first\nkept", "55")]
    assert records(caplog, logging.ERROR) == []


# --------------------------------------------------------------- missing services and failures


async def test_no_agent_gets_the_not_initialized_reply_and_nothing_else(host_state, discord, web, bridge, caplog):
    host_state["agent"] = None
    await bridge._handle_message("hi", {"channel_id": "9"})
    assert records(caplog, logging.ERROR) == ["Agent not available for Discord message processing"]
    assert discord.messages == [(NOT_INITIALIZED, "9")]
    assert discord.typing == [] and web.messages == []


async def test_no_agent_and_no_connector(host_state, web, bridge, caplog):
    host_state["agent"] = None
    host_state["connector_manager"] = None
    await bridge._handle_message("hi", {"channel_id": "9"})
    assert records(caplog, logging.ERROR) == ["Agent not available for Discord message processing",
                                              "Cannot send reply — Discord connector not available"]
    assert web.messages == []


async def test_no_connector_sends_nothing_anywhere(host_state, discord, web, bridge, caplog):
    discord.is_configured = False
    agent = FakeAgent([ev("text", content="x")])
    host_state["agent"] = agent
    await bridge._handle_message("hi", {"channel_id": "9"})
    assert records(caplog, logging.ERROR) == ["Discord connector not available"]
    assert agent.calls == [] and web.messages == [] and discord.calls == []


async def test_a_failing_first_typing_indicator_reaches_the_caller(host_state, discord, web, bridge):
    discord.typing_error = ConnectionError("typing failed")
    host_state["agent"] = agent = FakeAgent([ev("text", content="x")])
    with pytest.raises(ConnectionError, match="typing failed"):
        await bridge._handle_message("hi", {"channel_id": "9"})
    assert agent.calls == [] and web.messages == [] and discord.messages == []


async def test_a_failing_typing_refresh_is_a_processing_error(host_state, discord, web, bridge):
    fail_after_first = iter([None, ConnectionError("typing failed")])

    async def send_typing(channel_id=None):
        error = next(fail_after_first)
        if error:
            raise error

    discord.send_typing = send_typing
    await turn(host_state, bridge, [ev("text", content="so far"), tool("shell"), ev("text", content="unread")])
    assert discord.messages == [("so far\n⚠️ Processing error: typing failed" + actions("🔧 shell"), "55")]


async def test_a_failing_reply_reaches_the_caller(host_state, discord, web, bridge):
    discord.message_result = ConnectionError("send failed")
    with pytest.raises(ConnectionError, match="send failed"):
        await turn(host_state, bridge, [ev("text", content="x")])


class Blocking:
    """An awaitable step that blocks at its ``nth`` call until cancelled."""

    def __init__(self, nth=1):
        self.nth, self.count = nth, 0
        self.reached = Gate()

    async def __call__(self, *args, **kwargs):
        self.count += 1
        if self.count == self.nth:
            self.reached.open()
            await asyncio.sleep(30)


@pytest.mark.parametrize("where", ["agent", "echo", "forward", "typing-refresh", "screenshot"])
async def test_cancellation_passes_every_guard_and_nothing_is_sent(host_state, discord, web, bridge, tmpdir_only,
                                                                    where):
    blocker = Blocking()
    if where == "agent":
        script = [ev("text", content="x"), Gate()]     # the stream holds at the gate

        async def note(message):
            if message.get("type") == "text":
                blocker.reached.open()

        web.broadcast = note
    else:
        script = [ev("text", content="x"), tool("shell"), ev("tool_result", screenshot=True, image_base64=PNG_B64)]
        if where == "echo":
            web.broadcast = blocker
        elif where == "forward":
            web.broadcast = blocker
            blocker.nth = 2
        elif where == "typing-refresh":
            discord.send_typing = blocker
            blocker.nth = 2
        else:
            discord.send_file = blocker
    host_state["agent"] = agent = FakeAgent(script)
    task = asyncio.create_task(bridge._handle_message("hi", {"channel_id": "9"}))
    await blocker.reached.wait(5)
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert discord.messages == []
    assert list(tmpdir_only.iterdir()) == []
    if where != "echo":
        await wait_until(lambda: agent.finished.is_open)     # the agent's stream was closed


async def test_calls_go_through_the_instance(host_state, discord, web, bridge):
    seen = []

    async def send_screenshot(image_base64, channel_id, discord_conn):
        seen.append((image_base64, channel_id, discord_conn))
        return True

    async def send_reply(text, metadata):
        seen.append((text, metadata))

    bridge._send_screenshot = send_screenshot
    bridge._send_reply = send_reply
    bridge._get_agent = lambda: FakeAgent([ev("tool_result", screenshot=True, image_base64="abcd")])
    metadata = {"channel_id": "77"}
    await bridge._handle_message("hi", metadata)
    assert seen == [("abcd", "77", discord), ("✅ Done!", metadata)]
    assert discord.messages == [] and discord.files == []


# --------------------------------------------------------------- screenshots within a turn


@pytest.mark.parametrize(
    "data, file_result, reply, uploads",
    [
        ({"screenshot": True, "image_base64": PNG_B64}, None, "✅ Done!", 1),
        ({"screenshot": True, "image_base64": PNG_B64}, {"success": False, "message": "too big"}, FALLBACK, 1),
        ({"screenshot": True, "image_base64": "abc"}, None, FALLBACK, 0),
        ({"screenshot": False, "image_base64": PNG_B64}, None, FALLBACK, 0),
        ({"screenshot": True, "image_base64": ""}, None, FALLBACK, 0),
        ({"image_base64": PNG_B64}, None, FALLBACK, 0),
    ],
    ids=["delivered", "refused", "bad-base64", "not-a-screenshot", "no-image", "no-flag"],
)
async def test_screenshot_results_in_a_turn(host_state, discord, web, bridge, tmpdir_only, data, file_result,
                                            reply, uploads):
    discord.file_result = file_result
    await turn(host_state, bridge, [ev("tool_result", **data)])
    assert len(discord.files) == uploads
    assert discord.messages == [(reply, "55")]
    assert list(tmpdir_only.iterdir()) == []


async def test_metadata_without_a_channel(host_state, discord, web, bridge, tmpdir_only):
    script = [tool("shell"), ev("tool_result", screenshot=True, image_base64=PNG_B64), ev("text", content="ok")]
    await turn(host_state, bridge, script, metadata={})
    assert discord.typing == [None, None]
    assert [f.channel_id for f in discord.files] == [None]
    assert discord.messages == [("ok" + actions("🔧 shell"), "999")]


# --------------------------------------------------------------- replies


@pytest.mark.parametrize(
    "metadata, default, target",
    [
        ({"channel_id": "123"}, "999", "123"),
        ({"channel_id": 123}, None, 123),
        ({}, "999", "999"),
        ({"channel_id": None}, "999", "999"),
        ({"channel_id": 0}, "999", "999"),
        ({"channel_id": ""}, "999", "999"),
        ({}, None, None),
        ({"channel_id": ""}, 0, None),
    ],
)
async def test_reply_targets_the_message_channel_then_the_default(host_state, discord, bridge, caplog,
                                                                  metadata, default, target):
    discord._channel_id = default
    assert await bridge._send_reply("answer", metadata) is None
    if target is None:
        assert discord.messages == []
        assert records(caplog, logging.ERROR) == ["Cannot send reply — no channel_id"]
    else:
        assert discord.raw == [("send_message", ("answer",), {"channel_id": target})]


@pytest.mark.parametrize(
    "result, level, line",
    [
        ({"success": True, "message_ids": [1, 2]}, logging.INFO, "Reply sent to Discord (msg_ids=[1, 2])"),
        ({"success": True}, logging.INFO, "Reply sent to Discord (msg_ids=None)"),
        ({"success": False}, logging.ERROR, "Failed to send Discord reply: None"),
        ({"success": 0, "message": "rate limited"}, logging.ERROR, "Failed to send Discord reply: rate limited"),
        ({}, logging.ERROR, "Failed to send Discord reply: None"),
    ],
)
async def test_reply_outcome_is_logged(host_state, discord, bridge, caplog, result, level, line):
    discord.message_result = result
    await bridge._send_reply("answer", {"channel_id": "1"})
    assert records(caplog) == [line] and caplog.records[-1].levelno == level


async def test_reply_without_a_connector(host_state, bridge, caplog):
    host_state["connector_manager"] = None
    await bridge._send_reply("answer", {"channel_id": "1"})
    assert records(caplog, logging.ERROR) == ["Cannot send reply — Discord connector not available"]


@pytest.mark.parametrize("failure", [ConnectionError("send failed"), lambda text, channel: None],
                         ids=["raises", "no-mapping"])
async def test_reply_failures_reach_the_caller(host_state, discord, bridge, failure):
    discord.message_result = failure
    with pytest.raises(Exception):
        await bridge._send_reply("answer", {"channel_id": "1"})


# --------------------------------------------------------------- screenshots


OUTCOMES = [
    ("success", {}, True, logging.INFO, "Screenshot sent to Discord"),
    ("refused", {"file_result": {"success": False, "message": "too big"}}, False, logging.WARNING,
     "Failed to send screenshot to Discord: too big"),
    ("refused-silently", {"file_result": {}}, False, logging.WARNING, "Failed to send screenshot to Discord: None"),
    ("raises", {"file_result": ConnectionError("upload failed")}, False, logging.ERROR,
     "Failed to send screenshot to Discord: upload failed"),
    ("no-mapping", {"file_result": lambda *a: None}, False, logging.ERROR,
     "Failed to send screenshot to Discord: 'NoneType' object has no attribute 'get'"),
    ("connector-deletes", {"delete_file": True}, True, logging.INFO, "Screenshot sent to Discord"),
]


@pytest.mark.parametrize("options, expected, level, line", [o[1:] for o in OUTCOMES], ids=[o[0] for o in OUTCOMES])
async def test_screenshot_upload_and_the_file_is_gone_afterwards(bridge, caplog, tmpdir_only, options, expected,
                                                                 level, line):
    conn = FakeDiscordConnector(**options)
    assert await bridge._send_screenshot(PNG_B64, "321", conn) is expected
    [call] = conn.files
    assert call.existed and call.data == PNG                 # whole and closed before the upload
    assert call.positional == (call.path,) and call.keywords == ("caption", "channel_id")
    assert type(call.path) is str and call.path.endswith(".png")
    assert os.path.dirname(call.path) == str(tmpdir_only)
    assert call.caption == "📸 Screenshot" and call.channel_id == "321"
    assert not os.path.exists(call.path) and list(tmpdir_only.iterdir()) == []
    assert records(caplog) == [line] and caplog.records[-1].levelno == level


@pytest.mark.parametrize("channel", [None, 0, "c", 12])
async def test_screenshot_channel_is_used_unchanged(bridge, tmpdir_only, channel):
    conn = FakeDiscordConnector(channel_id="default")
    await bridge._send_screenshot(PNG_B64, channel, conn)
    assert conn.files[0].channel_id == channel


@pytest.mark.parametrize("data", ["abc", "abcde", "A"])
async def test_bad_base64_creates_no_file(bridge, caplog, tmpdir_only, data):
    conn = FakeDiscordConnector()
    assert await bridge._send_screenshot(data, "1", conn) is False
    assert conn.files == [] and list(tmpdir_only.iterdir()) == []
    [line] = records(caplog, logging.ERROR)
    with pytest.raises(Exception) as decoder:
        base64.b64decode(data)
    assert line == f"Failed to send screenshot to Discord: {decoder.value}"


async def test_base64_outside_the_alphabet_is_skipped_like_the_decoder_does(bridge, tmpdir_only):
    conn = FakeDiscordConnector()
    noisy = "\n".join(PNG_B64[i:i + 10] for i in range(0, len(PNG_B64), 10)) + "!!"
    assert await bridge._send_screenshot(noisy, "1", conn) is True
    assert conn.files[0].data == PNG


class FailingTempfile:
    """``tempfile`` whose file fails after part of the data is written, or on closing."""

    def __init__(self, fail_on):
        self.fail_on = fail_on
        self.created = []

    def NamedTemporaryFile(self, **kwargs):
        real = tempfile.NamedTemporaryFile(**kwargs)
        self.created.append((real.name, kwargs))
        outer = self

        class Sabotaged:
            name = real.name

            def __enter__(self):
                return self

            def __exit__(self, *exc):
                real.close()
                if outer.fail_on == "close":
                    raise OSError(28, "No space left on device")

            def write(self, data):
                real.write(data[: len(data) // 2])
                real.flush()
                if outer.fail_on == "write":
                    raise OSError(28, "No space left on device")
                return real.write(data[len(data) // 2:])

        return Sabotaged()


@pytest.mark.parametrize("fail_on", ["write", "close"])
async def test_a_part_written_screenshot_is_removed(bridge, caplog, tmpdir_only, monkeypatch, fail_on):
    fake = FailingTempfile(fail_on)
    monkeypatch.setattr(chatrelay, "tempfile", fake)
    conn = FakeDiscordConnector()
    assert await bridge._send_screenshot(PNG_B64, "1", conn) is False
    [(path, kwargs)] = fake.created
    assert kwargs == {"suffix": ".png", "delete": False}
    assert not os.path.exists(path) and list(tmpdir_only.iterdir()) == []
    assert conn.files == []
    assert records(caplog, logging.ERROR) == ["Failed to send screenshot to Discord: [Errno 28] No space left on device"]


async def test_a_failing_removal_fails_the_screenshot(bridge, caplog, tmpdir_only, monkeypatch):
    removals = []

    class LockedPath:
        def __init__(self, path):
            self.path = path

        def unlink(self, **kwargs):
            removals.append((self.path, kwargs))
            raise PermissionError("file in use")

    monkeypatch.setattr(chatrelay, "Path", LockedPath)
    conn = FakeDiscordConnector()
    assert await bridge._send_screenshot(PNG_B64, "1", conn) is False
    assert removals == [(conn.files[0].path, {"missing_ok": True})]
    assert records(caplog) == ["Screenshot sent to Discord", "Failed to send screenshot to Discord: file in use"]
    os.unlink(conn.files[0].path)


@pytest.mark.parametrize("removal_fails", [False, True])
async def test_a_cancelled_upload_still_removes_the_file(bridge, tmpdir_only, monkeypatch, caplog, removal_fails):
    started = Gate()
    if removal_fails:
        class LockedPath:
            def __init__(self, path):
                pass

            def unlink(self, missing_ok=False):
                os.unlink(SlowConnector.path)
                raise PermissionError("file in use")

        monkeypatch.setattr(chatrelay, "Path", LockedPath)

    class SlowConnector:
        path = None

        async def send_file(self, path, caption=None, channel_id=None):
            SlowConnector.path = path
            started.open()
            await asyncio.sleep(30)

    task = asyncio.create_task(bridge._send_screenshot(PNG_B64, "1", SlowConnector()))
    await started.wait(5)
    assert os.path.exists(SlowConnector.path)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):      # the cancellation wins over the failed removal
        await task
    assert list(tmpdir_only.iterdir()) == []
    assert records(caplog, logging.ERROR) == (["Failed to send screenshot to Discord: file in use"]
                                              if removal_fails else [])


# --------------------------------------------------------------- references


async def test_turns_keep_no_reference_to_their_inputs(host_state, discord, web, bridge, tmpdir_only, caplog):
    events = [ev("text", content="a"), tool("shell", operation="x"),
              ev("tool_result", screenshot=True, image_base64=PNG_B64), ev("error", message="m"), ev("done")]
    text = "".join(["unique ", "text"])
    metadata = {"channel_id": "1"}
    watched = (text, metadata, *events)
    caplog.set_level(logging.CRITICAL, LOGGER)    # kept log records would hold the failures' tracebacks
    before = [sys.getrefcount(o) for o in watched]
    for failing in (False, True):
        for _ in range(20):
            script = events + [Boom("x")] if failing else events
            await turn(host_state, bridge, script, text=text, metadata=metadata)
    del script
    host_state["agent"] = None
    for recorded in (web.messages, discord.files, discord.raw, discord.calls, discord.messages):
        recorded.clear()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before
