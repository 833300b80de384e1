"""The computer-use task loop end to end: the real SDK against the scripted
Messages service, with executor doubles."""

import asyncio
import gc
import sys
import types

import anthropic  # imported once for the whole session (slow import)
import httpx
import pytest

from orvex.core import deskhand
from orvex.core.deskhand import ComputerUseAgent, ComputerUseEvent
from support.native_tb import native_frames, source_line
from support.anthropic_service import Hold, error, messages_service, reply, text, tool_use
from support.deskhand import PNG_B64, Executor
from support.doubles import Gate, wait_until

REFUSED = [("error", {"message": "A computer use task is already running on this agent"})]
SDK_MISSING = "The 'anthropic' package is required for computer use. Install it with: pip install anthropic"


class Agent(ComputerUseAgent):
    ACTION_DELAY = 0


@pytest.fixture(scope="module")
def shared_service():
    with messages_service() as service:
        yield service


@pytest.fixture
def fake_anthropic(shared_service, monkeypatch):
    """Like the suite's fixture, but one service for the whole module (starting
    a server per test costs more than most of these tests)."""
    for name in ("ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_CUSTOM_HEADERS"):
        monkeypatch.delenv(name, raising=False)

    def start(answers=()):
        with shared_service._lock:
            shared_service._answers[:] = list(answers)
            shared_service.requests.clear()
            shared_service.unexpected = 0
        monkeypatch.setenv("ANTHROPIC_BASE_URL", shared_service.url)
        return shared_service

    return start


@pytest.fixture
def pauses(monkeypatch):
    """Records every pause of the loop (the module's asyncio, seen at call time)."""
    recorded = []
    real_sleep = asyncio.sleep

    async def sleep(delay, result=None):
        recorded.append(delay)
        await real_sleep(0)

    fake = types.SimpleNamespace(sleep=sleep, to_thread=asyncio.to_thread, iscoroutine=asyncio.iscoroutine)
    monkeypatch.setattr(deskhand, "asyncio", fake)
    return recorded


def agent_for(executor=None, **kwargs):
    return Agent("test-key", executor=executor or Executor(), **kwargs)


async def collect(agent, task="task"):
    events = []
    async for event in agent.run_task(task):
        assert type(event) is ComputerUseEvent
        events.append((event.type, event.data))
    return events


def kinds(events):
    return [kind for kind, _ in events]


# --------------------------------------------------------------- event sequences


async def test_text_only_response(fake_anthropic):
    service = fake_anthropic([reply(text("Nothing to do."))])
    executor = Executor()
    agent = agent_for(executor)
    events = await collect(agent, "say hi")
    assert events == [
        ("thinking", {"message": "Starting task: say hi"}),
        ("iteration", {"number": 1, "max": 50}),
        ("text", {"content": "Nothing to do."}),
        ("done", {"iterations": 1, "message": "Task completed"}),
    ]
    assert [list(data) for _, data in events] == [["message"], ["number", "max"], ["content"], ["iterations", "message"]]
    [request] = service.requests
    assert (request.method, request.path) == ("POST", "/v1/messages")
    assert request.api_key == "test-key" and request.betas == ["computer-use-2025-01-24"]
    assert sorted(request.body) == ["max_tokens", "messages", "model", "system", "tools"]
    assert request.body["model"] == "claude-sonnet-4-6" and request.body["max_tokens"] == 4096
    assert request.body["system"] == agent._build_system_prompt()
    assert request.body["tools"] == [executor.get_tool_definition(), {"type": "bash_20250124", "name": "bash"},
                                     {"type": "text_editor_20250124", "name": "str_replace_editor"}]
    assert request.body["messages"] == [{"role": "user", "content": "say hi"}]
    assert agent._messages == [{"role": "user", "content": "say hi"}]
    assert agent.is_running is False and agent.iteration_count == 1


async def test_response_without_blocks(fake_anthropic):
    fake_anthropic([reply()])
    events = await collect(agent_for())
    assert kinds(events) == ["thinking", "iteration", "done"]


