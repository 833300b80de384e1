"""Conversations kept on disk and managed over HTTP, and conversation files
of every age, damaged ones included."""

from __future__ import annotations

import base64
import io
import json

import pytest

from support import access
from support.host_app import settings, skill_home  # noqa: F401  (fixtures)

from orvex_host.agents import OfflineAgent
from orvex_host.app import create_app
from orvex_host.config import Settings
from orvex_host.services import Guardrails, Memory


def _png() -> str:
    from PIL import Image

    buffer = io.BytesIO()
    Image.new("RGB", (4, 3), (10, 20, 30)).save(buffer, "PNG")
    return base64.b64encode(buffer.getvalue()).decode("ascii")


@pytest.fixture
def folder(tmp_path, monkeypatch):
    for name in ("ORVEX_LLM_BASE_URL", "ANTHROPIC_API_KEY", "DISCORD_BOT_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    return tmp_path / ".orvex"


async def _client(folder):
    from orvex.gateway import server

    app = create_app(Settings(data_dir=folder, computer_use=False, token=access.TOKEN))
    return server.get_state(), access.client(app=app)


async def test_rename_search_delete_and_screenshots(folder):
    state, client = await _client(folder)
    memory, agent = state["memory"], state["agent"]
    agent.step_delay = 0
    await agent.conversation.start_conversation()
    [e async for e in agent.process_message("take a screenshot please")]
    shot_id = agent.conversation.current_id
    other = await agent.conversation.start_conversation()
    [e async for e in agent.process_message("hello there")]
    async with client:
        stored = (await memory.get_messages(shot_id))[1]["events"]
        result = [e for e in stored if e["type"] == "tool_result"][0]
        assert "image_base64" not in result and result["image_url"].startswith("/api/conversations/%s/files/" % shot_id)
        image = await client.get(result["image_url"])
        assert image.status_code == 200 and image.headers["content-type"] == "image/png"
        assert image.content.startswith(b"\x89PNG")
        on_disk = json.loads((folder / "conversations" / ("%s.json" % shot_id)).read_text())
        assert "iVBOR" not in json.dumps(on_disk)  # screenshots sit beside the file, not in it
        for bad in ["../%s.json" % shot_id, "shot-zzz.png", "%2e%2e%2fhost.json", "shot-000000000000.png"]:
            assert (await client.get("/api/conversations/%s/files/%s" % (shot_id, bad))).status_code == 404, bad
        assert (await client.get("/api/conversations/nope/files/x.png")).status_code == 404

        found = (await client.get("/api/conversations/search", params={"q": "SCREENSHOT PLEASE"})).json()
        assert [c["id"] for c in found] == [shot_id]
        assert len((await client.get("/api/conversations/search", params={"q": " "})).json()) == 2

        renamed = await client.patch("/api/conversations/%s" % shot_id, json={"title": "  Desk   pictures "})
        assert renamed.json() == {"id": shot_id, "title": "Desk pictures"}
        assert (await client.patch("/api/conversations/%s" % shot_id, json={"title": ""})).status_code == 422
        assert (await client.patch("/api/conversations/nope", json={"title": "x"})).status_code == 404
        assert (await client.request("DELETE", "/api/conversations/..%2f..", json={})).status_code in (404, 405)

        assert (await client.request("DELETE", "/api/conversations/%s" % other, json={})).json()["deleted"] is True
        assert agent.conversation.current_id is None  # the next message starts a new one
        assert not (folder / "conversations" / ("%s.json" % other)).exists()
        assert (await client.request("DELETE", "/api/conversations/%s" % shot_id, json={})).status_code == 200
        assert not (folder / "conversations" / shot_id).exists()
        assert (await client.get("/api/conversations")).json() == []


async def test_older_files_open_with_their_text(tmp_path):
    folder = tmp_path / "c"
    folder.mkdir()
    (folder / "old1.json").write_text(json.dumps({"id": "old1", "title": "Old", "updated": 5, "messages": [
        {"role": "user", "content": "hi"}, {"role": "assistant", "content": "**bold** <b>x</b>"}]}))
    messages = await Memory(folder).get_messages("old1")
    assert messages[0] == {"role": "user", "content": "hi"}
    assert messages[1]["html"] == "<p><strong>bold</strong> &lt;b&gt;x&lt;/b&gt;</p>\n"
    # A turn on it goes on as before, and keeps its events from now on.
    agent = OfflineAgent(Memory(folder), Guardrails())
    agent.step_delay = 0
    await agent.conversation.resume_conversation("old1")
    [e async for e in agent.process_message("show an error")]
    again = await Memory(folder).get_messages("old1")
    assert [m["role"] for m in again] == ["user", "assistant", "user", "assistant"]
    assert [e["type"] for e in again[3]["events"]] == ["thinking", "tool_call", "tool_result", "error"]


def test_screenshots_that_are_no_png_are_not_stored(tmp_path):
    memory = Memory(tmp_path)
    assert memory.save_image("c1", base64.b64encode(b"<svg onload=alert(1)>").decode()) is None
    assert memory.save_image("c1", "not base64!") is None
    assert memory.save_image("c1", _png()).startswith("shot-")
    with pytest.raises(ValueError):
        memory.save_image("../x", _png())


def test_a_turns_thinking_is_stored_as_the_page_shows_it(tmp_path):
    from orvex_host.services import AgentEvent, TurnRecord

    memory = Memory(tmp_path)
    record = TurnRecord(memory, "c1")
    for message, append in [("Asking m…", False), ("Let me ", True), ("see.", True)]:
        record.add(AgentEvent("thinking", {"message": message, **({"append": True} if append else {})}))
    record.add(AgentEvent("tool_call", {"id": "a", "tool": "files", "arguments": {}}))
    record.add(AgentEvent("thinking", {"message": "Next.", "append": True}))
    record.save()
    events = memory.history("c1")[0]["events"]
    assert [(e["type"], e.get("message")) for e in events] == [
        ("thinking", "Let me see."), ("tool_call", None), ("thinking", "Next.")]


async def test_conversations_are_kept_on_disk(tmp_path):
    memory = Memory(tmp_path / "c")
    agent = OfflineAgent(memory, Guardrails())
    agent.step_delay = 0
    first = await agent.conversation.start_conversation()
    events = [e async for e in agent.process_message("Hello   there\nfriend")]
    assert [e.type for e in events][0] == "thinking" and events[-1].type == "done"
    second = await agent.conversation.start_conversation()

    again = Memory(tmp_path / "c")  # as after a restart
    listed = again.list()
    assert {c["id"] for c in listed} == {first, second}
    assert [c for c in listed if c["id"] == first][0]["title"] == "Hello there friend"
    messages = await again.get_messages(first, limit=200)
    assert [m["role"] for m in messages] == ["user", "assistant"]
    assert messages[1]["content"] == "".join(e.data["content"] for e in events if e.type == "text")
    assert again.exists(first) and not again.exists("../c") and not again.exists("nope")
    with pytest.raises(ValueError):
        await agent.conversation.resume_conversation("nope")
    assert agent.conversation.current_id == second


# Stored files a crash, an older version or a hand edit may leave behind:
# (file name, content, listed as) where "listed as" is (title, updated) or
# None for a file that is not listed at all.
DAMAGED_CONVERSATIONS = [
    ("noid", '{"title": "No id", "updated": 50, "messages": [{"role": "user", "content": "hi"}]}',
     ("No id", 50)),
    ("wordtime", '{"id": "wordtime", "title": "Word time", "updated": "yesterday", "messages": []}',
     ("Word time", 0)),
    ("nulltime", '{"id": "nulltime", "title": "Null time", "updated": null, "messages": []}', ("Null time", 0)),
    ("booltime", '{"id": "booltime", "title": "Bool time", "updated": true, "messages": []}', ("Bool time", 0)),
    ("nantime", '{"id": "nantime", "title": "NaN time", "updated": NaN, "messages": []}', ("NaN time", 0)),
    ("hugetime", '{"id": "hugetime", "title": "Huge time", "updated": 1e999, "messages": []}', ("Huge time", 0)),
    ("oddtitle", '{"id": "oddtitle", "title": {"a": 1}, "updated": 40, "messages": []}', ("", 40)),
    ("renamed", '{"id": "someone-else", "title": "Renamed", "updated": 30, "messages": []}', ("Renamed", 30)),
    ("oddmessages", '{"id": "oddmessages", "title": "Odd messages", "updated": 15, "messages": '
     '[1, "x", null, {"role": "user"}, {"role": "user", "content": ["x"]}, '
     '{"role": "user", "content": "kept"}]}', ("Odd messages", 15)),
    ("nested", "[" * 100_000 + "]" * 100_000, None),
    ("notobject", "[1, 2]", None),
    ("nomessages", '{"id": "nomessages", "updated": 20}', None),
    ("not an id", '{"id": "x", "updated": 10, "messages": []}', None),
]


async def test_damaged_conversation_files_never_hide_the_list(settings, caplog):
    import httpx

    folder = settings.conversations_dir
    folder.mkdir(parents=True)
    for name, content, _ in DAMAGED_CONVERSATIONS:
        (folder / (name + ".json")).write_text(content)
    memory = Memory(folder)
    good = memory.create()
    memory.append(good, "user", "A sound one")
    transport = httpx.ASGITransport(app=create_app(settings))
    caplog.set_level("WARNING", logger="orvex.host")
    async with httpx.AsyncClient(transport=transport, base_url="http://127.0.0.1", headers=access.AUTH) as http:
        answers = [await http.get("/api/conversations") for _ in range(2)]
    assert [a.status_code for a in answers] == [200, 200]
    listed = answers[0].json()
    assert answers[1].json() == listed
    assert listed[0]["id"] == good and listed[0]["title"] == "A sound one"
    expected = {name: shown for name, _, shown in DAMAGED_CONVERSATIONS if shown}
    assert {c["id"]: (c["title"], c["updated"]) for c in listed[1:]} == expected
    assert [c["updated"] for c in listed] == sorted((c["updated"] for c in listed), reverse=True)
    # One warning per damaged file read (a readable one is read once).
    warned = [r.getMessage() for r in caplog.records if r.name == "orvex.host"]
    for name in expected:
        assert sum(("%s.json" % name) in w for w in warned) == 1, (name, warned)
    assert any("nested.json" in w for w in warned)
    # Listed under its file name, so the page resumes the file it shows.
    assert await Memory(folder).get_messages("noid") == [{"role": "user", "content": "hi"}]
    # Messages no turn can use are left out, and left in the file.
    odd = Memory(folder)
    assert await odd.get_messages("oddmessages") == [{"role": "user", "content": "kept"}]
    odd.append("oddmessages", "assistant", "reply")
    assert [(m["role"], m["content"]) for m in odd.history("oddmessages")] == [("user", "kept"),
                                                                                ("assistant", "reply")]
    assert len(json.loads((folder / "oddmessages.json").read_text())["messages"]) == 7
