"""The skill context's browser methods: a recording double of the automation
package for exact calls and failures, and the real playwright driving
Chromium against a page served on 127.0.0.1."""

from __future__ import annotations

import asyncio
import inspect
import json
import os
import struct
import sys
import textwrap
import time

import pytest

from support.doubles import Gate
from support.fake_playwright import FakePlaywright
from support.pages import INDEX_TEXT, page_site
from support.unavailable import unavailable
from support.web_home import use_skill_home

from orvex.skills import scriptling
from orvex.skills.scriptling import OrvexContext, PythonSkillRunner

LAUNCH = {"headless": True, "args": ["--no-sandbox", "--disable-dev-shm-usage"]}


@pytest.fixture(autouse=True)
def skill_home(tmp_path, monkeypatch):
    return use_skill_home(monkeypatch, tmp_path)


@pytest.fixture
def fake(monkeypatch):
    double = FakePlaywright()
    double.install(monkeypatch)
    return double


@pytest.fixture
def sleeps(monkeypatch):
    """The module's asyncio with ``sleep`` recorded and not waited for."""
    seen = []

    class Proxy:
        def __getattr__(self, name):
            return getattr(asyncio, name)

        @staticmethod
        async def sleep(delay, result=None):
            seen.append(delay)
            return result

    monkeypatch.setattr(scriptling, "asyncio", Proxy())
    return seen


def messages(ctx):
    return [entry.split("] ", 1)[1] for entry in ctx.get_logs()]


# ---------------------------------------------------------------- opening


async def test_first_call_opens_the_browser(fake, skill_home):
    ctx = OrvexContext("browse")
    await ctx.browser_click("#go")
    assert messages(ctx) == ["Browser opened", "Clicked: #go"]
    assert fake.calls == [("start",), ("launch", LAUNCH), ("new_context",), ("new_page",),
                          ("click", "#go", {"timeout": 5000.0})]
    driver, browser, context, page = fake.made
    assert (ctx._playwright, ctx._browser_instance, ctx._browser_context, ctx._page) == (
        driver, browser, context, page)
    assert skill_home.session.is_dir()
    # Later calls reuse the page.
    assert await ctx.browser_open() is page
    assert fake.names().count("start") == 1 and messages(ctx).count("Browser opened") == 1


async def test_saved_session_is_loaded(fake, skill_home):
    skill_home.session.mkdir(parents=True)
    (skill_home.session / "state.json").write_text('{"cookies": [], "origins": []}')
    ctx = OrvexContext("browse")
    await ctx.browser_open()
    assert ("new_context_saved", {"storage_state": str(skill_home.session / "state.json")}) in fake.calls
    assert "new_context" not in fake.names()


async def test_unusable_saved_session_opens_a_fresh_context(fake, skill_home):
    skill_home.session.mkdir(parents=True)
    (skill_home.session / "state.json").write_text("{damaged")
    fake.fail["new_context_saved"] = ValueError("Expecting property name")
    ctx = OrvexContext("browse")
    page = await ctx.browser_open()
    assert page is ctx._page
    assert messages(ctx) == ["Saved browser session could not be loaded: Expecting property name",
                             "Browser opened"]
    assert fake.names()[2:4] == ["new_context_saved", "new_context"]
    assert (skill_home.session / "state.json").read_text() == "{damaged"  # left for save_session


@pytest.mark.parametrize("step, fields_set, closed", [
    ("start", 0, []),
    ("launch", 1, ["stop"]),
    ("new_context", 2, ["browser.close", "stop"]),
    ("new_page", 3, ["context.close", "browser.close", "stop"]),
])
async def test_failure_while_opening(fake, step, fields_set, closed):
    fake.fail[step] = RuntimeError("broken at " + step)
    ctx = OrvexContext("browse")
    with pytest.raises(RuntimeError, match="broken at " + step):
        await ctx.browser_navigate("http://127.0.0.1:9/")
    assert messages(ctx) == ["Failed to open browser: broken at " + step]
    fields = [ctx._playwright, ctx._browser_instance, ctx._browser_context, ctx._page]
    assert [f is not None for f in fields] == [i < fields_set for i in range(4)]
    # What was set is released by the close.
    fake.calls.clear()
    await ctx.browser_close()
    assert fake.names() == closed
    assert messages(ctx)[-1] == "Browser closed"


