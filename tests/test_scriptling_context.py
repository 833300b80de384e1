"""The skill context core: construction, the log, persistent state and cleanup."""

import asyncio
import builtins
import datetime
import errno
import inspect
import io
import json
import logging
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
import types
from pathlib import Path, PurePath

import pytest

from orvex.skills import scriptling
from orvex.skills.scriptling import OrvexContext
from support.skill_home import skill_home  # noqa: F401  (fixture)

LOGGER = "orvex.skills.scriptling"


@pytest.fixture
def ctx(skill_home):
    return OrvexContext("my_skill")


def test_constructor_fields_and_folders(skill_home):
    client = object()
    assert not skill_home.root.exists()
    c = OrvexContext("my_skill", client, "m")
    assert list(vars(c)) == ["skill_name", "_llm", "_llm_model", "_browser_instance",
                             "_browser_context", "_page", "_playwright", "_logs", "_state_file",
                             "_output_dir"]
    assert c.skill_name == "my_skill" and c._llm is client and c._llm_model == "m"
    assert c._browser_instance is c._browser_context is c._page is c._playwright is None
    assert c._logs == [] and c._state_file == skill_home.state / "my_skill.json"
    assert c._output_dir == skill_home.output / "my_skill"
    assert skill_home.state.is_dir() and c._output_dir.is_dir()
    assert not c._state_file.exists()
    d = OrvexContext(skill_name="other")
    assert d._llm is None and d._llm_model == "gpt-4.1-mini"


def test_class_and_signatures():
    assert OrvexContext.__doc__ == (
        "Everything a Python skill needs to interact with the world.\n    \n"
        "    This is the single object passed to every Python skill's run() function.\n"
        "    It provides a clean, high-level API so skills don't need to know about\n"
        "    Orvex internals.\n    ")
    assert str(inspect.signature(OrvexContext)) == (
        "(skill_name: str, llm_client: Any = None, llm_model: str = 'gpt-4.1-mini')")
    assert asyncio.iscoroutinefunction(OrvexContext.cleanup)
    assert OrvexContext.save_state.__doc__ == (
        "Save a value to persistent state (survives restarts).\n        \n"
        "        State is stored per-skill in ~/.orvex/skill_state/{skill_name}.json\n        ")

    class Sub(OrvexContext):
        pass

    assert Sub.log is OrvexContext.log


@pytest.mark.parametrize("call", [
    lambda: OrvexContext(None),
    lambda: OrvexContext("s", llm_model=None),
])
def test_constructor_argument_types(skill_home, call):
    with pytest.raises(TypeError):
        call()
    assert not skill_home.root.exists()


