"""The reference host (``orvex_host``) without a browser: what it accepts from
clients, its services, the skills API, settings, and the streamed agent
against an OpenAI-compatible service."""

from __future__ import annotations

import asyncio
import json
import math
import os
import threading
import time
import types

import pytest
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import StreamingResponse
from starlette.routing import Route
from websockets.asyncio.client import connect
from websockets.exceptions import InvalidStatus

from support.access import AUTH, TOKEN, client, sockhub
from support.doubles import wait_until
from support.servers import serve_app, serve_app_async
from support.web_home import use_skill_home

from orvex_host import checks
from orvex_host.agents import ChatCompletionsAgent, OfflineAgent
from orvex_host.app import create_app
from orvex_host.config import Settings, load_settings
from orvex_host.discord_link import DiscordConnector, split_text
from orvex_host.services import Guardrails, Heartbeat, Memory


async def _recv(ws, timeout: float = 10.0) -> dict:
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def _turn(ws) -> list[dict]:
    out = []
    while not out or out[-1]["type"] not in ("done", "cancelled"):
        out.append(await _recv(ws))
    return out


@pytest.fixture
def skill_home(tmp_path, monkeypatch):
    folders = use_skill_home(monkeypatch, tmp_path)
    for name in ("ORVEX_LLM_BASE_URL", "ANTHROPIC_API_KEY", "DISCORD_BOT_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    return folders


@pytest.fixture
def settings(skill_home):
    return Settings(data_dir=skill_home.root / ".orvex", computer_use=False, token=TOKEN)


# --------------------------------------------------------------------------
# what clients may send


@pytest.mark.parametrize("message, problem", [
    ({"type": "heartbeat_control", "action": "start", "interval": 0}, "positive"),
    ({"type": "heartbeat_control", "action": "start", "interval": -5}, "positive"),
    ({"type": "heartbeat_control", "action": "start", "interval": math.nan}, "positive"),
    ({"type": "heartbeat_control", "action": "start", "interval": math.inf}, "positive"),
    ({"type": "heartbeat_control", "action": "start", "interval": 10 ** 400}, "positive"),
    ({"type": "heartbeat_control", "action": "start", "interval": "60"}, "number"),
    ({"type": "heartbeat_control", "action": "start", "interval": True}, "number"),
    ({"type": "heartbeat_control", "action": "start", "interval": 8 * 24 * 3600}, "a week"),
    ({"type": "resume_conversation", "conversation_id": 5}, "Invalid conversation id"),
    ({"type": "resume_conversation", "conversation_id": "../etc/passwd"}, "Invalid conversation id"),
    ({"type": "resume_conversation", "conversation_id": "a" * 65}, "Invalid conversation id"),
    ({"type": "resume_conversation", "conversation_id": "nosuchone"}, "Unknown conversation"),
    ({"type": "resume_conversation"}, "Invalid conversation id"),
    ({"type": "approve", "approval_id": ["x"], "approved": True}, "Invalid approval id"),
    ({"type": "approve", "approval_id": "abc", "approved": "yes"}, "true or false"),
    ({"type": "chat", "content": 5}, "must be text"),
    ({"type": "chat", "content": "hi", "attachments": "x"}, "Attachments"),
    ([1, 2], "JSON objects"),
])
def test_refused_client_messages(message, problem):
    assert problem in checks.message_problem(message, lambda cid: cid == "known")


@pytest.mark.parametrize("message", [
    {"type": "heartbeat_control", "action": "start", "interval": 0.5},
    {"type": "heartbeat_control", "action": "start"},
    {"type": "heartbeat_control", "action": "stop", "interval": -1},  # only "start" uses it
    {"type": "resume_conversation", "conversation_id": "known"},
    {"type": "approve", "approval_id": "abc123"},
    {"type": "chat", "content": "hello", "attachments": [{"name": "a.txt"}], "computer_use": True},
    {"type": "ping"},
    {"type": "whatever"},
])
def test_accepted_client_messages(message):
    assert checks.message_problem(message, lambda cid: cid == "known") is None


async def test_bad_values_get_an_error_and_change_nothing(settings):
    from orvex.gateway import server

    app = create_app(settings)
    state = server.get_state()
    heartbeat, agent = state["heartbeat"], state["agent"]
    async with serve_app_async(app) as port:
        async with sockhub(port) as ws:
            await ws.send(json.dumps({"type": "chat", "content": "hello"}))
            await _turn(ws)
            current = agent.conversation.current_id
            for bad in [{"type": "heartbeat_control", "action": "start", "interval": -1},
                        {"type": "heartbeat_control", "action": "start", "interval": "1e999"},
                        {"type": "resume_conversation", "conversation_id": "ffffffffffff"},
                        {"type": "resume_conversation", "conversation_id": {"a": 1}}]:
                await ws.send(json.dumps(bad))
                reply = await _recv(ws)
                assert reply["type"] == "error" and reply["message"], bad
            # Frames the gateway could not read: not JSON, nested past the
            # parser's depth, binary.
            for frame, problem in [("not json", "Messages must be JSON objects"),
                                   ("[" * 100000 + "]" * 100000, "Messages must be JSON objects"),
                                   (b'{"type": "ping"}', "Messages must be JSON objects sent as text frames")]:
                await ws.send(frame)
                assert await _recv(ws) == {"type": "error", "message": problem}
            # Nothing changed, and the connection still works.
            assert (heartbeat.is_running, heartbeat.interval) == (False, 300.0)
            assert agent.conversation.current_id == current
            await ws.send(json.dumps({"type": "heartbeat_control", "action": "start", "interval": 30}))
            assert await _recv(ws) == {"type": "heartbeat_status", "status": "running", "interval": 30}
            assert heartbeat.is_running and heartbeat.interval == 30
            await ws.send(json.dumps({"type": "heartbeat_control", "action": "stop"}))
            assert (await _recv(ws))["status"] == "stopped"


async def test_pages_of_other_sites_are_refused(settings):
    app = create_app(settings)
    async with serve_app_async(app) as port:
        url = "ws://127.0.0.1:%d/sockhub" % port
        with pytest.raises(InvalidStatus) as refused:
            await connect(url, origin="http://evil.example", additional_headers=AUTH)
        assert refused.value.response.status_code == 403
        async with connect(url, origin="http://127.0.0.1:%d" % port, additional_headers=AUTH) as ws:
            await ws.send(json.dumps({"type": "ping"}))
            assert await _recv(ws) == {"type": "pong"}
        import httpx

        async with client(port) as http:
            answer = await http.post("/api/skills/x/run", json={}, headers={"Origin": "http://evil.example"})
            assert answer.status_code == 403
            assert (await http.get("/")).status_code == 200
            # A name of another site pointed at this machine (DNS rebinding).
            rebound = await http.get("/api/conversations", headers={"Host": "evil.example:%d" % port})
            assert rebound.status_code == 400  # the Host rule
            local = await http.get("/api/conversations", headers={"Host": "localhost:%d" % port})
            assert local.status_code == 200


# A Host or Origin that does not parse as an address: refused like a page of
# another site, never a server error.
MALFORMED_HEADERS = [
    {"Host": "["},
    {"Host": "127.0.0.1:["},
    {"Host": "[::1"},
    {"Host": "localhost]"},
    {"Host": "[nonsense]"},
    {"Host": "127.0.0.1", "Origin": "http://["},
    {"Host": "127.0.0.1", "Origin": "http://127.0.0.1]"},
]


@pytest.mark.parametrize("method", ["GET", "POST"])
@pytest.mark.parametrize("headers", MALFORMED_HEADERS)
async def test_malformed_host_or_origin_is_refused(settings, method, headers):
    import httpx

    transport = httpx.ASGITransport(app=create_app(settings), raise_app_exceptions=True)
    async with httpx.AsyncClient(transport=transport, base_url="http://127.0.0.1", headers=AUTH) as http:
        answer = await http.request(method, "/api/status", headers=headers)
    # The Host rule (Starlette's) answers 400, the Origin rule 403.
    assert (answer.status_code, answer.text) in [(400, "Invalid host header"),
                                                 (403, '{"detail":"Request from another site refused"}')]


@pytest.mark.parametrize("headers", MALFORMED_HEADERS)
async def test_malformed_host_or_origin_closes_the_handshake(settings, headers):
    app = create_app(settings)
    sent = []

    async def receive():
        return {"type": "websocket.connect"}

    async def send(message):
        sent.append(message)

    scope = {"type": "websocket", "path": "/sockhub", "headers":
             [(k.lower().encode("latin-1"), v.encode("latin-1")) for k, v in headers.items()]}
    await app(scope, receive, send)
    # Refused before the handshake is accepted: closed, or answered 400.
    assert sent[0] in ({"type": "websocket.close", "code": 1008},) \
        or (sent[0]["type"] == "websocket.http.response.start" and sent[0]["status"] == 400)
    assert all(m["type"] != "websocket.accept" for m in sent)


# --------------------------------------------------------------------------
# services


async def test_heartbeat_beats_and_refuses_bad_intervals(settings):
    from orvex.gateway.sockhub import manager

    sent = []

    class Client:
        async def send_json(self, message):
            sent.append(message)

    client = Client()
    manager._connections.append(client)
    heartbeat = Heartbeat(60)
    try:
        for bad in (0, -1, math.nan, "5", None):
            with pytest.raises(ValueError):
                heartbeat.start(bad)
            assert (heartbeat.is_running, heartbeat.interval) == (False, 60)
        heartbeat.start(0.02)
        while len(sent) < 2:
            await asyncio.sleep(0.01)
        heartbeat.pause()
        paused_at = heartbeat.beats
        await asyncio.sleep(0.08)
        assert heartbeat.beats == paused_at
        heartbeat.stop()
    finally:
        heartbeat.stop()
        manager._connections.remove(client)
    assert sent[0]["type"] == "heartbeat" and sent[1]["beat"] == 2 and heartbeat.consecutive >= 2


async def test_conversations_are_kept_on_disk(tmp_path):
    memory = Memory(tmp_path / "c")
    agent = OfflineAgent(memory, Guardrails())
    agent.step_delay = 0
    first = await agent.conversation.start_conversation()
    events = [e async for e in agent.process_message("Hello   there\nfriend")]
    assert [e.type for e in events][0] == "thinking" and events[-1].type == "done"
    second = await agent.conversation.start_conversation()

    again = Memory(tmp_path / "c")  # as after a restart
    listed = again.list()
    assert {c["id"] for c in listed} == {first, second}
    assert [c for c in listed if c["id"] == first][0]["title"] == "Hello there friend"
    messages = await again.get_messages(first, limit=200)
    assert [m["role"] for m in messages] == ["user", "assistant"]
    assert messages[1]["content"] == "".join(e.data["content"] for e in events if e.type == "text")
    assert again.exists(first) and not again.exists("../c") and not again.exists("nope")
    with pytest.raises(ValueError):
        await agent.conversation.resume_conversation("nope")
    assert agent.conversation.current_id == second


# Stored files a crash, an older version or a hand edit may leave behind:
# (file name, content, listed as) where "listed as" is (title, updated) or
# None for a file that is not listed at all.
DAMAGED_CONVERSATIONS = [
    ("noid", '{"title": "No id", "updated": 50, "messages": [{"role": "user", "content": "hi"}]}',
     ("No id", 50)),
    ("wordtime", '{"id": "wordtime", "title": "Word time", "updated": "yesterday", "messages": []}',
     ("Word time", 0)),
    ("nulltime", '{"id": "nulltime", "title": "Null time", "updated": null, "messages": []}', ("Null time", 0)),
    ("booltime", '{"id": "booltime", "title": "Bool time", "updated": true, "messages": []}', ("Bool time", 0)),
    ("nantime", '{"id": "nantime", "title": "NaN time", "updated": NaN, "messages": []}', ("NaN time", 0)),
    ("hugetime", '{"id": "hugetime", "title": "Huge time", "updated": 1e999, "messages": []}', ("Huge time", 0)),
    ("oddtitle", '{"id": "oddtitle", "title": {"a": 1}, "updated": 40, "messages": []}', ("", 40)),
    ("renamed", '{"id": "someone-else", "title": "Renamed", "updated": 30, "messages": []}', ("Renamed", 30)),
    ("oddmessages", '{"id": "oddmessages", "title": "Odd messages", "updated": 15, "messages": '
     '[1, "x", null, {"role": "user"}, {"role": "user", "content": ["x"]}, '
     '{"role": "user", "content": "kept"}]}', ("Odd messages", 15)),
    ("nested", "[" * 100_000 + "]" * 100_000, None),
    ("notobject", "[1, 2]", None),
    ("nomessages", '{"id": "nomessages", "updated": 20}', None),
    ("not an id", '{"id": "x", "updated": 10, "messages": []}', None),
]


async def test_damaged_conversation_files_never_hide_the_list(settings, caplog):
    import httpx

    folder = settings.conversations_dir
    folder.mkdir(parents=True)
    for name, content, _ in DAMAGED_CONVERSATIONS:
        (folder / (name + ".json")).write_text(content)
    memory = Memory(folder)
    good = memory.create()
    memory.append(good, "user", "A sound one")
    transport = httpx.ASGITransport(app=create_app(settings))
    caplog.set_level("WARNING", logger="orvex.host")
    async with httpx.AsyncClient(transport=transport, base_url="http://127.0.0.1", headers=AUTH) as http:
        answers = [await http.get("/api/conversations") for _ in range(2)]
    assert [a.status_code for a in answers] == [200, 200]
    listed = answers[0].json()
    assert answers[1].json() == listed
    assert listed[0]["id"] == good and listed[0]["title"] == "A sound one"
    expected = {name: shown for name, _, shown in DAMAGED_CONVERSATIONS if shown}
    assert {c["id"]: (c["title"], c["updated"]) for c in listed[1:]} == expected
    assert [c["updated"] for c in listed] == sorted((c["updated"] for c in listed), reverse=True)
    # One warning per damaged file read (a readable one is read once).
    warned = [r.getMessage() for r in caplog.records if r.name == "orvex.host"]
    for name in expected:
        assert sum(("%s.json" % name) in w for w in warned) == 1, (name, warned)
    assert any("nested.json" in w for w in warned)
    # Listed under its file name, so the page resumes the file it shows.
    assert await Memory(folder).get_messages("noid") == [{"role": "user", "content": "hi"}]
    # Messages no turn can use are left out, and left in the file.
    odd = Memory(folder)
    assert await odd.get_messages("oddmessages") == [{"role": "user", "content": "kept"}]
    odd.append("oddmessages", "assistant", "reply")
    assert [(m["role"], m["content"]) for m in odd.history("oddmessages")] == [("user", "kept"),
                                                                                ("assistant", "reply")]
    assert len(json.loads((folder / "oddmessages.json").read_text())["messages"]) == 7


async def test_offline_agent_shows_every_event_kind(tmp_path):
    guardrails = Guardrails()
    agent = OfflineAgent(Memory(tmp_path), guardrails)
    agent.step_delay = 0

    async def run(text, on_approval=None):
        kinds, events = [], []
        async for event in agent.process_message(text):
            events.append(event)
            kinds.append(event.type)
            if event.type == "tool_approval_needed" and on_approval:
                on_approval(event)
        return kinds, events

    kinds, events = await run("take a screenshot please")
    assert {"thinking", "tool_call", "tool_result", "text_delta", "text", "done"} <= set(kinds)
    shot = [e for e in events if e.type == "tool_result"][0].to_dict()
    assert shot["screenshot"] is True and shot["image_base64"].startswith("iVBOR")

    kinds, events = await run("delete the old notes",
                              lambda e: guardrails.resolve_approval(e.data["approval_id"], True))
    assert kinds.index("tool_approval_needed") < kinds.index("tool_call") and kinds[-1] == "done"
    kinds, events = await run("delete it", lambda e: guardrails.resolve_approval(e.data["approval_id"], False))
    assert "tool_call" not in kinds and "left the file alone" in events[-2].data["content"]

    kinds, _ = await run("show an error")
    assert "error" in kinds and kinds[-1] == "done"

    async def stop_soon():
        await asyncio.sleep(0.3)
        agent.cancel()

    stopper = asyncio.ensure_future(stop_soon())
    kinds, _ = await run("count slowly")
    await stopper
    assert kinds[-1] == "cancelled" and "done" not in kinds

    # A stop while waiting for an approval ends the wait too.
    asyncio.get_running_loop().call_later(0.2, agent.cancel)
    kinds, _ = await run("delete everything")
    assert kinds[-1] == "cancelled" and not guardrails._pending


# --------------------------------------------------------------------------
# the streamed agent against an OpenAI-compatible service


def _stream_service(pieces, fail_after=None):
    requests = []

    async def completions(request: Request):
        requests.append(await request.json())

        async def body():
            for i, piece in enumerate(pieces):
                if fail_after is not None and i == fail_after:
                    raise RuntimeError("service fell over")
                chunk = {"id": "c1", "object": "chat.completion.chunk", "created": 0, "model": "m",
                         "choices": [{"index": 0, "delta": {"content": piece}, "finish_reason": None}]}
                yield "data: %s\n\n" % json.dumps(chunk)
            yield "data: [DONE]\n\n"

        return StreamingResponse(body(), media_type="text/event-stream")

    return Starlette(routes=[Route("/v1/chat/completions", completions, methods=["POST"])]), requests


async def test_chat_completions_agent_streams(tmp_path):
    app, requests = _stream_service(["Hel", "lo ", "there"])
    with serve_app(app) as port:
        memory = Memory(tmp_path)
        agent = ChatCompletionsAgent(memory, Guardrails(), base_url="http://127.0.0.1:%d/v1" % port,
                                     api_key="k", model="tiny-model")
        events = [e.to_dict() async for e in agent.process_message("Say hello")]
        again = [e.to_dict() async for e in agent.process_message("Once more")]
    deltas = [e["content"] for e in events if e["type"] == "text_delta"]
    assert deltas == ["Hel", "lo ", "there"]
    assert [e for e in events if e["type"] == "text"] == [{"type": "text", "content": "Hello there",
                                                                    "html": "<p>Hello there</p>\n"}]
    assert events[-1] == {"type": "done"}
    assert requests[0]["stream"] is True and requests[0]["model"] == "tiny-model"
    # The second request carries the conversation so far.
    assert [(m["role"], m["content"]) for m in requests[1]["messages"][1:]] == [
        ("user", "Say hello"), ("assistant", "Hello there"), ("user", "Once more")]
    assert again[-1] == {"type": "done"}


def _held_service(hold):
    """A chat-completions service whose first request waits at ``hold`` until
    ``release`` is set (at most 30 s); later requests answer at once."""
    state = {"requests": 0, "holding": threading.Event(), "gone": threading.Event(),
             "release": threading.Event()}

    async def wait_for_release():
        state["holding"].set()
        for _ in range(600):
            if state["release"].is_set():
                return
            await asyncio.sleep(0.05)

    def chunk(piece):
        return "data: %s\n\n" % json.dumps({
            "id": "c1", "object": "chat.completion.chunk", "created": 0, "model": "m",
            "choices": [{"index": 0, "delta": {"content": piece}, "finish_reason": None}]})

    async def completions(request: Request):
        state["requests"] += 1
        first = state["requests"] == 1
        if first and hold == "before_headers":
            await wait_for_release()

        async def body():
            try:
                if first and hold == "before_first_chunk":
                    await wait_for_release()
                yield chunk("Hel")
                if first and hold == "after_first_chunk":
                    await wait_for_release()
                yield chunk("lo")
                yield "data: [DONE]\n\n"
            except BaseException:  # the client went away: the response is cancelled
                state["gone"].set()
                raise

        return StreamingResponse(body(), media_type="text/event-stream")

    return Starlette(routes=[Route("/v1/chat/completions", completions, methods=["POST"])]), state


@pytest.mark.parametrize("end", ["stop", "cancel"])
@pytest.mark.parametrize("hold", ["before_headers", "before_first_chunk", "after_first_chunk"])
async def test_chat_completions_turn_ends_at_once_while_the_service_holds(tmp_path, hold, end):
    """A stop ends the turn while the request or the stream still waits for
    the service (the stream is closed), and a cancelled caller stays cancelled."""
    app, service = _held_service(hold)
    with serve_app(app) as port:
        agent = ChatCompletionsAgent(Memory(tmp_path), Guardrails(), base_url="http://127.0.0.1:%d/v1" % port,
                                     api_key="k", model="m")
        events = []

        async def turn(text):
            async for event in agent.process_message(text):
                events.append(event.to_dict())

        running = asyncio.ensure_future(turn("hi"))
        while not service["holding"].is_set():
            await asyncio.sleep(0.02)
        if hold == "after_first_chunk":
            while not events or events[-1]["type"] != "text_delta":
                await asyncio.sleep(0.02)
        if end == "stop":
            agent.cancel()
            # Well before the held service would answer (30 s).
            await asyncio.wait_for(running, 10)
            assert events[-1] == {"type": "cancelled", "message": "Stopped"}
            assert "error" not in [e["type"] for e in events]
        else:
            running.cancel()
            with pytest.raises(asyncio.CancelledError):
                await asyncio.wait_for(running, 10)
            assert events[-1]["type"] not in ("cancelled", "error", "done")
        if hold != "before_headers":  # the response stream was closed, not left open
            assert await asyncio.to_thread(service["gone"].wait, 10)
        service["release"].set()
        # The agent goes on answering.
        events.clear()
        await turn("again")
    assert [e for e in events if e["type"] in ("text", "done")] == [
        {"type": "text", "content": "Hello", "html": "<p>Hello</p>\n"}, {"type": "done"}]


@pytest.mark.parametrize("end", ["stop", "cancel"])
async def test_a_stream_that_arrives_with_the_stop_is_closed(tmp_path, end):
    """The request completes in the very step the stop or the caller's
    cancellation comes: its stream is closed, not left holding a connection."""
    from orvex_host.agents import _Stopped

    agent = OfflineAgent(Memory(tmp_path), Guardrails())
    closed = []

    async def request():
        return "stream"

    async def close(stream):
        closed.append(stream)

    if end == "stop":
        agent.cancel()
        with pytest.raises(_Stopped):
            await agent._until_stopped(request(), discard=close)
    else:
        waiting = asyncio.ensure_future(agent._until_stopped(request(), discard=close))
        await asyncio.sleep(0)  # it waits now; the request finishes in the next step
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
    assert closed == ["stream"]


async def test_chat_completions_client_is_made_off_the_event_loop_once(tmp_path, monkeypatch):
    """Importing the SDK on the first turn takes seconds: it must not hold up
    the event loop, and two first turns at once make one client."""
    app, _ = _stream_service(["Hi"])
    made = []
    plain = ChatCompletionsAgent._get_client

    def slow_first_client(self):
        if self._client is None:
            made.append(threading.get_ident())
            time.sleep(0.3)
        return plain(self)

    monkeypatch.setattr(ChatCompletionsAgent, "_get_client", slow_first_client)
    with serve_app(app) as port:
        agent = ChatCompletionsAgent(Memory(tmp_path), Guardrails(), base_url="http://127.0.0.1:%d/v1" % port,
                                     api_key="k", model="m")

        async def turn(text):
            return [e.to_dict() async for e in agent.process_message(text)]

        turns = await asyncio.gather(turn("one"), turn("two"))
    assert made and made != [threading.get_ident()] and len(made) == 1
    assert [t[-1] for t in turns] == [{"type": "done"}, {"type": "done"}]


async def test_chat_completions_agent_reports_service_failures(tmp_path):
    agent = ChatCompletionsAgent(Memory(tmp_path), Guardrails(), base_url="http://127.0.0.1:9/v1",
                                 api_key="k", model="m")
    agent._get_client().max_retries = 0
    events = [e.to_dict() async for e in agent.process_message("hi")]
    assert [e["type"] for e in events] == ["thinking", "error", "done"]
    assert events[1]["message"].startswith("Model service error: ")


# --------------------------------------------------------------------------
# skills API


SKILL = '''"""Writes a note and a picture.

Params: {"text": "hello"}
"""
import base64
async def run(ctx, params):
    ctx.log("writing")
    path = ctx.write_file("note.txt", params["text"])
    return {"path": path}
'''


async def test_skills_api_runs_and_serves_only_the_skills_own_files(settings, skill_home):
    import httpx

    skill_home.script("writer", SKILL)
    skill_home.script("bad name", SKILL)  # not a valid skill name: not listed
    (skill_home.output / "other").mkdir(parents=True)
    (skill_home.output / "other" / "secret.txt").write_text("not yours")
    (skill_home.root / "outside.txt").write_text("outside")
    async with serve_app_async(create_app(settings)) as port:
        async with client(port) as http:
            listed = (await http.get("/api/skills")).json()
            assert listed["skills"] == [{"name": "writer", "description": "Writes a note and a picture.",
                                         "example": {"text": "hello"}}]
            record = (await http.post("/api/skills/writer/run", json={"params": {"text": "hi there"}})).json()
            assert record["success"] is True, record
            assert record["files"] == [{"name": "note.txt", "url": "/api/skills/writer/files/note.txt"}]
            assert any(line.endswith("writing") for line in record["logs"])
            served = await http.get(record["files"][0]["url"])
            assert served.status_code == 200 and served.text == "hi there"

            os.symlink(skill_home.root / "outside.txt", skill_home.output / "writer" / "link.txt")
            for path in ["/api/skills/writer/files/..%2Fother%2Fsecret.txt",
                         "/api/skills/writer/files/%2E%2E",
                         "/api/skills/writer/files/link.txt",
                         "/api/skills/..%2Fskill_output%2Fother/files/secret.txt",
                         "/api/skills/writer/files/missing.txt"]:
                assert (await http.get(path)).status_code == 404, path
            # Nor offered: the page links only what it serves.
            again = (await http.post("/api/skills/writer/run", json={"params": {"text": "x"}})).json()
            assert again["success"] is True and [f["name"] for f in again["files"]] == ["note.txt"]
            assert (await http.post("/api/skills/nope/run", json={"params": {}})).status_code == 404
            assert (await http.post("/api/skills/writer/run", json={"params": [1]})).status_code == 422
            failed = (await http.post("/api/skills/writer/run", json={"params": {}})).json()
            assert failed["success"] is False and failed["error"].startswith("KeyError")


@pytest.mark.parametrize("filename, media_type, disposition", [
    ("page.html", "text/html", 'attachment; filename="page.html"'),
    ("chart.svg", "image/svg+xml", 'attachment; filename="chart.svg"'),
    ("notes.txt", "text/plain", 'attachment; filename="notes.txt"'),
    ("data", "application/octet-stream", 'attachment; filename="data"'),
    ('say "hi"; x=1.html', "text/html",
     "attachment; filename=\"say__hi___x_1.html\"; filename*=UTF-8''say%20%22hi%22%3B%20x%3D1.html"),
    ("café.txt", "text/plain", "attachment; filename=\"caf_.txt\"; filename*=UTF-8''caf%C3%A9.txt"),
    ("shot.png", "image/png", None),
    ("photo.JPG", "image/jpeg", None),
    ("anim.gif", "image/gif", None),
    ("pic.webp", "image/webp", None),
])
async def test_skill_output_files_cannot_act_as_pages_of_the_host(settings, skill_home, filename, media_type,
                                                                    disposition):
    import httpx
    from urllib.parse import quote

    folder = skill_home.output / "writer"
    folder.mkdir(parents=True)
    (folder / filename).write_bytes(b"<script>parent.postMessage(1, '*')</script>")
    transport = httpx.ASGITransport(app=create_app(settings))
    async with httpx.AsyncClient(transport=transport, base_url="http://127.0.0.1", headers=AUTH) as http:
        served = await http.get("/api/skills/writer/files/" + quote(filename))
    assert served.status_code == 200
    assert served.headers["content-type"].split(";")[0] == media_type
    assert served.headers["x-content-type-options"] == "nosniff"
    assert served.headers["content-security-policy"] == "sandbox"
    assert served.headers.get("content-disposition") == disposition


# --------------------------------------------------------------------------
# screen control: the values a model sends, checked before any X11 call


@pytest.fixture
def x11(monkeypatch):
    """An X11Executor for a 1024x768 screen shown to the model at half size,
    without a display: its xdotool runs and sleeps are recorded instead."""
    from orvex_host import screen

    executor = screen.X11Executor.__new__(screen.X11Executor)
    executor.display = ":99"
    executor.monitor = {"left": 0, "top": 0, "width": 1024, "height": 768}
    executor.width, executor.height, executor.scale = 1024, 768, 0.5
    executor.shown_width, executor.shown_height = 512, 384
    calls: list[tuple] = []
    executor._xdotool = lambda *args: calls.append(args) or ""
    monkeypatch.setattr(screen.time, "sleep", lambda seconds: calls.append(("sleep", seconds)))
    executor.calls = calls
    return executor


@pytest.mark.parametrize("action, params, problem", [
    ("wait", {"duration": [1]}, "Invalid duration"),
    ("wait", {"duration": "soon"}, "Invalid duration"),
    ("wait", {"duration": math.nan}, "Invalid duration"),
    ("wait", {"duration": -1}, "Invalid duration"),
    ("wait", {"duration": True}, "Invalid duration"),
    ("hold_key", {"text": "shift", "duration": {"s": 1}}, "Invalid duration"),
    ("scroll", {"scroll_direction": ["up"]}, "Unknown scroll direction"),
    ("scroll", {"coordinate": [5, 5], "scroll_direction": {"up": 1}}, "Unknown scroll direction"),
    ("scroll", {"scroll_direction": "up", "scroll_amount": [3]}, "Invalid scroll_amount"),
    ("scroll", {"scroll_direction": "up", "scroll_amount": math.nan}, "Invalid scroll_amount"),
    ("left_click", {"coordinate": [1e999, 5]}, "Invalid coordinate"),
    ("left_click", {"coordinate": "12"}, "Invalid coordinate"),
    ("left_click", {"coordinate": [[1], 2]}, "Invalid coordinate"),
    ("left_click", {"coordinate": [512, 5]}, "outside the screen"),
    ("left_click_drag", {"start_coordinate": {"x": 1}, "coordinate": [5, 5]}, "Invalid coordinate"),
    ("left_click_drag", {"coordinate": [5, 5]}, "needs start_coordinate"),
    ("type", {"coordinate": [5, 5], "text": ["a"]}, "needs text"),
    ("key", {"text": 5}, "needs text"),
    ("mouse_move", {}, "needs a coordinate"),
    (["left_click"], {}, "Unknown action"),
    ("bogus", {"coordinate": [5, 5]}, "Unknown action"),
])
def test_screen_actions_refuse_bad_values_before_touching_the_screen(x11, action, params, problem):
    result = x11.execute_action(action, **params)
    assert result["type"] == "error" and problem in result["error"], result
    assert x11.calls == []


@pytest.mark.parametrize("action, params, calls", [
    ("wait", {}, [("sleep", 1.0)]),
    ("wait", {"duration": 2}, [("sleep", 2.0)]),
    ("wait", {"duration": 0}, [("sleep", 0.0)]),
    ("wait", {"duration": None}, [("sleep", 1.0)]),
    ("wait", {"duration": "2.5"}, [("sleep", 2.5)]),
    ("wait", {"duration": 1e999}, [("sleep", 10.0)]),
    ("hold_key", {"text": "shift", "duration": 3}, [("keydown", "--", "shift"), ("sleep", 3.0),
                                                    ("keyup", "--", "shift")]),
    ("scroll", {"coordinate": [10, 20], "scroll_direction": "up", "scroll_amount": 1e999},
     [("mousemove", "--sync", "20", "40"), ("click", "--repeat", "50", "4")]),
    ("scroll", {"scroll_amount": -4}, [("click", "--repeat", "1", "5")]),
    ("scroll", {"scroll_amount": 2.7}, [("click", "--repeat", "2", "5")]),
    ("left_click_drag", {"start_coordinate": [1, 2], "coordinate": [3, 4]},
     [("mousemove", "--sync", "6", "8"), ("mousemove", "--sync", "2", "4"), ("mousedown", "1"),
      ("mousemove", "--sync", "6", "8"), ("mouseup", "1")]),
    ("type", {"text": "-rf"}, [("type", "--delay", "12", "--", "-rf")]),
])
def test_screen_actions_with_sound_values(x11, action, params, calls):
    assert x11.execute_action(action, **params) == {"type": "text", "text": "%s done" % action}
    assert x11.calls == calls


# --------------------------------------------------------------------------
# settings, computer use and Discord status


def test_settings_from_file_and_environment(tmp_path):
    (tmp_path / "host.json").write_text(json.dumps({
        "port": 9000, "llm_model": "from-file", "heartbeat_interval": -3, "discord_channels": [1, 2],
        "llm_api_key": "never-from-a-file"}))
    settings = load_settings({"ORVEX_LLM_MODEL": "from-env", "ORVEX_DISCORD_USERS": "7, 8",
                              "ORVEX_COMPUTER_USE": "off", "ORVEX_PORT": "nonsense",
                              "ORVEX_TOKEN": "pinned-secret-0123456789", "DISCORD_BOT_TOKEN": "bot-secret"}, data_dir=tmp_path)
    assert (settings.port, settings.llm_model, settings.heartbeat_interval) == (9000, "from-env", 300.0)
    assert (settings.discord_channels, settings.discord_users, settings.computer_use) == ([1, 2], [7, 8], False)
    # Secrets come from the environment only, and never show in a repr.
    assert settings.llm_api_key.get_secret_value() == ""
    assert settings.token.get_secret_value() == "pinned-secret-0123456789"
    assert settings.discord_bot_token.get_secret_value() == "bot-secret"
    assert not any(word in repr(settings) for word in ("never", "pinned-secret-0123456789", "bot-secret"))
    (tmp_path / "host.json").write_text("[broken")
    assert load_settings({}, data_dir=tmp_path).port == 8765


def _readme_settings() -> dict[str, tuple[str, str]]:
    """The README's settings table: variable -> (host.json cell, default cell)."""
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    table = readme.split("### Settings", 1)[1].split("\n### ", 1)[0]
    rows = {}
    for line in table.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) >= 4 and cells[0].startswith("`"):
            rows[cells[0].strip("`")] = (cells[1], cells[2])
    return rows


