"""The chat page as people use it, in a real headless Chromium.

Two hosts serve the module: one with the offline demo agent, one whose model
is a scripted streaming chat-completions service (support.openai_stream)
reached through the real ``openai`` SDK, so that the model's tool calls,
approvals and Markdown reach the page as they would from a real model.

Every view is checked at 1280×800 and 390×844, light and dark, with axe-core
(0 violations of the WCAG 2.1 A/AA rules and axe's best practices) and saved
as a screenshot under build/test-screenshots/.
"""

from __future__ import annotations

import json

import pytest

from support.openai_stream import StreamService, args, call, reasoning, text
from support.chromium import WRITER_SKILL, browser, save, send, wait_idle  # noqa: F401  (browser: fixture)
from support.access import TOKEN
from support.servers import serve_app
from support.web_home import use_skill_home

VIEWS = {"wide": {"width": 1280, "height": 800}, "phone": {"width": 390, "height": 844}}
AXE_RULES = {"runOnly": {"type": "tag", "values": ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"]}}


SLEEPER_SKILL = '''"""Waits a long time."""
import asyncio
async def run(ctx, params):
    await asyncio.sleep(60)
    return {}
'''


@pytest.fixture(scope="module")
def home_dir(tmp_path_factory):
    """The home folder both hosts share (the skill module's folders are one per process)."""
    root = tmp_path_factory.mktemp("page-home")
    with pytest.MonkeyPatch.context() as mp:
        skill_home = use_skill_home(mp, root)
        skill_home.script("writer", WRITER_SKILL)
        skill_home.script("sleeper", SLEEPER_SKILL)
        for name in ("ORVEX_LLM_BASE_URL", "ANTHROPIC_API_KEY", "DISPLAY", "OPENAI_BASE_URL", "OPENAI_API_KEY"):
            mp.setenv(name, "")  # so that what a host fills in is undone afterwards
            mp.delenv(name)
        yield root


@pytest.fixture(scope="module")
def offline_host(home_dir):
    from orvex_host.app import create_app
    from orvex_host.config import Settings

    app = create_app(Settings(data_dir=home_dir / "offline", computer_use=False, token=TOKEN))
    with serve_app(app) as port:
        yield type("Host", (), {"url": "http://127.0.0.1:%d" % port, "root": home_dir})


@pytest.fixture(scope="module")
def model_host(home_dir):
    """A host whose model is ``host.service``: give it answers with ``host.service.answers[:] = [...]``."""
    from orvex_host.app import create_app
    from orvex_host.config import Settings

    service = StreamService([])
    with serve_app(service.app()) as service_port:
        service.url = "http://127.0.0.1:%d" % service_port
        app = create_app(Settings(data_dir=home_dir / "model", computer_use=False, llm_base_url=service.base_url,
                                  llm_model="scripted-model", token=TOKEN))
        with serve_app(app) as port:
            yield type("Host", (), {"url": "http://127.0.0.1:%d" % port, "root": home_dir, "service": service})


def open_page(browser, url, view="wide", scheme="light"):
    context = browser.new_context(viewport=VIEWS[view], color_scheme=scheme)
    context.grant_permissions(["clipboard-read", "clipboard-write"], origin=url)
    context.add_init_script("""document.addEventListener("securitypolicyviolation",
        (e) => { throw new Error("policy violation: " + e.violatedDirective + " " + e.blockedURI); });""")
    tab = context.new_page()
    tab.errors = []
    tab.on("pageerror", lambda exc: tab.errors.append(str(exc)))
    tab.set_default_timeout(15000)
    # The link the host prints: the token becomes a cookie, the address loses it.
    tab.goto(url + "/?token=" + TOKEN)
    tab.wait_for_selector("#conn >> text=Connected")
    return tab


def fresh_page(browser, url):
    """A page on a new conversation; no script error may happen on it."""
    tab = open_page(browser, url)
    tab.click("#new-chat")
    tab.wait_for_selector("#welcome", state="visible")
    yield tab
    tab.context.close()
    assert tab.errors == []


@pytest.fixture
def page(browser, offline_host):
    yield from fresh_page(browser, offline_host.url)


@pytest.fixture
def model_page(browser, model_host):
    model_host.service.answers[:] = []
    yield from fresh_page(browser, model_host.url)


def axe_violations(page):
    from axe_playwright_python.sync_playwright import Axe

    results = Axe().run(page, options=AXE_RULES)
    return [(v["id"], v["impact"], [n["target"] for n in v["nodes"]][:5]) for v in results.response["violations"]]


# --------------------------------------------------------------------------
# the four views: layout, contrast and axe with every kind of event on screen


@pytest.mark.parametrize("scheme", ["light", "dark"])
@pytest.mark.parametrize("view", ["wide", "phone"])
def test_views_with_every_event_pass_axe(browser, offline_host, view, scheme):
    page = open_page(browser, offline_host.url, view, scheme)
    if view == "phone":
        page.click("#menu")  # the sidebar is a drawer on phones
    page.click("#new-chat")
    page.wait_for_selector("#welcome", state="visible")
    send(page, "Show an error")
    wait_idle(page)
    send(page, "Take a screenshot")
    wait_idle(page)
    send(page, "Delete the old notes")
    page.wait_for_selector(".approval .badge >> text=needs approval")
    page.wait_for_function("() => [...document.querySelectorAll('img.shot')].every((i) => i.complete)")
    width = VIEWS[view]["width"]
    # Nothing is wider than the screen; the composer and the bubbles have room.
    assert page.evaluate("document.documentElement.scrollWidth") <= width
    assert page.locator("#input").bounding_box()["width"] > width * 0.6
    bubble = page.locator(".msg.assistant .bubble").last.bounding_box()
    assert bubble["width"] > min(300, width * 0.6)
    save(page, "chat-%s-%s" % (view, scheme))
    assert axe_violations(page) == []
    page.evaluate("document.getElementById('messages').scrollTop = 0")  # the error and the tool card
    save(page, "chat-%s-%s-top" % (view, scheme))
    assert axe_violations(page) == []
    if view == "phone":
        page.click("#menu")
        page.wait_for_selector("#sidebar >> text=Conversations")
        page.wait_for_timeout(300)
        save(page, "chat-%s-%s-menu" % (view, scheme))
        assert axe_violations(page) == []
        page.click("#scrim", position={"x": width - 20, "y": 400})
    page.click("#stop")
    wait_idle(page)

    page.goto(offline_host.url + "/skills")
    page.click("[data-skill=writer]")
    page.click("#run")
    page.wait_for_selector("#result-badge >> text=succeeded")
    assert page.evaluate("document.documentElement.scrollWidth") <= width
    save(page, "skills-%s-%s" % (view, scheme))
    assert axe_violations(page) == []
    page.context.close()
    assert page.errors == []


# --------------------------------------------------------------------------
# what was broken


def test_an_overlong_message_is_kept_and_the_page_stays_usable(page):
    page.fill("#input", "x" * 100_001)
    page.wait_for_selector("#count >> text=100,001 / 100,000")
    page.press("#input", "Enter")
    page.wait_for_selector(".toast.error >> text=at most 100,000")
    assert page.is_enabled("#send") and page.is_hidden("#stop")
    assert len(page.input_value("#input")) == 100_001
    assert page.locator(".msg.user").count() == 0
    # Should one get past the page all the same (here made long on its way
    # out), the host's refusal ends the turn and the page stays usable.
    page.evaluate('''() => {
      const ws = window.orvex.chat.ws, plain = ws.send.bind(ws);
      ws.send = (data) => plain(String(data).replace("MAKE-ME-LONG", "y".repeat(100001)));
    }''')
    page.fill("#input", "MAKE-ME-LONG")
    page.press("#input", "Enter")
    page.wait_for_selector(".error-card >> text=Chat message too long")
    wait_idle(page)
    assert page.is_hidden("#stop")
    send(page, "hello")
    wait_idle(page)
    assert "offline demo agent" in page.locator(".msg.assistant .bubble").last.inner_text()


def test_a_reconnect_goes_on_with_the_conversation_shown(page, offline_host):
    from orvex.gateway import server

    send(page, "Remember the colour teal")
    wait_idle(page)
    shown = page.get_attribute("#conversations .conv-open.current", "data-id")
    agent = server.get_state()["agent"]
    # As after a server restart: the server has no current conversation.
    agent.conversation.current_id = None
    page.evaluate("window.orvex.chat.drop()")
    page.wait_for_selector("#conn >> text=Reconnecting… (")
    page.wait_for_selector("#conn >> text=Connected")
    send(page, "And the number seven")
    wait_idle(page)
    assert agent.conversation.current_id == shown
    assert page.locator(".msg.user .bubble").all_inner_texts() == ["Remember the colour teal", "And the number seven"]
    page.wait_for_selector("#conversations .conv-open.current >> text=4 messages")


def test_reading_back_while_an_answer_streams_keeps_the_view(page):
    for _ in range(6):
        send(page, "Take a screenshot")
        wait_idle(page)
    send(page, "Count to thirty slowly")
    page.wait_for_selector(".msg.assistant .bubble.streaming")
    page.evaluate("document.getElementById('messages').scrollTop = 0")
    page.wait_for_timeout(1500)
    assert page.evaluate("document.getElementById('messages').scrollTop") < 5
    assert page.is_visible("#to-bottom")
    page.click("#to-bottom")
    page.wait_for_timeout(500)
    assert page.evaluate("(m => m.scrollHeight - m.scrollTop - m.clientHeight)(document.getElementById('messages'))") < 80
    page.keyboard.press("Escape")  # Escape stops the answer
    page.wait_for_selector(".note.stopped >> text=Stopped")
    wait_idle(page)


def test_screenshots_open_in_a_viewer(page):
    send(page, "Take a screenshot")
    wait_idle(page)
    page.click(".shot-button")
    page.wait_for_selector("#viewer[open]")
    assert page.evaluate("document.getElementById('viewer-image').naturalWidth") == 640
    page.keyboard.press("Escape")
    page.wait_for_selector("#viewer", state="hidden")


def test_a_reopened_conversation_looks_as_it_did(page):
    send(page, "Take a screenshot")
    wait_idle(page)
    send(page, "Show an error")
    wait_idle(page)
    send(page, "Delete the old notes")
    page.click(".card.approval button:has-text('Approve')")
    wait_idle(page)
    send(page, "Count to thirty slowly")
    page.wait_for_selector(".msg.assistant .bubble.streaming >> text=1, 2")
    page.click("#stop")
    wait_idle(page)
    before = page.locator("#messages").inner_text()
    conversation = page.get_attribute("#conversations .conv-open.current", "data-id")
    page.click("#new-chat")
    page.wait_for_selector("#welcome", state="visible")
    page.click("#conversations .conv-open[data-id='%s']" % conversation)
    page.wait_for_selector(".note.stopped")
    assert page.locator(".card.tool").count() == 3
    assert page.locator(".error-card").count() == 1
    assert page.locator(".card.approval .badge").inner_text() == "approved"
    page.wait_for_function("() => { const i = document.querySelector('img.shot'); return i && i.naturalWidth === 640; }")
    assert page.get_attribute("img.shot", "src").startswith("/api/conversations/%s/files/shot-" % conversation)
    counted = page.locator(".msg.assistant .bubble").last.inner_text()
    assert counted.startswith("1, 2") and counted in before
    assert page.locator(".thinking:not(.settled)").count() == 0


def test_no_stale_badges_or_spinners_and_live_news_only(page):
    send(page, "hello")
    wait_idle(page)
    assert page.locator(".mode").count() == 0  # the usual route needs no banner
    assert page.locator(".thinking .spinner").first.is_hidden()
    assert page.get_attribute("#messages", "aria-live") is None
    assert page.locator("[aria-live]").count() == 1
    assert page.get_attribute("#conversations .conv-open.current", "aria-current") == "true"
    # A toast never covers Send.
    page.evaluate("window.orvex.control.send({type: 'stop_task'})")
    page.wait_for_selector(".toast")
    toast, button = page.locator(".toast").first.bounding_box(), page.locator("#send").bounding_box()
    assert toast["y"] + toast["height"] < button["y"] or toast["y"] > button["y"] + button["height"]


def test_heartbeat_controls_live_in_the_status_dialog(page):
    assert page.is_hidden("[data-hb=start]")
    page.click("#open-status")
    page.fill("#hb-interval", "45")
    page.click("[data-hb=start]")
    page.wait_for_selector("#hb-status >> text=Running · every 45 s")
    page.click("[data-hb=stop]")
    page.wait_for_selector("#hb-status >> text=Stopped")
    page.click("#status-close")
    assert page.is_hidden("[data-hb=start]")


# --------------------------------------------------------------------------
# features


def test_copy_retry_edit_and_regenerate(page):
    send(page, "Show an error")
    wait_idle(page)
    page.click(".error-card button:has-text('Retry')")
    wait_idle(page)
    assert page.locator(".msg.user .bubble").all_inner_texts() == ["Show an error", "Show an error"]
    assert page.locator(".error-card .retry:visible").count() == 1  # only the latest error's
    send(page, "hello there")
    wait_idle(page)
    page.locator(".msg-actions button:has-text('Copy')").last.click()
    assert "offline demo agent" in page.evaluate("navigator.clipboard.readText()")
    page.locator(".msg-actions button:has-text('Regenerate')").last.click()
    wait_idle(page)
    assert page.locator(".msg.user .bubble").all_inner_texts()[-1] == "hello there"
    assert page.locator(".regen:visible").count() == 1
    page.locator(".msg.user .edit").click()
    assert page.input_value("#input") == "hello there"
    assert page.locator(".msg.user .edit").count() == 1
    assert page.locator(".msg.user time").count() == 4


def test_rename_search_and_delete_conversations(page):
    send(page, "Remember the word pineapple")
    wait_idle(page)
    conversation = page.get_attribute("#conversations .conv-open.current", "data-id")
    page.once("dialog", lambda d: d.accept("Fruit talk"))
    page.click("#conversations .conv-open.current ~ .conv-act[aria-label^='Rename']")
    page.wait_for_selector("#title >> text=Fruit talk")
    page.fill("#search", "pineapple")
    page.wait_for_function("() => document.querySelectorAll('#conversations .conv-open').length === 1")
    page.fill("#search", "no such words anywhere")
    page.wait_for_selector("#conversations >> text=No conversation matches")
    page.fill("#search", "")
    page.wait_for_selector("#conversations .conv-open[data-id='%s']" % conversation)
    page.once("dialog", lambda d: d.accept())
    page.click("#conversations .conv-open[data-id='%s'] ~ .conv-act[aria-label^='Delete']" % conversation)
    page.wait_for_selector("#conversations .conv-open[data-id='%s']" % conversation, state="detached")
    assert page.is_visible("#welcome")


def test_the_model_deletes_a_file_once_the_user_approves(model_page, model_host):
    target = model_host.root / "old-notes.txt"
    target.write_text("old", encoding="utf-8")
    model_host.service.answers[:] = [
        [reasoning("The user wants "), reasoning("the file gone."),
         call(0, "call_1", "files", '{"operation": "del'), args(0, 'ete", "path": "%s"}' % target)],
        [text("I deleted `old-notes.txt`: it is gone.")],
    ]
    send(model_page, "Please delete old-notes.txt")
    model_page.wait_for_selector(".card.approval >> text=Delete %s?" % target)
    assert model_page.locator(".thinking").first.inner_text() == "The user wants the file gone."
    assert target.exists()
    save(model_page, "model-approval")
    model_page.click(".card.approval button:has-text('Approve')")
    wait_idle(model_page)
    assert not target.exists()
    assert model_host.service.requests[-1]["messages"][-1] == {
        "role": "tool", "tool_call_id": "call_1", "content": "Deleted %s" % target}
    assert model_page.locator(".card.tool .badge").last.inner_text() == "done"
    answer = model_page.locator(".msg.assistant .bubble").last
    assert answer.inner_text() == "I deleted old-notes.txt: it is gone."
    assert answer.locator("code").inner_text() == "old-notes.txt"
    save(model_page, "model-deleted")


def test_markdown_answers_and_attachments(model_page, model_host, tmp_path):
    model_host.service.answers[:] = [[text("## Plan\n\n- one\n- [docs](https://example.com)\n\n```python\nprint('hi')\n```\n"),
                                      text("<script>window.hacked = 1</script>")]]
    notes = tmp_path / "notes.txt"
    notes.write_text("the attached words", encoding="utf-8")
    model_page.set_input_files("#files", str(notes))
    model_page.wait_for_selector("#attachments >> text=notes.txt")
    send(model_page, "Summarise")
    wait_idle(model_page)
    asked = model_host.service.requests[-1]["messages"][-1]["content"]
    assert "Summarise" in asked and "the attached words" in asked
    bubble = model_page.locator(".bubble.md").last
    assert bubble.locator("h2").inner_text() == "Plan"
    link = bubble.locator("a")
    assert (link.get_attribute("target"), link.get_attribute("rel")) == ("_blank", "noopener noreferrer")
    assert bubble.locator("pre .hl-nb, pre .hl-s1").count() >= 1
    model_page.click(".copy-code")
    assert model_page.evaluate("navigator.clipboard.readText()") == "print('hi')\n"
    assert model_page.evaluate("window.hacked") is None
    assert "<script>" in bubble.inner_text()
    assert model_page.locator(".msg.user .meta >> text=notes.txt").count() == 1
    save(model_page, "model-markdown")
    assert axe_violations(model_page) == []


def test_an_approval_that_overtakes_the_turn_on_the_control_connection(page):
    """The gateway sends an approval request to every connection; the copy on
    the control connection can arrive before the turn's earlier events on the
    chat connection. The turn's own order decides what the page shows."""
    page.evaluate("""() => {
      const deliver = (link, message) => link.ws.dispatchEvent(
        new MessageEvent("message", { data: JSON.stringify(message) }));
      const approval = { type: "tool_approval_needed", approval_id: "a1", tool: "files",
                         arguments: {}, message: "Delete notes.txt?" };
      deliver(window.orvex.chat, { type: "thinking", message: "The user wants ", append: true });
      deliver(window.orvex.control, approval);
      deliver(window.orvex.chat, { type: "thinking", message: "the file gone.", append: true });
      deliver(window.orvex.chat, approval);
    }""")
    assert page.locator(".thinking").all_inner_texts() == ["The user wants the file gone."]
    assert page.locator(".card.approval").count() == 1


def test_a_tool_error_and_a_stopped_call_on_the_page(model_page, model_host):
    model_host.service.answers[:] = [
        [call(0, "c1", "files", json.dumps({"operation": "read", "path": str(model_host.root / "missing.txt")}))],
        [text("That file is missing.")],
    ]
    send(model_page, "Read missing.txt")
    wait_idle(model_page)
    assert model_page.locator(".card.tool .badge").last.inner_text() == "failed"
    assert "FileNotFoundError" in model_page.locator(".result.error").last.inner_text()
    assert model_page.locator(".msg.assistant .bubble").last.inner_text() == "That file is missing."


def test_a_running_skill_can_be_cancelled(page, offline_host):
    page.goto(offline_host.url + "/skills")
    page.click("[data-skill=sleeper]")
    page.click("#run")
    page.wait_for_selector("#run-state >> text=Running…")
    page.click("#cancel")
    page.wait_for_selector("#result-badge >> text=failed")
    assert page.inner_text("#result-error") == "Cancelled"
    assert page.is_hidden("#cancel") and page.is_enabled("#run")
