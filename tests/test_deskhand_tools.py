"""The agent's tool execution: dispatch, the shell tool and the text editor."""

import os
import threading
import time
import types
from collections.abc import Mapping

import pytest

from orvex.core import deskhand
from orvex.core.deskhand import ComputerUseAgent
from support.deskhand import Executor


@pytest.fixture
def agent():
    return ComputerUseAgent("k", executor=Executor({"type": "text", "text": "ok"}))


@pytest.fixture
def home_dir(tmp_path, monkeypatch):
    """A HOME folder of its own for the shell and the editor."""
    folder = tmp_path / "home"
    folder.mkdir()
    monkeypatch.setenv("HOME", str(folder))
    return folder


# --------------------------------------------------------------- dispatch


async def test_computer_runs_the_executor_on_a_worker_thread(agent):
    tool_input = {"coordinate": [3, 4], "action": "left_click", "text": None}
    result = await agent._execute_tool("computer", tool_input)
    assert result is agent._executor.result
    [(action, params)] = agent._executor.actions
    [thread] = agent._executor.threads
    assert action == "left_click" and params == {"coordinate": [3, 4], "text": None}
    assert list(params) == ["coordinate", "text"]
    assert thread != threading.get_ident()
    assert tool_input == {"coordinate": [3, 4], "action": "left_click", "text": None}


async def test_computer_without_action_passes_an_empty_action(agent):
    await agent._execute_tool("computer", {"scroll_amount": 2})
    assert agent._executor.actions[0] == ("", {"scroll_amount": 2})


@pytest.mark.parametrize("result", [None, types.MappingProxyType({"type": "text", "text": "x"})])
async def test_computer_accepts_mapping_or_none_results(result):
    agent = ComputerUseAgent("k", executor=Executor(result))
    assert await agent._execute_tool("computer", {"action": "x"}) is result


@pytest.mark.parametrize("result", ["text", ["type", "image"], 0])
async def test_computer_refuses_other_results(result):
    agent = ComputerUseAgent("k", executor=Executor(result))
    with pytest.raises(TypeError):
        await agent._execute_tool("computer", {"action": "x"})


async def test_computer_executor_failure_is_not_caught(agent):
    def broken(action, **params):
        raise RuntimeError("screen gone")

    agent._executor.execute_action = broken
    with pytest.raises(RuntimeError, match="screen gone"):
        await agent._execute_tool("computer", {"action": "screenshot"})


@pytest.mark.parametrize("name", ["Computer", "BASH", "text_editor", "", "computer "])
async def test_unknown_tools(agent, name):
    assert await agent._execute_tool(name, {"action": "x"}) == {"type": "error", "error": "Unknown tool: " + name}
    assert agent._executor.actions == []


async def test_dispatch_goes_through_the_instance(agent, monkeypatch):
    seen = []

    async def bash(tool_input):
        seen.append(("bash", tool_input))
        return {"type": "text", "text": "patched"}

    async def editor(tool_input):
        seen.append(("editor", tool_input))
        return {"type": "text", "text": "patched editor"}

    monkeypatch.setattr(agent, "_execute_bash", bash)
    monkeypatch.setattr(agent, "_execute_text_editor", editor)
    shell_input, editor_input = {"command": "ls"}, {"command": "view", "path": "p"}
    assert await agent._execute_tool("bash", shell_input) == {"type": "text", "text": "patched"}
    assert await agent._execute_tool("str_replace_editor", editor_input) == {"type": "text", "text": "patched editor"}
    assert seen[0][1] is shell_input and seen[1][1] is editor_input


@pytest.mark.parametrize(
    "call",
    [
        lambda a: a._execute_tool(1, {}),
        lambda a: a._execute_tool(None, {}),
        lambda a: a._execute_tool("bash", [("command", "ls")]),
        lambda a: a._execute_tool("bash", None),
        lambda a: a._execute_bash("echo hi"),
        lambda a: a._execute_text_editor(["view"]),
    ],
)
def test_argument_types_are_checked_at_the_call(agent, call):
    with pytest.raises(TypeError):
        call(agent)  # raises before any coroutine exists