def test_the_readme_lists_every_setting_with_its_default():
    from pydantic import SecretStr

    from orvex_host.config import env_name, file_keys

    rows = _readme_settings()
    for name, field in Settings.model_fields.items():
        if name == "data_dir":
            continue
        variable = env_name(name)
        assert variable in rows, "README's settings table lacks %s" % variable
        key_cell, default_cell = rows[variable]
        assert key_cell == ("`%s`" % name if name in file_keys() else "(environment only)"), variable
        default = field.get_default(call_default_factory=True)
        if isinstance(default, SecretStr):
            default = default.get_secret_value()
        if default in ("", []):
            shown = "none"
        elif isinstance(default, bool):
            shown = str(default).lower()
        elif isinstance(default, float) and default.is_integer():
            shown = str(int(default))
        else:
            shown = str(default)
        assert shown in default_cell, (variable, shown, default_cell)
    # And the other way: every ORVEX_ variable the table names is a setting.
    known = {env_name(name) for name in Settings.model_fields}
    assert {v for v in rows if v.startswith("ORVEX_")} <= known


def test_a_pinned_token_must_be_long_enough(tmp_path, caplog):
    assert load_settings({"ORVEX_TOKEN": "short"}, data_dir=tmp_path).token.get_secret_value() == ""
    assert "ORVEX_TOKEN" in caplog.text and "short" not in caplog.text
    # Never from host.json, which the host may show.
    (tmp_path / "host.json").write_text(json.dumps({"token": "from-a-file-0123456789"}))
    assert load_settings({}, data_dir=tmp_path).token.get_secret_value() == ""


