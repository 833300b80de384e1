"""The computer-use agent's module surface: events, construction, tool list,
system prompt, block serialisation, handlers and the control surface."""

import asyncio
import inspect
import logging
import pathlib
import types

import pytest

from orvex.core import deskhand
from orvex.core.deskhand import ComputerUseAgent, ComputerUseEvent
from support.deskhand import SYSTEM_PROMPT_LINES, Executor


# --------------------------------------------------------------- module and class surface


def test_module_surface():
    assert deskhand.logger is logging.getLogger("orvex.agent.computer_use")
    assert deskhand.asyncio is asyncio and deskhand.logging is logging
    assert deskhand.Path is pathlib.Path
    doc = deskhand.__doc__
    for phrase in ("beta", "computer-use", "schema", "base64", "tool_result", "ComputerUseExecutor",
                   "coordinate scaling"):
        assert phrase in doc, phrase
    assert ComputerUseEvent.__doc__ == "Events emitted by the computer use agent for the UI."
    assert "beta header" in ComputerUseAgent.__doc__
    assert ComputerUseAgent.MAX_ITERATIONS == 50
    assert ComputerUseAgent.ACTION_DELAY == 0.5 and type(ComputerUseAgent.ACTION_DELAY) is float


def test_methods_look_like_python_methods():
    docs = {
        "on_event": "Register an event handler.",
        "get_tool_definitions": "Get the tool definitions for the Anthropic API.\n\n"
                                "Returns the computer use tool plus bash and text editor tools.",
        "_build_system_prompt": "Build the system prompt for computer use.",
        "_serialize_block": "Serialize an API content block to a dict for message history.",
        "stop": "Stop the current task.",
        "run_task": "Run a computer use task from a user message.\n\n"
                    "Yields ComputerUseEvent objects for the UI to display.",
        "_execute_tool": "Execute a tool call from Claude.",
        "_execute_bash": "Execute a bash command.",
        "_execute_text_editor": "Execute a text editor command (view, create, str_replace, insert).",
        "_emit": None,
    }
    for name, doc in docs.items():
        assert inspect.getdoc(getattr(ComputerUseAgent, name)) == doc, name
    for name in ("_emit", "_execute_tool", "_execute_bash", "_execute_text_editor"):
        assert asyncio.iscoroutinefunction(getattr(ComputerUseAgent, name)), name
        assert asyncio.iscoroutinefunction(getattr(ComputerUseAgent("", executor=Executor()), name)), name
    params = inspect.signature(ComputerUseAgent).parameters
    assert [(p.name, p.default) for p in params.values()] == [
        ("api_key", inspect.Parameter.empty), ("model", "claude-sonnet-4-6"), ("executor", None),
        ("max_iterations", 50)]
    assert list(inspect.signature(ComputerUseAgent._execute_tool).parameters) == [
        "self", "tool_name", "tool_input"]
    assert list(inspect.signature(ComputerUseAgent.run_task).parameters) == ["self", "user_message"]
    assert list(inspect.signature(ComputerUseEvent).parameters) == ["type", "data"]
    assert isinstance(ComputerUseAgent.is_running, property)
    assert isinstance(ComputerUseAgent.iteration_count, property)


def test_classes_are_plain_subclassable_python_classes():
    assert ComputerUseAgent.__bases__ == (object,) and ComputerUseEvent.__bases__ == (object,)

    class Mine(ComputerUseAgent):
        ACTION_DELAY = 0

        def get_tool_definitions(self):
            return ["overridden"] + super().get_tool_definitions()[1:]

    agent = Mine("k", executor=Executor())
    assert agent.get_tool_definitions()[0] == "overridden"
    agent.extra = 1
    assert agent.__dict__["extra"] == 1


# --------------------------------------------------------------- ComputerUseEvent


@pytest.mark.parametrize(
    "event, flat",
    [
        (ComputerUseEvent("done"), {"type": "done"}),
        (ComputerUseEvent("x", {"type": "y", "a": 1}), {"type": "y", "a": 1}),
        (ComputerUseEvent("text", {"content": "hi", "z": None}), {"type": "text", "content": "hi", "z": None}),
        (ComputerUseEvent("m", types.MappingProxyType({"k": 2})), {"type": "m", "k": 2}),
    ],
)
def test_event_to_dict(event, flat):
    result = event.to_dict()
    assert list(result.items()) == list(flat.items())
    assert result is not event.data


def test_event_data_is_shared_unless_empty():
    empty = {}
    assert ComputerUseEvent("x", empty).data is not empty
    assert ComputerUseEvent("x").data == {} and ComputerUseEvent("x", None).data == {}
    a, b = ComputerUseEvent("x"), ComputerUseEvent("x")
    assert a.data is not b.data
    shared = {"k": 1}
    event = ComputerUseEvent("x", shared)
    shared["later"] = 2
    assert event.data is shared and event.to_dict() == {"type": "x", "k": 1, "later": 2}
    assert event.__dict__ == {"type": "x", "data": shared}


@pytest.mark.parametrize("args", [(1,), (b"x",), ("x", [("a", 1)]), ("x", "text"), ("x", 3)])
def test_event_rejects_wrong_types(args):
    with pytest.raises(TypeError):
        ComputerUseEvent(*args)


# --------------------------------------------------------------- ComputerUseAgent


def test_new_agent_fields_in_order():
    executor = Executor()
    agent = ComputerUseAgent("key", "m-1", executor, 7)
    assert list(agent.__dict__.items()) == [
        ("_api_key", "key"), ("_model", "m-1"), ("_max_iterations", 7), ("_executor", executor),
        ("_event_handlers", []), ("_messages", []), ("_running", False), ("_iteration_count", 0)]
    assert agent.is_running is False and agent.iteration_count == 0


