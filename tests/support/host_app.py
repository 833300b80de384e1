"""Fixtures and helpers for the tests of the reference host (``orvex_host``)
in-process: a skill home of its own with no service configured from the
environment, the settings of an offline host there, and reading a turn off
the socket. Import the fixtures into a test module by name."""

from __future__ import annotations

import asyncio
import json
from typing import Any

import pytest

from .access import TOKEN
from .web_home import SkillHome, use_skill_home

__all__ = ["recv", "turn", "skill_home", "settings"]


async def recv(ws: Any, timeout: float = 10.0) -> dict:
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def turn(ws: Any) -> list[dict]:
    """The events of one turn, up to its "done" or "cancelled"."""
    out: list[dict] = []
    while not out or out[-1]["type"] not in ("done", "cancelled"):
        out.append(await recv(ws))
    return out


@pytest.fixture
def skill_home(tmp_path, monkeypatch) -> SkillHome:
    folders = use_skill_home(monkeypatch, tmp_path)
    for name in ("ORVEX_LLM_BASE_URL", "ANTHROPIC_API_KEY", "DISCORD_BOT_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    return folders


@pytest.fixture
def settings(skill_home):
    from orvex_host.config import Settings

    return Settings(data_dir=skill_home.root / ".orvex", computer_use=False, token=TOKEN)