@pytest.mark.parametrize("env, in_file, expected", [
    ({"ORVEX_HEARTBEAT_INTERVAL": "1000000"}, {}, 300.0),
    ({"ORVEX_HEARTBEAT_INTERVAL": "1e999"}, {}, 300.0),
    ({"ORVEX_HEARTBEAT_INTERVAL": "-1"}, {}, 300.0),
    ({"ORVEX_HEARTBEAT_INTERVAL": "604800"}, {}, 604800.0),
    ({"ORVEX_HEARTBEAT_INTERVAL": "0.5"}, {}, 0.5),
    ({}, {"heartbeat_interval": 604801}, 300.0),
    ({}, {"heartbeat_interval": 10 ** 400}, 300.0),
    ({}, {"heartbeat_interval": 60}, 60.0),
    ({"ORVEX_HEARTBEAT_INTERVAL": "1000000"}, {"heartbeat_interval": 60}, 60.0),
])
def test_heartbeat_interval_setting_keeps_the_heartbeats_bounds(tmp_path, skill_home, caplog, env, in_file, expected):
    (tmp_path / "host.json").write_text(json.dumps(in_file))
    settings = load_settings(env, data_dir=tmp_path)
    assert settings.heartbeat_interval == expected
    if expected == 300.0:
        assert "Ignoring" in caplog.text and "heartbeat" in caplog.text
    # The host starts with it.
    create_app(settings)
    from orvex.gateway import server

    assert server.get_state()["heartbeat"].interval == expected