async def test_text_and_two_tools(fake_anthropic, pauses):
    service = fake_anthropic([
        reply(text("Looking first."), tool_use("computer", {"action": "screenshot"}, id="t1"),
              tool_use("bash", {"command": "echo hi"}, id="t2")),
        reply(text("All done.")),
    ])
    executor = Executor()
    agent = ComputerUseAgent("k", executor=executor)  # the real 0.5 s pause, recorded
    events = await collect(agent, "open the app")
    assert events == [
        ("thinking", {"message": "Starting task: open the app"}),
        ("iteration", {"number": 1, "max": 50}),
        ("text", {"content": "Looking first."}),
        ("tool_call", {"id": "t1", "tool": "computer", "input": {"action": "screenshot"}}),
        ("tool_result", {"id": "t1", "tool": "computer",
                         "result": {"type": "image", "base64": PNG_B64, "media_type": "image/png"}}),
        ("tool_call", {"id": "t2", "tool": "bash", "input": {"command": "echo hi"}}),
        ("tool_result", {"id": "t2", "tool": "bash", "result": {"type": "text", "text": "hi\n"}}),
        ("iteration", {"number": 2, "max": 50}),
        ("text", {"content": "All done."}),
        ("done", {"iterations": 2, "message": "Task completed"}),
    ]
    assert pauses == [0.5, 0.5]
    assert executor.actions == [("screenshot", {})]
    history = [
        {"role": "user", "content": "open the app"},
        {"role": "assistant", "content": [
            {"type": "text", "text": "Looking first."},
            {"type": "tool_use", "id": "t1", "name": "computer", "input": {"action": "screenshot"}},
            {"type": "tool_use", "id": "t2", "name": "bash", "input": {"command": "echo hi"}},
        ]},
        {"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "t1", "content": [
                {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": PNG_B64}}]},
            {"type": "tool_result", "tool_use_id": "t2", "content": "hi\n"},
        ]},
    ]
    sent = service.requests[1].body["messages"]
    assert sent == history
    assert [list(m) for m in sent] == [["role", "content"]] * 3
    assert list(sent[2]["content"][0]) == ["type", "tool_use_id", "content"]
    assert list(sent[2]["content"][0]["content"][0]["source"]) == ["type", "media_type", "data"]
    assert agent._messages == history  # the final assistant turn is not kept
    assert agent.iteration_count == 2


async def test_end_turn_with_tool_use_still_runs_the_tool(fake_anthropic):
    service = fake_anthropic([
        reply(tool_use("computer", {"action": "left_click", "coordinate": [1, 2]}, id="c1"), stop_reason="end_turn"),
        reply(text("ok")),
    ])
    executor = Executor()
    events = await collect(agent_for(executor))
    assert kinds(events) == ["thinking", "iteration", "tool_call", "tool_result", "iteration", "text", "done"]
    assert executor.actions == [("left_click", {"coordinate": [1, 2]})]
    assert len(service.requests) == 2


@pytest.mark.parametrize("limit", [0, -3])
async def test_no_iteration_allowed(fake_anthropic, limit):
    service = fake_anthropic([])
    executor = Executor()
    agent = agent_for(executor, max_iterations=limit)
    events = await collect(agent)
    assert events == [
        ("thinking", {"message": "Starting task: task"}),
        ("error", {"message": f"Reached maximum iterations ({limit}). Task may be incomplete."}),
    ]
    assert service.requests == [] and executor.definition_calls == 1
    assert agent.iteration_count == 0 and not agent.is_running


async def test_maximum_iterations_reached(fake_anthropic):
    service = fake_anthropic([reply(tool_use("computer", {"action": "screenshot"}, id=f"s{i}")) for i in range(2)])
    agent = agent_for(max_iterations=2)
    events = await collect(agent)
    assert kinds(events) == ["thinking", "iteration", "tool_call", "tool_result",
                             "iteration", "tool_call", "tool_result", "error"]
    assert events[-1][1] == {"message": "Reached maximum iterations (2). Task may be incomplete."}
    assert agent.iteration_count == 2 and len(service.requests) == 2
    assert [m["role"] for m in agent._messages] == ["user", "assistant", "user", "assistant", "user"]
    assert agent._messages[-1]["content"][0]["tool_use_id"] == "s1"


