"""Tests of the stand-in host package and of the shared test support."""

from __future__ import annotations

import asyncio
import base64
import importlib.metadata
import json
import struct
import time
import zlib

import anthropic
import pytest
from fastapi import FastAPI, WebSocket, WebSocketDisconnect
from websockets.asyncio.client import connect

from support.anthropic_service import error, messages_service, reply, text, tool_use
from support.servers import serve_app, serve_app_async, standin_host


async def _recv(ws, timeout: float = 10.0) -> dict:
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


# --------------------------------------------------------------------------
# the installed package


def test_host_package_leaves_orvex_a_namespace_package():
    # An __init__.py from this distribution would hide the native modules
    # installed into the same orvex.* folders by the other distribution.
    files = importlib.metadata.files("orvex-host-standin")
    assert files, "orvex-host-standin is not installed (pip install ./host)"
    names = {str(f).replace("\\", "/") for f in files}
    assert "orvex/gateway/server.py" in names
    assert "orvex/pc/computer_use.py" in names
    assert not [n for n in names if n.startswith("orvex/") and n.endswith("__init__.py")]

    import orvex

    assert getattr(orvex, "__file__", None) is None  # a namespace package has no file


def test_host_state_fixture_patches_the_state_module(host_state):
    from orvex.gateway.server import _agent_lock, get_state

    assert get_state() is host_state
    assert isinstance(_agent_lock, asyncio.Lock) and not _agent_lock.locked()
    assert set(host_state) == {"agent", "cu_agent", "heartbeat", "guardrails", "config", "memory", "connector_manager"}


# --------------------------------------------------------------------------
# the screen executor


def _png_chunks(data: bytes):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos = 8
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, payload = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert crc == zlib.crc32(kind + payload) & 0xFFFFFFFF, kind
        yield kind, payload
        pos += 12 + length


def test_executor_screenshot_is_a_valid_png():
    from orvex.pc.computer_use import ComputerUseExecutor

    result = ComputerUseExecutor(screenshot_size=(7, 3)).execute_action("screenshot")
    assert set(result) == {"type", "base64", "media_type"}
    assert result["type"] == "image" and result["media_type"] == "image/png"
    chunks = list(_png_chunks(base64.b64decode(result["base64"], validate=True)))
    assert [k for k, _ in chunks] == [b"IHDR", b"IDAT", b"IEND"]
    width, height, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
    assert (width, height, depth, colour) == (7, 3, 8, 2)
    assert len(zlib.decompress(chunks[1][1])) == height * (1 + 3 * width)


def test_executor_definition_and_result_shapes():
    from orvex.pc.computer_use import ComputerUseExecutor

    executor = ComputerUseExecutor()
    assert executor.get_tool_definition() == {
        "type": "computer_20250124",
        "name": "computer",
        "display_width_px": 1280,
        "display_height_px": 800,
        "display_number": 1,
    }
    assert executor.execute_action("left_click", coordinate=[10, 20])["type"] == "text"
    assert executor.execute_action("cursor_position") == {"type": "text", "text": "X=10,Y=20"}
    assert executor.execute_action("left_click", coordinate=[5000, 1])["type"] == "error"
    assert executor.execute_action("") == {"type": "error", "error": "Unknown action: "}
    assert executor.actions[0] == ("left_click", {"coordinate": [10, 20]})


# --------------------------------------------------------------------------
# the stand-in services


@pytest.mark.asyncio
async def test_standin_services_follow_the_host_contract():
    from orvex.gateway import server

    state = server.init_state()
    assert server.get_state() is state and state["cu_agent"] is None
    agent = state["agent"]
    conversation_id = await agent.conversation.start_conversation()
    events = [e async for e in agent.process_message("hello", attachments=[{"name": "a.txt"}])]
    assert [e.type for e in events] == ["thinking", "text", "done"]
    assert all(type(e.to_dict()) is dict and e.to_dict()["type"] == e.type for e in events)
    assert events[1].to_dict() == {"type": "text", "content": "Stand-in agent received: hello (1 attachment)"}
    messages = await state["memory"].get_messages(conversation_id, limit=200)
    assert [m["role"] for m in messages] == ["user", "assistant"]
    json.dumps(messages)
    assert state["config"].heartbeat.interval == state["heartbeat"].interval

    discord = state["connector_manager"].get("discord")
    assert discord.is_configured and discord._channel_id
    sent = await discord.send_message("hi", channel_id=None)
    assert sent["success"] is True and sent["message_ids"]
    missing = await discord.send_file("/nonexistent/shot.png", caption="📸 Screenshot", channel_id="1")
    assert missing["success"] is False and missing["message"]


# --------------------------------------------------------------------------
# the shared support code


def test_serve_app_stops_fast_with_a_client_still_connected():
    app = FastAPI()

    @app.websocket("/ws")
    async def echo(ws: WebSocket):
        await ws.accept()
        try:
            while True:
                await ws.send_json({"echo": await ws.receive_text()})
        except WebSocketDisconnect:
            pass

    async def scenario():
        with serve_app(app) as port:
            ws = await connect("ws://127.0.0.1:%d/ws" % port)
            await ws.send("a")
            assert await _recv(ws) == {"echo": "a"}
            started = time.monotonic()
        stopped = time.monotonic() - started
        async with serve_app_async(app) as port:
            ws2 = await connect("ws://127.0.0.1:%d/ws" % port)
            await ws2.send("b")
            assert await _recv(ws2) == {"echo": "b"}
            started = time.monotonic()
        return stopped, time.monotonic() - started

    threaded, in_loop = asyncio.run(scenario())
    assert threaded < 1.5 and in_loop < 1.5


