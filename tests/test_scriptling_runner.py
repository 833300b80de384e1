"""The skill runner: loading scripts, the time limit, sys.exit, failures,
cancellation and the result record."""

import asyncio
import dataclasses
import inspect
import logging
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from orvex.skills import scriptling
from orvex.skills.scriptling import OrvexContext, PythonSkillResult, PythonSkillRunner
from support.native_tb import source_line
from support.skill_home import skill_home  # noqa: F401  (fixture)

LOGGER = "orvex.skills.scriptling"


def messages(logs):
    """Log entries without their "[HH:MM:SS] " prefix."""
    return [entry[11:] for entry in logs]


@pytest.fixture
def runner():
    return PythonSkillRunner()


@pytest.fixture(autouse=True)
def keep_sys_path(monkeypatch):
    monkeypatch.setattr(sys, "path", list(sys.path))


# ---------------------------------------------------------------- module and classes


def test_module_level_names():
    root = scriptling.Path.home() / ".orvex"
    assert scriptling.STATE_DIR == root / "skill_state"
    assert scriptling.SKILLS_DIR == root / "skills"
    assert scriptling.OUTPUT_DIR == root / "skill_output"
    assert scriptling.logger is logging.getLogger(LOGGER)
    assert not hasattr(scriptling, "SKILL_TIMEOUT")
    assert scriptling.__doc__.startswith("Python Skill Runner \u2014 executes complex")
    assert scriptling.__doc__.endswith("  - State persistence (across runs)\n  - Logging\n")
    for name in ("asyncio", "importlib", "json", "logging", "os", "sys", "time", "traceback"):
        assert getattr(scriptling, name) is sys.modules[name]
    assert scriptling.importlib.util is sys.modules["importlib.util"]
    assert scriptling.dataclass is dataclasses.dataclass and scriptling.field is dataclasses.field


def test_import_takes_the_home_folder_and_creates_nothing(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path), USERPROFILE=str(tmp_path))
    code = ("import orvex.skills.scriptling as s; "
            "print(s.STATE_DIR); print(s.SKILLS_DIR); print(s.OUTPUT_DIR)")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True).stdout.split("\n")
    root = tmp_path / ".orvex"
    assert out[:3] == [str(root / "skill_state"), str(root / "skills"), str(root / "skill_output")]
    assert list(tmp_path.iterdir()) == []


def test_result_is_a_true_dataclass():
    assert dataclasses.is_dataclass(PythonSkillResult)
    fields = dataclasses.fields(PythonSkillResult)
    assert [f.name for f in fields] == [
        "success", "skill_name", "result", "error", "logs", "duration", "output_files"]
    assert [f.default_factory for f in fields if f.name in ("logs", "output_files")] == [list, list]
    assert PythonSkillResult.__hash__ is None
    assert PythonSkillResult.__doc__ == "Result of a Python skill execution."

    a = PythonSkillResult(True, "s")
    b = PythonSkillResult(success=True, skill_name="s")
    assert a == b and a.logs is not b.logs and a.output_files is not b.output_files
    assert repr(a) == ("PythonSkillResult(success=True, skill_name='s', result=None, error=None, "
                       "logs=[], duration=0.0, output_files=[])")
    assert dataclasses.asdict(a)["logs"] == []
    c = dataclasses.replace(a, error="x")
    assert c.error == "x" and c != a
    # annotations are not enforced
    assert PythonSkillResult("yes", 3).success == "yes"


def test_to_dict_keys_rounding_and_shared_lists():
    logs, files = ["a"], ["f"]
    r = PythonSkillResult(False, "s", {"k": 1}, "e", logs, 1.23456, files)
    d = r.to_dict()
    assert list(d) == ["success", "skill_name", "result", "error", "logs", "duration_seconds",
                       "output_files"]
    assert d["duration_seconds"] == 1.23 and type(d["duration_seconds"]) is float
    assert d["logs"] is logs and d["output_files"] is files
    assert d["result"] == {"k": 1} and d["error"] == "e" and d["success"] is False
    assert PythonSkillResult(True, "s", duration=2.675).to_dict()["duration_seconds"] == round(2.675, 2)