async def test_stop_during_iteration_three(fake_anthropic):
    gate = Gate()
    service = fake_anthropic([
        reply(tool_use("computer", {"action": "screenshot"}, id="a")),
        reply(tool_use("computer", {"action": "screenshot"}, id="b")),
        Hold(gate, reply(text("third"), tool_use("computer", {"action": "key", "text": "x"}, id="c1"),
                         tool_use("computer", {"action": "screenshot"}, id="c2"))),
        reply(text("never requested")),
    ])
    executor = Executor()
    agent = agent_for(executor)
    events = []

    async def consume():
        async for event in agent.run_task("long task"):
            events.append((event.type, event.data))

    consumer = asyncio.create_task(consume())
    try:
        await wait_until(lambda: len(service.requests) == 3)
        agent.stop()
        assert agent.is_running is False
    finally:
        gate.open()
    await asyncio.wait_for(consumer, 10)
    assert kinds(events)[-7:] == ["iteration", "text", "tool_call", "tool_result", "tool_call", "tool_result",
                                  "cancelled"]
    assert events[-1] == ("cancelled", {"message": "Task cancelled by user"})
    assert [data["number"] for kind, data in events if kind == "iteration"] == [1, 2, 3]
    assert executor.actions[-2:] == [("key", {"text": "x"}), ("screenshot", {})]
    assert agent.iteration_count == 3 and len(service.requests) == 3
    # the finished iteration's results are in the history all the same
    assert agent._messages[-1]["content"][1]["tool_use_id"] == "c2"


async def test_stop_during_the_last_iteration_reports_the_limit(fake_anthropic):
    gate = Gate()
    service = fake_anthropic([Hold(gate, reply(tool_use("computer", {"action": "screenshot"}, id="x")))])
    agent = agent_for(max_iterations=1)
    consumer = asyncio.create_task(collect(agent))
    await wait_until(lambda: len(service.requests) == 1)
    agent.stop()
    gate.open()
    events = await asyncio.wait_for(consumer, 10)
    assert events[-1] == ("error", {"message": "Reached maximum iterations (1). Task may be incomplete."})


async def test_stop_before_the_task_does_not_prevent_it(fake_anthropic):
    fake_anthropic([reply(text("fine"))])
    agent = agent_for()
    agent.stop()
    assert kinds(await collect(agent)) == ["thinking", "iteration", "text", "done"]


# --------------------------------------------------------------- history and tool results


@pytest.mark.parametrize(
    "result, block",
    [
        ({"type": "error"}, {"type": "tool_result", "tool_use_id": "t", "content": "Unknown error", "is_error": True}),
        ({"type": "error", "error": "no such window"},
         {"type": "tool_result", "tool_use_id": "t", "content": "no such window", "is_error": True}),
        ({"type": "text", "text": ""}, {"type": "tool_result", "tool_use_id": "t", "content": ""}),
        ({"type": "text", "text": "fine"}, {"type": "tool_result", "tool_use_id": "t", "content": "fine"}),
        ({"type": "text"}, {"type": "tool_result", "tool_use_id": "t", "content": str({"type": "text"})}),
        ({"value": 3}, {"type": "tool_result", "tool_use_id": "t", "content": str({"value": 3})}),
        (None, {"type": "tool_result", "tool_use_id": "t", "content": "None"}),
        ({"type": "image", "base64": "QUJD", "media_type": "image/jpeg", "extra": 1},
         {"type": "tool_result", "tool_use_id": "t", "content": [
             {"type": "image", "source": {"type": "base64", "media_type": "image/jpeg", "data": "QUJD"}}]}),
    ],
)
async def test_tool_result_blocks(fake_anthropic, result, block):
    service = fake_anthropic([reply(tool_use("anything", {"k": 1}, id="t")), reply(text("ok"))])
    agent = agent_for()

    async def execute(tool_name, tool_input):
        return result

    agent._execute_tool = execute
    await collect(agent)
    sent = service.requests[1].body["messages"][2]["content"]
    assert sent == [block]
    assert list(sent[0]) == list(block)


async def test_events_share_the_mappings_of_the_work(fake_anthropic):
    service = fake_anthropic([reply(tool_use("bash", {"command": "x"}, id="t")), reply(text("ok"))])
    agent = agent_for()
    handed = []

    async def execute(tool_name, tool_input):
        handed.append(tool_input)
        out = {"type": "text", "text": "original"}
        handed.append(out)
        return out

    agent._execute_tool = execute
    async for event in agent.run_task("t"):
        if event.type == "tool_call":
            call_input = event.data["input"]
        if event.type == "tool_result":
            assert event.data["result"] is handed[1]
            # the block is built from the mapping once the event has been handled
            event.data["result"]["text"] = "seen by the model"
    assert call_input is handed[0]
    assert service.requests[1].body["messages"][2]["content"][0]["content"] == "seen by the model"


