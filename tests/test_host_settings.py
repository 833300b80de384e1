"""The host's settings: from host.json and the environment, as the README
lists them, and the status line that says why a service is off."""

from __future__ import annotations

import json
import os

import pytest

from support.access import TOKEN, client
from support.host_app import skill_home  # noqa: F401  (fixtures)
from support.servers import serve_app_async

from orvex_host.app import create_app
from orvex_host.config import Settings, load_settings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_settings_from_file_and_environment(tmp_path):
    (tmp_path / "host.json").write_text(json.dumps({
        "port": 9000, "llm_model": "from-file", "heartbeat_interval": -3, "discord_channels": [1, 2],
        "llm_api_key": "never-from-a-file"}))
    settings = load_settings({"ORVEX_LLM_MODEL": "from-env", "ORVEX_DISCORD_USERS": "7, 8",
                              "ORVEX_COMPUTER_USE": "off", "ORVEX_PORT": "nonsense",
                              "ORVEX_TOKEN": "pinned-secret-0123456789", "DISCORD_BOT_TOKEN": "bot-secret"}, data_dir=tmp_path)
    assert (settings.port, settings.llm_model, settings.heartbeat_interval) == (9000, "from-env", 300.0)
    assert (settings.discord_channels, settings.discord_users, settings.computer_use) == ([1, 2], [7, 8], False)
    # Secrets come from the environment only, and never show in a repr.
    assert settings.llm_api_key.get_secret_value() == ""
    assert settings.token.get_secret_value() == "pinned-secret-0123456789"
    assert settings.discord_bot_token.get_secret_value() == "bot-secret"
    assert not any(word in repr(settings) for word in ("never", "pinned-secret-0123456789", "bot-secret"))
    (tmp_path / "host.json").write_text("[broken")
    assert load_settings({}, data_dir=tmp_path).port == 8765


def _readme_settings() -> dict[str, tuple[str, str]]:
    """The README's settings table: variable -> (host.json cell, default cell)."""
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    table = readme.split("### Settings", 1)[1].split("\n### ", 1)[0]
    rows = {}
    for line in table.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) >= 4 and cells[0].startswith("`"):
            rows[cells[0].strip("`")] = (cells[1], cells[2])
    return rows


def test_the_readme_lists_every_setting_with_its_default():
    from pydantic import SecretStr

    from orvex_host.config import env_name, file_keys

    rows = _readme_settings()
    for name, field in Settings.model_fields.items():
        if name == "data_dir":
            continue
        variable = env_name(name)
        assert variable in rows, "README's settings table lacks %s" % variable
        key_cell, default_cell = rows[variable]
        assert key_cell == ("`%s`" % name if name in file_keys() else "(environment only)"), variable
        default = field.get_default(call_default_factory=True)
        if isinstance(default, SecretStr):
            default = default.get_secret_value()
        if default in ("", []):
            shown = "none"
        elif isinstance(default, bool):
            shown = str(default).lower()
        elif isinstance(default, float) and default.is_integer():
            shown = str(int(default))
        else:
            shown = str(default)
        assert shown in default_cell, (variable, shown, default_cell)
    # And the other way: every ORVEX_ variable the table names is a setting.
    known = {env_name(name) for name in Settings.model_fields}
    assert {v for v in rows if v.startswith("ORVEX_")} <= known


def test_a_pinned_token_must_be_long_enough(tmp_path, caplog):
    assert load_settings({"ORVEX_TOKEN": "short"}, data_dir=tmp_path).token.get_secret_value() == ""
    assert "ORVEX_TOKEN" in caplog.text and "short" not in caplog.text
    # Never from host.json, which the host may show.
    (tmp_path / "host.json").write_text(json.dumps({"token": "from-a-file-0123456789"}))
    assert load_settings({}, data_dir=tmp_path).token.get_secret_value() == ""


@pytest.mark.parametrize("env, in_file, expected", [
    ({"ORVEX_HEARTBEAT_INTERVAL": "1000000"}, {}, 300.0),
    ({"ORVEX_HEARTBEAT_INTERVAL": "1e999"}, {}, 300.0),
    ({"ORVEX_HEARTBEAT_INTERVAL": "-1"}, {}, 300.0),
    ({"ORVEX_HEARTBEAT_INTERVAL": "604800"}, {}, 604800.0),
    ({"ORVEX_HEARTBEAT_INTERVAL": "0.5"}, {}, 0.5),
    ({}, {"heartbeat_interval": 604801}, 300.0),
    ({}, {"heartbeat_interval": 10 ** 400}, 300.0),
    ({}, {"heartbeat_interval": 60}, 60.0),
    ({"ORVEX_HEARTBEAT_INTERVAL": "1000000"}, {"heartbeat_interval": 60}, 60.0),
])
def test_heartbeat_interval_setting_keeps_the_heartbeats_bounds(tmp_path, skill_home, caplog, env, in_file, expected):
    (tmp_path / "host.json").write_text(json.dumps(in_file))
    settings = load_settings(env, data_dir=tmp_path)
    assert settings.heartbeat_interval == expected
    if expected == 300.0:
        assert "Ignoring" in caplog.text and "heartbeat" in caplog.text
    # The host starts with it.
    create_app(settings)
    from orvex.gateway import server

    assert server.get_state()["heartbeat"].interval == expected


@pytest.mark.parametrize("raw, expected", [
    ("123, 456", [123, 456]),
    ("123 456", [123, 456]),
    ("[123, 456]", [123, 456]),
    ("  [123,456]  ", [123, 456]),
    ('["123", 456]', [123, 456]),
    ("[]", []),
    ("[123, 456", []),
    ("[[1]]", []),
    ("[1e400]", []),
    ("abc", []),
])
def test_discord_ids_from_the_environment(tmp_path, raw, expected):
    settings = load_settings({"ORVEX_DISCORD_CHANNELS": raw, "ORVEX_DISCORD_USERS": raw}, data_dir=tmp_path)
    assert settings.discord_channels == settings.discord_users == expected
    # The same list in host.json reads the same.
    if raw.strip().startswith("["):
        try:
            (tmp_path / "host.json").write_text(json.dumps({"discord_channels": json.loads(raw)}))
        except ValueError:
            return
        assert load_settings({}, data_dir=tmp_path).discord_channels == expected


@pytest.mark.parametrize("env, settings_kw, cu_line, discord_line", [
    ({}, {}, "no ANTHROPIC_API_KEY", "no DISCORD_BOT_TOKEN"),
    ({"ANTHROPIC_API_KEY": "k", "DISPLAY": ""}, {}, "no X display", "no DISCORD_BOT_TOKEN"),
    ({}, {"discord_bot_token": "t"}, "no ANTHROPIC_API_KEY", "ORVEX_DISCORD_CHANNELS"),
    ({}, {"computer_use": False}, "turned off", "no DISCORD_BOT_TOKEN"),
])
async def test_status_says_why_a_service_is_off(skill_home, monkeypatch, env, settings_kw, cu_line, discord_line):
    import httpx

    for key, value in env.items():
        monkeypatch.setenv(key, value)
    settings = Settings(data_dir=skill_home.root / ".orvex", anthropic_api_key=env.get("ANTHROPIC_API_KEY", ""),
                        token=TOKEN, **settings_kw)
    async with serve_app_async(create_app(settings)) as port:
        async with client(port) as http:
            status = (await http.get("/api/status")).json()
    assert status["computer_use"]["on"] is False and cu_line in status["computer_use"]["line"]
    assert status["discord"]["on"] is False and discord_line in status["discord"]["line"]
    assert status["agent"]["kind"] == "offline"
