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
from pathlib import Path
from typing import Any, AsyncIterator
from urllib.parse import urlsplit

from fastapi import Body, FastAPI, HTTPException
from fastapi.responses import FileResponse, JSONResponse
from fastapi.staticfiles import StaticFiles

from .agents import ChatCompletionsAgent, OfflineAgent
from .checks import ClientMessageGuard
from .config import Settings, load_settings
from .tools import Toolbox
from .services import Config, ConnectorManager, Guardrails, Heartbeat, HeartbeatConfig, Memory
from . import screen, skills
from .routes_conversations import conversations_router, skill_runs_router

logger = logging.getLogger("orvex.host")

STATIC = Path(__file__).parent / "static"


def build_cu_agent(settings: Settings) -> tuple[Any, str]:
    """The computer-use agent and a line for the page (why it is off, or what it uses)."""
    if not settings.computer_use:
        return None, "Computer use is off: turned off in the settings (ORVEX_COMPUTER_USE)"
    if not settings.anthropic_api_key:
        return None, "Computer use is off: no ANTHROPIC_API_KEY is set"
    reason = screen.unavailable_reason()
    if reason:
        return None, "Computer use is off: " + reason
    try:
        from orvex.core.deskhand import ComputerUseAgent

        executor = screen.X11Executor()
        agent = ComputerUseAgent(settings.anthropic_api_key, model=settings.cu_model, executor=executor)
    except Exception as exc:  # an unusable display or module: report it on the page
        logger.warning("Computer use unavailable: %s", exc)
        return None, "Computer use is off: %s" % exc
    return agent, "Computer use with %s on display %s (%d×%d)" % (
        settings.cu_model, executor.display, executor.width, executor.height)


def build_discord(settings: Settings) -> tuple[Any, str]:
    if not settings.discord_bot_token:
        return None, "Discord is off: no DISCORD_BOT_TOKEN is set"
    if not (settings.discord_channels or settings.discord_users):
        return None, "Discord is off: set ORVEX_DISCORD_CHANNELS or ORVEX_DISCORD_USERS (who may use the bot)"
    from .discord_link import DiscordConnector

    connector = DiscordConnector(settings.discord_bot_token, settings.discord_channels, settings.discord_users)
    return connector, "Discord bot for %d channel(s) and %d user(s)" % (
        len(settings.discord_channels), len(settings.discord_users))


def build_state(settings: Settings, *, cu_agent: Any = None, discord: Any = None) -> dict[str, Any]:
    memory = Memory(settings.conversations_dir)
    guardrails = Guardrails()
    if settings.llm_base_url:
        agent: Any = ChatCompletionsAgent(memory, guardrails, base_url=settings.llm_base_url,
                                          api_key=settings.llm_api_key, model=settings.llm_model,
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


def create_app(settings: Settings | None = None, *, cu_agent: Any = None, cu_line: str | None = None) -> Any:
    """The ASGI application (set up the state of ``orvex.gateway.server`` too).

    ``cu_agent``/``cu_line``: use this computer-use agent and status line
    instead of building one from the settings (tests).
    """
    from orvex.gateway import server
    from orvex.gateway.sockhub import create_sockhub_router

    settings = settings or load_settings()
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
    app.include_router(create_sockhub_router())
    app.include_router(conversations_router(state["memory"], state["agent"]))
    app.include_router(skill_runs_router())
    app.mount("/static", StaticFiles(directory=STATIC), name="static")

    @app.get("/", include_in_schema=False)
    async def index() -> FileResponse:
        return FileResponse(STATIC / "index.html")

    @app.get("/skills", include_in_schema=False)
    async def skills_page() -> FileResponse:
        return FileResponse(STATIC / "skills.html")

    @app.get("/api/status")
    async def get_status() -> dict[str, Any]:
        heartbeat = state["heartbeat"]
        return {**status,
                "heartbeat": {"running": heartbeat.is_running, "paused": heartbeat.is_paused,
                              "interval": heartbeat.interval, "beats": heartbeat.beats},
                "conversation": state["agent"].conversation.current_id}

    @app.get("/api/conversations")
    async def conversations() -> list[dict[str, Any]]:
        return state["memory"].list()

    @app.get("/api/skills")
    async def list_skills() -> dict[str, Any]:
        return {"folder": str(skills.skills_dir()), "skills": skills.list_skills()}

    @app.post("/api/skills/{name}/run")
    async def run_skill(name: str, params: Any = Body(default=None, embed=True)) -> JSONResponse:
        if not skills.known_skill(name):
            raise HTTPException(404, "No such skill: %s" % name)
        if params is None:
            params = {}
        if not isinstance(params, dict):
            raise HTTPException(422, "Parameters must be a JSON object")
        return JSONResponse(await skills.run_skill(name, params, skills.skill_model(settings)))

    @app.get("/api/skills/{name}/files/{filename}")
    async def skill_file(name: str, filename: str) -> FileResponse:
        target = skills.output_file(name, filename)
        if target is None:
            raise HTTPException(404, "No such output file")
        media_type, headers = skills.output_headers(target.name)
        return FileResponse(target, media_type=media_type, headers=headers)

    return SameOriginGuard(ClientMessageGuard(app, state["memory"].exists))


class SameOriginGuard:
    """Refuses requests that a page of another web site makes from the user's browser.

    The host listens on 127.0.0.1 only, but any page the user opens could
    otherwise reach it through the user's own browser and drive the agent:

    - the Host header must name this machine (a DNS-rebound name is refused);
    - a WebSocket handshake or a POST carrying an Origin must come from this
      host's own pages. Requests without an Origin (scripts, tests) pass.
    """

    LOCAL_NAMES = {"127.0.0.1", "localhost", "[::1]"}

    def __init__(self, app: Any) -> None:
        self.app = app

    async def __call__(self, scope: dict[str, Any], receive: Any, send: Any) -> None:
        if scope["type"] in ("http", "websocket") and not self._allowed(scope):
            await self._refuse(scope, receive, send)
            return
        await self.app(scope, receive, send)

    def _allowed(self, scope: dict[str, Any]) -> bool:
        headers = dict(scope.get("headers") or [])
        host = headers.get(b"host", b"").decode("latin-1")
        origin = headers.get(b"origin")
        try:
            local = urlsplit("//" + host).hostname in {n.strip("[]") for n in self.LOCAL_NAMES}
            foreign = origin is not None and urlsplit(origin.decode("latin-1")).netloc != host
        except ValueError:  # a Host or Origin that is no address (an unclosed "[") names no page of ours
            return False
        unsafe = scope["type"] == "websocket" or scope.get("method") not in ("GET", "HEAD")
        return local and not (foreign and unsafe)

    @staticmethod
    async def _refuse(scope: dict[str, Any], receive: Any, send: Any) -> None:
        if scope["type"] == "websocket":
            await send({"type": "websocket.close", "code": 1008})
            return
        response = JSONResponse({"detail": "Request from another site refused"}, status_code=403)
        await response(scope, receive, send)