@pytest.mark.parametrize("method, args, argument", [
    ("log", (None,), "message"),
    ("save_state", (1, 2), "key"),
    ("load_state", (b"k",), "key"),
])
def test_method_argument_types(ctx, method, args, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        getattr(ctx, method)(*args)


# ---------------------------------------------------------------- log


def _clock(fmt):
    return "09:05:07" if fmt == "%H:%M:%S" else "?"


@pytest.mark.parametrize("patch", [
    lambda mp: mp.setattr(time, "strftime", _clock),
    lambda mp: mp.setattr(scriptling, "time", types.SimpleNamespace(strftime=_clock)),
], ids=["time.strftime", "module global time"])
def test_log_entry_and_logger_record(ctx, monkeypatch, caplog, patch):
    patch(monkeypatch)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert ctx.log("hi") is None
    assert ctx._logs == ["[09:05:07] hi"]
    [record] = caplog.records
    assert (record.name, record.levelno, record.getMessage()) == (LOGGER, logging.INFO, "[my_skill] hi")


def test_log_uses_the_time_of_day(ctx):
    ctx.log("x")
    stamp = ctx.get_logs()[0][1:9]
    datetime.datetime.strptime(stamp, "%H:%M:%S")
    assert ctx.get_logs()[0].endswith("] x")


@pytest.mark.skipif(not hasattr(time, "tzset"), reason="the zone is changed through time.tzset")
@pytest.mark.parametrize("zone", ["UTC0", "IST-5:30", "NST+3:30", "XYZ+11"])
def test_log_stamp_is_the_local_time_of_day_of_the_zone_in_force(ctx, zone):
    saved = os.environ.get("TZ")
    os.environ["TZ"] = zone
    time.tzset()
    try:
        before = time.strftime("%H:%M:%S")
        ctx.log("x")
        after = time.strftime("%H:%M:%S")
    finally:
        if saved is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = saved
        time.tzset()
    assert ctx.get_logs()[0] in (f"[{before}] x", f"[{after}] x")


def test_get_logs_is_a_copy(ctx):
    ctx.log("a")
    logs = ctx.get_logs()
    logs.append("mine")
    ctx.log("b")
    assert [e[11:] for e in ctx.get_logs()] == ["a", "b"] and len(logs) == 2


# ---------------------------------------------------------------- state


@pytest.mark.parametrize("value, loaded", [
    (1, 1),
    ("text", "text"),
    ((1, 2), [1, 2]),
    (Path("/a/b"), str(Path("/a/b"))),
    ({"n": [1, None, True]}, {"n": [1, None, True]}),
    (datetime.date(2024, 5, 6), "2024-05-06"),
    ("\u00e9\u4e2d", "\u00e9\u4e2d"),
])
def test_state_round_trip(ctx, value, loaded):
    ctx.save_state("k", value)
    assert ctx.load_state("k") == loaded
    assert OrvexContext("my_skill").load_state("k") == loaded  # another context sees it


def test_state_file_format_and_key_order(ctx):
    ctx.save_state("b", 1)
    ctx.save_state("a", "\u00e9")
    ctx.save_state("b", 2)
    text = ctx._state_file.read_text()
    assert text == json.dumps({"b": 2, "a": "\u00e9"}, indent=2, default=str)
    assert text.isascii() and not text.endswith("\n")
    assert [p.name for p in ctx._state_file.parent.iterdir()] == ["my_skill.json"]


def test_load_defaults_and_clear(ctx):
    assert ctx.load_state("missing") is None and ctx.load_state("missing", 5) == 5
    ctx.clear_state()  # no file: nothing happens
    ctx.save_state("a", 1)
    ctx.save_state("b", 2)
    ctx.clear_state()
    assert not ctx._state_file.exists() and ctx.load_state("a", "d") == "d"
    ctx.save_state("c", 3)
    assert json.loads(ctx._state_file.read_text()) == {"c": 3}


@pytest.mark.parametrize("content", ["[1, 2]", "not json", '{"a": 1, "b"', "", "null", '"s"'])
def test_damaged_state_reads_empty_and_is_replaced(ctx, content):
    ctx._state_file.write_text(content)
    assert ctx._load_full_state() == {} and ctx.load_state("a", 7) == 7
    ctx.save_state("n", 1)
    assert json.loads(ctx._state_file.read_text()) == {"n": 1}


def test_unreadable_state_reads_empty(ctx):
    ctx._state_file.write_bytes(b"\xff\xfe\x00garbage")
    assert ctx._load_full_state() == {}


def test_unencodable_value_leaves_the_file_as_it_was(ctx):
    ctx.save_state("a", 1)
    before = ctx._state_file.read_text()
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError):
        ctx.save_state("x", loop)
    with pytest.raises(TypeError):
        ctx.save_state("x", {(1, 2): 3})
    assert ctx._state_file.read_text() == before


def test_failed_write_keeps_the_old_state_and_leaves_no_temporary(ctx, monkeypatch):
    ctx.save_state("keep", "me")
    before = ctx._state_file.read_text()
    real_open = builtins.open

    class DiskFull:
        def __init__(self, f):
            self.f = f

        def write(self, text):
            self.f.write(text[:5])
            raise OSError(28, "No space left on device")

        def close(self):
            self.f.close()

    monkeypatch.setattr(scriptling, "open", lambda *a, **k: DiskFull(real_open(*a, **k)),
                        raising=False)
    with pytest.raises(OSError, match="No space left"):
        ctx.save_state("new", "x" * 100)
    assert ctx._state_file.read_text() == before
    assert [p.name for p in ctx._state_file.parent.iterdir()] == ["my_skill.json"]


def test_state_methods_go_through_load_full_state(ctx, monkeypatch):
    monkeypatch.setattr(OrvexContext, "_load_full_state", lambda self: {"p": 1})
    assert ctx.load_state("p") == 1
    ctx.save_state("q", 2)
    assert json.loads(ctx._state_file.read_text()) == {"p": 1, "q": 2}


# ---------------------------------------------------------------- the state file's two ways
#
# With a plain PosixPath and the standard open, os.stat, os.replace and
# os.getpid the state file is read and replaced without pathlib's methods;
# a subclass of PosixPath makes the context take the Python way.  Both must
# leave the same bytes and give the same results and errors.


