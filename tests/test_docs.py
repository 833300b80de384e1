"""What the integration guide and the build files claim, checked: the
protocol examples are valid messages, the reference host's examples carry
the fields its code sends, the worked example runs against the state module
shown with it, and the build pins agree."""

from __future__ import annotations

import asyncio
import json
import os
import re
import subprocess
import sys
import textwrap
import tomllib
import types
from pathlib import Path

import pytest

ROOT = Path(__file__).parent.parent
GUIDE = ROOT / "docs" / "integration.md"


def _guide() -> str:
    return GUIDE.read_text(encoding="utf-8")


def _section(text: str, heading: str) -> str:
    start = text.index("\n" + heading + "\n")
    following = re.search(r"\n#{2,3} ", text[start + 1:])
    return text[start:start + 1 + following.start()] if following else text[start:]


def _json_lines(text: str) -> list[str]:
    """The lines of the protocol's JSON examples (fences at the margin; the
    indented ones in numbered steps show other JSON)."""
    blocks = re.findall(r"^```json\n(.*?)```", text, re.S | re.M)
    return [line for block in blocks for line in block.splitlines() if line.strip()]


def test_guide_json_examples_are_messages() -> None:
    text = _guide()
    lines = _json_lines(text)
    client = re.findall(r"^\| `\w+` \| `(\{.*?\})` \|", text, re.M)
    assert len(lines) > 20 and len(client) == 7
    for example in lines + client:
        message = json.loads(example)
        assert isinstance(message, dict) and isinstance(message.get("type"), str), example


async def _reference_host_messages(tmp_path: Path) -> list[dict]:
    """Messages the reference host really sends: an offline turn of each kind
    and a heartbeat beat."""
    from orvex.gateway.sockhub import manager

    from orvex_host.agents import OfflineAgent
    from orvex_host.services import Guardrails, Heartbeat, Memory

    guardrails = Guardrails()
    agent = OfflineAgent(Memory(tmp_path), guardrails)
    agent.step_delay = 0
    sent: list[dict] = []
    for text in ("take a screenshot", "delete the old notes", "show an error"):
        async for event in agent.process_message(text):
            sent.append(event.to_dict())
            if event.type == "tool_approval_needed":
                guardrails.resolve_approval(event.data["approval_id"], False)
    asyncio.get_running_loop().call_later(0.2, agent.cancel)
    sent += [event.to_dict() async for event in agent.process_message("count slowly")]

    class Client:
        async def send_json(self, message: dict) -> None:
            sent.append(message)

    client = Client()
    manager._connections.append(client)
    heartbeat = Heartbeat(60)
    try:
        heartbeat.start(0.01)
        while not any(m["type"] == "heartbeat" for m in sent):
            await asyncio.sleep(0.01)
    finally:
        heartbeat.stop()
        manager._connections.remove(client)
    return sent


async def test_reference_host_examples_carry_the_fields_it_sends(tmp_path: Path) -> None:
    section = _section(_guide(), "### Against the reference host")
    examples = [json.loads(line) for line in _json_lines(section)]
    real = await _reference_host_messages(tmp_path)
    kinds = {m["type"] for m in real}
    assert {"text_delta", "approval_result", "heartbeat", "tool_approval_needed"} <= kinds
    shown = {e["type"] for e in examples}
    assert kinds <= shown, "not shown: %s" % (kinds - shown)
    for example in examples:
        fields = [set(m) for m in real if m["type"] == example["type"]]
        assert set(example) in fields, example


def test_reference_host_guard_errors_are_listed() -> None:
    from orvex_host import checks

    section = _section(_guide(), "### Against the reference host")
    prose = " ".join(section.split())
    for message in [[1], {"type": "chat", "content": 5}, {"type": "chat", "content": "x" * 100_001},
                    {"type": "chat", "content": "x", "attachments": "a"},
                    {"type": "approve", "approval_id": "?"}, {"type": "approve", "approval_id": "a", "approved": 1},
                    {"type": "resume_conversation", "conversation_id": "?"},
                    {"type": "heartbeat_control", "action": "start", "interval": "5"},
                    {"type": "heartbeat_control", "action": "start", "interval": -5},
                    {"type": "heartbeat_control", "action": "start", "interval": 10 ** 7}]:
        problem = checks.message_problem(message, lambda _: True)
        assert problem and '"%s"' % problem in prose, problem
    unknown = checks.message_problem({"type": "resume_conversation", "conversation_id": "c1"}, lambda _: False)
    assert unknown == "Unknown conversation: c1" and '"Unknown conversation: {id}"' in prose