def test_signatures_and_docstrings():
    run = PythonSkillRunner.run
    assert asyncio.iscoroutinefunction(run)
    assert str(inspect.signature(run)) == (
        "(self, skill_name: str, params: dict[str, typing.Any], script_path: str | None = None)"
        " -> orvex.skills.scriptling.PythonSkillResult")
    assert run.__doc__ == (
        "Execute a Python skill.\n        \n        Args:\n"
        "            skill_name: Name of the skill\n"
        "            params: Parameters to pass to the skill's run() function\n"
        "            script_path: Path to the .py file (if None, looks in SKILLS_DIR)\n        ")
    assert str(inspect.signature(PythonSkillRunner)) == "(llm_model: str = 'gpt-4.1-mini')"
    assert PythonSkillRunner.__doc__ == "Loads and executes Python-based skills."
    assert PythonSkillRunner("m")._llm_model == "m"


@pytest.mark.parametrize("args, kwargs, argument", [
    (("s", type("D", (dict,), {})()), {}, "params"),
    (("s", None), {}, "params"),
    ((b"s", {}), {}, "skill_name"),
    (("s", {}), {"script_path": scriptling.Path("x.py")}, "script_path"),
])
def test_run_checks_arguments_when_called(runner, args, kwargs, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        runner.run(*args, **kwargs)  # no coroutine is created


def test_runner_checks_llm_model():
    with pytest.raises(TypeError, match="llm_model"):
        PythonSkillRunner(None)


# ---------------------------------------------------------------- success


@pytest.mark.parametrize("returned, success, result", [
    ("None", True, {"result": "None"}),
    ("'ok'", True, {"result": "ok"}),
    ("{'n': 1}", True, {"n": 1}),
    ("{'success': False, 'error': 'bad'}", False, {"success": False, "error": "bad"}),
    ("{'success': 'yes'}", "yes", {"success": "yes"}),
])
async def test_success_wrapping_and_passthrough(runner, skill_home, returned, success, result):
    skill_home.write_skill("s", f"""
        async def run(ctx, params):
            ctx.log("working")
            return {returned}
    """)
    r = await runner.run("s", {})
    assert r.success == success and r.result == result
    assert r.error is None and r.skill_name == "s"
    assert messages(r.logs) == ["Starting skill: s", "working"]
    assert 0 <= r.duration < 5
    assert skill_home.closed and "Browser closed" not in messages(r.logs)


async def test_dict_subclass_result_is_kept(runner, skill_home):
    skill_home.write_skill("s", """
        import collections
        async def run(ctx, params):
            return collections.OrderedDict(success=0)
    """)
    r = await runner.run("s", {})
    assert type(r.result).__name__ == "OrderedDict" and r.success == 0


async def test_params_context_and_model_reach_the_skill(skill_home):
    params = {"x": 1}
    skill_home.write_skill("s", """
        import builtins
        async def run(ctx, params):
            builtins._orvex_seen = (ctx, params)
            return {}
    """)
    import builtins
    try:
        await PythonSkillRunner("model-x").run("s", params)
        ctx, got = builtins._orvex_seen
    finally:
        del builtins._orvex_seen
    assert got is params
    assert type(ctx) is OrvexContext and ctx.skill_name == "s" and ctx._llm_model == "model-x"
    assert ctx._llm is None


async def test_output_files_top_level_only_and_from_earlier_runs(runner, skill_home):
    skill_home.write_skill("s", """
        async def run(ctx, params):
            ctx.write_file(params["name"], "x")
            ctx.write_file("sub/deep.txt", "x")
            return {"success": params.get("ok", True)}
    """)
    first = await runner.run("s", {"name": "a.txt"})
    second = await runner.run("s", {"name": "b.txt", "ok": False})
    out = skill_home.output / "s"
    assert first.output_files == [str(out / "a.txt")]
    assert sorted(second.output_files) == [str(out / "a.txt"), str(out / "b.txt")]
    assert second.success is False and second.error is None


async def test_script_is_loaded_afresh_and_its_folder_is_on_sys_path(runner, skill_home, tmp_path):
    folder = tmp_path / "elsewhere"
    skill_home.write_skill("helper_mod_for_skill", "VALUE = 7\n", folder=folder)
    path = skill_home.write_skill("s", """
        import builtins
        import helper_mod_for_skill
        builtins._orvex_loads = getattr(builtins, "_orvex_loads", 0) + 1
        async def run(ctx, params):
            return {"value": helper_mod_for_skill.VALUE, "name": __name__}
    """, folder=folder)
    import builtins
    try:
        r1 = await runner.run("s", {}, str(path))
        r2 = await runner.run("s", {}, script_path=str(path))
        assert builtins._orvex_loads == 2
    finally:
        builtins.__dict__.pop("_orvex_loads", None)
        sys.modules.pop("helper_mod_for_skill", None)
    assert r1.result == r2.result == {"value": 7, "name": "orvex_skill_s"}
    assert "orvex_skill_s" not in sys.modules
    assert sys.path[0] == str(folder) and sys.path.count(str(folder)) == 1


@pytest.mark.parametrize("spell", [
    lambda root: f"{root}/a/s.py",
    lambda root: f"{root}//a/./s.py",
    lambda root: f"{root}/a/../a/s.py",
    lambda root: f"/{root}/a/s.py",
    lambda root: f"//{root}/a/s.py",
    lambda root: "a/s.py",
    lambda root: "./a//s.py",
    lambda root: "s.py",
], ids=["plain", "doubled and dot", "dot-dot", "two leading", "three leading", "relative",
        "dot relative", "bare name"])
async def test_script_folder_is_the_text_of_the_paths_parent(runner, skill_home, tmp_path,
                                                             monkeypatch, spell):
    source = "async def run(ctx, params):\n    return {}\n"
    skill_home.write_skill("s", source, folder=tmp_path / "a")
    (tmp_path / "s.py").write_text(source)
    monkeypatch.chdir(tmp_path)
    path = spell(tmp_path)
    assert (await runner.run("s", {}, path)).success
    assert sys.path[0] == str(Path(path).parent)


# ---------------------------------------------------------------- failures before the skill runs


async def test_missing_script_creates_nothing(runner, skill_home):
    r = await runner.run("nothere", {})
    expected = "Script not found: " + str(skill_home.skills / "nothere.py")
    assert (r.success, r.error, r.result, r.logs, r.duration, r.output_files) == (
        False, expected, None, [], 0.0, [])
    assert not skill_home.root.exists() and not skill_home.closed
    r = await runner.run("x", {}, "/no/such/file.py")
    assert r.error == "Script not found: /no/such/file.py"


class OwnPath(type(Path())):
    pass


@pytest.mark.parametrize("folder", [
    lambda home: home.skills,
    lambda home: Path("."),
    lambda home: Path("/"),
    lambda home: Path("rel//dir/./sub/"),
    lambda home: OwnPath(home.skills),
], ids=["absolute", "dot", "root", "relative", "subclass"])
async def test_default_script_path_is_the_skills_folder_joined_with_the_name(
        runner, skill_home, monkeypatch, folder):
    skills = folder(skill_home)
    monkeypatch.setattr(scriptling, "SKILLS_DIR", skills)
    for name in ("nothere", "x.y", "..."):
        r = await runner.run(name, {})
        assert r.error == "Script not found: " + str(skills / (name + ".py"))


@pytest.mark.parametrize("filename, source, error", [
    ("s.txt", "async def run(ctx, params): pass\n", "Failed to load module from {path}"),
    ("s.py", "x = 1\n", "Skill must define 'async def run(ctx, params) -> dict'"),
    ("s.py", "def run(ctx, params): return {}\n",
     "run() must be an async function (async def run(ctx, params))"),
    ("s.py", "run = 5\n", "run() must be an async function (async def run(ctx, params))"),
])
async def test_unusable_scripts(runner, skill_home, filename, source, error):
    skill_home.skills.mkdir(parents=True)
    path = skill_home.skills / filename
    path.write_text(source)
    r = await runner.run("s", {}, str(path))
    assert (r.success, r.error, r.result, r.logs, r.duration, r.output_files) == (
        False, error.format(path=path), None, [], 0.0, [])
    assert len(skill_home.closed) == 1  # the context was cleaned up
    assert (skill_home.output / "s").is_dir() and skill_home.state.is_dir()


@pytest.mark.parametrize("name", ["", ".", "..", "a/b", "../x", "/abs", "a\x00b"]
                         + (["a\\b", "C:x"] if sys.platform == "win32" else []))
async def test_invalid_skill_names_touch_nothing(runner, skill_home, name):
    r = await runner.run(name, {}, __file__)
    assert r.success is False and r.error == "Invalid skill name: " + repr(name)
    assert r.logs == [] and r.result is None
    assert not skill_home.root.exists() and not skill_home.closed
    with pytest.raises(ValueError) as info:
        OrvexContext(name)
    assert str(info.value) == "Invalid skill name: " + repr(name)
    assert not skill_home.root.exists()


async def test_names_with_dots_are_plain_file_names(runner, skill_home):
    skill_home.write_skill("...", "async def run(ctx, params): return {}\n")
    assert (await runner.run("...", {})).success is True


async def test_context_construction_failure_propagates_without_cleanup(runner, skill_home):
    skill_home.write_skill("s", "async def run(ctx, params): return {}\n")
    skill_home.output.write_text("a file where the folder should be")
    with pytest.raises(OSError):
        await runner.run("s", {})
    assert not skill_home.closed


# ---------------------------------------------------------------- failures while running


async def test_exception_in_run(runner, skill_home, caplog):
    skill_home.write_skill("s", """
        async def run(ctx, params):
            ctx.log("before")
            raise ValueError("boom")
    """)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        r = await runner.run("s", {})
    assert (r.success, r.error, r.result, r.output_files) == (False, "ValueError: boom", None, [])
    assert messages(r.logs) == ["Starting skill: s", "before", "FATAL ERROR: boom"]
    assert r.duration > 0
    [record] = [rec for rec in caplog.records if rec.levelno == logging.ERROR]
    text = record.getMessage()
    assert text.startswith("Python skill s failed:\nTraceback (most recent call last):\n")
    assert 'raise ValueError("boom")' in text and text.endswith("ValueError: boom\n")
    assert skill_home.closed
    # the runner's own frame shows, at the await of the skill, before the skill's
    runner_entry = re.search(r'File "skills/scriptling.cpp", line (\d+), in (\S+)\n', text)
    assert runner_entry and text.index(runner_entry.group(0)) < text.index('raise ValueError')
    assert "co_await" in source_line("skills/scriptling.cpp", int(runner_entry.group(1)))


@pytest.mark.parametrize("source, error_start", [
    ("async def run(ctx, params)\n    return {}\n", "SyntaxError: "),
    ("import no_such_module_for_skills\n", "ModuleNotFoundError: No module named"),
    ("raise KeyError('k')\n", "KeyError: 'k'"),
])
async def test_exception_at_load(runner, skill_home, caplog, source, error_start):
    skill_home.write_skill("s", source)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        r = await runner.run("s", {})
    assert r.success is False and r.error.startswith(error_start)
    assert len(r.logs) == 1 and messages(r.logs)[0] == "FATAL ERROR: " + r.error.split(": ", 1)[1]
    [record] = caplog.records
    assert record.getMessage().startswith("Python skill s failed:\nTraceback")
    assert skill_home.closed


@pytest.mark.parametrize("call, code", [("sys.exit(3)", "3"), ("sys.exit()", "None"),
                                        ("sys.exit('bye')", "bye"), ("raise SystemExit(0)", "0")])
@pytest.mark.parametrize("where", ["run", "load"])
async def test_sys_exit_is_contained_and_the_loop_goes_on(runner, skill_home, call, code, where):
    body = f"    {call}\n" if where == "run" else "    pass\n"
    top = f"{call}\n" if where == "load" else ""
    skill_home.write_skill("bad", f"import sys\n{top}async def run(ctx, params):\n{body}")
    skill_home.write_skill("good", "async def run(ctx, params):\n    return {'n': 2}\n")
    r = await runner.run("bad", {})
    assert r.success is False and r.result is None
    assert r.error == f"Skill called sys.exit({code}) \u2014 blocked to protect the backend"
    expected = (["Starting skill: bad"] if where == "run" else []) + [f"Skill called sys.exit({code})"]
    assert messages(r.logs) == expected
    assert len(skill_home.closed) == 1
    # The host's loop is still running: the next skill runs on it.
    await asyncio.sleep(0)
    good = await runner.run("good", {})
    assert good.success is True and good.result == {"n": 2}


def test_sys_exit_in_a_fresh_loop_does_not_end_it(skill_home):
    skill_home.write_skill("bad", "import sys\nasync def run(ctx, params):\n    sys.exit(4)\n")
    skill_home.write_skill("good", "async def run(ctx, params):\n    return {}\n")

    async def main():
        runner = PythonSkillRunner()
        first = await runner.run("bad", {})
        await asyncio.sleep(0.01)
        second = await runner.run("good", {})
        return first, second

    first, second = asyncio.run(main())
    assert first.error.startswith("Skill called sys.exit(4)") and second.success is True


async def test_time_limit_through_wait_for_as_the_module_sees_it(runner, skill_home, monkeypatch):
    real_wait_for = asyncio.wait_for
    limits = []

    async def short_wait_for(aw, timeout):
        limits.append(timeout)
        return await real_wait_for(aw, 0.05)

    monkeypatch.setattr(scriptling.asyncio, "wait_for", short_wait_for)
    skill_home.write_skill("slow", """
        import asyncio, builtins
        async def run(ctx, params):
            ctx.log("waiting")
            try:
                await asyncio.sleep(60)
            finally:
                builtins._orvex_cancelled = True
    """)
    import builtins
    try:
        r = await runner.run("slow", {})
        assert builtins._orvex_cancelled is True
    finally:
        builtins.__dict__.pop("_orvex_cancelled", None)
    assert limits == [300] and type(limits[0]) is int
    assert r.success is False and r.error == "Skill timed out after 300 seconds"
    assert messages(r.logs) == ["Starting skill: slow", "waiting", "TIMEOUT: Skill exceeded 300s limit"]
    assert r.duration >= 0.05 and r.result is None and r.output_files == []
    assert skill_home.closed


@pytest.mark.parametrize("body, error", [
    ("raise TimeoutError('the device did not answer')", "TimeoutError: the device did not answer"),
    ("await asyncio.wait_for(asyncio.sleep(5), 0.01)", "TimeoutError: "),
])
async def test_a_time_out_of_the_skill_itself_is_its_own_failure(runner, skill_home, caplog, body, error):
    """Only the run's limit is reported as the limit; a skill's own TimeoutError
    fails the run as any exception of the skill does, at once."""
    skill_home.write_skill("s", f"""
        import asyncio
        async def run(ctx, params):
            {body}
    """)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        r = await runner.run("s", {})
    assert (r.success, r.error) == (False, error)
    assert messages(r.logs) == ["Starting skill: s", "FATAL ERROR: " + error.split(": ", 1)[1]]
    assert r.duration < 5
    [record] = caplog.records
    assert body.split("(")[0].split()[-1] in record.getMessage() and "Traceback" in record.getMessage()
    assert skill_home.closed


async def test_cancelling_run_cleans_up_and_propagates(runner, skill_home):
    skill_home.write_skill("slow", """
        import asyncio
        async def run(ctx, params):
            params["started"].set()
            await asyncio.sleep(60)
    """)
    started = asyncio.Event()
    task = asyncio.create_task(runner.run("slow", {"started": started}))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert len(skill_home.closed) == 1


async def test_failing_cleanup_after_cancellation_chains_like_finally(runner, skill_home,
                                                                     monkeypatch):
    skill_home.write_skill("slow", """
        import asyncio
        async def run(ctx, params):
            params["started"].set()
            await asyncio.sleep(60)
    """)

    async def failing_close(self):
        raise RuntimeError("close failed")

    monkeypatch.setattr(OrvexContext, "browser_close", failing_close)
    started = asyncio.Event()
    task = asyncio.create_task(runner.run("slow", {"started": started}))
    await started.wait()
    task.cancel()
    with pytest.raises(RuntimeError, match="close failed") as info:
        await task
    assert isinstance(info.value.__context__, asyncio.CancelledError)


async def test_cleanup_is_looked_up_on_the_instance_and_its_failure_propagates(runner, skill_home,
                                                                           monkeypatch):
    skill_home.write_skill("s", "async def run(ctx, params):\n    return {}\n")

    async def failing_close(self):
        raise RuntimeError("close failed")

    monkeypatch.setattr(OrvexContext, "browser_close", failing_close)
    with pytest.raises(RuntimeError, match="close failed"):
        await runner.run("s", {})


async def test_patched_result_class_is_used(runner, skill_home, monkeypatch):
    made = []

    def fake(**kwargs):
        made.append(kwargs)
        return "made"

    monkeypatch.setattr(scriptling, "PythonSkillResult", fake)
    assert await runner.run("missing", {}) == "made"
    assert made == [{"success": False, "skill_name": "missing",
                     "error": "Script not found: " + str(skill_home.skills / "missing.py")}]