class OtherPath(type(Path())):
    """Not exactly a PosixPath: the state file goes the Python way."""


# pathlib methods that only the Python way calls (__fspath__ and __str__,
# the path's text, both ways use).
PATHLIB_FILE_METHODS = {"exists", "stat", "read_text", "open", "parent", "__truediv__", "unlink"}


def run_way(ctx, way, act):
    """act(ctx) with the state file of `way`: (outcome, pathlib file methods called).
    The outcome is the result, or the exception as type, errno, text and
    file names (the temporary file's number masked)."""
    if way == "python":
        ctx._state_file = OtherPath(ctx._state_file)
    called = set()

    def profile(frame, event, arg):
        if event == "call" and frame.f_globals.get("__name__", "").startswith("pathlib"):
            called.add(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        outcome = act(ctx)
    except OSError as e:
        outcome = (type(e), e.errno, e.strerror, masked(e.filename), masked(e.filename2), masked(str(e)))
    finally:
        sys.setprofile(None)
    return outcome, called & PATHLIB_FILE_METHODS


def masked(text):
    return re.sub(r"\.\d+\.\d+\.tmp\b", ".PID.N.tmp", text) if isinstance(text, str) else text


def folder_bytes(folder):
    """Name -> content (None for a folder) of what is in `folder`."""
    if not folder.is_dir():
        return None
    return {p.name: (p.read_bytes() if p.is_file() else None) for p in sorted(folder.iterdir())}


def both_ways(skill_home, prepare, act):
    """Run prepare(ctx) then act(ctx) in a fresh state folder for each way;
    returns {way: (outcome, file methods called, state folder contents)}."""
    got = {}
    for way in ("native", "python"):
        if skill_home.state.exists():
            shutil.rmtree(skill_home.state)
        ctx = OrvexContext("my_skill")
        prepare(ctx)
        outcome, called = run_way(ctx, way, act)
        got[way] = (outcome, called, folder_bytes(skill_home.state))
    shutil.rmtree(skill_home.state, ignore_errors=True)
    return got


def write(content):
    return lambda ctx: ctx._state_file.write_bytes(content)


def elsewhere(name, then=lambda path: None):
    def prepare(ctx):
        ctx._state_file = ctx._state_file.parent / name
        then(ctx._state_file)
    return prepare


AS_PYTHON_READS = object()
# The native way exists on POSIX systems only; elsewhere both are the Python way.
posix_only = pytest.mark.skipif(os.name != "posix", reason="one way only")
not_as_root = pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() == 0,
                                 reason="permissions do not bind root")


@posix_only
@pytest.mark.parametrize("prepare, expected, decoded_by_python", [
    (write(b'{"b": 1, "a": [1, {"c": null}]}'), {"b": 1, "a": [1, {"c": None}]}, False),
    (write(b'{\r\n  "a": 1,\r  "b": "x"\r\n}\r\n'), {"a": 1, "b": "x"}, False),
    (write(b'{"a": "x\ry"}'), {}, False),  # a raw CR inside a string, translated or not
    (write(b"[1, 2]"), {}, False),
    (write(b"not json"), {}, False),
    (write(b'{"a": 1, "b"'), {}, False),
    (write(b""), {}, False),
    (write('{"caf\u00e9": "\u2603"}'.encode()), AS_PYTHON_READS, True),
    (write(b"\xff\xfe\x00garbage"), {}, True),
    (lambda ctx: None, {}, False),
    (lambda ctx: ctx._state_file.mkdir(), {}, False),
    (lambda ctx: ctx._state_file.symlink_to(ctx._state_file.name), {}, False),  # ELOOP
    (elsewhere("a_file/my_skill.json", lambda p: p.parent.write_text("{}")), {}, False),  # ENOTDIR
    (elsewhere("a\0b.json"), {}, False),
    (elsewhere("n" * 300 + ".json"), OSError, False),  # ENAMETOOLONG: exists() raises it
    pytest.param(lambda ctx: (ctx._state_file.write_text('{"a": 1}'), ctx._state_file.chmod(0)),
                 {}, False, marks=not_as_root),
], ids=["object", "CR newlines", "raw CR in a string", "array", "invalid", "truncated", "empty",
        "UTF-8 by hand", "undecodable", "missing", "a folder", "symlink loop", "under a file",
        "NUL in the name", "name too long", "unreadable"])
