"""The stand-in host application: the gateway's WebSocket route plus the state.

When ``orvex.connectors.chatrelay`` imports, the app starts the Discord
bridge on start-up and stops it on shutdown (needs lifespan events). The
stand-in Discord connector talks to nothing; two extra routes drive it:

- ``POST /standin/discord/messages`` {"text": ..., "metadata": {...}} plays
  an incoming Discord message into the connector's handler;
- ``GET /standin/discord/sent`` lists what the connector would have sent.
"""

from __future__ import annotations

import contextlib
import logging
import os
from typing import Any, AsyncIterator

from fastapi import Body, FastAPI, HTTPException

logger = logging.getLogger("orvex.standin")

__all__ = ["create_app", "build_cu_agent"]


def build_cu_agent(api_key: str | None = None, model: str | None = None) -> Any:
    """A ``ComputerUseAgent`` when the native module imports and a key is set, else None.

    The key defaults to ANTHROPIC_API_KEY; the SDK also honours
    ANTHROPIC_BASE_URL, so the agent can be pointed at a local service.
    """
    api_key = api_key if api_key is not None else os.environ.get("ANTHROPIC_API_KEY")
    if not api_key:
        logger.info("No ANTHROPIC_API_KEY: computer-use agent disabled")
        return None
    try:
        from orvex.core.deskhand import ComputerUseAgent
    except ImportError as exc:
        logger.warning("Computer-use agent unavailable: %s", exc)
        return None
    if model:
        return ComputerUseAgent(api_key, model=model)
    return ComputerUseAgent(api_key)


def _chatrelay() -> Any:
    try:
        from orvex.connectors.chatrelay import get_chatrelay
    except ImportError as exc:
        logger.info("Discord bridge unavailable: %s", exc)
        return None
    return get_chatrelay()


@contextlib.asynccontextmanager
async def _lifespan(app: FastAPI) -> AsyncIterator[None]:
    bridge = _chatrelay() if app.state.discord_bridge else None
    if bridge is not None:
        await bridge.start()
    try:
        yield
    finally:
        if bridge is not None:
            await bridge.stop()


def create_app(*, cu_agent: Any = None, with_cu_agent: bool = True, cu_model: str | None = None,
               discord_bridge: bool = True, **services: Any) -> FastAPI:
    """Build the app and (re)initialise the host state.

    ``cu_agent``: use this computer-use agent; when None and ``with_cu_agent``
    is true, one is built by ``build_cu_agent(model=cu_model)``.
    ``discord_bridge``: start the Discord bridge with the app's lifespan.
    Other keyword arguments replace state entries (see
    ``orvex.gateway.server.init_state``).
    """
    from orvex.gateway import server
    from orvex.gateway.sockhub import create_sockhub_router

    if cu_agent is None and with_cu_agent:
        cu_agent = build_cu_agent(model=cu_model)
    server.init_state(cu_agent=cu_agent, **services)

    app = FastAPI(title="Orvex stand-in host", lifespan=_lifespan)
    app.state.discord_bridge = discord_bridge
    app.include_router(create_sockhub_router())

    def discord() -> Any:
        manager = server.get_state().get("connector_manager")
        connector = manager.get("discord") if manager else None
        if connector is None:
            raise HTTPException(404, "no Discord connector")
        return connector

    @app.get("/health")
    async def health() -> dict[str, Any]:
        return {"status": "ok", "computer_use": server.get_state().get("cu_agent") is not None}

    @app.post("/standin/discord/messages")
    async def discord_incoming(text: str = Body(...), metadata: dict[str, Any] = Body(default={})) -> dict[str, Any]:
        connector = discord()
        if getattr(connector, "_handler", None) is None:
            raise HTTPException(409, "no message handler registered (is the Discord bridge running?)")
        await connector.deliver(text, metadata)
        return {"delivered": True}

    @app.get("/standin/discord/sent")
    async def discord_sent() -> list[dict[str, Any]]:
        return list(getattr(discord(), "sent", []))

    return app