async def test_missing_package(monkeypatch):
    monkeypatch.setitem(sys.modules, "playwright.async_api", None)
    ctx = OrvexContext("browse")
    with pytest.raises(ImportError) as caught:
        await ctx.browser_get_text()
    assert messages(ctx) == ["Failed to open browser: " + str(caught.value)]


async def test_cancelled_open_is_not_reported(fake):
    fake.fail["launch"] = asyncio.CancelledError()
    ctx = OrvexContext("browse")
    with pytest.raises(asyncio.CancelledError):
        await ctx.browser_open()
    assert messages(ctx) == []


# ---------------------------------------------------------------- two first calls at once


async def test_concurrent_first_calls_share_one_browser(fake):
    fake.gate = Gate()
    ctx = OrvexContext("browse")
    first = asyncio.ensure_future(ctx.browser_open())
    second = asyncio.ensure_future(ctx.browser_click("#b"))
    await asyncio.sleep(0.01)
    fake.gate.open()
    page = await first
    await second
    assert fake.names().count("launch") == 1
    assert fake.calls[-1] == ("click", "#b", {"timeout": 5000.0})
    assert ctx._page is page
    assert messages(ctx) == ["Browser opened", "Clicked: #b"]


async def test_waiting_call_tries_again_after_a_failed_open(fake):
    fake.gate = Gate()
    fake.fail_once["launch"] = RuntimeError("first launch fails")
    ctx = OrvexContext("browse")
    first = asyncio.ensure_future(ctx.browser_open())
    second = asyncio.ensure_future(ctx.browser_open())
    await asyncio.sleep(0.01)
    fake.gate.open()
    with pytest.raises(RuntimeError):
        await first
    assert await second is ctx._page is not None
    assert messages(ctx) == ["Failed to open browser: first launch fails", "Browser opened"]


async def test_waiting_call_opens_when_the_first_is_cancelled(fake):
    fake.gate = Gate()
    ctx = OrvexContext("browse")
    first = asyncio.ensure_future(ctx.browser_open())
    second = asyncio.ensure_future(ctx.browser_open())
    await asyncio.sleep(0.01)
    first.cancel()
    await asyncio.sleep(0.01)
    fake.gate.open()
    with pytest.raises(asyncio.CancelledError):
        await first
    assert await second is ctx._page is not None
    assert messages(ctx) == ["Browser opened"]


# ---------------------------------------------------------------- an opening that did not finish

OPENED = ["start", "launch", "new_context", "new_page"]
CLOSED = ["context.close", "browser.close", "stop"]


def assert_all_released(fake):
    """Every driver started was stopped, every browser and context closed, once."""
    held = [made for made in fake.made if made.kind != "page"]
    assert sorted(map(repr, fake.released)) == sorted(map(repr, held))


@pytest.mark.parametrize("again", ["waiting call", "later call"])
@pytest.mark.parametrize("step, saved, attempted, left", [
    ("start", False, ["start"], []),
    ("launch", False, ["start", "launch"], ["stop"]),
    ("new_context", False, ["start", "launch", "new_context"], ["browser.close", "stop"]),
    ("new_context", True, ["start", "launch", "new_context_saved", "new_context"],
     ["browser.close", "stop"]),
    ("new_page", False, OPENED, CLOSED),
])
async def test_failed_open_is_released_before_the_next(fake, skill_home, step, saved, attempted,
                                                       left, again):
    unusable = []
    if saved:  # the saved session cannot be loaded, then the fresh context fails too
        skill_home.session.mkdir(parents=True)
        (skill_home.session / "state.json").write_text("{}")
        fake.fail_once["new_context_saved"] = ValueError("damaged")
        unusable = ["Saved browser session could not be loaded: damaged"]
    fake.fail_once[step] = RuntimeError("broken at " + step)
    ctx = OrvexContext("browse")
    if again == "waiting call":
        fake.gate = Gate()
        first = asyncio.ensure_future(ctx.browser_open())
        second = asyncio.ensure_future(ctx.browser_click("#a"))
        await asyncio.sleep(0.01)
        fake.gate.open()
        with pytest.raises(RuntimeError, match="broken at"):
            await first
        await second
    else:
        with pytest.raises(RuntimeError, match="broken at"):
            await ctx.browser_open()
        await ctx.browser_click("#a")
    await ctx.cleanup()
    reopened = ["start", "launch", "new_context_saved" if saved else "new_context", "new_page"]
    assert fake.names() == attempted + left + reopened + ["click"] + CLOSED
    assert_all_released(fake)
    assert messages(ctx) == unusable + ["Failed to open browser: broken at " + step,
                                        "Browser opened", "Clicked: #a", "Browser closed"]


