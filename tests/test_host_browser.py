"""The host's pages in a real headless Chromium, driven by playwright.

One host (offline agent, a computer-use agent against the scripted Messages
service, a skill) and one browser serve the whole module. A screenshot of
the chat page is saved under build/test-screenshots/.
"""

from __future__ import annotations

import pytest

from support.access import TOKEN
from support.anthropic_service import messages_service, reply, text, tool_use
from support.chromium import WRITER_SKILL, browser, save, send, wait_idle  # noqa: F401  (browser: fixture)
from support.servers import serve_app
from support.web_home import use_skill_home

ODD_NAME_SKILL = '''"""Writes a file whose name reads backwards after its right-to-left mark."""
async def run(ctx, params):
    return {"path": ctx.write_file("r\u00e9sum\u00e9 \u202egnp.exe", "MZ")}
'''


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    from orvex.core.deskhand import ComputerUseAgent
    from orvex.pc.computer_use import ComputerUseExecutor

    from orvex_host.app import create_app
    from orvex_host.config import Settings

    root = tmp_path_factory.mktemp("host-home")
    with pytest.MonkeyPatch.context() as mp, messages_service() as service:
        skill_home = use_skill_home(mp, root)
        skill_home.script("writer", WRITER_SKILL)
        skill_home.script("oddname", ODD_NAME_SKILL)
        mp.setenv("ANTHROPIC_BASE_URL", service.url)
        for name in ("ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_CUSTOM_HEADERS", "ORVEX_LLM_BASE_URL"):
            mp.delenv(name, raising=False)
        cu_agent = ComputerUseAgent("test-key", executor=ComputerUseExecutor(screenshot_size=(320, 200)))
        app = create_app(Settings(data_dir=root / ".orvex", token=TOKEN), cu_agent=cu_agent,
                         cu_line="Computer use with the test service")
        with serve_app(app) as port:
            yield type("Host", (), {"url": "http://127.0.0.1:%d" % port, "service": service,
                                    "skills": skill_home, "app": app, "port": port})


@pytest.fixture
def page(browser, host):
    context = browser.new_context(viewport={"width": 1280, "height": 860})
    tab = context.new_page()
    errors = []
    tab.on("pageerror", lambda exc: errors.append(str(exc)))
    tab.set_default_timeout(15000)
    # The link the host prints: the token becomes a cookie, the address loses it.
    tab.goto(host.url + "/?token=" + TOKEN)
    assert tab.url == host.url + "/"
    tab.wait_for_selector("#conn >> text=Connected")
    yield tab
    context.close()
    assert errors == []


def test_chat_streams_the_reply_and_keys_behave(page):
    page.click("#input")
    page.keyboard.type("first line")
    page.keyboard.press("Shift+Enter")
    page.keyboard.type("second line")
    assert page.input_value("#input") == "first line\nsecond line"
    assert page.locator(".msg.user").count() == 0
    page.keyboard.press("Enter")
    assert page.locator(".msg.user .bubble").last.inner_text() == "first line\nsecond line"
    assert page.input_value("#input") == ""
    page.wait_for_selector(".msg.assistant .bubble.streaming")  # pieces arrive one by one
    assert page.is_visible("#stop")
    wait_idle(page)
    answer = page.locator(".msg.assistant .bubble").last
    assert "offline demo agent" in answer.inner_text()
    assert "streaming" not in answer.get_attribute("class")
    assert page.locator(".mode").count() == 0  # only computer use gets a banner
    assert page.locator(".thinking").last.inner_text() == "Reading your request…"
    assert page.locator(".thinking .spinner").last.is_hidden()  # settled with the turn
    assert page.is_hidden("#stop")


