"""Settings of the reference host: environment variables over ``~/.orvex/host.json``.

Every setting has one environment variable and one key of the JSON file
(the README's table lists them). Secrets (API keys, the Discord token) are
read from the environment only, so they never sit in a file the host writes
or shows.
"""

from __future__ import annotations

import json
import logging
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from .checks import check_interval

logger = logging.getLogger("orvex.host")

DEFAULT_PORT = 8765


def home_dir() -> Path:
    """``~/.orvex`` (the folder the modules use too)."""
    return Path.home() / ".orvex"


@dataclass
class Settings:
    port: int = DEFAULT_PORT
    llm_base_url: str = ""
    llm_api_key: str = field(default="", repr=False)
    llm_model: str = "gpt-4.1-mini"
    anthropic_api_key: str = field(default="", repr=False)
    cu_model: str = "claude-sonnet-4-6"
    skill_model: str = ""  # empty: the chat model (see skills.skill_model)
    heartbeat_interval: float = 300.0
    discord_bot_token: str = field(default="", repr=False)
    discord_channels: list[int] = field(default_factory=list)
    discord_users: list[int] = field(default_factory=list)
    computer_use: bool = True
    data_dir: Path = field(default_factory=home_dir)

    @property
    def conversations_dir(self) -> Path:
        return self.data_dir / "conversations"


# (attribute, environment variable, key in host.json, kind)
FIELDS = [
    ("port", "ORVEX_PORT", "port", "port"),
    ("llm_base_url", "ORVEX_LLM_BASE_URL", "llm_base_url", "str"),
    ("llm_api_key", "ORVEX_LLM_API_KEY", None, "str"),
    ("llm_model", "ORVEX_LLM_MODEL", "llm_model", "str"),
    ("anthropic_api_key", "ANTHROPIC_API_KEY", None, "str"),
    ("cu_model", "ORVEX_CU_MODEL", "cu_model", "str"),
    ("skill_model", "ORVEX_SKILL_MODEL", "skill_model", "str"),
    ("heartbeat_interval", "ORVEX_HEARTBEAT_INTERVAL", "heartbeat_interval", "interval"),
    ("discord_bot_token", "DISCORD_BOT_TOKEN", None, "str"),
    ("discord_channels", "ORVEX_DISCORD_CHANNELS", "discord_channels", "ids"),
    ("discord_users", "ORVEX_DISCORD_USERS", "discord_users", "ids"),
    ("computer_use", "ORVEX_COMPUTER_USE", "computer_use", "bool"),
]


def _convert(kind: str, value: Any) -> Any:
    if kind == "str":
        if not isinstance(value, str):
            raise ValueError("must be a string")
        return value.strip()
    if kind == "port":
        port = int(value)
        if not 0 <= port <= 65535:
            raise ValueError("must be a port number (0-65535)")
        return port
    if kind == "interval":
        # The heartbeat's own bounds, so that a value taken here never
        # stops the heartbeat from being made.
        return check_interval(float(value))
    if kind == "bool":
        if isinstance(value, bool):
            return value
        text = str(value).strip().lower()
        if text in ("1", "true", "yes", "on"):
            return True
        if text in ("0", "false", "no", "off"):
            return False
        raise ValueError("must be true or false")
    if kind == "ids":
        if isinstance(value, str) and value.strip().startswith("["):
            value = json.loads(value)  # the JSON list form, as in host.json
            if not isinstance(value, list):
                raise ValueError("must be a JSON list of ids")
        items = value if isinstance(value, list) else str(value).replace(",", " ").split()
        return [int(item) for item in items]
    raise AssertionError(kind)


def config_file(data_dir: Path | None = None) -> Path:
    return (data_dir or home_dir()) / "host.json"


def load_settings(environ: dict[str, str] | None = None, data_dir: Path | None = None) -> Settings:
    """Settings from ``host.json`` in the data folder, then the environment.

    A value that does not convert is reported in the log and ignored (the
    default stays), so a typo never keeps the host from starting.
    """
    environ = os.environ if environ is None else environ
    settings = Settings(data_dir=data_dir or home_dir())
    path = config_file(settings.data_dir)
    from_file: dict[str, Any] = {}
    if path.is_file():
        try:
            loaded = json.loads(path.read_text(encoding="utf-8"))
            if not isinstance(loaded, dict):
                raise ValueError("not a JSON object")
            from_file = loaded
        except (OSError, ValueError) as exc:
            logger.warning("Ignoring %s: %s", path, exc)
    for attr, env_name, key, kind in FIELDS:
        sources = []
        if key is not None and key in from_file:
            sources.append((f"{path.name} key {key!r}", from_file[key]))
        if environ.get(env_name, "") != "":
            sources.append((env_name, environ[env_name]))
        for where, raw in sources:
            try:
                setattr(settings, attr, _convert(kind, raw))
            except (TypeError, ValueError, OverflowError) as exc:
                logger.warning("Ignoring %s: %s", where, exc)
    return settings