@pytest.mark.parametrize("raw, expected", [
    ("123, 456", [123, 456]),
    ("123 456", [123, 456]),
    ("[123, 456]", [123, 456]),
    ("  [123,456]  ", [123, 456]),
    ('["123", 456]', [123, 456]),
    ("[]", []),
    ("[123, 456", []),
    ("[[1]]", []),
    ("[1e400]", []),
    ("abc", []),
])
def test_discord_ids_from_the_environment(tmp_path, raw, expected):
    settings = load_settings({"ORVEX_DISCORD_CHANNELS": raw, "ORVEX_DISCORD_USERS": raw}, data_dir=tmp_path)
    assert settings.discord_channels == settings.discord_users == expected
    # The same list in host.json reads the same.
    if raw.strip().startswith("["):
        try:
            (tmp_path / "host.json").write_text(json.dumps({"discord_channels": json.loads(raw)}))
        except ValueError:
            return
        assert load_settings({}, data_dir=tmp_path).discord_channels == expected


@pytest.mark.parametrize("env, settings_kw, cu_line, discord_line", [
    ({}, {}, "no ANTHROPIC_API_KEY", "no DISCORD_BOT_TOKEN"),
    ({"ANTHROPIC_API_KEY": "k", "DISPLAY": ""}, {}, "no X display", "no DISCORD_BOT_TOKEN"),
    ({}, {"discord_bot_token": "t"}, "no ANTHROPIC_API_KEY", "ORVEX_DISCORD_CHANNELS"),
    ({}, {"computer_use": False}, "turned off", "no DISCORD_BOT_TOKEN"),
])
async def test_status_says_why_a_service_is_off(skill_home, monkeypatch, env, settings_kw, cu_line, discord_line):
    import httpx

    for key, value in env.items():
        monkeypatch.setenv(key, value)
    settings = Settings(data_dir=skill_home.root / ".orvex", anthropic_api_key=env.get("ANTHROPIC_API_KEY", ""),
                        token=TOKEN, **settings_kw)
    async with serve_app_async(create_app(settings)) as port:
        async with client(port) as http:
            status = (await http.get("/api/status")).json()
    assert status["computer_use"]["on"] is False and cu_line in status["computer_use"]["line"]
    assert status["discord"]["on"] is False and discord_line in status["discord"]["line"]
    assert status["agent"]["kind"] == "offline"