def test_screenshot_and_approval(page):
    send(page, "Take a screenshot")
    wait_idle(page)
    assert page.locator(".card.tool .tool-name").last.inner_text() == "screen"
    assert '"operation": "capture"' in page.locator(".card.tool .args").last.inner_text()
    page.wait_for_function("() => { const i = document.querySelector('img.shot'); return i && i.naturalWidth === 640; }")

    send(page, "Delete the old notes")
    page.wait_for_selector(".card.approval button:has-text('Approve')")
    assert "Delete ~/notes/old-notes.txt?" in page.locator(".card.approval").last.inner_text()
    page.click(".card.approval button:has-text('Approve')")
    wait_idle(page)
    assert page.locator(".card.approval .badge").last.inner_text() == "approved"
    assert page.locator(".card.approval .decided").last.inner_text() == "You approved this."
    assert page.locator(".card.tool .badge").last.inner_text() == "done"
    assert "the old notes are gone" in page.locator(".msg.assistant .bubble").last.inner_text()
    save(page, "chat-page")

    send(page, "Delete the old notes again")
    page.wait_for_selector(".card.approval >> nth=1 >> button:has-text('Deny')")
    page.locator(".card.approval").last.locator("button:has-text('Deny')").click()
    wait_idle(page)
    assert page.locator(".card.approval .badge").last.inner_text() == "denied"
    assert page.locator(".msg.assistant .bubble").last.inner_text() == "Okay, I left the file alone."


def test_an_answer_from_another_window_is_shown_as_such(page):
    other = page.context.new_page()
    other.goto(page.url)
    other.wait_for_selector("#conn >> text=Connected")
    send(page, "Delete the old notes")
    # Cards of earlier turns are shown too (answered or expired): take the open one.
    waiting = other.locator(".card.approval", has=other.locator(".badge >> text=needs approval"))
    waiting.locator("button:has-text('Deny')").click()
    wait_idle(page)
    assert page.locator(".card.approval .decided").last.inner_text() == "Denied from another window."
    assert other.locator(".card.approval .decided").last.inner_text() == "You denied this."
    other.close()


def test_stop_ends_a_running_task(page):
    send(page, "Count to thirty slowly")
    page.wait_for_selector(".msg.assistant .bubble.streaming")
    page.click("#stop")
    page.wait_for_selector(".note.stopped >> text=Stopped")
    wait_idle(page)
    assert page.locator(".toast").first.inner_text() == "Task stopped"
    counted = page.locator(".msg.assistant .bubble").last.inner_text()
    assert counted.startswith("1") and not counted.endswith("30")


def test_stopping_a_task_that_waits_for_approval_retires_its_buttons(page):
    send(page, "Delete the old notes")
    page.wait_for_selector(".approval .badge >> text=needs approval")
    page.click("#stop")
    page.wait_for_selector(".note.stopped >> text=Stopped")
    wait_idle(page)
    card = page.locator(".approval").last
    assert card.locator(".badge").inner_text() == "expired"
    assert card.locator(".decided").inner_text() == "The task ended before an answer."
    assert all(b.is_disabled() for b in card.locator("button").all())


def test_new_and_resumed_conversations(page):
    page.click("#new-chat")
    page.wait_for_selector("#welcome", state="visible")
    send(page, "Remember the word pineapple")
    wait_idle(page)
    page.wait_for_selector("#conversations button.current >> text=Remember the word pineapple")
    # Hold back every status answer, so that the one asked for when the new
    # conversation starts lands after the switch back below: a stale status
    # must not take the page to the conversation it has just left.
    page.evaluate('''() => {
      const plain = window.fetch;
      window.fetch = (url, ...rest) => plain(url, ...rest).then((answer) =>
        String(url).endsWith("/api/status")
          ? new Promise((done) => setTimeout(() => done(answer), 600)) : answer);
    }''')
    page.click("#new-chat")
    page.wait_for_selector("#welcome", state="visible")
    assert page.locator(".msg").count() == 0
    assert page.inner_text("#title") == "New conversation"
    page.click("#conversations button:has-text('Remember the word pineapple')")
    page.wait_for_selector(".msg.user >> text=Remember the word pineapple")
    assert page.locator(".msg.assistant").count() == 1
    assert page.inner_text("#title") == "Remember the word pineapple"
    page.wait_for_timeout(1000)
    assert page.inner_text("#title") == "Remember the word pineapple"
    assert page.locator("#conversations button.current").inner_text().startswith(
        "Remember the word pineapple")


