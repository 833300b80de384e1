"""The skill context's files, documents and shell commands."""

import asyncio
import fractions
import logging
import os
import sys
import time
import uuid
from pathlib import Path

import pytest

from orvex.skills import scriptling
from orvex.skills.scriptling import OrvexContext
from support.skill_home import skill_home  # noqa: F401  (fixture)

posix_only = pytest.mark.skipif(os.name != "posix", reason="POSIX shell and process groups")


@pytest.fixture
def ctx(skill_home):
    return OrvexContext("docs")


@pytest.fixture
async def spawned(monkeypatch):
    """The processes the context starts; reaped before the test's loop closes
    (`shell` does not wait for a process it killed)."""
    procs = []
    real, wait_for = asyncio.create_subprocess_shell, asyncio.wait_for

    async def spy(command, **kwargs):
        proc = await real(command, **kwargs)
        procs.append((proc, kwargs))
        return proc

    monkeypatch.setattr(scriptling.asyncio, "create_subprocess_shell", spy)
    yield procs
    for proc, _ in procs:
        await wait_for(proc.wait(), 5)


def messages(ctx):
    return [entry[11:] for entry in ctx.get_logs()]


# ---------------------------------------------------------------- files


def test_write_and_read_relative_paths(ctx):
    path = ctx.write_file("a/b.txt", "xy")
    expected = str(ctx._output_dir / "a" / "b.txt")
    assert path == expected and Path(expected).read_text(encoding="utf-8") == "xy"
    assert messages(ctx) == ["Wrote file: " + expected + " (2 chars)"]
    assert ctx.read_file("a/b.txt") == "xy"
    assert messages(ctx) == ["Wrote file: " + expected + " (2 chars)"]  # reading logs nothing


def test_absolute_paths_and_unicode(ctx, tmp_path):
    target = tmp_path / "elsewhere" / "f.txt"
    text = "\u00e9\u4e2d\U0001F600"
    assert ctx.write_file(str(target), text) == str(target)
    assert target.read_bytes() == text.encode("utf-8")
    assert ctx.read_file(str(target)) == text
    assert messages(ctx)[-1].endswith(" (3 chars)")


def test_file_errors_propagate_unlogged(ctx):
    with pytest.raises(FileNotFoundError):
        ctx.read_file("missing.txt")
    (ctx._output_dir / "bin").write_bytes(b"\xff\xfe\xfa")
    with pytest.raises(UnicodeDecodeError):
        ctx.read_file("bin")
    assert ctx.get_logs() == []