async def test_discord_connector_hands_on_only_allowed_senders():
    connector = DiscordConnector("token", channels=[10], users=[20])
    received = []

    async def handler(text, metadata):
        received.append((text, metadata))

    connector.set_message_handler(handler)
    me = types.SimpleNamespace(id=1)
    client = types.SimpleNamespace(user=me)

    def message(channel, author, content="hi", bot=False):
        return types.SimpleNamespace(
            content=content, channel=types.SimpleNamespace(id=channel),
            author=types.SimpleNamespace(id=author, name="ann", display_name="Ann", bot=bot))

    for m in [message(10, 5), message(99, 20), message(99, 5), message(10, 1), message(10, 6, bot=True),
              message(10, 5, content="")]:
        await connector._incoming(client, m)
    assert received == [("hi", {"author_name": "ann", "author_display_name": "Ann", "channel_id": "10"}),
                        ("hi", {"author_name": "ann", "author_display_name": "Ann", "channel_id": "99"})]
    assert connector.is_configured and not DiscordConnector("token", [], []).is_configured
    assert split_text("a" * 4500) == ["a" * 2000, "a" * 2000, "a" * 500]
    assert split_text("line one\n" + "b" * 1995) == ["line one", "b" * 1995]


def _stopping_connector(run_client, close):
    """A connector whose discord.py client is ``close`` and ``run_client()``."""
    connector = DiscordConnector("token", channels=[10], users=[])
    connector._client = types.SimpleNamespace(close=close)
    connector._task = asyncio.create_task(run_client())
    connector.status = "connected as bot"
    return connector, connector._task


