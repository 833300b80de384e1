"""A home folder of its own for skill tests.

``use_skill_home(monkeypatch, root)`` points the skill module's folders
(``STATE_DIR``, ``SKILLS_DIR``, ``OUTPUT_DIR``) and ``Path.home()`` (which
the browser's session store is built from at each use) into ``root`` and
returns a ``SkillHome`` with those paths.
"""

from __future__ import annotations

import pathlib
from dataclasses import dataclass

__all__ = ["SkillHome", "use_skill_home"]


@dataclass
class SkillHome:
    root: pathlib.Path
    state: pathlib.Path
    skills: pathlib.Path
    output: pathlib.Path
    session: pathlib.Path  # the browser session folder

    def script(self, name: str, source: str) -> str:
        """Write ``skills/<name>.py`` and return its path as text."""
        self.skills.mkdir(parents=True, exist_ok=True)
        path = self.skills / (name + ".py")
        path.write_text(source, encoding="utf-8")
        return str(path)


def use_skill_home(monkeypatch, root: pathlib.Path) -> SkillHome:
    from orvex.skills import scriptling

    base = root / ".orvex"
    home = SkillHome(root=root, state=base / "skill_state", skills=base / "skills",
                     output=base / "skill_output", session=base / "browser_session")
    monkeypatch.setattr(scriptling, "STATE_DIR", home.state)
    monkeypatch.setattr(scriptling, "SKILLS_DIR", home.skills)
    monkeypatch.setattr(scriptling, "OUTPUT_DIR", home.output)
    monkeypatch.setattr(pathlib.Path, "home", classmethod(lambda cls: cls(root)))
    return home
