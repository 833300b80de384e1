"""The chat-completions agent using the host's tools, through the real server.

A scripted streaming service (support.openai_stream) plays the model; the
real ``openai`` SDK talks to it; the host's gateway runs on 127.0.0.1 and the
test is its browser client: one connection for the turns, one for approvals
and stop, as the page has.
"""

from __future__ import annotations

import asyncio
import json

import pytest

from support import access
from support.openai_stream import FAIL, HOLD, args, call, reasoning, stream_service, text
from support.servers import serve_app_async
from support.web_home import use_skill_home

from orvex_host.agents import CONTEXT_BUDGET, TOOL_RESULT_KEPT, answered, fit_budget
from orvex_host.app import create_app
from orvex_host.config import Settings
from orvex_host.services import Memory

SKILL = '''"""Greets someone, in the model's words.

Params: {"name": "Ada", "times": 2}
"""
async def run(ctx, params):
    answer = await ctx.llm_ask("Greet %s" % params["name"])
    return {"greeting": answer, "times": params["times"]}
'''


@pytest.fixture
def skill_home(tmp_path, monkeypatch):
    folders = use_skill_home(monkeypatch, tmp_path)
    folders.script("greeter", SKILL)
    monkeypatch.setenv("HOME", str(tmp_path))
    for name in ("ANTHROPIC_API_KEY", "DISCORD_BOT_TOKEN", "OPENAI_BASE_URL", "OPENAI_API_KEY", "DISPLAY"):
        monkeypatch.setenv(name, "")  # so that what the host fills in is undone after the test
        monkeypatch.delenv(name)
    return folders


class Client:
    def __init__(self, chat, control) -> None:
        self.chat, self.control = chat, control

    async def recv(self, ws=None, timeout: float = 15.0) -> dict:
        return json.loads(await asyncio.wait_for((ws or self.chat).recv(), timeout))

    async def turn(self, content: str, on_event=None) -> list[dict]:
        await self.chat.send(json.dumps({"type": "chat", "content": content, "computer_use": False}))
        events: list[dict] = []
        while not events or events[-1]["type"] not in ("done", "cancelled"):
            event = await self.recv()
            events.append(event)
            if on_event is not None:
                await on_event(event)
        return events

    async def approve(self, approval_id: str, approved: bool) -> None:
        await self.control.send(json.dumps({"type": "approve", "approval_id": approval_id, "approved": approved}))


@pytest.fixture
def run_host(skill_home, monkeypatch):
    """``async with run_host(answers) as (client, service, settings)``."""
    import contextlib

    @contextlib.asynccontextmanager
    async def run(answers):
        with stream_service(answers) as service:
            settings = Settings(data_dir=skill_home.root / ".orvex", computer_use=False, llm_base_url=service.base_url,
                                llm_api_key="test-key", llm_model="scripted-model", token=access.TOKEN)
            app = create_app(settings)
            async with serve_app_async(app) as port:
                async with access.sockhub(port) as chat, access.sockhub(port) as control:
                    yield Client(chat, control), service, settings

    return run


def _of(events, kind):
    return [e for e in events if e["type"] == kind]


async def test_tool_calls_stream_in_pieces_and_their_results_reach_the_model(run_host, skill_home):
    (skill_home.root / "notes.txt").write_text("buy milk", encoding="utf-8")
    answers = [
        # two calls in one turn, the arguments split mid-string and across calls
        [reasoning("Let me "), reasoning("look."), text("Checking."),
         call(0, "call_a", "files", '{"operation": "re'), call(1, "call_b", "skill_greeter", '{"na'),
         args(0, 'ad", "path": "notes.txt"}'), args(1, 'me": "Bo", "times": 3}')],
        [text("Hello Bo!")],  # the skill's own ctx.llm_ask, to the same service
        [text("Your note says "), text("**buy milk**.")],
    ]
    async with run_host(answers) as (client, service, settings):
        events = await client.turn("What do my notes say?")
    assert [r.get("stream", False) for r in service.requests] == [True, False, True]
    assert service.requests[1]["model"] == "scripted-model"  # the skill model defaults to the chat model
    thinking = _of(events, "thinking")
    assert "".join(e["message"] for e in thinking if e.get("append")) == "Let me look."
    calls = _of(events, "tool_call")
    assert [(c["id"], c["tool"], c["arguments"]) for c in calls] == [
        ("call_a", "files", {"operation": "read", "path": "notes.txt"}),
        ("call_b", "skill_greeter", {"name": "Bo", "times": 3})]
    results = {r["id"]: r for r in _of(events, "tool_result")}
    assert results["call_a"]["result"] == "buy milk" and "error" not in results["call_a"]
    assert json.loads(results["call_b"]["result"])["result"] == {"greeting": "Hello Bo!", "times": 3}
    assert _of(events, "tool_approval_needed") == []  # reading and skills ask nobody
    texts = _of(events, "text")
    assert [t["content"] for t in texts] == ["Checking.", "Your note says **buy milk**."]
    assert "<strong>buy milk</strong>" in texts[1]["html"]
    assert events[-1] == {"type": "done"}

    first = service.requests[0]
    tools = {t["function"]["name"]: t["function"] for t in first["tools"]}
    assert set(tools) == {"files", "shell", "skill_greeter"}  # no display: no screenshot tool
    assert tools["skill_greeter"]["parameters"]["properties"]["times"]["type"] == "integer"
    assert "Greets someone" in tools["skill_greeter"]["description"]
    followed = service.requests[2]["messages"]
    assert followed[-3]["tool_calls"][0]["function"] == {"name": "files",
                                                         "arguments": '{"operation": "read", "path": "notes.txt"}'}
    assert followed[-2] == {"role": "tool", "tool_call_id": "call_a", "content": "buy milk"}
    assert followed[-1]["tool_call_id"] == "call_b"


