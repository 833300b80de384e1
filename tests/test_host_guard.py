"""What the reference host accepts from its clients: the messages a client
may send over the socket, and requests from pages of other sites or with a
Host or Origin that does not parse."""

from __future__ import annotations

import json
import math

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import InvalidStatus

from support.access import AUTH, client, sockhub
from support.host_app import recv, turn
from support.host_app import settings, skill_home  # noqa: F401  (fixtures)
from support.servers import serve_app_async

from orvex_host import checks
from orvex_host.app import create_app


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
            await turn(ws)
            current = agent.conversation.current_id
            for bad in [{"type": "heartbeat_control", "action": "start", "interval": -1},
                        {"type": "heartbeat_control", "action": "start", "interval": "1e999"},
                        {"type": "resume_conversation", "conversation_id": "ffffffffffff"},
                        {"type": "resume_conversation", "conversation_id": {"a": 1}}]:
                await ws.send(json.dumps(bad))
                reply = await recv(ws)
                assert reply["type"] == "error" and reply["message"], bad
            # Frames the gateway could not read: not JSON, nested past the
            # parser's depth, binary.
            for frame, problem in [("not json", "Messages must be JSON objects"),
                                   ("[" * 100000 + "]" * 100000, "Messages must be JSON objects"),
                                   (b'{"type": "ping"}', "Messages must be JSON objects sent as text frames")]:
                await ws.send(frame)
                assert await recv(ws) == {"type": "error", "message": problem}
            # Nothing changed, and the connection still works.
            assert (heartbeat.is_running, heartbeat.interval) == (False, 300.0)
            assert agent.conversation.current_id == current
            await ws.send(json.dumps({"type": "heartbeat_control", "action": "start", "interval": 30}))
            assert await recv(ws) == {"type": "heartbeat_status", "status": "running", "interval": 30}
            assert heartbeat.is_running and heartbeat.interval == 30
            await ws.send(json.dumps({"type": "heartbeat_control", "action": "stop"}))
            assert (await recv(ws))["status"] == "stopped"


async def test_pages_of_other_sites_are_refused(settings):
    app = create_app(settings)
    async with serve_app_async(app) as port:
        url = "ws://127.0.0.1:%d/sockhub" % port
        with pytest.raises(InvalidStatus) as refused:
            await connect(url, origin="http://evil.example", additional_headers=AUTH)
        assert refused.value.response.status_code == 403
        async with connect(url, origin="http://127.0.0.1:%d" % port, additional_headers=AUTH) as ws:
            await ws.send(json.dumps({"type": "ping"}))
            assert await recv(ws) == {"type": "pong"}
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