async def test_any_mapping_is_accepted_as_input(agent):
    class Input(Mapping):
        def __init__(self, **items):
            self._items = items

        def __getitem__(self, key):
            return self._items[key]

        def __iter__(self):
            return iter(self._items)

        def __len__(self):
            return len(self._items)

    assert await agent._execute_tool("bash", Input(command="echo hi")) == {"type": "text", "text": "hi\n"}
    await agent._execute_tool("computer", Input(action="zoom", level=2))
    assert agent._executor.actions[0] == ("zoom", {"level": 2})


class _OwnIterError:
    def __iter__(self):
        raise TypeError("its own iteration failed")


@pytest.mark.parametrize("item", [["level", 2], "lv", 3, _OwnIterError(), ("level",), ("a", 1, 2)],
                         ids=["list", "str", "int", "own-error", "one", "three"])
async def test_computer_input_items_unpack_as_python_unpacks_them(agent, item):
    """Each item of the input's items() is unpacked as ``key, value`` is."""

    class Input(dict):
        def items(self):
            return [("action", "zoom"), item]

    try:
        expected = dict((key, value) for key, value in Input().items() if key != "action")
    except Exception as exc:  # what Python's own unpacking raises
        with pytest.raises(type(exc)) as raised:
            await agent._execute_tool("computer", Input())
        assert str(raised.value) == str(exc)
    else:
        await agent._execute_tool("computer", Input(action="zoom"))
        assert agent._executor.actions[0] == ("zoom", expected)


# --------------------------------------------------------------- shell


@pytest.mark.parametrize(
    "tool_input, result",
    [
        ({}, {"type": "error", "error": "No command provided"}),
        ({"command": ""}, {"type": "error", "error": "No command provided"}),
        ({"command": None}, {"type": "error", "error": "No command provided"}),
        ({"command": "echo hi"}, {"type": "text", "text": "hi\n"}),
        ({"command": "true"}, {"type": "text", "text": "(no output)"}),
        ({"command": "echo oops >&2; exit 2"}, {"type": "text", "text": "\nSTDERR:\noops\n\n(exit code: 2)"}),
        ({"command": "printf out; printf err >&2"}, {"type": "text", "text": "out\nSTDERR:\nerr"}),
        ({"command": "exit 5"}, {"type": "text", "text": "\n(exit code: 5)"}),
        ({"command": "printf 'a\\r\\nb\\rc'"}, {"type": "text", "text": "a\nb\nc"}),
        ({"command": "kill -9 $$"}, {"type": "text", "text": "\n(exit code: -9)"}),
    ],
)
async def test_shell_outputs(agent, home_dir, tool_input, result):
    assert await agent._execute_tool("bash", tool_input) == result


async def test_shell_working_directory(agent, home_dir, tmp_path, monkeypatch):
    here = tmp_path / "here"
    here.mkdir()
    monkeypatch.chdir(here)
    assert await agent._execute_bash({"command": "pwd"}) == {"type": "text", "text": f"{home_dir}\n"}
    assert await agent._execute_bash({"command": "cd; pwd"}) == {"type": "text", "text": f"{home_dir}\n"}
    assert await agent._execute_bash({"command": "cd . && pwd"}) == {"type": "text", "text": f"{here}\n"}
    # Every command starts a fresh shell: the change above does not carry over.
    assert await agent._execute_bash({"command": "cd /; pwd"}) == {"type": "text", "text": "/\n"}
    assert await agent._execute_bash({"command": "cd . && pwd"}) == {"type": "text", "text": f"{here}\n"}
    assert await agent._execute_bash({"command": "pwd"}) == {"type": "text", "text": f"{home_dir}\n"}


async def test_shell_failures_become_error_results(agent, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "missing"))
    result = await agent._execute_bash({"command": "echo hi"})
    assert result["type"] == "error"
    assert result["error"].startswith("Command failed: ") and "missing" in result["error"]