@pytest.mark.parametrize("again", ["waiting call", "after a time-out"])
@pytest.mark.parametrize("step, attempted, left", [
    ("launch", ["start"], ["stop"]),
    ("new_page", ["start", "launch", "new_context"], CLOSED),
])
async def test_cancelled_open_is_released_before_the_next(fake, step, attempted, left, again):
    fake.hold[step] = Gate()  # never opened: the opening waits there until cancelled
    ctx = OrvexContext("browse")
    if again == "after a time-out":
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(ctx.browser_open(), 0.05)
        page = await ctx.browser_open()
    else:
        first = asyncio.ensure_future(ctx.browser_open())
        second = asyncio.ensure_future(ctx.browser_open())
        while step in fake.hold:
            await asyncio.sleep(0.002)
        first.cancel()
        with pytest.raises(asyncio.CancelledError):
            await first
        page = await second
    assert page is ctx._page is not None
    await ctx.cleanup()
    assert fake.names() == attempted + left + OPENED + CLOSED
    assert_all_released(fake)
    assert messages(ctx) == ["Browser opened", "Browser closed"]


# ---------------------------------------------------------------- page methods


async def test_page_methods(fake, sleeps, skill_home):
    ctx = OrvexContext("browse")
    await ctx.browser_open()
    fake.calls.clear()
    fake.evaluate_result = {"n": 2}

    await ctx.browser_navigate("http://site/a")
    await ctx.browser_navigate("http://site/b", wait_until="load")
    await ctx.browser_click("#c", timeout=7)
    await ctx.browser_type("#t", "secret text")
    assert await ctx.browser_evaluate("() => ({n: 2})") == {"n": 2}
    await ctx.browser_wait("#w")
    await ctx.browser_wait("#v", 250)
    shot = await ctx.browser_screenshot()
    named = await ctx.browser_screenshot("step 2")
    await ctx.browser_upload("#f", "relative/x.txt")

    assert fake.calls == [
        ("goto", "http://site/a", {"wait_until": "domcontentloaded", "timeout": 30000}),
        ("goto", "http://site/b", {"wait_until": "load", "timeout": 30000}),
        ("click", "#c", {"timeout": 7.0}),
        ("fill", "#t", "secret text", {"timeout": 5000.0}),
        ("evaluate", "() => ({n: 2})"),
        ("wait_for_selector", "#w", {"timeout": 10000.0}),
        ("wait_for_selector", "#v", {"timeout": 250.0}),
        ("screenshot", {"path": shot}),
        ("screenshot", {"path": named}),
        ("set_input_files", "#f", "relative/x.txt"),
    ]
    assert type(fake.calls[2][2]["timeout"]) is float
    assert sleeps == [1, 1]
    assert shot == str(skill_home.output / "browse" / "screenshot.png")
    assert named == str(skill_home.output / "browse" / "step 2.png")
    assert messages(ctx)[1:] == [
        "Navigated to http://site/a", "Navigated to http://site/b", "Clicked: #c",
        "Typed into: #t", "Screenshot saved: " + shot, "Screenshot saved: " + named,
        "Uploaded relative/x.txt to #f"]


