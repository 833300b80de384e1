"""The host's own agents: every kind of event the offline agent shows, and
the streamed agent against an OpenAI-compatible service."""

from __future__ import annotations

import asyncio
import json
import threading
import time

import pytest
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import StreamingResponse
from starlette.routing import Route

from support.servers import serve_app

from orvex_host.agents import ChatCompletionsAgent, OfflineAgent
from orvex_host.services import Guardrails, Memory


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
