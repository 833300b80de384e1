"""The skill context core: construction, the log, persistent state and cleanup."""

import asyncio
import builtins
import datetime
import inspect
import json
import logging
import os
import time
import types
from pathlib import Path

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