@pytest.mark.parametrize("value, ok", [("text", True), (None, True), (5, False), (["a"], False)])
async def test_page_text_must_be_text(fake, value, ok):
    fake.evaluate_result = value
    ctx = OrvexContext("browse")
    if ok:
        assert await ctx.browser_get_text() == value
    else:
        with pytest.raises(TypeError, match="must be str or None"):
            await ctx.browser_get_text()
    assert fake.calls[-1] == ("evaluate", "() => document.body.innerText")


async def test_page_methods_open_through_the_instance():
    """Every page method asks self.browser_open, so a replacement is used."""
    recorded = []

    class Page:
        async def wait_for_selector(self, selector, timeout):
            recorded.append((selector, timeout))

    ctx = OrvexContext("browse")

    async def browser_open():
        return Page()

    ctx.browser_open = browser_open
    await ctx.browser_wait("#x", timeout=1)
    assert recorded == [("#x", 1.0)]


# ---------------------------------------------------------------- session and closing


async def test_save_session(fake, skill_home):
    ctx = OrvexContext("browse")
    await ctx.browser_save_session()  # no browser: nothing at all
    assert fake.calls == [] and ctx.get_logs() == [] and not skill_home.session.exists()
    await ctx.browser_open()
    await ctx.browser_save_session()
    assert fake.calls[-1] == ("storage_state", {"path": str(skill_home.session / "state.json")})
    assert messages(ctx)[-1] == "Browser session saved"


async def test_close_without_a_browser():
    ctx = OrvexContext("browse")
    await ctx.browser_close()
    del ctx._playwright  # the attribute itself may be missing
    await ctx.browser_close()
    assert messages(ctx) == ["Browser closed", "Browser closed"]


@pytest.mark.parametrize("failing", [
    (), ("context.close",), ("browser.close",), ("stop",),
    ("context.close", "browser.close", "stop"),
])
async def test_close_errors_are_ignored_one_by_one(fake, failing):
    ctx = OrvexContext("browse")
    await ctx.browser_open()
    driver = ctx._playwright
    for step in failing:
        fake.fail[step] = RuntimeError(step + " failed")
    fake.calls.clear()
    await ctx.browser_close()
    assert fake.names() == ["context.close", "browser.close", "stop"]
    assert (ctx._page, ctx._browser_instance, ctx._browser_context) == (None, None, None)
    assert ctx._playwright is driver  # the stopped driver stays until the next open
    assert messages(ctx)[-1] == "Browser closed"


async def test_cancellation_while_closing_propagates(fake):
    ctx = OrvexContext("browse")
    await ctx.browser_open()
    fake.fail["context.close"] = asyncio.CancelledError()
    with pytest.raises(asyncio.CancelledError):
        await ctx.browser_close()


async def test_open_again_after_close(fake):
    ctx = OrvexContext("browse")
    first = await ctx.browser_open()
    await ctx.cleanup()
    second = await ctx.browser_open()
    assert second is not first and fake.names().count("start") == 2
    assert messages(ctx) == ["Browser opened", "Browser closed", "Browser opened"]


# ---------------------------------------------------------------- the methods themselves


def test_signatures_and_documentation():
    expected = {
        "browser_open": "(self)",
        "browser_navigate": "(self, url: str, wait_until: str = 'domcontentloaded') -> None",
        "browser_click": "(self, selector: str, timeout: float = 5000.0) -> None",
        "browser_type": "(self, selector: str, text: str, timeout: float = 5000.0) -> None",
        "browser_evaluate": "(self, js: str) -> Any",
        "browser_get_text": "(self) -> str",
        "browser_wait": "(self, selector: str, timeout: float = 10000.0) -> None",
        "browser_screenshot": "(self, name: str = 'screenshot') -> str",
        "browser_upload": "(self, selector: str, file_path: str) -> None",
        "browser_save_session": "(self) -> None",
        "browser_close": "(self) -> None",
    }
    got = {name: str(inspect.signature(getattr(OrvexContext, name))).replace("typing.", "")
           for name in expected}
    assert got == expected
    assert all(asyncio.iscoroutinefunction(getattr(OrvexContext, n)) for n in expected)
    assert OrvexContext.browser_open.__doc__ == (
        "Open a browser and return the Playwright page object.\n        \n"
        "        Returns the raw Playwright Page for full flexibility.\n"
        "        The browser is headless by default.\n        ")
    assert OrvexContext.browser_close.__doc__ == "Close the browser."
    assert OrvexContext.browser_screenshot.__doc__ == (
        "Take a screenshot and save it. Returns the file path.")


