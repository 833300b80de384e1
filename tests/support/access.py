"""The access token the tests' reference hosts are built with, and clients that carry it."""

from __future__ import annotations

from typing import Any

TOKEN = "test-token-0123456789"
AUTH = {"Authorization": "Bearer " + TOKEN}


def host_token() -> Any:
    from orvex_host.security import AccessToken

    return AccessToken(TOKEN)


def client(port: int | None = None, app: Any = None, **kwargs: Any) -> Any:
    """An httpx client of the host on ``port`` (or of ``app`` in process) that carries the token."""
    import httpx

    headers = {**AUTH, **kwargs.pop("headers", {})}
    if app is not None:
        return httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://127.0.0.1",
                                 headers=headers, **kwargs)
    return httpx.AsyncClient(base_url="http://127.0.0.1:%d" % port, headers=headers, **kwargs)


def sockhub(port: int, **kwargs: Any) -> Any:
    """``websockets.connect`` to the host's /sockhub with the token."""
    from websockets.asyncio.client import connect

    headers = {**AUTH, **kwargs.pop("additional_headers", {})}
    return connect("ws://127.0.0.1:%d/sockhub" % port, additional_headers=headers, **kwargs)
