"""Settings of the reference host: environment variables over ``~/.orvex/host.json``.

``Settings`` is a pydantic-settings model: each field has one environment
variable (``ORVEX_<NAME>`` unless its alias says otherwise) and, unless it is
a secret, one key of the JSON file; the README's settings table lists them
all and a test holds the two together. Secrets (API keys, the Discord token,
the access token) are ``SecretStr`` read from the environment only, so they
never sit in a file the host writes or shows, nor in a ``repr``.

``load_settings`` layers the sources itself, one value at a time, so that a
value that does not validate is logged and ignored (the next source, or the
default, stays) and a typo never keeps the host from starting.
"""

from __future__ import annotations

import json
import logging
import os
from pathlib import Path
from typing import Annotated, Any, Mapping

from pydantic import AliasChoices, Field, SecretStr, ValidationError, field_validator
from pydantic_settings import BaseSettings, EnvSettingsSource, NoDecode, SettingsConfigDict
from pydantic_settings.sources.utils import parse_env_vars

from .checks import check_interval
from .ports import DEFAULT_PORT, port_number

logger = logging.getLogger("orvex.host")

MiB = 1024 * 1024

Port = Annotated[int, Field(ge=0, le=65535)]


def home_dir() -> Path:
    """``~/.orvex`` (the folder the modules use too)."""
    return Path.home() / ".orvex"


def _secret(env: str) -> Any:
    """A secret read from the environment variable ``env`` only."""
    return Field(default=SecretStr(""), validation_alias=AliasChoices(env), json_schema_extra={"secret": True})


class Settings(BaseSettings):
    model_config = SettingsConfigDict(env_prefix="ORVEX_", validate_assignment=True, extra="ignore",
                                      populate_by_name=True)

    port: Port = Field(DEFAULT_PORT, description="port on 127.0.0.1 (0: any free one)")
    llm_base_url: str = ""
    llm_api_key: SecretStr = _secret("ORVEX_LLM_API_KEY")
    llm_model: str = "gpt-4.1-mini"
    anthropic_api_key: SecretStr = _secret("ANTHROPIC_API_KEY")
    cu_model: str = "claude-sonnet-4-6"
    skill_model: str = ""  # empty: the chat model (see skills.skill_model)
    heartbeat_interval: float = 300.0
    discord_bot_token: SecretStr = _secret("DISCORD_BOT_TOKEN")
    discord_channels: Annotated[list[int], NoDecode] = []
    discord_users: Annotated[list[int], NoDecode] = []
    computer_use: bool = True
    # Who may use the host: the access token (made afresh at each start
    # unless pinned here) and the limits that keep one client from
    # starving the others.
    token: SecretStr = _secret("ORVEX_TOKEN")
    max_body_bytes: int = Field(1 * MiB, ge=1024)
    max_frame_bytes: int = Field(8 * MiB, ge=64 * 1024)
    header_timeout: float = Field(5.0, gt=0, le=300)
    data_dir: Path = Field(default_factory=home_dir, exclude=True)

    @classmethod
    def settings_customise_sources(cls, settings_cls: Any, init_settings: Any, **sources: Any) -> tuple[Any, ...]:
        # Built directly, a Settings holds just what it is given (tests, a
        # host that embeds the app); ``load_settings`` adds the environment
        # and host.json, one value at a time.
        return (init_settings,)

    @field_validator("token")
    @classmethod
    def _long_enough(cls, value: SecretStr) -> SecretStr:
        if value.get_secret_value() and len(value.get_secret_value()) < 16:
            raise ValueError("a pinned token needs at least 16 characters")
        return value

    @field_validator("port", mode="before")
    @classmethod
    def _port(cls, value: Any) -> int:
        port = port_number(value)
        if port is None:
            raise ValueError("expected a port number from 1 to 65535 (0 picks a free one)")
        return port

    @field_validator("llm_base_url", "llm_model", "cu_model", "skill_model", mode="before")
    @classmethod
    def _text(cls, value: Any) -> str:
        if not isinstance(value, str):
            raise ValueError("must be a string")
        return value.strip()

    @field_validator("heartbeat_interval", mode="before")
    @classmethod
    def _interval(cls, value: Any) -> float:
        # The heartbeat's own bounds, so that a value taken here never
        # stops the heartbeat from being made.
        if isinstance(value, str):
            try:
                value = float(value)
            except ValueError:
                raise ValueError("expected a number of seconds, more than 0 and at most a week") from None
        try:
            return check_interval(value)
        except OverflowError:
            raise ValueError("must be a finite number of seconds") from None

    @field_validator("computer_use", mode="before")
    @classmethod
    def _flag(cls, value: Any) -> bool:
        if isinstance(value, bool):
            return value
        text = str(value).strip().lower()
        if text in ("1", "true", "yes", "on"):
            return True
        if text in ("0", "false", "no", "off"):
            return False
        raise ValueError("must be true or false")

    @field_validator("discord_channels", "discord_users", mode="before")
    @classmethod
    def _ids(cls, value: Any) -> list[int]:
        if isinstance(value, str) and value.strip().startswith("["):
            value = json.loads(value)  # the JSON list form, as in host.json
            if not isinstance(value, list):
                raise ValueError("must be a JSON list of ids")
        items = value if isinstance(value, list) else str(value).replace(",", " ").split()
        try:
            return [int(item) for item in items]
        except (TypeError, OverflowError) as exc:
            raise ValueError("must be a list of ids: %s" % exc) from None

    @property
    def conversations_dir(self) -> Path:
        return self.data_dir / "conversations"