@pytest.mark.parametrize("call, argument", [
    (lambda c: c.write_file(Path("p"), "x"), "path"),
    (lambda c: c.write_file("p", None), "content"),
    (lambda c: c.read_file(None), "path"),
    (lambda c: c.create_document("t", "c", format=None), "format"),
    (lambda c: c.shell(["ls"]), "command"),
    (lambda c: c.shell("ls", timeout="1"), "timeout"),
    (lambda c: c.shell("ls", timeout=None), "timeout"),
])
def test_argument_types(ctx, call, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        call(ctx)


# ---------------------------------------------------------------- documents


@pytest.mark.parametrize("args, kwargs, name, content", [
    (("Q3 Report: Sales/Costs", "x"), {}, "Q3 Report_ Sales_Costs.txt",
     "Q3 Report: Sales/Costs\n" + "=" * 22 + "\n\nx"),
    (("Notes", "a\n\nb"), {"format": "md"}, "Notes.md", "# Notes\n\na\n\nb"),
    (("T", "x"), {"format": "DOCX"}, "T.DOCX", "T\n=\n\nx"),
    (("T", "x"), {"format": "html"}, "T.html", "T\n=\n\nx"),
    (("T", "x"), {"filename": "out.md"}, "out.md", "T\n=\n\nx"),
    (("Caf\u00e9 \u6771\u4eac-1_a.b!", "y"), {}, "Caf\u00e9 \u6771\u4eac-1_a_b_.txt",
     "Caf\u00e9 \u6771\u4eac-1_a.b!\n" + "=" * 14 + "\n\ny"),
    (("", "y"), {}, ".txt", "\n\n\ny"),
])
def test_document_layouts(ctx, args, kwargs, name, content):
    path = ctx.create_document(*args, **kwargs)
    assert path == str(ctx._output_dir / name)
    assert Path(path).read_text(encoding="utf-8") == content
    assert messages(ctx) == ["Created document: " + path]


def test_document_in_a_missing_subfolder_fails(ctx):
    with pytest.raises(FileNotFoundError):
        ctx.create_document("T", "x", filename="no/such.txt")
    assert ctx.get_logs() == []


def test_docx_document_reads_back(ctx):
    import docx

    path = ctx.create_document("T", "p1\n\n\n\np2\n\n  \n\n p3 \n", format="docx")
    assert path == str(ctx._output_dir / "T.docx")
    doc = docx.Document(path)
    paragraphs = [(p.style.name, p.text) for p in doc.paragraphs]
    assert paragraphs == [("Title", "T"), ("Normal", "p1"), ("Normal", "p2"), ("Normal", "p3")]
    assert messages(ctx) == ["Created document: " + path]


def test_docx_falls_back_to_text_without_the_package(ctx, monkeypatch):
    monkeypatch.setitem(sys.modules, "docx", None)
    path = ctx.create_document("T", "p1\n\np2", format="docx")
    assert path == str(ctx._output_dir / "T.txt")
    assert Path(path).read_text(encoding="utf-8") == "T\n=\n\np1\n\np2"
    assert messages(ctx) == ["Created document: " + path]
    assert not (ctx._output_dir / "T.docx").exists()


@pytest.mark.parametrize("skill, filename, written", [
    ("report.docx", "", "T.txt"),                       # the skill's folder keeps its name
    ("docs", "a.docx/b.docx", "a.docx/b.txt"),          # so does a subfolder
    ("docs", "a.docx.bak.docx", "a.txt.bak.txt"),       # the file's own name: every occurrence
])
def test_docx_fallback_renames_the_file_not_its_folder(skill_home, monkeypatch, skill, filename, written):
    monkeypatch.setitem(sys.modules, "docx", None)
    context = OrvexContext(skill)
    if "/" in filename:
        (context._output_dir / filename).parent.mkdir()
    path = context.create_document("T", "x", format="docx", filename=filename)
    assert path == str(context._output_dir / written)
    assert Path(path).read_text(encoding="utf-8") == "T\n=\n\nx"


def test_docx_failures_other_than_import_propagate(ctx):
    with pytest.raises(Exception) as info:
        ctx.create_document("T", "x", format="docx", filename="no/such.docx")
    assert not isinstance(info.value, ImportError)
    assert ctx.get_logs() == []


# ---------------------------------------------------------------- shell


@posix_only
async def test_shell_output(ctx):
    assert await ctx.shell("echo hi") == "hi"
    assert messages(ctx) == ["Shell: echo hi... \u2192 3 chars"]


@posix_only
async def test_shell_stderr_and_long_commands(ctx):
    command = "echo out; echo err >&2; exit 3 #" + "x" * 60
    assert await ctx.shell(command) == "out\n\nerr"
    assert messages(ctx) == ["Shell: " + command[:50] + "... \u2192 9 chars"]
    assert await ctx.shell("echo only >&2") == "only"
    assert messages(ctx)[-1] == "Shell: echo only >&2... \u2192 6 chars"


@posix_only
async def test_shell_replaces_undecodable_bytes(ctx):
    assert await ctx.shell("printf 'a\\377b'") == "a\ufffdb"


def live_processes_with(marker):
    """Processes (not zombies) whose command line holds `marker`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode()
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if marker in cmdline and state != "Z":
            found.append(int(entry.name))
    return found


linux_only = pytest.mark.skipif(not Path("/proc/self/stat").exists(), reason="needs /proc")


@posix_only
@linux_only
async def test_shell_time_out_ends_the_whole_process_group(ctx, spawned):
    seconds = "100.%d" % (uuid.uuid4().int % 10**6)
    command = f"sleep {seconds} & sleep {seconds}"
    started = time.monotonic()
    assert await ctx.shell(command, timeout=0.5) == "[TIMEOUT] Command timed out after 0.5s"
    assert time.monotonic() - started < 5
    assert ctx.get_logs() == []
    deadline = time.monotonic() + 5
    while live_processes_with("sleep " + seconds) and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    assert live_processes_with("sleep " + seconds) == []


@posix_only
@linux_only
async def test_cancelled_shell_ends_the_process_group(ctx, spawned):
    seconds = "100.%d" % (uuid.uuid4().int % 10**6)
    task = asyncio.create_task(ctx.shell(f"sleep {seconds} & sleep {seconds}"))
    deadline = time.monotonic() + 5
    while len(live_processes_with("sleep " + seconds)) < 2 and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    deadline = time.monotonic() + 5
    while live_processes_with("sleep " + seconds) and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    assert live_processes_with("sleep " + seconds) == []


@pytest.mark.parametrize("timeout, text", [
    (1, "1.0"), (True, "1.0"), (fractions.Fraction(1, 4), "0.25"), (0.125, "0.125")])
async def test_shell_time_out_text_holds_the_limit_as_a_float(ctx, spawned, monkeypatch, timeout,
                                                              text):
    limits = []

    async def expire(aw, timeout):
        limits.append(timeout)
        aw.close()
        raise asyncio.TimeoutError

    monkeypatch.setattr(scriptling.asyncio, "wait_for", expire)
    assert await ctx.shell("echo x", timeout=timeout) == f"[TIMEOUT] Command timed out after {text}s"
    assert type(limits[0]) is float


async def test_shell_failure_to_start(ctx, monkeypatch):
    async def refuse(*args, **kwargs):
        raise OSError("no shell here")

    monkeypatch.setattr(scriptling.asyncio, "create_subprocess_shell", refuse)
    assert await ctx.shell("echo x") == "[ERROR] no shell here"
    assert ctx.get_logs() == []


async def test_shell_starts_the_command_in_a_group_of_its_own(ctx, spawned):
    await ctx.shell("echo x")
    [(proc, seen)] = spawned
    assert seen["stdout"] == seen["stderr"] == asyncio.subprocess.PIPE and "stdin" not in seen
    if os.name == "posix":
        assert seen["start_new_session"] is True
    else:
        assert "creationflags" in seen