def _python_block(text: str, marker: str) -> str:
    (block,) = [b for b in re.findall(r"```python\n(.*?)```", text, re.S) if marker in b]
    return block


def test_worked_example_runs_with_the_state_module_shown(monkeypatch: pytest.MonkeyPatch) -> None:
    import orvex.gateway

    text = _guide()
    state_module = types.ModuleType("orvex.gateway.server")
    exec(compile(_python_block(text, "def get_state("), "state module", "exec"), state_module.__dict__)
    monkeypatch.setitem(sys.modules, "orvex.gateway.server", state_module)
    monkeypatch.setattr(orvex.gateway, "server", state_module, raising=False)
    app_module: dict = {}
    exec(compile(_python_block(text, "def create_app("), "host app", "exec"), app_module)

    app = app_module["create_app"](None)
    assert state_module.get_state() == {"cu_agent": None}
    assert type(app).__name__ == "FastAPI"
    app_module["create_app"]("key")
    assert type(state_module.get_state()["cu_agent"]).__name__ == "ComputerUseAgent"


def test_build_system_pins_match_the_build_requirements() -> None:
    def requires(path):
        return tomllib.loads(path.read_text(encoding="utf-8"))["build-system"]["requires"]

    pinned = [line.strip() for line in (ROOT / "scripts" / "build-requirements.txt").read_text().splitlines()
              if line.strip() and not line.startswith("#")]
    # Each build names its own backend's pins; pip, which installs them, is pinned besides.
    named = requires(ROOT / "pyproject.toml") + requires(ROOT / "host" / "pyproject.toml")
    assert sorted(named + [p for p in pinned if p.startswith("pip==")]) == sorted(pinned)
    assert all(re.fullmatch(r"[A-Za-z0-9_.-]+==[0-9][A-Za-z0-9.]*", p) for p in pinned), pinned


_WALKTHROUGH_RUN = """
import asyncio, json
from orvex_host import skills

listed = skills.list_skills()
example = [s for s in listed if s["name"] == "word_count"][0]["example"]
runs = [asyncio.run(skills.run_skill("word_count", example, "any-model")) for _ in range(2)]
print(json.dumps({"listed": listed, "runs": runs}))
"""


def test_skill_walkthrough_runs_as_written(tmp_path: Path) -> None:
    """The walkthrough's skill, saved where it says, is listed as shown
    (docstring and Params line) and runs with the result shown; a skill
    without a docstring is listed with no description and no example."""
    section = _section(_guide(), "### Walkthrough: a new skill")
    (code,) = re.findall(r"```python\n(.*?)```", section, re.S)
    (shown,) = [json.loads(block) for block in re.findall(r"^ +```json\n(.*?)```", section, re.S | re.M)]
    folder = tmp_path / ".orvex" / "skills"
    folder.mkdir(parents=True)
    (folder / "word_count.py").write_text(textwrap.dedent(code), encoding="utf-8")
    (folder / "bare.py").write_text("async def run(ctx, params):\n    return {}\n", encoding="utf-8")

    done = subprocess.run([sys.executable, "-c", _WALKTHROUGH_RUN], env={**os.environ, "HOME": str(tmp_path)},
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["listed"] == [{"name": "bare", "description": "", "example": {}}, shown]
    first, second = out["runs"]
    assert first["success"] and first["result"] == {"words": 4, "total": 4}
    assert "`{\"words\": 4, \"total\": 4}`" in section
    assert any(re.fullmatch(r"\[\d\d:\d\d:\d\d\] 4 words, 4 in all", line) for line in first["logs"]), first
    assert "`[HH:MM:SS] 4 words, 4 in all`" in " ".join(section.split())
    assert [f["name"] for f in first["files"]] == ["count.txt"]
    assert second["result"] == {"words": 4, "total": 8}
    assert (tmp_path / ".orvex" / "skill_output" / "word_count" / "count.txt").read_text() == "4\n"


def test_windows_cross_build_uses_the_same_build_tools() -> None:
    # The cross-build compiles the same CMakeLists with CMake, Ninja and
    # nanobind of its own environment: the same versions as the Linux build.
    def pins(name):
        lines = (ROOT / "scripts" / name).read_text().splitlines()
        return dict(line.strip().split("==") for line in lines if line.strip() and not line.startswith("#"))

    linux, windows = pins("build-requirements.txt"), pins("windows-requirements.txt")
    assert {k: windows[k] for k in ("cmake", "ninja", "nanobind")} == {k: linux[k] for k in ("cmake", "ninja", "nanobind")}
    assert "ziglang" in windows and "cibuildwheel" in windows