def secret_fields() -> set[str]:
    return {name for name, info in Settings.model_fields.items()
            if (info.json_schema_extra or {}).get("secret")}


def env_name(name: str) -> str:
    """The environment variable of a field."""
    alias = Settings.model_fields[name].validation_alias
    if isinstance(alias, AliasChoices):
        return str(alias.choices[0])
    return "ORVEX_" + name.upper()


def file_keys() -> list[str]:
    """The fields host.json may set (all but the secrets and the folder)."""
    return [name for name in Settings.model_fields if name not in secret_fields() and name != "data_dir"]


class _Environment(EnvSettingsSource):
    """The environment source over a given mapping (tests pass their own)."""

    def __init__(self, environ: Mapping[str, str]) -> None:
        self._given = dict(environ)
        super().__init__(Settings)

    def _load_env_vars(self) -> Mapping[str, str | None]:  # type: ignore[override]
        return parse_env_vars(self._given, self.case_sensitive, self.env_ignore_empty, self.env_parse_none_str)


def config_file(data_dir: Path | None = None) -> Path:
    return (data_dir or home_dir()) / "host.json"


def _from_file(path: Path) -> dict[str, Any]:
    if not path.is_file():
        return {}
    try:
        loaded = json.loads(path.read_text(encoding="utf-8"))
        if not isinstance(loaded, dict):
            raise ValueError("not a JSON object")
    except (OSError, ValueError, RecursionError) as exc:
        logger.warning("Ignoring %s: %s", path, exc)
        return {}
    return {key: value for key, value in loaded.items() if key in file_keys()}


def load_settings(environ: Mapping[str, str] | None = None, data_dir: Path | None = None) -> Settings:
    """Settings from ``host.json`` in the data folder, then the environment.

    A value that does not validate is reported in the log (by where it came
    from, never by its value) and ignored.
    """
    environ = os.environ if environ is None else environ
    settings = Settings(data_dir=data_dir or home_dir())
    path = config_file(settings.data_dir)
    sources: list[tuple[str, dict[str, Any]]] = [("%s key {key!r}" % path.name, _from_file(path))]
    non_empty = {k: v for k, v in environ.items() if v != ""}
    try:
        from_env = _Environment(non_empty)()
    except Exception as exc:  # a value the source itself cannot read
        logger.warning("Ignoring the environment's settings: %s", exc)
        from_env = {}
    sources.append(("{env}", from_env))
    for where, values in sources:
        for key, raw in values.items():
            name = key if key in Settings.model_fields else next(
                (n for n in Settings.model_fields if env_name(n) == key), None)
            if name is None or name == "data_dir":
                continue
            try:
                setattr(settings, name, raw)
            except ValidationError as exc:
                problem = "; ".join(str((error.get("ctx") or {}).get("error") or error["msg"])
                                    for error in exc.errors(include_input=False))
                logger.warning("Ignoring %s: %s", where.format(key=key, env=env_name(name)), problem)
    return settings