@pytest.mark.parametrize("call", [
    lambda ctx: ctx.browser_navigate(b"http://x"),
    lambda ctx: ctx.browser_click("#a", timeout="5"),
    lambda ctx: ctx.browser_type("#a", None),
    lambda ctx: ctx.browser_wait("#a", timeout=None),
    lambda ctx: ctx.browser_screenshot(name=3),
    lambda ctx: ctx.browser_upload("#f", os.path),
])
def test_argument_types_checked_when_called(call):
    with pytest.raises(TypeError):
        call(OrvexContext("browse"))


# ---------------------------------------------------------------- a real browser


@pytest.fixture(scope="session")
def chromium():
    """Chromium as the skills get it; skips only when it truly cannot start
    (and fails instead under CI, whose set-up installs it)."""
    reason = None
    try:
        from playwright.sync_api import sync_playwright
    except ImportError as exc:
        reason = "playwright is not installed: %s" % exc
    else:
        try:
            with sync_playwright() as pw:
                pw.chromium.launch(headless=True, args=LAUNCH["args"]).close()
        except Exception as exc:  # noqa: BLE001 - any reason the browser cannot start
            reason = ("Chromium cannot be started (bash scripts/browsers.sh lays it out): %s"
                      % str(exc).splitlines()[0])
    if reason:
        unavailable(reason)


@pytest.fixture(scope="module")
def site():
    with page_site() as served:
        yield served


