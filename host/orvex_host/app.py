"""The reference host application.

What it plugs together, each module through its import path:

- ``orvex.gateway.sockhub``: the WebSocket route ``/sockhub`` the chat page
  talks to (behind ``ClientMessageGuard``, which refuses bad values and
  foreign web origins first);
- ``orvex.core.deskhand``: the computer-use agent, when a key and an X
  display are present;
- ``orvex.connectors.chatrelay``: the Discord bridge, when a bot token and an
  allow-list are configured;
- ``orvex.skills.scriptling``: the skills page's runner.

The host's own services (standard agent, memory, guardrails, heartbeat) go
into the state of ``orvex.gateway.server``, where the modules read them.
"""

from __future__ import annotations

import contextlib
import logging
from typing import Any, AsyncIterator

from fastapi import Depends, FastAPI, HTTPException
from fastapi.staticfiles import StaticFiles
from starlette.exceptions import HTTPException as StarletteHTTPException
from starlette.middleware.trustedhost import TrustedHostMiddleware
from starlette.requests import HTTPConnection, Request
from starlette.responses import Response

from .agents import ChatCompletionsAgent, OfflineAgent
from .checks import ClientMessageGuard
from .config import Settings, load_settings
from .routers import chat, conversations, skills as skills_routes, status as status_routes
from .routers.chat import STATIC
from .security import (LOCAL_HOSTS, AccessToken, OriginRule, RequestLimits, SecurityHeaders, TokenLink,
                       presented_token, require_access, unauthorised_response)
from .services import Config, ConnectorManager, Guardrails, Heartbeat, HeartbeatConfig, Memory
from .tools import Toolbox
from . import screen, skills

logger = logging.getLogger("orvex.host")


def build_cu_agent(settings: Settings) -> tuple[Any, str]:
    """The computer-use agent and a line for the page (why it is off, or what it uses)."""
    if not settings.computer_use:
        return None, "Computer use is off: turned off in the settings (ORVEX_COMPUTER_USE)"
    api_key = settings.anthropic_api_key.get_secret_value()
    if not api_key:
        return None, "Computer use is off: no ANTHROPIC_API_KEY is set"
    reason = screen.unavailable_reason()
    if reason:
        return None, "Computer use is off: " + reason
    try:
        from orvex.core.deskhand import ComputerUseAgent

        executor = screen.X11Executor()
        agent = ComputerUseAgent(api_key, model=settings.cu_model, executor=executor)
    except Exception as exc:  # an unusable display or module: report it on the page
        logger.warning("Computer use unavailable: %s", exc)
        return None, "Computer use is off: %s" % exc
    return agent, "Computer use with %s on display %s (%d×%d)" % (
        settings.cu_model, executor.display, executor.width, executor.height)


def build_discord(settings: Settings) -> tuple[Any, str]:
    bot_token = settings.discord_bot_token.get_secret_value()
    if not bot_token:
        return None, "Discord is off: no DISCORD_BOT_TOKEN is set"
    if not (settings.discord_channels or settings.discord_users):
        return None, "Discord is off: set ORVEX_DISCORD_CHANNELS or ORVEX_DISCORD_USERS (who may use the bot)"
    from .discord_link import DiscordConnector

    connector = DiscordConnector(bot_token, settings.discord_channels, settings.discord_users)
    return connector, "Discord bot for %d channel(s) and %d user(s)" % (
        len(settings.discord_channels), len(settings.discord_users))


def build_state(settings: Settings, *, cu_agent: Any = None, discord: Any = None) -> dict[str, Any]:
    memory = Memory(settings.conversations_dir)
    guardrails = Guardrails()
    if settings.llm_base_url:
        agent: Any = ChatCompletionsAgent(memory, guardrails, base_url=settings.llm_base_url,
                                          api_key=settings.llm_api_key.get_secret_value(), model=settings.llm_model,
                                          toolbox=Toolbox(skills.skill_model(settings)))
    else:
        agent = OfflineAgent(memory, guardrails)
    return {
        "agent": agent,
        "cu_agent": cu_agent,
        "heartbeat": Heartbeat(settings.heartbeat_interval),
        "guardrails": guardrails,
        "config": Config(HeartbeatConfig(settings.heartbeat_interval)),
        "memory": memory,
        "connector_manager": ConnectorManager({"discord": discord} if discord else {}),
    }