@pytest.mark.parametrize("cancelled_in, task_swallows", [("close", False), ("wait", False), ("wait", True)])
async def test_a_cancelled_discord_stop_keeps_its_own_cancellation(cancelled_in, task_swallows):
    """The caller of stop() is cancelled while the client closes or while its
    task winds down: asyncio hands that cancellation on to the task, which
    ends with a CancelledError or swallows it; either way the caller sees its
    cancellation, and the client's task is ended all the same."""
    winding_down, release = asyncio.Event(), asyncio.Event()

    async def run_client():
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            winding_down.set()
        while not release.is_set():
            try:
                await release.wait()
            except asyncio.CancelledError:
                if not task_swallows:
                    raise

    async def close():
        if cancelled_in == "close":
            await asyncio.Event().wait()

    connector, client_task = _stopping_connector(run_client, close)
    await asyncio.sleep(0)
    reached = []

    async def caller():
        reached.append("stop")
        await connector.stop()
        reached.append("after stop")

    stopping = asyncio.create_task(caller())
    if cancelled_in == "wait":
        await wait_until(winding_down.is_set)       # stop() waits for the task it cancelled
    else:
        await asyncio.sleep(0.01)                   # stop() waits for the close
        assert not winding_down.is_set()
    stopping.cancel()
    await asyncio.sleep(0.01)
    release.set()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(stopping, 5)
    await asyncio.wait_for(asyncio.gather(client_task, return_exceptions=True), 5)
    assert reached == ["stop"] and winding_down.is_set()
    assert connector.status == "stopped" and connector._task is None