async def test_the_loop_calls_through_the_instance(fake_anthropic, monkeypatch):
    service = fake_anthropic([reply(text("a"), tool_use("computer", {"action": "screenshot"}, id="i")),
                              reply(tool_use("computer", {"action": "screenshot"}, id="j")), reply()])
    agent = agent_for()
    calls = {"tools": 0, "prompt": 0}

    def tools():
        calls["tools"] += 1
        return [{"type": "bash_20250124", "name": "bash"}]

    def prompt():
        calls["prompt"] += 1
        return "custom prompt"

    monkeypatch.setattr(agent, "get_tool_definitions", tools)
    monkeypatch.setattr(agent, "_build_system_prompt", prompt)
    monkeypatch.setattr(agent, "_serialize_block", lambda block: {"type": "mine", "was": block.type})
    assert kinds(await collect(agent))[-1] == "done"
    assert calls == {"tools": 1, "prompt": 1}  # once per task, not per request
    body = service.requests[2].body
    assert body["system"] == "custom prompt" and body["tools"] == [{"type": "bash_20250124", "name": "bash"}]
    assert body["messages"][1]["content"] == [{"type": "mine", "was": "text"}, {"type": "mine", "was": "tool_use"}]


async def test_action_delay_is_read_through_the_instance(fake_anthropic, pauses):
    fake_anthropic([reply(tool_use("computer", {"action": "screenshot"}, id="x")), reply()] * 3)
    default = ComputerUseAgent("k", executor=Executor())
    await collect(default)
    instance = ComputerUseAgent("k", executor=Executor())
    instance.ACTION_DELAY = 0.25
    await collect(instance)
    await collect(agent_for())
    assert pauses == [0.5, 0.25, 0]


async def test_each_task_starts_afresh(fake_anthropic):
    service = fake_anthropic([reply(tool_use("computer", {"action": "screenshot"}, id="x")), reply(), reply()])
    agent = agent_for()
    await collect(agent, "first")
    assert len(agent._messages) == 3 and agent.iteration_count == 2
    events = await collect(agent, "second")
    assert kinds(events) == ["thinking", "iteration", "done"]
    assert service.requests[2].body["messages"] == [{"role": "user", "content": "second"}]
    assert agent._messages == [{"role": "user", "content": "second"}] and agent.iteration_count == 1


async def test_nothing_happens_before_the_first_event(fake_anthropic):
    service = fake_anthropic([reply()])
    agent = agent_for()
    old = [{"role": "user", "content": "old"}]
    agent._messages = old
    agent._iteration_count = 9
    task = agent.run_task("new")
    assert not agent.is_running and agent._messages is old and agent.iteration_count == 9
    first = await task.__anext__()
    assert (first.type, agent.is_running, agent.iteration_count) == ("thinking", True, 0)
    assert agent._messages is old  # replaced only once the consumer asks for more
    assert kinds([(e.type, e.data) async for e in task]) == ["iteration", "done"]
    assert len(service.requests) == 1


@pytest.mark.parametrize("value", [b"task", None, 3])
def test_run_task_checks_its_argument_at_the_call(value):
    with pytest.raises(TypeError, match="user_message"):
        agent_for().run_task(value)


# --------------------------------------------------------------- failures


async def test_api_error_ends_the_task_without_retry(fake_anthropic):
    service = fake_anthropic([reply(tool_use("computer", {"action": "screenshot"}, id="x")),
                              error(400, "prompt is too long"), error(400, "prompt is too long")])
    agent = agent_for()
    events = await collect(agent)
    assert kinds(events) == ["thinking", "iteration", "tool_call", "tool_result", "iteration", "error"]
    # the text is the SDK exception's own
    client = anthropic.AsyncAnthropic(api_key="k")
    with pytest.raises(anthropic.APIError) as raised:
        await client.beta.messages.create(model="m", max_tokens=1, messages=[], betas=["computer-use-2025-01-24"])
    assert events[-1] == ("error", {"message": "API error: " + str(raised.value)})
    assert len(service.requests) == 3 and service.unexpected == 0
    assert len(agent._messages) == 3 and not agent.is_running


