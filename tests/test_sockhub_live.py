"""The gateway route on a real uvicorn server with real WebSocket clients."""

import asyncio
import json

import pytest
from fastapi import FastAPI
from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed, InvalidStatus

from orvex.gateway import sockhub
from support.doubles import wait_until
from support.raw_ws import open_raw
from support.servers import serve_app_async


@pytest.fixture
async def gateway(host_state, monkeypatch):
    manager = sockhub.ConnectionManager()
    monkeypatch.setattr(sockhub, "manager", manager)

    async def start(**router_kwargs):
        app = FastAPI()
        app.include_router(sockhub.create_sockhub_router(**router_kwargs))
        return app

    yield start, manager


async def ping(ws):
    await ws.send(json.dumps({"type": "ping"}))
    return json.loads(await asyncio.wait_for(ws.recv(), 5))


async def test_limit_of_fifty_clients_and_slot_reuse(gateway):
    start, manager = gateway
    async with serve_app_async(await start()) as port:
        url = f"ws://127.0.0.1:{port}/sockhub"
        clients = [await connect(url) for _ in range(50)]
        try:
            assert await ping(clients[-1]) == {"type": "pong"}
            extra = await connect(url)
            with pytest.raises(ConnectionClosed):
                await asyncio.wait_for(extra.recv(), 5)
            assert extra.close_code == 1013 and extra.close_reason == "Too many connections"
            assert len(manager._connections) == 50

            await clients.pop(0).close()
            await wait_until(lambda: len(manager._connections) == 49)
            clients.append(await connect(url))
            assert await ping(clients[-1]) == {"type": "pong"}
            assert len(manager._connections) == 50
        finally:
            for c in clients:
                await c.close()


async def test_malformed_frame_ends_only_that_connection(gateway):
    start, manager = gateway
    async with serve_app_async(await start()) as port:
        url = f"ws://127.0.0.1:{port}/sockhub"
        async with connect(url) as good, connect(url) as bad:
            await bad.send("{not json")
            with pytest.raises(ConnectionClosed):
                await asyncio.wait_for(bad.recv(), 5)
            assert await ping(good) == {"type": "pong"}
            assert manager._connections and len(manager._connections) == 1


@pytest.mark.parametrize(
    "origin, allowed, admitted",
    [
        (None, None, True),                                  # not a browser
        ("http://127.0.0.1:{port}", None, True),             # the page's own origin
        ("http://evil.example", None, False),
        ("null", None, False),
        ("https://127.0.0.1:{port}", None, False),           # other scheme, other origin
        ("http://app.example", ["http://APP.example/"], True),
    ],
)
async def test_origin_rule(gateway, caplog, origin, allowed, admitted):
    start, manager = gateway
    async with serve_app_async(await start(allowed_origins=allowed)) as port:
        url = f"ws://127.0.0.1:{port}/sockhub"
        header = origin.format(port=port) if origin else None
        if admitted:
            async with connect(url, origin=header) as ws:
                assert await ping(ws) == {"type": "pong"}
        else:
            with pytest.raises(InvalidStatus) as refused:
                await connect(url, origin=header)
            assert refused.value.response.status_code == 403
            assert manager._connections == []
            assert f"Rejected WebSocket — origin {header} not allowed" in caplog.messages


@pytest.mark.parametrize(
    "host, origin, allowed_hosts, admitted",
    [
        # A page served under a name that resolves to this machine (DNS
        # rebinding) sends its own name as Host and a matching Origin.
        ("evil.example:{port}", "http://evil.example:{port}", None, False),
        ("127.0.0.1.evil.example:{port}", "http://127.0.0.1.evil.example:{port}", None, False),
        ("localhost:{port}", "http://localhost:{port}", None, True),
        ("LocalHost:{port}", "http://localhost:{port}", None, True),
        ("127.8.9.10:{port}", "http://127.8.9.10:{port}", None, True),
        ("[::1]:{port}", "http://[::1]:{port}", None, True),
        ("128.0.0.1:{port}", "http://128.0.0.1:{port}", None, False),
        ("app.example:{port}", "http://app.example:{port}", ["App.Example"], True),
        ("app.example:{port}", "http://app.example:{port}", ["other.example"], False),
        ("app.example:{port}", "http://app.example:{port}", ["app.example:8000"], False),  # names carry no port
        ("localhost:{port}", "http://evil.example", None, False),    # cross-site, loopback Host
        ("evil.example:{port}", None, None, True),                   # not a browser
    ],
)
async def test_host_rule_against_dns_rebinding(gateway, host, origin, allowed_hosts, admitted):
    start, manager = gateway
    async with serve_app_async(await start(allowed_hosts=allowed_hosts)) as port:
        client = await open_raw(port, host=host.format(port=port),
                                origin=origin.format(port=port) if origin else None)
        try:
            assert client.status == (101 if admitted else 403)
            if admitted:
                client.send_json({"type": "ping"})
                opcode, payload = await asyncio.wait_for(client.read_frame(), 5)
                assert json.loads(payload) == {"type": "pong"}
            else:
                assert manager._connections == []
        finally:
            client.close()