def test_state_reads_the_same_both_ways(skill_home, prepare, expected, decoded_by_python):
    got = both_ways(skill_home, prepare, lambda ctx: ctx._load_full_state())
    (native, native_called, native_files), (python, python_called, _) = got["native"], got["python"]
    assert native == python
    if expected is OSError:
        assert native[0] is OSError and native[1] == errno.ENAMETOOLONG
        assert native[3] == str(skill_home.state / ("n" * 300 + ".json"))
    elif expected is AS_PYTHON_READS:
        path = skill_home.state / "check.json"
        skill_home.state.mkdir()
        path.write_bytes(native_files["my_skill.json"])
        assert native == json.loads(path.read_text())
    else:
        assert native == expected
    assert not native_called & {"exists", "stat"} and "exists" in python_called
    assert ("read_text" in native_called) == decoded_by_python


def file_too_large(ctx):
    """The save's write fails (EFBIG) past a file size limit."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (200, hard))
    try:
        return ctx.save_state("big", "x" * 1000)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, old_handler)


def saves(*items):
    def act(ctx):
        for key, value in items:
            ctx.save_state(key, value)
        return ctx.load_state(items[0][0])
    return act


@posix_only
@pytest.mark.parametrize("prepare, act, error", [
    (lambda ctx: None, saves(("b", 1), ("a", "\u00e9\u4e2d"), ("b", [2, {"n": None}]),
                            ("p", Path("/x")), ("d", datetime.date(2024, 5, 6))), None),
    (write(b'{"z": 0}'), saves(("y", "line\nbreak")), None),
    (write(b'{"caf\xc3\xa9": 1}'), saves(("a", 1)), None),
    (lambda ctx: shutil.rmtree(ctx._state_file.parent), saves(("a", 1)), errno.ENOENT),
    (lambda ctx: (ctx._state_file.mkdir(), (ctx._state_file / "x").write_text("")),
     saves(("a", 1)), errno.EISDIR),
    (write(b'{"keep": "me"}'), file_too_large, errno.EFBIG),
], ids=["round trip", "over a file", "over a non-ASCII file", "missing state folder",
        "a folder at the target", "write fails"])
def test_state_saves_the_same_both_ways(skill_home, prepare, act, error):
    got = both_ways(skill_home, prepare, act)
    (native, native_called, native_files), (python, _, python_files) = got["native"], got["python"]
    assert native == python and native_files == python_files
    assert not native_called & {"exists", "stat"}
    if error is None:
        assert not native_called & {"parent", "__truediv__", "unlink"}
        assert native_files == {"my_skill.json": native_files["my_skill.json"]}
        return
    assert native[0] is type(OSError(error, "")) and native[1] == error
    if error == errno.ENOENT:  # the temporary file could not be made: named alone
        assert native[3] == str(skill_home.state / ".my_skill.json.PID.N.tmp") and native[4] is None
    elif error == errno.EISDIR:  # os.replace names both
        assert native[3:5] == (str(skill_home.state / ".my_skill.json.PID.N.tmp"),
                               str(skill_home.state / "my_skill.json"))
    else:  # write() names none; the old state stays
        assert native[3] is None and native_files == {"my_skill.json": b'{"keep": "me"}'}


@posix_only
def test_state_written_as_the_python_way_writes_text(skill_home, monkeypatch):
    # json.dumps made to keep non-ASCII characters: the text goes through the
    # locale's encoding on both ways.
    dumps = json.dumps
    monkeypatch.setattr(json, "dumps", lambda *a, **k: dumps(*a, ensure_ascii=False, **k))
    got = both_ways(skill_home, lambda ctx: None, saves(("a", "\u00e9\u2603"), ("b", 1)))
    assert got["native"][0] == got["python"][0] == "\u00e9\u2603"
    assert got["native"][2] == got["python"][2]


@posix_only
def test_state_file_mode_follows_the_umask(ctx):
    old = os.umask(0o027)
    try:
        ctx.save_state("a", 1)
        other = OrvexContext("other")
        other._state_file = OtherPath(other._state_file)
        other.save_state("a", 1)
    finally:
        os.umask(old)
    assert stat.S_IMODE(ctx._state_file.stat().st_mode) == 0o640
    assert other._state_file.stat().st_mode == ctx._state_file.stat().st_mode


@posix_only
@pytest.mark.parametrize("way", ["native", "python"])
def test_state_save_keeps_the_mode_and_follows_a_link(skill_home, way):
    ctx = OrvexContext("my_skill")
    if way == "python":
        ctx._state_file = OtherPath(ctx._state_file)
    state_file = ctx._state_file
    ctx.save_state("a", 1)
    state_file.chmod(0o600)
    ctx.save_state("b", 2)
    assert stat.S_IMODE(state_file.stat().st_mode) == 0o600

    # A link: the file it names is replaced (with its mode), the link stays.
    real = skill_home.state / "kept.json"
    real.write_text('{"x": 0}')
    real.chmod(0o640)
    state_file.unlink()
    state_file.symlink_to(real.name)
    ctx.save_state("y", 1)
    assert state_file.is_symlink() and json.loads(real.read_text()) == {"x": 0, "y": 1}
    assert stat.S_IMODE(real.stat().st_mode) == 0o640

    # A link to nothing: the file is made where it points.
    real.unlink()
    ctx.save_state("z", 1)
    assert state_file.is_symlink() and json.loads(real.read_text()) == {"z": 1}
    assert sorted(p.name for p in skill_home.state.iterdir()) == ["kept.json", "my_skill.json"]


@pytest.mark.parametrize("owner, name, call", [
    (os, "replace", "save"),
    (os, "lstat", "save"),
    (os, "chmod", "save"),
    (os, "getpid", "save"),
    (scriptling, "open", "save"),
    (os, "stat", "load"),
    (io, "open", "load"),
    (Path, "exists", "load"),
    (type(Path()), "read_text", "load"),
    (PurePath, "parent", "save"),
])
def test_state_file_patches_take_effect_at_the_next_call(ctx, monkeypatch, owner, name, call):
    ctx.save_state("a", 1)
    assert ctx.load_state("a") == 1
    real = getattr(owner, name) if hasattr(owner, name) else getattr(builtins, name)
    used = []
    if isinstance(real, property):
        replacement = property(lambda self: used.append(name) or real.fget(self))
    else:
        def replacement(*args, **kwargs):
            used.append(name)
            return real(*args, **kwargs)
    monkeypatch.setattr(owner, name, replacement, raising=False)
    if call == "save":
        ctx.save_state("b", 2)
    else:
        assert ctx.load_state("a") == 1
    assert used
    monkeypatch.undo()
    if os.name == "posix":  # and the native way again at the next call
        outcome, called = run_way(ctx, "native", lambda c: (c.save_state("c", 3), c.load_state("a")))
        assert outcome == (None, 1) and not called
    assert [p.name for p in ctx._state_file.parent.iterdir()] == ["my_skill.json"]


AUDIT_SCRIPT = r"""
import json, os, re, shutil, sys
from pathlib import Path
from orvex.skills import scriptling