def create_app(settings: Settings | None = None, *, cu_agent: Any = None, cu_line: str | None = None,
               token: AccessToken | None = None) -> Any:
    """The ASGI application (set up the state of ``orvex.gateway.server`` too).

    ``token``: the access token clients must present (default: the pinned
    one of the settings, else a new one; ``app.state.access_token`` holds it).
    ``cu_agent``/``cu_line``: use this computer-use agent and status line
    instead of building one from the settings (tests).
    """
    from orvex.gateway import server

    settings = settings or load_settings()
    if token is None:
        token = AccessToken(settings.token.get_secret_value() or None)
    skills.share_model_service(settings)
    if cu_agent is None and cu_line is None:
        cu_agent, cu_line = build_cu_agent(settings)
    discord, discord_line = build_discord(settings)
    state = server.init_state(**build_state(settings, cu_agent=cu_agent, discord=discord))

    if settings.llm_base_url:
        agent_line = "%s at %s" % (settings.llm_model, settings.llm_base_url)
    else:
        agent_line = "Offline demo agent (no ORVEX_LLM_BASE_URL set)"
    status: dict[str, Any] = {
        "agent": {"kind": "chat-completions" if settings.llm_base_url else "offline", "line": agent_line},
        "computer_use": {"on": cu_agent is not None, "line": cu_line or ""},
        "discord": {"on": False, "line": discord_line},
    }

    @contextlib.asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncIterator[None]:
        bridge = None
        if discord is not None:
            from orvex.connectors.chatrelay import get_chatrelay

            bridge = get_chatrelay()
            try:
                await bridge.start()
                status["discord"].update(on=bridge.is_running)
            except Exception as exc:  # the page says why; the rest of the host works on
                logger.error("Discord bridge did not start: %s", exc)
                status["discord"].update(on=False, line="Discord is off: %s" % exc)
        try:
            yield
        finally:
            state["heartbeat"].stop()
            if bridge is not None:
                await bridge.stop()

    app = FastAPI(title="Orvex", lifespan=lifespan, docs_url=None, redoc_url=None, openapi_url=None)
    app.state.settings = settings
    app.state.status = status
    app.state.access_token = token
    guarded = [Depends(require_access)]
    app.include_router(chat.router, dependencies=guarded)
    app.include_router(chat.sockhub_router(), dependencies=guarded)
    app.include_router(conversations.router, dependencies=guarded)
    app.include_router(status_routes.router, dependencies=guarded)
    app.include_router(skills_routes.router, dependencies=guarded)
    app.mount("/static", ProtectedFiles(StaticFiles(directory=STATIC)), name="static")

    @app.exception_handler(StarletteHTTPException)
    async def http_error(request: Request, exc: StarletteHTTPException) -> Response:
        if exc.status_code == 401:
            return unauthorised_response(request, exc)  # type: ignore[arg-type]
        if not token.matches(presented_token(request)):
            # A path no route has: a stranger learns no more than on one that has.
            return unauthorised_response(request, HTTPException(401, "Not authorised: open the link the host "
                                                                "printed at start"))
        from fastapi.exception_handlers import http_exception_handler

        return await http_exception_handler(request, exc)

    # Outermost first: every response carries the security headers; the
    # Host and Origin rules and the body limits come before any route.
    inner = ClientMessageGuard(app, state["memory"].exists)
    inner = RequestLimits(inner, settings.max_body_bytes, token)
    inner = TokenLink(inner, token)
    inner = OriginRule(inner)
    inner = TrustedHostMiddleware(inner, allowed_hosts=LOCAL_HOSTS)
    outer = SecurityHeaders(inner)
    outer.state = app.state  # type: ignore[attr-defined]  # for servers and tests that look for it
    return outer


class ProtectedFiles:
    """The page's scripts and styles, for the token holder only, like every route."""

    def __init__(self, files: StaticFiles) -> None:
        self.files = files

    async def __call__(self, scope: Any, receive: Any, send: Any) -> None:
        conn = HTTPConnection(scope)
        try:
            require_access(conn)
        except HTTPException as exc:
            await unauthorised_response(conn, exc)(scope, receive, send)
            return
        await self.files(scope, receive, send)
