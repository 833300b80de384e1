"""The tools a model service may call through function calling.

- ``files``: read, list, write or delete a file (a relative path is taken
  from the user's home folder);
- ``shell``: run a command with the user's shell (running it is the job,
  so it is shown to the user and needs their approval first);
- ``screen``: a screenshot, offered only when an X display can be read;
- ``skill_<name>``: one per installed skill, its parameters taken from the
  example on the ``Params:`` line of its docstring.

Writing, deleting and shell commands change the machine: ``needs_approval``
says so, and the agent asks the user before it calls ``run``.
"""

from __future__ import annotations

import asyncio
import json
import os
import shutil
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from . import screen, skills

SHELL_TIMEOUT = 120.0    # seconds a command may run
MAX_OUTPUT = 20_000      # characters of a result the model is sent
MAX_READ = 200_000       # bytes of a file read at most


class ToolError(Exception):
    """A failure the model is told about (the turn goes on)."""


@dataclass
class ToolResult:
    text: str
    error: bool = False
    image_base64: str | None = None
    extra: dict[str, Any] = field(default_factory=dict)


FILES_SCHEMA = {
    "type": "function",
    "function": {
        "name": "files",
        "description": ("Work with files on the user's computer. operation: 'read' (a text file), 'list' "
                        "(a folder), 'write' (create or replace a text file with content) or 'delete' "
                        "(a file). Relative paths start in the user's home folder. Writing and deleting "
                        "ask the user first."),
        "parameters": {
            "type": "object",
            "properties": {
                "operation": {"type": "string", "enum": ["read", "list", "write", "delete"]},
                "path": {"type": "string"},
                "content": {"type": "string", "description": "the new text, for 'write'"},
            },
            "required": ["operation", "path"],
        },
    },
}

SHELL_SCHEMA = {
    "type": "function",
    "function": {
        "name": "shell",
        "description": ("Run a shell command on the user's computer (in their home folder) and get its "
                        "output. The user approves each command first."),
        "parameters": {
            "type": "object",
            "properties": {"command": {"type": "string"}},
            "required": ["command"],
        },
    },
}

SCREEN_SCHEMA = {
    "type": "function",
    "function": {
        "name": "screen",
        "description": "Take a screenshot of the user's screen.",
        "parameters": {"type": "object", "properties": {"operation": {"type": "string", "enum": ["capture"]}}},
    },
}


def _json_type(value: Any) -> str:
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, int):
        return "integer"
    if isinstance(value, float):
        return "number"
    if isinstance(value, list):
        return "array"
    if isinstance(value, dict):
        return "object"
    return "string"


def skill_schema(skill: dict[str, Any]) -> dict[str, Any]:
    """A skill as a function: its example parameters give the names and types."""
    example = skill.get("example") or {}
    properties: dict[str, Any] = {}
    for key, value in example.items():
        prop: dict[str, Any] = {"type": _json_type(value), "description": "e.g. %s" % json.dumps(value)}
        if prop["type"] == "array":
            prop["items"] = {}
        properties[key] = prop
    description = skill.get("description") or "The installed skill %s." % skill["name"]
    return {"type": "function", "function": {
        "name": "skill_" + skill["name"],
        "description": "Run the skill '%s': %s" % (skill["name"], description),
        "parameters": {"type": "object", "properties": properties},
    }}