root = Path(sys.argv[1])
scriptling.STATE_DIR = root / "state"
scriptling.OUTPUT_DIR = root / "output"

class OtherPath(type(Path())):
    pass

events = []
sys.addaudithook(lambda event, args: events.append([event, [
    re.sub(r"\.\d+\.\d+\.tmp", ".N.tmp", a) if isinstance(a, str) else a for a in args]])
    if event in ("open", "os.chmod", "os.rename", "os.remove") and str(root) in str(args[0])
    else None)
seen = {}
for way in ("native", "python"):
    ctx = scriptling.OrvexContext("s")
    if way == "python":
        ctx._state_file = OtherPath(ctx._state_file)
    del events[:]
    ctx.save_state("a", 1)
    ctx.save_state("b", 2)
    ctx.load_state("a")
    recorded = list(events)
    shutil.rmtree(root / "state")
    del events[:]
    try:
        ctx.save_state("c", 3)
    except FileNotFoundError:
        pass
    seen[way] = recorded + events
print(json.dumps(seen))
"""


@posix_only
def test_state_file_raises_the_same_audit_events(tmp_path):
    # Audit hooks stay for the life of a process: a process of its own.
    out = subprocess.run([sys.executable, "-c", AUDIT_SCRIPT, str(tmp_path)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout)
    assert seen["native"] == seen["python"]
    assert [e[0] for e in seen["native"]] == [
        "open", "os.rename", "open", "open", "os.chmod", "os.rename", "open", "open"]


# ---------------------------------------------------------------- cleanup


async def test_cleanup_awaits_browser_close_looked_up_at_call_time(ctx, skill_home):
    assert await ctx.cleanup() is None
    assert skill_home.closed == [ctx]
    calls = []

    async def own_close():
        calls.append("instance")

    ctx.browser_close = own_close
    await ctx.cleanup()
    assert calls == ["instance"] and skill_home.closed == [ctx]