class _FailingClient:
    """Stands in for AsyncAnthropic; its request raises ``failure``."""

    failure = None
    created = []

    def __init__(self, **kwargs):
        type(self).created.append(kwargs)
        self.beta = types.SimpleNamespace(messages=types.SimpleNamespace(create=self._create))

    async def _create(self, **kwargs):
        raise type(self).failure


@pytest.mark.parametrize(
    "failure, prefix",
    [
        (RuntimeError("boom"), "Unexpected error: "),
        (ValueError(), "Unexpected error: "),
        (anthropic.APIConnectionError(request=httpx.Request("POST", "http://127.0.0.1:9")), "API error: "),
        (anthropic.APITimeoutError(request=httpx.Request("POST", "http://127.0.0.1:9")), "API error: "),
    ],
)
async def test_request_failures_are_reported(monkeypatch, failure, prefix):
    message = prefix + str(failure)
    monkeypatch.setattr(_FailingClient, "failure", failure)
    monkeypatch.setattr(_FailingClient, "created", [])
    monkeypatch.setattr(anthropic, "AsyncAnthropic", _FailingClient)
    agent = agent_for()
    events = await collect(agent)
    assert events[-1] == ("error", {"message": message})
    assert kinds(events) == ["thinking", "iteration", "error"]
    assert _FailingClient.created == [{"api_key": "test-key"}]
    assert not agent.is_running


@pytest.mark.parametrize("failure", [asyncio.CancelledError(), KeyboardInterrupt()])
async def test_base_exceptions_from_the_request_pass_through(monkeypatch, failure):
    monkeypatch.setattr(_FailingClient, "failure", failure)
    monkeypatch.setattr(anthropic, "AsyncAnthropic", _FailingClient)
    agent = agent_for()
    seen = []
    with pytest.raises(type(failure)):
        async for event in agent.run_task("t"):
            seen.append(event.type)
    assert seen == ["thinking", "iteration"] and not agent.is_running


async def test_missing_sdk(monkeypatch):
    monkeypatch.setitem(sys.modules, "anthropic", None)
    executor = Executor()
    agent = agent_for(executor)
    events = await collect(agent, "x")
    assert events == [("thinking", {"message": "Starting task: x"}), ("error", {"message": SDK_MISSING})]
    assert agent._messages == [{"role": "user", "content": "x"}]
    assert executor.definition_calls == 0 and not agent.is_running


@pytest.mark.parametrize(
    "executor, result, exc, last, innermost",
    [
        (Executor(fail=RuntimeError("screen gone")), None, RuntimeError, "tool_call",
         ("ComputerUseAgent._execute_tool", "co_await")),
        (Executor(), {"type": "image", "base64": PNG_B64}, KeyError, "tool_result",
         ("ComputerUseAgent.run_task", "names->media_type")),
    ],
)
async def test_unguarded_failures_leave_the_generator(fake_anthropic, executor, result, exc, last,
                                                      innermost):
    fake_anthropic([reply(tool_use("computer", {"action": "screenshot"}, id="x"))])
    if result is not None:
        executor.execute_action = lambda action, **params: result
    agent = agent_for(executor)
    seen = []
    with pytest.raises(exc) as raised:
        async for event in agent.run_task("t"):
            seen.append(event.type)
    assert seen[-1] == last and not agent.is_running
    # The traceback shows the generator, and the native method it awaited,
    # at the line that failed.
    frames = native_frames(raised.value)
    assert all(file == "core/deskhand.cpp" for file, _, _ in frames)
    assert frames[0][2] == "ComputerUseAgent.run_task" and frames[-1][2] == innermost[0]
    assert innermost[1] in source_line(*frames[-1][:2])


# --------------------------------------------------------------- ending early