def test_defaults_and_host_executor():
    from orvex.pc.computer_use import ComputerUseExecutor

    agent = ComputerUseAgent("k")
    assert agent._model == "claude-sonnet-4-6" and agent._max_iterations == 50
    assert type(agent._executor) is ComputerUseExecutor


def test_executor_import_failure_leaves_the_constructor(monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "orvex.pc.computer_use", None)
    with pytest.raises(ImportError):
        ComputerUseAgent("k")
    assert ComputerUseAgent("k", executor=Executor())._executor is not None


@pytest.mark.parametrize("given, stored", [(7.9, 7), (-2.5, -2), (True, 1), (3, 3)])
def test_max_iterations_numbers_are_truncated(given, stored):
    agent = ComputerUseAgent("k", executor=Executor(), max_iterations=given)
    assert agent._max_iterations == stored and type(agent._max_iterations) is int


def test_max_iterations_fractions_and_decimals_are_truncated():
    from decimal import Decimal
    from fractions import Fraction

    assert ComputerUseAgent("k", executor=Executor(), max_iterations=Fraction(15, 2))._max_iterations == 7
    assert ComputerUseAgent("k", executor=Executor(), max_iterations=Decimal("9.99"))._max_iterations == 9


@pytest.mark.parametrize(
    "kwargs",
    [
        {"api_key": None},
        {"api_key": b"k"},
        {"api_key": "k", "model": None},
        {"api_key": "k", "max_iterations": "3"},
        {"api_key": "k", "max_iterations": None},
        {"api_key": "k", "max_iterations": 1j},
    ],
)
def test_constructor_rejects_wrong_types(kwargs):
    with pytest.raises(TypeError):
        ComputerUseAgent(executor=Executor(), **kwargs)


def test_str_subclass_is_refused_for_api_key():
    class Key(str):
        pass

    with pytest.raises(TypeError, match="api_key"):
        ComputerUseAgent(Key("k"), executor=Executor())


def test_tool_definitions_are_built_anew_each_call():
    executor = Executor()
    agent = ComputerUseAgent("k", executor=executor)
    first = agent.get_tool_definitions()
    assert executor.definition_calls == 1
    second = agent.get_tool_definitions()
    assert first == [
        executor.get_tool_definition(),
        {"type": "bash_20250124", "name": "bash"},
        {"type": "text_editor_20250124", "name": "str_replace_editor"},
    ]
    assert second == first and executor.definition_calls == 3
    assert first[0] is not second[0] and first[1] is not second[1] and first is not second


def test_tool_definitions_use_the_current_executor():
    agent = ComputerUseAgent("k", executor=Executor())
    other = Executor()
    agent._executor = other
    agent.get_tool_definitions()
    assert other.definition_calls == 1


def test_system_prompt_is_the_23_lines():
    prompt = ComputerUseAgent("k", executor=Executor())._build_system_prompt()
    assert prompt == "\n".join(SYSTEM_PROMPT_LINES)
    assert prompt.split("\n") == SYSTEM_PROMPT_LINES and len(SYSTEM_PROMPT_LINES) == 23
    assert not prompt.endswith("\n")


@pytest.mark.parametrize(
    "block, entry",
    [
        (types.SimpleNamespace(type="text", text="hello", citations=None), {"type": "text", "text": "hello"}),
        (types.SimpleNamespace(type="tool_use", id="t1", name="bash", input={"command": "ls"}, extra=1),
         {"type": "tool_use", "id": "t1", "name": "bash", "input": {"command": "ls"}}),
        (types.SimpleNamespace(type="thinking", thinking="hmm", signature="s"), {"type": "thinking"}),
    ],
)
def test_serialize_block(block, entry):
    result = ComputerUseAgent("k", executor=Executor())._serialize_block(block)
    assert list(result.items()) == list(entry.items())
    if block.type == "tool_use":
        assert result["input"] is block.input


@pytest.mark.parametrize("block", [types.SimpleNamespace(type="text"), types.SimpleNamespace(type="tool_use", id="x")])
def test_serialize_block_missing_attribute(block):
    with pytest.raises(AttributeError):
        ComputerUseAgent("k", executor=Executor())._serialize_block(block)


async def test_emit_calls_handlers_in_order_and_awaits_coroutines():
    agent = ComputerUseAgent("k", executor=Executor())
    seen = []

    def plain(event):
        seen.append(("plain", event.type))
        return "ignored"

    async def slow(event):
        await asyncio.sleep(0)
        seen.append(("async", event.type))

    agent.on_event(slow)
    agent.on_event(plain)
    agent.on_event(plain)
    assert agent._event_handlers == [slow, plain, plain]
    await agent._emit(ComputerUseEvent("text"))
    assert seen == [("async", "text"), ("plain", "text"), ("plain", "text")]


async def test_emit_stops_at_a_failing_handler():
    agent = ComputerUseAgent("k", executor=Executor())
    seen = []

    async def fails(event):
        raise ValueError("handler broke")

    agent.on_event(fails)
    agent.on_event(seen.append)
    with pytest.raises(ValueError, match="handler broke"):
        await agent._emit(ComputerUseEvent("x"))
    assert seen == []


def test_stop_and_properties_read_the_fields():
    agent = ComputerUseAgent("k", executor=Executor())
    agent._running = True
    agent._iteration_count = 4
    assert agent.is_running is True and agent.iteration_count == 4
    assert agent.stop() is None
    assert agent.is_running is False and agent._running is False
    with pytest.raises(AttributeError):
        agent.is_running = True
