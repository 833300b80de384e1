"""Run inside a fresh environment that holds one installed wheel and its
runtime dependencies only (scripts/wheels.py starts it there, isolated from
the source tree): import the four modules and make one real call of each.

A stand-in host state module `orvex.gateway.server` is written to a
temporary folder and joins the `orvex.gateway` namespace package, as a real
host's module would.  Exits non-zero with the reason on the first failure.
"""

from __future__ import annotations

import asyncio
import importlib.util
import os
import shutil
import sys
import tempfile
from pathlib import Path

HOST_SERVER = '''
import asyncio

_state = {}
_agent_lock = asyncio.Lock()


def get_state():
    return _state
'''

SKILL = '''
async def run(ctx, params):
    ctx.log("adding")
    return {"sum": params["a"] + params["b"]}
'''


class Socket:
    """What the gateway's handlers use of a client WebSocket."""

    def __init__(self) -> None:
        self.sent: list[object] = []

    async def send_json(self, message: object) -> None:
        self.sent.append(message)


class Connector:
    """The host's Discord connector, recording what the bridge sends."""

    is_configured = True
    _channel_id = 7

    def __init__(self) -> None:
        self.sent: list[tuple[str, object]] = []

    async def send_typing(self, channel_id: object = None) -> None:
        pass

    async def send_message(self, text: str, channel_id: object = None) -> dict[str, object]:
        self.sent.append((text, channel_id))
        return {"success": True, "message_ids": [1]}


class Event:
    def __init__(self, type: str, data: dict[str, object]) -> None:
        self.type, self.data = type, data

    def to_dict(self) -> dict[str, object]:
        return {"type": self.type, **self.data}


class Agent:
    async def process_message(self, text: str):
        yield Event("text", {"content": "echo: " + text})
        yield Event("done", {})


class Executor:
    def get_tool_definition(self) -> dict[str, object]:
        return {"type": "computer_20250124", "name": "computer"}

    def execute_action(self, action: str, **params: object) -> dict[str, object]:
        return {"type": "text", "text": action}


def check(condition: bool, what: str) -> None:
    if not condition:
        raise SystemExit("wheel smoke test failed: " + what)


def check_environment() -> None:
    # Only the wheel and its runtime dependencies: no build tools.
    for module in ("nanobind", "scikit_build_core", "cmake", "ninja", "pytest"):
        check(importlib.util.find_spec(module) is None, module + " is installed")
    for tool in ("cmake", "c++", "g++", "cl"):
        check(shutil.which(tool) is None, tool + " is on PATH")


async def main(work: Path) -> None:
    host = work / "host"
    (host / "orvex" / "gateway").mkdir(parents=True)
    (host / "orvex" / "gateway" / "server.py").write_text(HOST_SERVER)
    sys.path.insert(0, str(host))

    from orvex.connectors import chatrelay
    from orvex.core import deskhand
    from orvex.gateway import server, sockhub
    from orvex.skills import scriptling

    for module in (sockhub, deskhand, chatrelay, scriptling):
        check(Path(module.__file__).is_relative_to(sys.prefix),
              module.__name__ + " loaded from " + str(module.__file__))

    connector = Connector()
    server.get_state().update({
        "agent": Agent(),
        "connector_manager": {"discord": connector},
    })

    # Gateway: a ping through the message handler.
    socket = Socket()
    await sockhub._handle_message(socket, {"type": "ping"})
    check(socket.sent == [{"type": "pong"}], "gateway ping: %r" % socket.sent)

    # Agent: the editor tool views a file.
    notes = work / "notes.txt"
    notes.write_text("first\nsecond\n")
    agent = deskhand.ComputerUseAgent("key", executor=Executor())
    viewed = await agent._execute_tool("str_replace_editor", {"command": "view", "path": str(notes)})
    check(viewed.get("type") == "text" and "second" in viewed.get("text", ""), "editor view: %r" % viewed)

    # Bridge: one Discord message through the agent and back.
    await chatrelay.get_chatrelay()._handle_message("hello", {"channel_id": 9})
    check(connector.sent == [("echo: hello", 9)], "bridge reply: %r" % connector.sent)

    # Skill runner: a trivial skill.
    script = work / "adder.py"
    script.write_text(SKILL)
    result = await scriptling.PythonSkillRunner().run("adder", {"a": 2, "b": 3}, str(script))
    check(result.success is True and result.result == {"sum": 5}, "skill: %r" % (result,))
    check(any(line.endswith("adding") for line in result.logs), "skill log: %r" % (result.logs,))

    print("wheel smoke test passed on Python %d.%d: ping, editor view, bridge message, skill"
          % sys.version_info[:2])


if __name__ == "__main__":
    check_environment()
    with tempfile.TemporaryDirectory() as tmp:
        # The skill runner's folders live under the home folder, read when
        # the module is imported.
        os.environ["HOME"] = os.environ["USERPROFILE"] = tmp
        asyncio.run(main(Path(tmp)))