@pytest.mark.parametrize("stop_after", ["thinking", "iteration", "tool_call", "tool_result"])
async def test_aclose_clears_the_running_flag(fake_anthropic, stop_after):
    fake_anthropic([reply(tool_use("computer", {"action": "screenshot"}, id="x")), reply()])
    executor = Executor()
    agent = agent_for(executor)
    task = agent.run_task("t")
    async for event in task:
        assert agent.is_running
        if event.type == stop_after:
            break
    await task.aclose()
    assert not agent.is_running
    assert executor.actions == ([("screenshot", {})] if stop_after == "tool_result" else [])
    assert kinds(await collect(agent))[-1] == "done"  # the agent takes the next task


async def test_cancelling_the_consumer_during_the_request(fake_anthropic):
    gate = Gate()
    service = fake_anthropic([Hold(gate, reply(text("late")))])
    agent = agent_for()
    consumer = asyncio.create_task(collect(agent))
    try:
        await wait_until(lambda: len(service.requests) == 1)
        assert agent.is_running
        consumer.cancel()
        with pytest.raises(asyncio.CancelledError):
            await consumer
        assert not agent.is_running and agent.iteration_count == 1
    finally:
        gate.open()


async def test_cancelling_the_consumer_during_a_pause(fake_anthropic):
    fake_anthropic([reply(tool_use("computer", {"action": "screenshot"}, id="x"))])
    agent = ComputerUseAgent("k", executor=Executor())
    agent.ACTION_DELAY = 30
    consumer = asyncio.create_task(collect(agent))
    await wait_until(lambda: agent._executor.actions)
    await asyncio.sleep(0.05)
    consumer.cancel()
    with pytest.raises(asyncio.CancelledError):
        await consumer
    assert not agent.is_running


async def test_dropping_a_started_task_clears_the_running_flag(fake_anthropic):
    fake_anthropic([reply()])
    agent = agent_for()
    task = agent.run_task("t")
    await task.__anext__()
    assert agent.is_running
    del task
    gc.collect()
    await wait_until(lambda: not agent.is_running)
    assert kinds(await collect(agent))[-1] == "done"


async def test_a_dropped_task_stored_on_its_agent_is_collected(fake_anthropic):
    """agent.current = agent.run_task(...), suspended and dropped: the agent and
    the task form a cycle that the collector frees, as it frees the Python one."""
    import weakref

    fake_anthropic([reply()])
    agent = agent_for()
    agent.current = agent.run_task("t")
    await agent.current.__anext__()
    alive = weakref.ref(agent)
    del agent
    for _ in range(5):  # the loop's finaliser hook closes the task on a later turn
        gc.collect()
        await asyncio.sleep(0)
    gc.collect()
    assert alive() is None


# --------------------------------------------------------------- one task at a time


async def test_a_second_task_is_refused_while_one_runs(fake_anthropic):
    gate = Gate()
    service = fake_anthropic([Hold(gate, reply(tool_use("computer", {"action": "screenshot"}, id="x"))),
                              reply(text("first finished"))])
    agent = agent_for()
    first = agent.run_task("first")
    assert (await first.__anext__()).type == "thinking"
    assert (await first.__anext__()).type == "iteration"
    pending = asyncio.ensure_future(first.__anext__())
    try:
        await wait_until(lambda: len(service.requests) == 1)
        assert await collect(agent, "second") == REFUSED
        agent.stop()  # the first task is still winding down: still refused
        assert await collect(agent, "third") == REFUSED
        agent._running = True
        assert agent._messages == [{"role": "user", "content": "first"}] and agent.iteration_count == 1
    finally:
        gate.open()
    rest = [(await pending).type] + [event.type async for event in first]
    assert rest == ["tool_call", "tool_result", "iteration", "text", "done"]
    assert service.requests[1].body["messages"][0] == {"role": "user", "content": "first"}
    assert not agent.is_running
    fake_next = [reply(text("later"))]
    service.add(*fake_next)
    assert kinds(await collect(agent, "later")) == ["thinking", "iteration", "text", "done"]


async def test_separate_agents_run_side_by_side(fake_anthropic):
    gate = Gate()
    service = fake_anthropic([Hold(gate, reply(text("one"))), reply(text("two"))])
    one, two = agent_for(), agent_for()
    first = asyncio.create_task(collect(one, "one"))
    await wait_until(lambda: len(service.requests) == 1)
    try:
        assert kinds(await collect(two, "two")) == ["thinking", "iteration", "text", "done"]
    finally:
        gate.open()
    assert kinds(await first)[-1] == "done"
