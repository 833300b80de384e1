"""The integration guide's example host (examples/minimal_host), started with
the guide's own commands against the installed package, as a reader would:
its state module, agent and executor are the ones the modules use."""

from __future__ import annotations

import importlib.util
import json
import os
import re
import shlex
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
import websockets

ROOT = Path(__file__).resolve().parent.parent
GUIDE = ROOT / "docs" / "integration.md"


def guide_commands() -> tuple[str, list[str]]:
    """The folder the guide changes to and its uvicorn command line."""
    text = GUIDE.read_text(encoding="utf-8")
    start = text.index("\n### A runnable example host\n")
    section = text[start:text.index("\n## ", start)]
    first_block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    lines = [line.split("#")[0].strip() for line in first_block.splitlines()]
    (folder,) = [line[3:] for line in lines if line.startswith("cd ")]
    (command,) = [line for line in lines if line.startswith("python -m uvicorn ")]
    return folder, shlex.split(command)


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.fixture(params=["no key", "key"])
def example_host(request, tmp_path: Path):
    """The example served as the guide says, from its folder, on a free port;
    with ANTHROPIC_API_KEY set, the computer-use agent is built too (its
    executor from the example's orvex/pc)."""
    folder, command = guide_commands()
    port = free_port()
    command[command.index("--port") + 1] = str(port)
    command[0] = sys.executable
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ANTHROPIC_", "ORVEX_", "PYTHON"))}
    env["HOME"] = str(tmp_path)
    if request.param == "key":
        env["ANTHROPIC_API_KEY"] = "sk-example"
    proc = subprocess.Popen(command, cwd=ROOT / folder, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    proc.kill()
                    pytest.fail("the example host did not start:\n" + proc.stdout.read())
                time.sleep(0.1)
        yield port, request.param
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


async def test_example_host_answers_as_the_guide_says(example_host) -> None:
    port, key = example_host
    async with websockets.connect(f"ws://127.0.0.1:{port}/sockhub") as ws:
        await ws.send(json.dumps({"type": "chat", "content": "hello"}))
        events = []
        while not events or events[-1]["type"] not in ("done", "error", "cancelled"):
            events.append(json.loads(await ws.recv()))
        kinds = [e["type"] for e in events]
        assert kinds[:2] == ["mode", "thinking"] and kinds[-2:] == ["text", "done"], events
        assert set(kinds[2:-2]) == {"text_delta"}
        assert events[-2]["content"] == "You said: hello"

        # The example's memory gives back the conversation.
        await ws.send(json.dumps({"type": "new_conversation"}))
        started = json.loads(await ws.recv())
        await ws.send(json.dumps({"type": "chat", "content": "again"}))
        while json.loads(await ws.recv())["type"] != "done":
            pass
        await ws.send(json.dumps({"type": "resume_conversation",
                                  "conversation_id": started["conversation_id"]}))
        resumed = json.loads(await ws.recv())
        assert resumed["messages"] == [{"role": "user", "content": "again"},
                                       {"role": "assistant", "content": "You said: again"}]

        # With a key the computer-use agent is there and idle.
        await ws.send(json.dumps({"type": "stop_task"}))
        stopped = json.loads(await ws.recv())
        assert stopped["type"] in ("info", "task_stopped"), stopped


def test_example_uses_the_installed_modules_and_its_own_state_module() -> None:
    folder, _ = guide_commands()
    code = ("import orvex.gateway.server as s, orvex.gateway.sockhub as g, orvex.pc.computer_use as c;"
            "print(s.__file__); print(c.__file__); print(g.__file__)")
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT / folder, capture_output=True, text=True,
                         check=True).stdout.split()
    example = ROOT / folder
    assert Path(out[0]).resolve() == example / "orvex" / "gateway" / "server.py"
    assert Path(out[1]).resolve() == example / "orvex" / "pc" / "computer_use.py"
    # The modules are the ones installed where the tests find them (the
    # environment, or the sanitizer run's build), not anything in the example.
    installed = importlib.util.find_spec("orvex.gateway.sockhub").origin
    assert Path(out[2]).resolve() == Path(installed).resolve()


def test_example_type_checks_against_the_stubs() -> None:
    """What a reader copies is checked as strictly as tests/typecheck/host.py
    (where mypy is installed: the wheel check's environment has none)."""
    pytest.importorskip("mypy")
    folder, _ = guide_commands()
    example = ROOT / folder
    files = [str(p.relative_to(example)) for p in sorted(example.rglob("*.py"))]
    cache = ROOT / "build" / ("mypy-cache-example-cp%d%d" % sys.version_info[:2])
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), *files],
                         cwd=example, capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
