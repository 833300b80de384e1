"""Fixtures for the skill runner's tests: its folders under a temporary home
and a stand-in for the context's browser shutdown."""

from __future__ import annotations

import textwrap
from pathlib import Path
from types import SimpleNamespace

import pytest

from orvex.skills.scriptling import OrvexContext

from .web_home import use_skill_home


@pytest.fixture
def skill_home(tmp_path, monkeypatch):
    """Points the module's folder constants (read at call time) and
    ``Path.home()`` into tmp_path/home, laid out by ``use_skill_home``.

    ``root`` is the .orvex folder; ``write_skill(name, source)`` writes a
    script into the skills folder; ``closed`` lists the contexts whose
    ``browser_close`` the cleanup awaited (the stand-in logs "Browser
    closed" as the real one does)."""
    folders = use_skill_home(monkeypatch, tmp_path / "home")
    root = folders.state.parent
    closed = []

    async def browser_close(self):
        closed.append(self)
        self.log("Browser closed")

    monkeypatch.setattr(OrvexContext, "browser_close", browser_close, raising=False)

    def write_skill(name: str, source: str, folder: Path | None = None) -> Path:
        folder = folder or root / "skills"
        folder.mkdir(parents=True, exist_ok=True)
        path = folder / (name + ".py")
        path.write_text(textwrap.dedent(source))
        return path

    return SimpleNamespace(
        root=root,
        state=folders.state,
        skills=folders.skills,
        output=folders.output,
        closed=closed,
        write_skill=write_skill,
    )