@pytest.mark.parametrize("ending", ["cancelled", "failed"])
async def test_an_uncancelled_discord_stop_reports_only_a_failed_client(caplog, ending):
    async def run_client():
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            if ending == "failed":
                raise ConnectionResetError("gateway gone") from None
            raise

    async def close():
        pass

    connector, client_task = _stopping_connector(run_client, close)
    await asyncio.sleep(0)
    await connector.stop()
    assert asyncio.current_task().cancelling() == 0 and client_task.done()
    assert connector.status == "stopped"
    reported = [(r.getMessage(), r.exc_info[0]) for r in caplog.records if r.name == "orvex.host.discord"]
    assert reported == ([("Discord client ended with an error", ConnectionResetError)] if ending == "failed"
                        else [])


async def test_discord_connector_closes_its_client_when_the_login_fails(monkeypatch, caplog):
    import discord

    clients = []

    class RefusedClient:
        user = None

        def __init__(self, **kwargs):
            self.closed = False
            clients.append(self)

        def event(self, handler):
            return handler

        async def start(self, token):
            raise discord.LoginFailure("Improper token has been passed.")

        async def close(self):
            self.closed = True

    monkeypatch.setattr(discord, "Client", RefusedClient)
    connector = DiscordConnector("bad-token", channels=[10], users=[])
    with pytest.raises(discord.LoginFailure, match="Improper token"):
        await connector.start()
    assert [c.closed for c in clients] == [True]
    assert connector.status == "failed" and connector._client is None and connector._task is None
    # The failure is the caller's to report (the host's status line says it), not logged here too.
    assert not [r for r in caplog.records if r.name == "orvex.host.discord"]


# --------------------------------------------------------------------------
# the serve command