def png_size(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


SHOPPER = """
async def run(ctx, params):
    page = await ctx.browser_open()
    await ctx.browser_navigate(params["url"])
    await ctx.browser_click("#go")
    await ctx.browser_type("#name", "Ada")
    await ctx.browser_wait("#late", timeout=5000)
    text = await ctx.browser_get_text()
    echo = await ctx.browser_evaluate("() => document.getElementById('echo').textContent")
    await ctx.browser_upload("#file", params["upload"])
    await page.wait_for_function("() => document.getElementById('file-info').textContent")
    info = await ctx.browser_evaluate("() => document.getElementById('file-info').textContent")
    shot = await ctx.browser_screenshot("page")
    await ctx.browser_navigate(params["login"])
    await ctx.browser_save_session()
    return {"text": text, "echo": echo, "info": info, "shot": shot}
"""

CHECKER = """
async def run(ctx, params):
    await ctx.browser_navigate(params["url"])
    return {"text": await ctx.browser_get_text()}
"""


async def test_real_browser_end_to_end(chromium, site, skill_home, tmp_path):
    upload = tmp_path / "notes.txt"
    upload.write_text("uploaded content")
    runner = PythonSkillRunner()
    params = {"url": site.url("/"), "login": site.url("/login?user=ada"), "upload": str(upload)}
    result = await runner.run("shopper", params, skill_home.script("shopper", SHOPPER))
    assert result.success, result.error
    out = result.result
    assert INDEX_TEXT in out["text"] and "clicked" in out["text"] and "late arrival" in out["text"]
    assert out["echo"] == "Ada"
    assert out["info"] == "notes.txt:uploaded content"
    assert out["shot"] == str(skill_home.output / "shopper" / "page.png")
    assert result.output_files == [out["shot"]]
    width, height = png_size(out["shot"])
    assert width > 100 and height > 100
    assert [m.split("] ", 1)[1] for m in result.logs] == [
        "Starting skill: shopper", "Browser opened", "Navigated to " + params["url"],
        "Clicked: #go", "Typed into: #name", "Uploaded %s to #file" % upload,
        "Screenshot saved: " + out["shot"], "Navigated to " + params["login"],
        "Browser session saved"]
    saved = json.loads((skill_home.session / "state.json").read_text())
    assert [c["value"] for c in saved["cookies"] if c["name"] == "session"] == ["ada"]

    # Another skill's next run starts with the saved login.
    checked = await runner.run("checker", {"url": site.url("/whoami")},
                               skill_home.script("checker", CHECKER))
    assert checked.success, checked.error
    assert "session: ada" in checked.result["text"]
    assert site.cookies_seen[-1] == "ada"


async def test_real_browser_with_a_damaged_session(chromium, site, skill_home):
    skill_home.session.mkdir(parents=True)
    (skill_home.session / "state.json").write_text("{damaged")
    script = skill_home.script("repair", textwrap.dedent("""
        async def run(ctx, params):
            page = await ctx.browser_open()
            await page.goto(params["url"])
            await ctx.browser_save_session()
            return {"text": await ctx.browser_get_text()}
    """))
    result = await PythonSkillRunner().run("repair", {"url": site.url("/login?user=bo")}, script)
    assert result.success, result.error
    logged = [m.split("] ", 1)[1] for m in result.logs]
    assert logged[1].startswith("Saved browser session could not be loaded: ")
    assert logged[2:] == ["Browser opened", "Browser session saved"]
    assert "logged in as bo" in result.result["text"]
    saved = json.loads((skill_home.session / "state.json").read_text())
    assert [c["value"] for c in saved["cookies"] if c["name"] == "session"] == ["bo"]


def descendants():
    """The live (not zombie) processes descended from this one."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                state, parent = stat.read().rsplit(")", 1)[1].split()[:2]
        except OSError:
            continue
        if state != "Z":
            parents[int(entry)] = int(parent)
    found, todo = set(), [os.getpid()]
    while todo:
        children = [pid for pid, parent in parents.items() if parent == todo[-1]]
        todo.pop()
        found.update(children)
        todo.extend(children)
    return found


@pytest.mark.skipif(not os.path.exists("/proc/self/stat"), reason="needs /proc")
async def test_real_browser_opened_again_after_a_time_out_leaves_nothing_running(chromium, skill_home):
    before = descendants()
    ctx = OrvexContext("retry")
    opening = asyncio.ensure_future(ctx.browser_open())
    while ctx._playwright is None and not opening.done():
        await asyncio.sleep(0.005)
    # The driver runs and Chromium is starting when the skill's wait ends.
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(opening, 0)
    assert ctx._page is None
    page = await ctx.browser_open()
    assert await page.evaluate("() => 6 * 7") == 42
    running = descendants() - before
    assert running  # the driver and Chromium
    await ctx.cleanup()
    deadline = time.monotonic() + 10
    while (descendants() - before or running & descendants()) and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    assert descendants() - before == set()
    assert messages(ctx) == ["Browser opened", "Browser closed"]


async def test_no_references_left_behind(fake, skill_home):
    """Opening, failing, waiting and closing many times over: memory stays flat
    and every context is freed."""
    import gc
    import tracemalloc
    import weakref

    failure = RuntimeError("launch failed")
    (skill_home.session).mkdir(parents=True)
    (skill_home.session / "state.json").write_text("{}")

    async def rounds(count):
        refs = []
        for i in range(count):
            ctx = OrvexContext("leaks")
            refs.append(weakref.ref(ctx))
            if i % 3 == 0:
                fake.fail_once["new_context_saved"] = ValueError("damaged")
            if i % 3 == 1:
                fake.fail_once["launch"] = failure
                with pytest.raises(RuntimeError):
                    await ctx.browser_open()
            else:
                await asyncio.gather(ctx.browser_open(), ctx.browser_click("#a"))
                await ctx.browser_screenshot()
            await ctx.cleanup()
        fake.calls.clear()
        fake.made.clear()
        fake.released.clear()
        failure.__traceback__ = None
        del ctx
        gc.collect()
        assert [r for r in refs if r() is not None] == []

    await rounds(10)
    ref = sys.getrefcount(failure)
    tracemalloc.start()
    sizes = []
    for _ in range(3):
        await rounds(150)
        sizes.append(tracemalloc.get_traced_memory()[0])
    tracemalloc.stop()
    assert sys.getrefcount(failure) == ref
    assert sizes[2] - sizes[0] < 32768, sizes