@pytest.mark.parametrize("approved", [True, False])
async def test_a_delete_waits_for_the_users_approval(run_host, skill_home, approved):
    target = skill_home.root / "old.txt"
    target.write_text("old", encoding="utf-8")
    answers = [[call(0, "call_d", "files", json.dumps({"operation": "delete", "path": str(target)}))],
               [text("Deleted it." if approved else "Left it alone.")],
               [text("Earlier I handled old.txt.")]]
    async with run_host(answers) as (client, service, _):
        async def answer(event):
            if event["type"] == "tool_approval_needed":
                assert target.exists()  # nothing happens before the answer
                await client.approve(event["approval_id"], approved)

        events = await client.turn("Delete old.txt", answer)
        later = await client.turn("What did you do?")
    asked = _of(events, "tool_approval_needed")[0]
    assert asked["tool"] == "files" and asked["message"] == "Delete %s?" % target
    assert _of(events, "approval_result")[0]["approved"] is approved
    assert target.exists() is not approved
    tool_message = service.requests[1]["messages"][-1]
    assert tool_message["role"] == "tool"
    if approved:
        assert tool_message["content"] == "Deleted %s" % target
    else:
        assert "denied" in tool_message["content"] and _of(events, "tool_result")[0]["error"] is True
    # The next turn's history carries the call and its result.
    history = service.requests[2]["messages"]
    assert [m["role"] for m in history[1:]] == ["user", "assistant", "tool", "assistant", "user"]
    assert later[-1] == {"type": "done"}


async def test_tool_errors_go_to_the_model_and_the_turn_goes_on(run_host, skill_home):
    answers = [[call(0, "c1", "files", '{"operation": "read", "path": "missing.txt"}'),
                call(1, "c2", "no_such_tool", "{}"), call(2, "c3", "files", "{not json")],
               [text("That file does not exist.")]]
    async with run_host(answers) as (client, service, _):
        events = await client.turn("Read missing.txt")
    results = _of(events, "tool_result")
    assert [r["error"] for r in results] == [True, True, True]
    assert "FileNotFoundError" in results[0]["result"]
    assert results[1]["result"] == "No such tool: no_such_tool"
    assert "not a JSON object" in results[2]["result"]
    assert [m["tool_call_id"] for m in service.requests[1]["messages"] if m["role"] == "tool"] == ["c1", "c2", "c3"]
    assert _of(events, "text")[0]["content"] == "That file does not exist." and events[-1]["type"] == "done"


@pytest.mark.parametrize("where", ["mid_call", "awaiting_approval", "running_shell", "stream_breaks"])
async def test_stopping_a_turn_with_tool_calls(run_host, skill_home, where):
    marker = skill_home.root / "ran.txt"
    script = {
        "mid_call": [[text("Let me "), call(0, "c1", "files", '{"operation": "wri'), HOLD,
                      args(0, 'te", "path": "x", "content": "y"}')]],
        "awaiting_approval": [[call(0, "c1", "shell", json.dumps({"command": "touch %s" % marker}))]],
        "running_shell": [[call(0, "c1", "shell", json.dumps({"command": "sleep 30; touch %s" % marker}))]],
        "stream_breaks": [[text("Half an answ"), call(0, "c1", "files", '{"operation": "li'), FAIL]],
    }[where]
    async with run_host(script + [[text("Fine again.")]]) as (client, service, _):
        async def stop_when_ready(event):
            if where == "mid_call" and event["type"] == "text_delta":
                await asyncio.to_thread(service.holding.wait, 10)
                await client.control.send(json.dumps({"type": "stop_task"}))
            elif event["type"] == "tool_approval_needed":
                if where == "running_shell":
                    await client.approve(event["approval_id"], True)
                else:
                    await client.control.send(json.dumps({"type": "stop_task"}))
            elif event["type"] == "tool_call" and where == "running_shell":
                await asyncio.sleep(0.3)
                await client.control.send(json.dumps({"type": "stop_task"}))

        events = await asyncio.wait_for(client.turn("Do it", stop_when_ready), 20)
        service.release()
        again = await client.turn("And now?")
    if where == "stream_breaks":
        assert _of(events, "error")[0]["message"].startswith("Model service error")
        assert _of(events, "text")[0]["content"] == "Half an answ"
        assert _of(events, "tool_call") == []  # a call cut off is never run
    else:
        assert events[-1] == {"type": "cancelled", "message": "Stopped"}
    assert not marker.exists() and not (skill_home.root / "x").exists()
    # The conversation goes on with a history the service accepts: each call answered.
    history = service.requests[-1]["messages"]
    for i, m in enumerate(history):
        for c in m.get("tool_calls") or []:
            assert any(h.get("tool_call_id") == c["id"] for h in history[i + 1:])
    assert _of(again, "text")[0]["content"] == "Fine again."