@pytest.mark.parametrize("wanted", [0, 65535])  # 0: a free port; the last one has no next
def test_a_busy_port_is_reported_before_any_set_up(wanted):
    import socket
    import subprocess
    import sys

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with socket.socket() as taken:
        try:
            taken.bind(("127.0.0.1", wanted))
        except OSError as exc:
            pytest.skip("port %d is not free here: %s" % (wanted, exc))
        taken.listen()
        port = taken.getsockname()[1]
        other = port + 1 if port < 65535 else port - 1
        script = subprocess.run(["bash", "scripts/serve.sh", "--port", str(port)], cwd=root,
                                capture_output=True, text=True, timeout=60)
        host = subprocess.run([sys.executable, "-m", "orvex_host", "--port", str(port)],
                              capture_output=True, text=True, timeout=60)
    assert script.returncode == 1
    assert "port %d on 127.0.0.1 is already in use" % port in script.stderr
    assert "bash scripts/serve.sh --port %d" % other in script.stderr
    assert "setup:" not in script.stderr + script.stdout
    assert host.returncode == 2 and "Choose another one: --port %d" % other in host.stderr


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.parametrize("flag", [["--port", "70000"], ["--port", "65536"], ["--port=99999999999999999999"],
                                  ["--port", "-1"], ["--port", "abc"], ["--port", "80.5"], ["--port", ""],
                                  ["--port"]])
def test_a_port_out_of_range_is_refused_at_once(tmp_path, flag):
    import subprocess
    import sys

    env = dict(os.environ, HOME=str(tmp_path))
    script = subprocess.run(["bash", "scripts/serve.sh", *flag], cwd=ROOT, env=env,
                            capture_output=True, text=True, timeout=60)
    assert script.returncode == 2
    assert script.stderr.startswith("serve: --port needs a port number from 1 to 65535")
    assert len(script.stderr.splitlines()) == 1 and script.stdout == ""
    if len(flag) == 1 and "=" not in flag[0]:
        return  # argparse's own message for a missing value
    host = subprocess.run([sys.executable, "-m", "orvex_host", *flag], env=env,
                          capture_output=True, text=True, timeout=60)
    assert host.returncode == 2 and host.stdout == ""
    assert host.stderr.startswith("python -m orvex_host: --port needs a port number from 1 to 65535")
    assert len(host.stderr.splitlines()) == 1


@pytest.mark.parametrize("flag, env_port, file_port, reported", [
    (None, None, "A", "A"),              # host.json's port
    (None, "B", "A", "B"),               # the environment over host.json
    ("A", "B", "A", "A"),                # the flag over both
    (None, "nonsense", "A", "A"),        # an unusable setting is ignored
    (None, "70000", "A", "A"),
])
def test_serve_takes_the_port_from_the_settings(tmp_path, flag, env_port, file_port, reported):
    """The busy-port check sees the port the server would take; two busy
    ports tell which one it chose (a free one would start the set-up)."""
    import socket
    import subprocess

    with socket.socket() as a, socket.socket() as b:
        for taken in (a, b):
            taken.bind(("127.0.0.1", 0))
            taken.listen()
        ports = {"A": a.getsockname()[1], "B": b.getsockname()[1]}
        (tmp_path / ".orvex").mkdir()
        (tmp_path / ".orvex" / "host.json").write_text(json.dumps({"port": ports[file_port]}))
        env = {k: v for k, v in os.environ.items() if k != "ORVEX_PORT"}
        env["HOME"] = str(tmp_path)
        if env_port:
            env["ORVEX_PORT"] = str(ports.get(env_port, env_port))
        args = ["--port", str(ports[flag])] if flag else []
        script = subprocess.run(["bash", "scripts/serve.sh", *args], cwd=ROOT, env=env,
                                capture_output=True, text=True, timeout=60)
    assert script.returncode == 1, script.stderr
    assert "serve: port %d on 127.0.0.1 is already in use" % ports[reported] in script.stderr
    assert "setup:" not in script.stderr + script.stdout


def test_set_up_stops_at_once_on_a_python_too_old():
    import glob
    import subprocess

    pyenv = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    found = sorted(glob.glob(os.path.join(pyenv, "versions/3.*/bin/python3.*[0-9]"))
                   + glob.glob("/usr/bin/python3.[5-9]") + glob.glob("/usr/bin/python3.10"))
    old = [p for p in found if subprocess.run([p, "-c", "import sys; sys.exit(sys.version_info >= (3, 11))"]
                                              ).returncode == 0]
    if not old:
        pytest.skip("no Python older than 3.11 on this machine")
    done = subprocess.run(["bash", "scripts/setup.sh"], cwd=ROOT, env=dict(os.environ, PYTHON=old[0]),
                          capture_output=True, text=True, timeout=60)
    version = subprocess.run([old[0], "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             capture_output=True, text=True).stdout.strip()
    assert done.returncode == 1
    assert done.stderr.strip().splitlines() == [
        "setup: %s is Python %s; the host needs Python 3.11 or later (name one with PYTHON, e.g. PYTHON=python3.11)"
        % (old[0], version)]
    assert not os.path.exists(os.path.join(ROOT, ".venv-cp%s" % version.replace(".", "")))


async def test_ctrl_c_ends_a_turn_waiting_for_approval_cleanly(tmp_path):
    """Ctrl-C while a turn waits for an approval: the turn is stopped, tells
    its client, and the server exits without uvicorn having to cancel the
    connection's handler."""
    import signal
    import socket
    import sys

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    env = {k: v for k, v in os.environ.items()
           if k not in ("ORVEX_LLM_BASE_URL", "ANTHROPIC_API_KEY", "DISCORD_BOT_TOKEN", "ORVEX_PORT")}
    env["HOME"] = str(tmp_path)
    env["ORVEX_TOKEN"] = TOKEN
    host = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "orvex_host", "--port", str(port), env=env,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    try:
        while b"listening" not in await asyncio.wait_for(host.stdout.readline(), 60):
            pass
        async with sockhub(port) as ws:
            await ws.send(json.dumps({"type": "chat", "content": "delete the old notes"}))
            async for raw in ws:
                if json.loads(raw)["type"] == "tool_approval_needed":
                    break
            host.send_signal(signal.SIGINT)
            out, err = await asyncio.wait_for(host.communicate(), 30)
    finally:
        if host.returncode is None:
            host.kill()
            await host.wait()
    assert host.returncode == 0
    assert b"Orvex host stopped." in out
    assert b"graceful shutdown exceeded" not in err and b"CancelledError" not in err, err.decode()
    # The turn ended while its client was still there to be told.
    assert b"Client disconnected during processing" not in err and b"WebSocket error" not in err, \
        err.decode()