def test_a_reloaded_page_shows_the_conversation_it_goes_on_with(page, host):
    page.click("#new-chat")
    page.wait_for_selector("#welcome", state="visible")
    send(page, "Remember the colour teal")
    wait_idle(page)
    page.reload()
    page.wait_for_selector("#conn >> text=Connected")
    page.wait_for_selector(".msg.user >> text=Remember the colour teal")
    assert page.is_hidden("#welcome")
    assert page.locator(".msg.assistant").count() == 1
    assert page.inner_text("#title") == "Remember the colour teal"
    assert page.locator("#conversations button.current").inner_text().startswith("Remember the colour teal")
    # The next message goes on with it, below what is shown.
    send(page, "And the number seven")
    wait_idle(page)
    assert page.locator(".msg.user .bubble").all_inner_texts() == ["Remember the colour teal",
                                                                  "And the number seven"]
    page.wait_for_selector("#conversations button.current >> text=4 messages")


def test_a_message_written_while_a_reload_loads_goes_after_it(page, host):
    send(page, "Remember the fruit kiwi")
    wait_idle(page)
    # The reloaded page's request for its conversation is held back, and a
    # message is written meanwhile: it is sent once the conversation shows.
    page.add_init_script('''
      const plain = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        if (!String(data).includes("resume_conversation")) return plain.call(this, data);
        window.resumeAsked = true;
        setTimeout(() => plain.call(this, data), 800);
      };''')
    page.reload()
    page.wait_for_function("() => window.resumeAsked === true")
    send(page, "And the fruit fig")
    page.wait_for_selector(".msg.user >> text=And the fruit fig")
    wait_idle(page)
    texts = page.locator(".msg.user .bubble").all_inner_texts()
    assert texts[-2:] == ["Remember the fruit kiwi", "And the fruit fig"]
    assert "offline demo agent" in page.locator(".msg.assistant .bubble").last.inner_text()


def test_reconnects_after_a_dropped_connection(page):
    page.evaluate("window.orvex.chat.drop()")
    page.wait_for_selector("#conn >> text=Reconnecting…")
    page.wait_for_selector("#conn >> text=Connected")
    send(page, "hello again")
    wait_idle(page)
    assert "offline demo agent" in page.locator(".msg.assistant .bubble").last.inner_text()


def _heartbeat_replies(page):
    """Keep the heartbeat replies the control connection receives, in window.hbReplies."""
    page.evaluate('''() => {
      window.hbReplies = [];
      window.orvex.control.ws.addEventListener("message", (e) => {
        const m = JSON.parse(e.data);
        if (m.type === "heartbeat_status") window.hbReplies.push(m);
      });
    }''')


def _press_and_settle(page, action):
    """Press a heartbeat button and wait for the last reply it brings."""
    page.evaluate("window.hbReplies = []")
    page.click("[data-hb=%s]" % action)
    # Pause and resume are followed by a status request, whose reply says "paused".
    settled = "'paused' in m" if action in ("pause", "resume") else "true"
    page.wait_for_function("() => window.hbReplies.some((m) => %s)" % settled)


def test_the_page_says_why_it_cannot_connect(page, host):
    from orvex.gateway import sockhub
    from orvex_host.security import AccessToken

    # Every slot taken (the page's other connection holds the only one):
    # the gateway closes with 1013.
    limit = sockhub._MAX_SOCKHUB_CONNECTIONS
    sockhub._MAX_SOCKHUB_CONNECTIONS = 1
    try:
        page.evaluate("window.orvex.chat.drop()")
        page.wait_for_selector("#conn >> text=Cannot connect: too many connections")
    finally:
        sockhub._MAX_SOCKHUB_CONNECTIONS = limit
    page.wait_for_selector("#conn >> text=Connected")
    # The host restarted with another token: this browser's cookie no longer admits it.
    kept = host.app.state.access_token
    host.app.state.access_token = AccessToken()
    try:
        page.evaluate("window.orvex.chat.drop()")
        page.wait_for_selector("#conn >> text=Cannot connect: not authorised")
    finally:
        host.app.state.access_token = kept
    page.wait_for_selector("#conn >> text=Connected")