async def test_reopened_conversation_keeps_every_event(run_host, skill_home):
    answers = [[call(0, "c1", "files", '{"operation": "list", "path": "."}')], [text("A *list*.")]]
    async with run_host(answers) as (client, service, settings):
        await client.turn("List my files")
        conversation = _current(settings)
        await client.chat.send(json.dumps({"type": "resume_conversation", "conversation_id": conversation}))
        resumed = await client.recv()
    messages = resumed["messages"]
    assert [m["role"] for m in messages] == ["user", "assistant"]
    kinds = [e["type"] for e in messages[1]["events"]]
    assert kinds == ["thinking", "tool_call", "tool_result", "text"]
    assert messages[1]["events"][-1]["html"] == "<p>A <em>list</em>.</p>\n"
    assert "model" not in messages[1] and messages[1]["time"] > 0


def _current(settings):
    return max(Memory(settings.conversations_dir).list(), key=lambda c: c["updated"])["id"]


def test_the_context_budget_shortens_old_tool_results_first():
    big = "x" * 5000
    messages = [{"role": "user", "content": "one"},
                {"role": "assistant", "content": None, "tool_calls": [{"id": "a", "type": "function",
                                                                       "function": {"name": "files", "arguments": "{}"}}]},
                {"role": "tool", "tool_call_id": "a", "content": big},
                {"role": "assistant", "content": "done"},
                {"role": "user", "content": "two"},
                {"role": "tool", "tool_call_id": "b", "content": big},
                {"role": "user", "content": "three"}]
    assert fit_budget(messages, 10**6) == messages
    fitted = fit_budget(messages, 7000)
    assert len(fitted) == len(messages)
    assert len(fitted[2]["content"]) < TOOL_RESULT_KEPT + 60 and fitted[5]["content"] == big
    assert messages[2]["content"] == big  # the stored messages stay whole
    # Tighter: whole exchanges go, from the oldest, and the last question stays.
    tight = fit_budget(messages, 500)
    assert tight[0]["role"] == "user" and tight[-1] == {"role": "user", "content": "three"}
    assert CONTEXT_BUDGET > 10_000


def test_stopped_turns_get_an_answer_for_every_call():
    stored = [{"role": "assistant", "content": None,
               "tool_calls": [{"id": "a"}, {"id": "b"}]},
              {"role": "tool", "tool_call_id": "a", "content": "ok"}]
    assert answered(stored)[-1] == {"role": "tool", "tool_call_id": "b", "content": "(stopped before it ran)"}


def test_the_model_service_reaches_skills(monkeypatch):
    from orvex_host import skills

    env: dict[str, str] = {"OPENAI_API_KEY": "a-real-openai-key"}
    settings = Settings(llm_base_url="http://127.0.0.1:1/v1", llm_api_key="", llm_model="m")
    skills.share_model_service(settings, env)
    assert env == {"OPENAI_BASE_URL": "http://127.0.0.1:1/v1", "OPENAI_API_KEY": "not-needed"}
    assert skills.skill_model(settings) == "m"
    assert skills.skill_model(Settings()) == "gpt-4.1-mini"
    assert skills.skill_model(Settings(skill_model="other", llm_base_url="u")) == "other"
    kept = {"OPENAI_BASE_URL": "http://elsewhere/v1"}
    skills.share_model_service(settings, kept)
    assert kept == {"OPENAI_BASE_URL": "http://elsewhere/v1"}


async def test_attachments_reach_the_model_and_text_files_stay_in_the_history(run_host):
    async with run_host([[text("Seen.")], [text("Still know it.")]]) as (client, service, _):
        await client.chat.send(json.dumps({"type": "chat", "content": "Look", "computer_use": False, "attachments": [
            {"name": "a.txt", "content": "zebra crossing"}, {"name": "p.png", "image": "data:image/png;base64,iVBOR"}]}))
        while (await client.recv())["type"] != "done":
            pass
        await client.turn("What was in the file?")
    first = service.requests[0]["messages"][-1]["content"]
    assert first[0]["type"] == "text" and "Look" in first[0]["text"] and "zebra crossing" in first[0]["text"]
    assert first[1] == {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBOR"}}
    remembered = service.requests[1]["messages"][1]
    assert remembered["role"] == "user" and "zebra crossing" in remembered["content"]
    assert "iVBOR" not in json.dumps(service.requests[1]["messages"])