@pytest.mark.asyncio
async def test_fake_messages_service_with_the_real_sdk(monkeypatch):
    tools = [{"type": "computer_20250124", "name": "computer", "display_width_px": 1280,
              "display_height_px": 800, "display_number": 1}, {"type": "bash_20250124", "name": "bash"}]
    with messages_service([reply(text("look"), tool_use("computer", {"action": "screenshot"}, id="toolu_a")),
                           error(400, "bad request")]) as service:
        client = anthropic.AsyncAnthropic(api_key="k", base_url=service.url)
        response = await client.beta.messages.create(
            model="claude-sonnet-4-6", max_tokens=4096, system="sys", tools=tools,
            messages=[{"role": "user", "content": "task"}], betas=["computer-use-2025-01-24"])
        assert [b.type for b in response.content] == ["text", "tool_use"]
        assert response.content[1].id == "toolu_a" and response.content[1].input == {"action": "screenshot"}
        assert response.stop_reason == "tool_use"

        monkeypatch.setenv("ANTHROPIC_BASE_URL", service.url)
        with pytest.raises(anthropic.BadRequestError) as caught:
            await anthropic.AsyncAnthropic(api_key="k").beta.messages.create(
                model="m", max_tokens=1, messages=[{"role": "user", "content": "x"}],
                betas=["computer-use-2025-01-24"])
        assert isinstance(caught.value, anthropic.APIError) and "bad request" in str(caught.value)

    assert len(service.requests) == 2 and service.unexpected == 0  # no retry
    first = service.requests[0]
    assert (first.method, first.path) == ("POST", "/v1/messages")
    assert first.betas == ["computer-use-2025-01-24"] and first.api_key == "k"
    assert first.body == {"model": "claude-sonnet-4-6", "max_tokens": 4096, "system": "sys", "tools": tools,
                          "messages": [{"role": "user", "content": "task"}]}


# --------------------------------------------------------------------------
# the runnable stand-in host


@pytest.mark.asyncio
async def test_standin_host_serves_sockhub():
    with standin_host("--no-computer-use") as host:
        async with connect(host.url) as ws:
            await ws.send(json.dumps({"type": "ping"}))
            assert await _recv(ws) == {"type": "pong"}
            await ws.send(json.dumps({"type": "chat", "content": "  hello  "}))
            messages = [await _recv(ws) for _ in range(4)]
    assert [m["type"] for m in messages] == ["mode", "thinking", "text", "done"]
    assert messages[2] == {"type": "text", "content": "Stand-in agent received: hello"}


@pytest.mark.asyncio
async def test_standin_host_runs_a_computer_use_task_against_the_fake_service():
    answers = [reply(tool_use("computer", {"action": "screenshot"}, id="toolu_1")), reply(text("I see the screen."))]
    with messages_service(answers) as service:
        env = {"ANTHROPIC_API_KEY": "test-key", "ANTHROPIC_BASE_URL": service.url,
               "ANTHROPIC_AUTH_TOKEN": None, "ANTHROPIC_CUSTOM_HEADERS": None}
        with standin_host(env=env) as host:
            async with connect(host.url, max_size=None) as ws:
                await ws.send(json.dumps({"type": "chat", "content": "what is on screen?", "computer_use": True}))
                messages = []
                while not messages or messages[-1]["type"] not in ("done", "error", "cancelled"):
                    messages.append(await _recv(ws, timeout=60))
    assert [m["type"] for m in messages] == [
        "mode", "thinking", "iteration", "tool_call", "tool_result", "iteration", "text", "done"]
    assert messages[3]["tool"] == "computer.screenshot"
    assert messages[4]["screenshot"] is True and messages[4]["image_base64"]
    assert len(service.requests) == 2
    second = service.requests[1].body["messages"]
    image = second[2]["content"][0]["content"][0]
    assert image["source"]["data"] == messages[4]["image_base64"]


@pytest.mark.asyncio
async def test_standin_host_runs_the_discord_bridge():
    import httpx

    with standin_host("--no-computer-use") as host:
        base = "http://127.0.0.1:%d" % host.port
        async with connect(host.url) as ws, httpx.AsyncClient(base_url=base) as http:
            answer = await http.post("/standin/discord/messages", json={
                "text": "hi there", "metadata": {"author_display_name": "Ann", "channel_id": "42"}})
            assert answer.status_code == 200, answer.text
            echo = await _recv(ws)
            assert echo == {"type": "discord_message", "content": "💬 **Discord** (Ann): hi there", "source": "discord"}
            deadline = time.monotonic() + 10
            sent = []
            while not [s for s in sent if s["kind"] == "message"] and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
                sent = (await http.get("/standin/discord/sent")).json()
    replies = [s for s in sent if s["kind"] == "message"]
    assert replies and replies[0]["channel_id"] == "42"
    assert replies[0]["text"].startswith("Stand-in agent received: hi there")