async def test_shell_undecodable_output_is_a_failure(agent, home_dir):
    result = await agent._execute_bash({"command": "printf '\\377\\376'"})
    assert result["type"] == "error" and result["error"].startswith("Command failed: ")
    assert "decode" in result["error"]


async def test_shell_non_string_command_is_a_failure(agent, home_dir):
    result = await agent._execute_bash({"command": ["echo", "hi"]})
    assert result["type"] == "error" and result["error"].startswith("Command failed: ")


def _alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


async def _wait_gone(pid, timeout=5.0):
    deadline = time.monotonic() + timeout
    while _alive(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    return not _alive(pid)


@pytest.mark.slow
@pytest.mark.parametrize("command", [
    "sleep 100 & echo $! > {pidfile}; sleep 100",
    "echo $$ > {pidfile}; sleep 100; echo late > {marker}",
    "(sleep 100; echo late > {marker}) & echo $! > {pidfile}; wait",
])
async def test_shell_timeout_kills_the_whole_group(agent, home_dir, tmp_path, monkeypatch, command):
    monkeypatch.setattr(deskhand, "_BASH_TIMEOUT", 0.5)
    pidfile, marker = tmp_path / "pid", tmp_path / "marker"
    started = time.monotonic()
    result = await agent._execute_bash({"command": command.format(pidfile=pidfile, marker=marker)})
    assert result == {"type": "error", "error": "Command timed out after 0.5 seconds"}
    assert time.monotonic() - started < 10
    pid = int(pidfile.read_text())
    assert await _wait_gone(pid), "a process of the timed-out command is still running"
    assert not marker.exists()
    assert os.getpgrp() != pid  # the command had a group of its own; ours is untouched


@pytest.mark.slow
async def test_shell_timeout_with_escaped_pipe_holder_still_returns(agent, home_dir, monkeypatch):
    # A grandchild that leaves the group keeps the output pipe open; the tool
    # must still come back once the command's own group is gone.
    monkeypatch.setattr(deskhand, "_BASH_TIMEOUT", 0.5)
    started = time.monotonic()
    result = await agent._execute_bash({"command": "setsid sleep 3 & sleep 100"})
    assert result == {"type": "error", "error": "Command timed out after 0.5 seconds"}
    assert time.monotonic() - started < 2.5


# --------------------------------------------------------------- text editor


def _write(path, content, newline=""):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w", newline=newline) as fh:
        fh.write(content)


def _read(path):
    with open(path, newline="") as fh:
        return fh.read()


def _reference_view(content, path, view_range=None):
    """The numbered view as the editor shows it, for ranges starting at 1 or later."""
    lines = content.splitlines()
    if view_range and len(view_range) == 2:
        start, end = view_range
        header = f"Lines {start}-{end} of {path}:\n"
        shown = enumerate(lines[start - 1:end], start=start)
    else:
        header = f"Contents of {path}:\n"
        shown = enumerate(lines, start=1)
    return header + "\n".join(f"{i:4d} | {line}" for i, line in shown)


ABC = "a\nb\nc\n"


@pytest.mark.parametrize(
    "files, tool_input, expected, after",
    [
        # no path: tested before the command
        ({}, {"command": "view"}, ("error", "No path provided"), None),
        ({}, {"command": "undo_edit", "path": ""}, ("error", "No path provided"), None),
        ({}, {"command": "frobnicate", "path": None}, ("error", "No path provided"), None),
        # view
        ({"f.txt": ABC}, {"command": "view", "path": "{d}/f.txt"},
         ("text", "Contents of {d}/f.txt:\n   1 | a\n   2 | b\n   3 | c"), None),
        ({"f.txt": ABC}, {"command": "view", "path": "{d}/f.txt", "view_range": [2, 3]},
         ("text", "Lines 2-3 of {d}/f.txt:\n   2 | b\n   3 | c"), None),
        ({"f.txt": ABC}, {"command": "view", "path": "{d}/f.txt", "view_range": [2]},
         ("text", "Contents of {d}/f.txt:\n   1 | a\n   2 | b\n   3 | c"), None),
        ({"f.txt": ABC}, {"command": "view", "path": "{d}/f.txt", "view_range": [1, 2, 3]},
         ("text", "Contents of {d}/f.txt:\n   1 | a\n   2 | b\n   3 | c"), None),
        ({"f.txt": ABC}, {"command": "view", "path": "{d}/f.txt", "view_range": []},
         ("text", "Contents of {d}/f.txt:\n   1 | a\n   2 | b\n   3 | c"), None),
        ({"f.txt": ABC}, {"command": "view", "path": "{d}/f.txt", "view_range": (3, 1)},
         ("text", "Lines 3-1 of {d}/f.txt:\n"), None),
        ({"f.txt": ABC}, {"command": "view", "path": "{d}/f.txt", "view_range": [2, 99]},
         ("text", "Lines 2-99 of {d}/f.txt:\n   2 | b\n   3 | c"), None),
        ({"f.txt": ABC}, {"command": "view", "path": "{d}/f.txt", "view_range": [2, -1]},
         ("text", "Lines 2--1 of {d}/f.txt:\n   2 | b"), None),
        # a start below 1 counts from the end; each line still shows its own number
        ({"f.txt": ABC}, {"command": "view", "path": "{d}/f.txt", "view_range": [0, 9]},
         ("text", "Lines 0-9 of {d}/f.txt:\n   3 | c"), None),
        ({"f.txt": ABC}, {"command": "view", "path": "{d}/f.txt", "view_range": [-1, 9]},
         ("text", "Lines -1-9 of {d}/f.txt:\n   2 | b\n   3 | c"), None),
        ({"e.txt": ""}, {"command": "view", "path": "{d}/e.txt"}, ("text", "Contents of {d}/e.txt:\n"), None),
        ({"w.txt": "x\r\ny\rz\x0cw\u2028v\x85u\n\nlast"}, {"command": "view", "path": "{d}/w.txt"},
         ("text", "Contents of {d}/w.txt:\n   1 | x\n   2 | y\n   3 | z\n   4 | w\n   5 | v\n   6 | u\n   7 | \n"
                  "   8 | last"), None),
        ({}, {"command": "view", "path": "{d}/nope.txt"}, ("error", "File not found: {d}/nope.txt"), None),
        ({"sub/x": "1"}, {"command": "view", "path": "{d}/sub"},
         ("error", "Editor error: [Errno 21] Is a directory: '{d}/sub'"), None),
        ({"f.txt": ABC}, {"command": "view", "path": "{d}/f.txt", "view_range": ["1", 2]},
         ("error", "Editor error: unsupported operand type(s) for -: 'str' and 'int'"), None),
        ({"f.txt": ABC}, {"command": "view", "path": "{d}/f.txt", "view_range": [1.0, 2]},
         ("error", "Editor error: slice indices must be integers or None or have an __index__ method"), None),
        ({"f.txt": ABC}, {"command": "view", "path": "{d}/f.txt", "view_range": 5},
         ("error", "Editor error: object of type 'int' has no len()"), None),
        # create
        ({}, {"command": "create", "path": "{d}/new/deep/f.txt", "file_text": "hello\n"},
         ("text", "Created {d}/new/deep/f.txt"), ("new/deep/f.txt", "hello\n")),
        ({"f.txt": ABC}, {"command": "create", "path": "{d}/f.txt"}, ("text", "Created {d}/f.txt"), ("f.txt", "")),
        ({}, {"command": "create", "path": "{d}/n.txt", "file_text": 5},
         ("error", "Editor error: data must be str, not int"), None),
        # str_replace
        ({"f.txt": "one two one"}, {"command": "str_replace", "path": "{d}/f.txt", "old_str": "one", "new_str": "1"},
         ("text", "Replaced text in {d}/f.txt"), ("f.txt", "1 two one")),
        ({"f.txt": "body"}, {"command": "str_replace", "path": "{d}/f.txt", "new_str": "head "},
         ("text", "Replaced text in {d}/f.txt"), ("f.txt", "head body")),
        ({"f.txt": "body"}, {"command": "str_replace", "path": "{d}/f.txt", "old_str": "body"},
         ("text", "Replaced text in {d}/f.txt"), ("f.txt", "")),
        ({"f.txt": "body"}, {"command": "str_replace", "path": "{d}/f.txt", "old_str": "x" * 150},
         ("error", "String not found in {d}/f.txt: " + "x" * 100), ("f.txt", "body")),
        ({"f.txt": "caf\u00e9 \u2603"}, {"command": "str_replace", "path": "{d}/f.txt", "old_str": "\u2603", "new_str": "x"},
         ("text", "Replaced text in {d}/f.txt"), ("f.txt", "caf\u00e9 x")),
        ({}, {"command": "str_replace", "path": "{d}/nope.txt", "old_str": "a"},
         ("error", "File not found: {d}/nope.txt"), None),
        ({"f.txt": "a"}, {"command": "str_replace", "path": "{d}/f.txt", "old_str": 1},
         ("error", "Editor error: 'in <string>' requires string as left operand, not int"), ("f.txt", "a")),
        # insert
        ({"f.txt": ABC}, {"command": "insert", "path": "{d}/f.txt", "new_str": "top"},
         ("text", "Inserted text at line 0 in {d}/f.txt"), ("f.txt", "top\na\nb\nc\n")),
        ({"f.txt": ABC}, {"command": "insert", "path": "{d}/f.txt", "insert_line": 1, "new_str": "x"},
         ("text", "Inserted text at line 1 in {d}/f.txt"), ("f.txt", "a\nx\nb\nc\n")),
        ({"f.txt": ABC}, {"command": "insert", "path": "{d}/f.txt", "insert_line": 99, "new_str": "end"},
         ("text", "Inserted text at line 99 in {d}/f.txt"), ("f.txt", "a\nb\nc\nend\n")),
        ({"f.txt": ABC}, {"command": "insert", "path": "{d}/f.txt", "insert_line": -1, "new_str": "x"},
         ("text", "Inserted text at line -1 in {d}/f.txt"), ("f.txt", "a\nb\nx\nc\n")),
        ({"f.txt": ABC}, {"command": "insert", "path": "{d}/f.txt", "insert_line": -10, "new_str": "x"},
         ("text", "Inserted text at line -10 in {d}/f.txt"), ("f.txt", "x\na\nb\nc\n")),
        # after a last line without terminator the new line is not glued onto it
        ({"f.txt": "a\nb"}, {"command": "insert", "path": "{d}/f.txt", "insert_line": 2, "new_str": "x"},
         ("text", "Inserted text at line 2 in {d}/f.txt"), ("f.txt", "a\nb\nx\n")),
        ({"f.txt": ""}, {"command": "insert", "path": "{d}/f.txt", "insert_line": 3, "new_str": "x"},
         ("text", "Inserted text at line 3 in {d}/f.txt"), ("f.txt", "x\n")),
        ({"f.txt": ABC}, {"command": "insert", "path": "{d}/f.txt", "insert_line": "1", "new_str": "x"},
         ("error", "Editor error: 'str' object cannot be interpreted as an integer"), ("f.txt", ABC)),
        ({"f.txt": ABC}, {"command": "insert", "path": "{d}/f.txt", "new_str": None},
         ("error", "Editor error: unsupported operand type(s) for +: 'NoneType' and 'str'"), ("f.txt", ABC)),
        ({}, {"command": "insert", "path": "{d}/nope.txt", "new_str": "x"}, ("error", "File not found: {d}/nope.txt"), None),
        # the rest
        ({"f.txt": ABC}, {"command": "undo_edit", "path": "{d}/f.txt"}, ("text", "Undo not supported yet"), ("f.txt", ABC)),
        ({"f.txt": ABC}, {"command": "delete", "path": "{d}/f.txt"},
         ("error", "Unknown editor command: delete"), ("f.txt", ABC)),
        ({"f.txt": ABC}, {"path": "{d}/f.txt"}, ("error", "Unknown editor command: "), None),
        ({"f.txt": ABC}, {"command": "View", "path": "{d}/f.txt"}, ("error", "Unknown editor command: View"), None),
    ],
)
async def test_editor(agent, tmp_path, files, tool_input, expected, after):
    d = str(tmp_path)
    for name, content in files.items():
        _write(tmp_path / name, content)
    tool_input = {k: v.format(d=d) if k == "path" and isinstance(v, str) else v for k, v in tool_input.items()}
    kind, message = expected
    result = await agent._execute_tool("str_replace_editor", tool_input)
    assert result == {"type": kind, kind: message.format(d=d)}
    assert list(result) == ["type", kind]
    if after is not None:
        name, content = after
        assert _read(tmp_path / name) == content


@pytest.mark.parametrize("view_range", [None, [1, 3], [2, 2], [5, 120], [100, 102], [9999, 10001], [3, 2]])
async def test_editor_view_matches_the_reference_format(agent, tmp_path, view_range):
    lines = [f"line {i} \u00e9" if i % 7 else f"\u4e2d{i}" for i in range(1, 10003)]
    path = tmp_path / "long.txt"
    _write(path, "\n".join(lines) + "\n")
    tool_input = {"command": "view", "path": str(path)}
    if view_range is not None:
        tool_input["view_range"] = view_range
    result = await agent._execute_text_editor(tool_input)
    content = path.read_text()
    assert result == {"type": "text", "text": _reference_view(content, str(path), view_range)}
    if view_range == [9999, 10001]:
        assert "\n10000 | line 10000 \u00e9\n" in result["text"]


async def test_editor_paths(agent, tmp_path, home_dir, monkeypatch):
    _write(home_dir / "notes.txt", "home file\n")
    _write(tmp_path / "rel" / "r.txt", "relative\n")
    result = await agent._execute_text_editor({"command": "view", "path": "~/notes.txt"})
    assert result == {"type": "text", "text": "Contents of ~/notes.txt:\n   1 | home file"}
    monkeypatch.chdir(tmp_path)
    result = await agent._execute_text_editor({"command": "view", "path": "rel/r.txt"})
    assert result == {"type": "text", "text": "Contents of rel/r.txt:\n   1 | relative"}
    result = await agent._execute_text_editor({"command": "create", "path": "~/made/x.txt", "file_text": "x"})
    assert result == {"type": "text", "text": "Created ~/made/x.txt"}
    assert (home_dir / "made" / "x.txt").read_text() == "x"


@pytest.mark.parametrize("path", [5, ["a"], b"bytes"])
async def test_editor_path_that_cannot_form_a_location_raises(agent, path):
    with pytest.raises(TypeError):
        await agent._execute_text_editor({"command": "view", "path": path})


async def test_editor_reads_and_writes_through_python_text_io(agent, tmp_path):
    path = tmp_path / "crlf.txt"
    _write(path, "one\r\ntwo\r\n")
    result = await agent._execute_text_editor(
        {"command": "str_replace", "path": str(path), "old_str": "one\ntwo", "new_str": "1\n2"})
    assert result["type"] == "text"
    assert _read(path) == "1" + os.linesep + "2" + os.linesep


async def test_editor_undecodable_file(agent, tmp_path):
    path = tmp_path / "bin.dat"
    path.write_bytes(b"\xff\xfe\x00bad")
    result = await agent._execute_text_editor({"command": "view", "path": str(path)})
    assert result["type"] == "error" and result["error"].startswith("Editor error: ")
    assert "decode" in result["error"]


async def test_editor_file_io_goes_through_the_module_path(agent, monkeypatch, tmp_path):
    opened = []
    real = deskhand.Path

    def recording(path):
        opened.append(path)
        return real(path)

    monkeypatch.setattr(deskhand, "Path", recording)
    _write(tmp_path / "f.txt", ABC)
    await agent._execute_text_editor({"command": "view", "path": str(tmp_path / "f.txt")})
    assert opened == [str(tmp_path / "f.txt")]