def test_heartbeat_controls(page):
    _heartbeat_replies(page)
    page.click("#open-status")
    page.fill("#hb-interval", "45")
    page.click("[data-hb=start]")
    page.wait_for_selector("#hb-status >> text=Running · every 45 s")
    page.click("[data-hb=pause]")
    page.wait_for_selector("#hb-status >> text=Paused")
    page.click("[data-hb=status]")
    page.wait_for_selector("#hb-status >> text=Paused · every 45 s")
    # The status request's reply may still be on its way when resume is
    # pressed; it says "paused" too, so wait for the state resume brings.
    _press_and_settle(page, "resume")
    page.wait_for_selector("#hb-status >> text=Running · every 45 s")
    page.click("[data-hb=stop]")
    page.wait_for_selector("#hb-status >> text=Stopped")
    # Pause and resume leave a stopped heartbeat stopped, and the page says so.
    for action in ("pause", "resume"):
        _press_and_settle(page, action)
        assert page.inner_text("#hb-status") == "Stopped · every 45 s", action
        assert page.get_attribute("#hb-dot", "class") == "dot off"
    page.fill("#hb-interval", "-1")
    page.click("[data-hb=start]")
    page.wait_for_selector(".toast.error >> text=positive number")
    assert page.inner_text("#hb-status").startswith("Stopped")


def test_computer_use_task_shows_its_steps_and_screenshot(page, host):
    host.service.add(reply(text("Let me look."), tool_use("computer", {"action": "screenshot"})),
                     reply(text("I see a blue screen.")))
    assert page.is_enabled("#cu-toggle")
    page.click("#cu-label")
    send(page, "What is on my screen?")
    wait_idle(page)
    assert page.locator(".mode").last.inner_text() == "Computer use · controlling your screen"
    assert page.locator(".card.tool .tool-name").last.inner_text() == "computer.screenshot"
    page.wait_for_function("() => [...document.querySelectorAll('img.shot')].some(i => i.naturalWidth === 320)")
    bubbles = page.locator(".msg.assistant .bubble").all_inner_texts()
    assert bubbles[-2:] == ["Let me look.", "I see a blue screen."]
    assert page.locator(".iteration").all_inner_texts()[-2:] == ["Step 1 of 50", "Step 2 of 50"]


def test_computer_use_toggle_off_keeps_the_standard_agent(page, host):
    """Off, the toggle outweighs the phrases that would pick computer use."""
    asked = len(host.service.requests)
    page.wait_for_selector("#cu-toggle:not([disabled])")
    assert not page.is_checked("#cu-toggle")
    send(page, "Use vision and switch to computer use")
    wait_idle(page)
    assert page.locator(".mode.computer_use").count() == 0
    assert "offline demo agent" in page.locator(".msg.assistant .bubble").last.inner_text()
    assert len(host.service.requests) == asked


def test_skills_page_runs_a_skill_and_links_its_output(page, host):
    page.goto(host.url + "/skills")
    page.click("[data-skill=writer]")
    assert '"text": "hello"' in page.input_value("#params")
    page.fill("#params", '{"text": "written from the page"}')
    page.click("#run")
    page.wait_for_selector("#result-badge >> text=succeeded")
    assert '"length": 21' in page.inner_text("#result-value")
    assert "writing the note" in page.inner_text("#result-logs")
    link = page.locator("#result-files a")
    assert link.inner_text() == "note.txt"
    served = page.request.get(host.url + link.get_attribute("href"))
    assert served.ok and served.text() == "written from the page"
    save(page, "skills-page")

    page.fill("#params", "{not json")
    page.click("#run")
    page.wait_for_selector(".toast.error >> text=not valid JSON")


def test_skills_page_shows_the_hidden_characters_of_file_names(page, host):
    page.goto(host.url + "/skills")
    page.click("[data-skill=oddname]")
    page.click("#run")
    page.wait_for_selector("#result-badge >> text=succeeded")
    link = page.locator("#result-files a")
    assert link.inner_text() == "r\u00e9sum\u00e9 \u27e8U+202E\u27e9gnp.exe"
    # Served as a download under its real name; a NUL in the address is no file.
    assert page.request.get(host.url + link.get_attribute("href")).ok
    assert page.request.get(host.url + "/api/skills/oddname/files/a%00b").status == 404