class Toolbox:
    """The tools of one host: their schemas, which need approval, and running them."""

    def __init__(self, skill_model: str, *, home: Path | None = None) -> None:
        self.skill_model = skill_model
        self.home = Path(home) if home is not None else Path.home()

    def schemas(self) -> list[dict[str, Any]]:
        out = [FILES_SCHEMA, SHELL_SCHEMA]
        if screen.unavailable_reason() is None:
            out.append(SCREEN_SCHEMA)
        # A function name has at most 64 characters.
        out += [skill_schema(s) for s in skills.list_skills() if len("skill_" + s["name"]) <= 64]
        return out

    @staticmethod
    def needs_approval(name: str, arguments: dict[str, Any]) -> bool:
        if name == "shell":
            return True
        if name == "files":
            return arguments.get("operation") not in ("read", "list")
        return False

    @staticmethod
    def describe(name: str, arguments: dict[str, Any]) -> str:
        """The question the user is asked before a call that needs approval."""
        if name == "shell":
            return "Run this command: %s" % arguments.get("command", "")
        operation = arguments.get("operation")
        if operation == "write":
            return "Write %s?" % arguments.get("path", "")
        if operation == "delete":
            return "Delete %s?" % arguments.get("path", "")
        return "Allow %s?" % name

    def _path(self, arguments: dict[str, Any]) -> Path:
        path = arguments.get("path")
        if not isinstance(path, str) or not path.strip():
            raise ToolError("A path is needed")
        target = Path(os.path.expanduser(path.strip()))
        return target if target.is_absolute() else self.home / target

    async def run(self, name: str, arguments: dict[str, Any]) -> ToolResult:
        try:
            if name == "files":
                return await asyncio.to_thread(self._files, arguments)
            if name == "shell":
                return await self._shell(arguments)
            if name == "screen":
                return await asyncio.to_thread(self._screenshot)
            if name.startswith("skill_") and skills.known_skill(name[6:]):
                return await self._skill(name[6:], arguments)
            raise ToolError("No such tool: %s" % name)
        except ToolError as exc:
            return ToolResult(str(exc), error=True)
        except (OSError, ValueError, UnicodeError) as exc:
            return ToolResult("%s: %s" % (type(exc).__name__, exc), error=True)

    def _files(self, arguments: dict[str, Any]) -> ToolResult:
        operation = arguments.get("operation")
        target = self._path(arguments)
        if operation == "read":
            with open(target, "rb") as fh:
                data = fh.read(MAX_READ + 1)
            text = data[:MAX_READ].decode("utf-8", errors="replace")
            if len(data) > MAX_READ:
                text += "\n… (the file goes on; only its first %d bytes are shown)" % MAX_READ
            return ToolResult(text)
        if operation == "list":
            entries = sorted(target.iterdir(), key=lambda p: p.name)
            lines = ["%s%s" % (p.name, "/" if p.is_dir() else "") for p in entries[:500]]
            if len(entries) > 500:
                lines.append("… and %d more" % (len(entries) - 500))
            return ToolResult("\n".join(lines) or "(empty folder)")
        if operation == "write":
            content = arguments.get("content", "")
            if not isinstance(content, str):
                raise ToolError("'content' must be text")
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(content, encoding="utf-8")
            return ToolResult("Wrote %d characters to %s" % (len(content), target))
        if operation == "delete":
            if target.is_dir() and not target.is_symlink():
                raise ToolError("%s is a folder; only files are deleted" % target)
            target.unlink()
            return ToolResult("Deleted %s" % target)
        raise ToolError("Unknown file operation: %r" % (operation,))

    async def _shell(self, arguments: dict[str, Any]) -> ToolResult:
        command = arguments.get("command")
        if not isinstance(command, str) or not command.strip():
            raise ToolError("A command is needed")
        shell = os.environ.get("SHELL") or shutil.which("bash") or "/bin/sh"
        process = await asyncio.create_subprocess_exec(
            shell, "-c", command, cwd=self.home, stdin=asyncio.subprocess.DEVNULL,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT, start_new_session=True)
        try:
            output, _ = await asyncio.wait_for(process.communicate(), SHELL_TIMEOUT)
        except asyncio.TimeoutError:
            await _kill(process)
            raise ToolError("The command did not finish within %d seconds" % SHELL_TIMEOUT) from None
        except asyncio.CancelledError:  # the turn was stopped: the command goes too
            await _kill(process)
            raise
        text = clip(output.decode("utf-8", errors="replace"))
        return ToolResult("exit code %d\n%s" % (process.returncode, text), error=process.returncode != 0)

    def _screenshot(self) -> ToolResult:
        reason = screen.unavailable_reason()
        if reason:
            raise ToolError("No screenshot: " + reason)
        shot = screen.X11Executor().screenshot()
        return ToolResult("Screenshot captured", image_base64=shot["base64"])

    async def _skill(self, name: str, arguments: dict[str, Any]) -> ToolResult:
        record = await skills.run_skill(name, arguments, self.skill_model)
        text = json.dumps({k: record.get(k) for k in ("success", "result", "error", "logs") if k in record},
                          default=str, ensure_ascii=False)
        return ToolResult(clip(text), error=not record.get("success", False), extra={"files": record.get("files", [])})


def clip(text: str, limit: int = MAX_OUTPUT) -> str:
    if len(text) <= limit:
        return text
    return text[:limit] + "\n… (%d more characters cut)" % (len(text) - limit)


async def _kill(process: asyncio.subprocess.Process) -> None:
    """End a command and everything it started (it leads its own session)."""
    try:
        os.killpg(process.pid, 9)
    except ProcessLookupError:
        pass
    await process.wait()
