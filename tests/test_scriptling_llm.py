"""The skill context's language-model methods: the real openai SDK against a
local chat-completions service, and the JSON extraction of answers."""

from __future__ import annotations

import asyncio
import collections
import inspect
import json
import random
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import openai
import pytest

from support.openai_service import chat_error, chat_service, completion, no_choices
from support.web_home import use_skill_home

from orvex.skills import scriptling
from orvex.skills.scriptling import OrvexContext, PythonSkillRunner


@pytest.fixture(autouse=True)
def skill_home(tmp_path, monkeypatch):
    return use_skill_home(monkeypatch, tmp_path)


@pytest.fixture
def service(skill_home, monkeypatch):
    """The local service, with the SDK's environment pointing at it."""
    with chat_service() as svc:
        monkeypatch.setenv("OPENAI_BASE_URL", svc.base_url)
        monkeypatch.setenv("OPENAI_API_KEY", "sk-test-key")
        for name in ("OPENAI_ORG_ID", "OPENAI_PROJECT_ID"):
            monkeypatch.delenv(name, raising=False)
        yield svc


def messages(ctx):
    """The context's log without the time-of-day prefixes."""
    return [entry.split("] ", 1)[1] for entry in ctx.get_logs()]


class ScriptedClient:
    """A client double: ``chat.completions.create`` returns the scripted answers."""

    def __init__(self, *contents):
        self.calls = []
        self._contents = list(contents)
        self.chat = SimpleNamespace(completions=SimpleNamespace(create=self._create))

    async def _create(self, **kwargs):
        self.calls.append(kwargs)
        content = self._contents.pop(0)
        message = SimpleNamespace(content=content)
        return SimpleNamespace(choices=[SimpleNamespace(message=message)])


# ---------------------------------------------------------------- on the wire


@pytest.mark.parametrize("system, sent", [
    ("", [{"role": "user", "content": "hi"}]),
    ("Be brief", [{"role": "system", "content": "Be brief"}, {"role": "user", "content": "hi"}]),
])
async def test_question_on_the_wire(service, system, sent):
    service.add(completion("Hello"))
    ctx = OrvexContext("asker", llm_model="model-x")
    assert await ctx.llm_ask("hi", system) == "Hello"
    (request,) = service.requests
    assert (request.method, request.path) == ("POST", "/v1/chat/completions")
    assert request.body == {"model": "model-x", "messages": sent, "max_tokens": 4096}
    assert request.api_key == "sk-test-key"
    assert messages(ctx) == ["LLM response: 5 chars"]


async def test_one_client_per_context_made_on_first_use(service, monkeypatch):
    service.add(completion("a"), completion("b"), completion("c"))
    made = []
    original = OrvexContext._create_llm_client

    def counting(self):
        made.append(self)
        return original(self)

    monkeypatch.setattr(OrvexContext, "_create_llm_client", counting)
    ctx = OrvexContext("asker")
    assert ctx._llm is None
    # Two first calls at once still make one client.
    assert sorted(await asyncio.gather(ctx.llm_ask("1"), ctx.llm_ask("2"))) == ["a", "b"]
    client = ctx._llm
    assert isinstance(client, openai.AsyncOpenAI)
    await ctx.llm_ask("3")
    assert ctx._llm is client and made == [ctx]
    assert [r.body["model"] for r in service.requests] == ["gpt-4.1-mini"] * 3


async def test_content_none_is_empty_text(service):
    service.add(completion(None))
    ctx = OrvexContext("asker")
    assert await ctx.llm_ask("hi") == ""
    assert messages(ctx) == ["LLM response: 0 chars"]


@pytest.mark.parametrize("status, error_type", [
    (400, "BadRequestError"),
    (401, "AuthenticationError"),
])
async def test_refused_request_is_logged_and_raised(service, status, error_type):
    service.add(chat_error(status, "scripted refusal"))
    ctx = OrvexContext("asker")
    with pytest.raises(getattr(openai, error_type)) as caught:
        await ctx.llm_ask("hi")
    assert messages(ctx) == ["LLM call failed: " + str(caught.value)]
    assert "scripted refusal" in str(caught.value)
    assert len(service.requests) == 1


async def test_no_choices_is_a_failed_call(service):
    service.add(no_choices())
    ctx = OrvexContext("asker")
    with pytest.raises(IndexError) as caught:
        await ctx.llm_ask("hi")
    assert messages(ctx) == ["LLM call failed: " + str(caught.value)]


async def test_failure_reaches_the_runner(service, skill_home):
    service.add(chat_error(401, "no such key"))
    script = skill_home.script("summarise", textwrap.dedent("""
        async def run(ctx, params):
            return {"answer": await ctx.llm_ask(params["q"])}
    """))
    result = await PythonSkillRunner("model-y").run("summarise", {"q": "why"}, script)
    assert result.success is False
    assert result.error.startswith("AuthenticationError: ")
    assert any("LLM call failed: " in entry for entry in result.logs)
    assert service.requests[0].body["model"] == "model-y"


async def test_missing_sdk(service, monkeypatch):
    service.add(completion("back"))
    ctx = OrvexContext("asker")
    with monkeypatch.context() as patch:
        patch.setitem(sys.modules, "openai", None)
        with pytest.raises(ImportError):
            await ctx.llm_ask("hi")
        with pytest.raises(ImportError):
            await ctx.llm_json("hi")
    assert ctx.get_logs() == [] and ctx._llm is None
    # The next call tries again.
    assert await ctx.llm_ask("hi") == "back"


async def test_given_client_is_used(service):
    client = ScriptedClient("from double")
    ctx = OrvexContext("asker", client, "m")
    assert await ctx.llm_ask("q", system="s") == "from double"
    assert client.calls == [{"model": "m", "max_tokens": 4096, "messages": [
        {"role": "system", "content": "s"}, {"role": "user", "content": "q"}]}]
    assert service.requests == []


def test_unused_context_imports_neither_sdk(tmp_path):
    """A skill that calls no model and opens no browser imports neither package."""
    script = tmp_path / "plain.py"
    script.write_text("async def run(ctx, params):\n    ctx.log('x')\n    return {}\n")
    code = textwrap.dedent("""
        import asyncio, pathlib, sys
        from orvex.skills import scriptling
        root = pathlib.Path(sys.argv[1])
        scriptling.STATE_DIR = root / "state"
        scriptling.OUTPUT_DIR = root / "out"
        result = asyncio.run(scriptling.PythonSkillRunner().run("plain", {}, sys.argv[2]))
        assert result.success, result
        print(sorted(m for m in sys.modules if m.split(".")[0] in ("openai", "playwright")))
    """)
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path), str(script)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"


# ---------------------------------------------------------------- JSON answers


def extract_reference(raw: str) -> str:
    """The extraction written the plain way, for comparison."""
    text = raw.strip()
    if "```json" in text:
        return text.split("```json", 1)[1].split("```")[0].strip()
    if "```" in text:
        return text.split("```")[1].split("```")[0].strip()
    return text


async def ask_json(answer):
    ctx = OrvexContext("jsoner", ScriptedClient(answer))
    return ctx, await ctx.llm_json("give json")


@pytest.mark.parametrize("answer, expected", [
    ('{"a": 1}', {"a": 1}),
    ('  \n{"a": 1}\n ', {"a": 1}),
    ('```json\n{"a": 1}\n```\nHope that helps!', {"a": 1}),
    ('Here:\n```json\n{"a": 1}\n```', {"a": 1}),
    ('```\n{"b": [1, 2]}\n```', {"b": [1, 2]}),
    ('```json\n{"c": 3}', {"c": 3}),
    ('```json {"first": 1} ``` and ```json {"second": 2} ```', {"first": 1}),
    # The block ends at the first fence after "```json", even one whose
    # backquotes run on into another "```json".
    ('```json {"a": 1}`````json {"b": 2}```', {"a": 1}),
    ('```python\nx\n``` then ```json\n{"d": 4}\n```', {"d": 4}),
    ('null', None),
    ('```json\nnull\n```', None),
    ('{"ü": "\u00e9\u4e2d"}', {"ü": "é中"}),
])
async def test_json_answers(answer, expected):
    ctx, value = await ask_json(answer)
    assert value == expected
    assert messages(ctx) == ["LLM response: %d chars" % len(answer)]


@pytest.mark.parametrize("answer, extracted", [
    ('Sure: {"a": 1}', 'Sure: {"a": 1}'),
    ('\n  Sure: {"a": 1}  \n', 'Sure: {"a": 1}'),
    ('```JSON\n{"a": 1}\n```', 'JSON\n{"a": 1}'),
    ('```json\n```', ''),
])
async def test_unparsable_answers(answer, extracted):
    ctx, value = await ask_json(answer)
    assert value == {"raw_response": answer, "parse_error": True}
    assert list(value) == ["raw_response", "parse_error"]
    assert messages(ctx)[-1] == "Failed to parse LLM response as JSON: " + extracted


async def test_parse_failure_logs_first_200_characters():
    answer = "x" * 150 + "y" * 350
    ctx, value = await ask_json(answer)
    assert value["parse_error"] is True
    assert messages(ctx)[-1] == "Failed to parse LLM response as JSON: " + "x" * 150 + "y" * 50


@pytest.mark.parametrize("answer", ["[1, 2]", '"text"', "3", "true", "```json\n[{}]\n```"])
async def test_json_that_is_not_an_object_is_refused(answer):
    with pytest.raises(TypeError, match="must be dict"):
        await ask_json(answer)


async def test_extraction_matches_the_plain_version():
    """Random answers mixing fences, language tags, and ASCII and Unicode
    white space, each extracted the way the plain version does it."""
    rng = random.Random(20261216)
    pieces = ["```", "```json", "```JSON", "`", "``", "json", " ", "\n", "\t", "\x1c", "\u3000",
              "\u2028", "\x85", "a", "{}", "é", "中", "😀", "{\"k\": 1}"]
    answers = ["".join(rng.choice(pieces) for _ in range(rng.randint(0, 12))) for _ in range(2000)]
    answers += ["".join(rng.choice(pieces[3:]) for _ in range(rng.randint(0, 3000)))
                + rng.choice(pieces[:3]) for _ in range(30)]
    client = ScriptedClient(*answers)
    ctx = OrvexContext("diff", client)
    for answer in answers:
        expected_text = extract_reference(answer)
        try:
            expected = json.loads(expected_text)
        except json.JSONDecodeError:
            expected = {"raw_response": answer, "parse_error": True}
        try:
            got = await ctx.llm_json("q")
        except TypeError:
            assert not isinstance(expected, dict) and expected is not None, answer
            continue
        assert got == expected, answer
        if isinstance(got, dict) and got.get("parse_error") is True and "raw_response" in got:
            assert ctx.get_logs()[-1].endswith(
                "Failed to parse LLM response as JSON: " + expected_text[:200]), answer


async def test_json_through_the_sdk(service):
    service.add(completion('Result:\n```json\n{"items": [1, 2, 3]}\n```'))
    ctx = OrvexContext("asker")
    assert await ctx.llm_json("list", system="JSON only") == {"items": [1, 2, 3]}
    assert service.requests[0].body["messages"][0] == {"role": "system", "content": "JSON only"}


# ---------------------------------------------------------------- the methods themselves


def test_signatures_and_documentation():
    sig = {name: str(inspect.signature(getattr(OrvexContext, name)))
           for name in ("llm_ask", "llm_json", "_create_llm_client")}
    assert sig == {
        "llm_ask": "(self, prompt: str, system: str = '') -> str",
        "llm_json": "(self, prompt: str, system: str = '') -> dict",
        "_create_llm_client": "(self)",
    }
    assert asyncio.iscoroutinefunction(OrvexContext.llm_ask)
    assert asyncio.iscoroutinefunction(OrvexContext.llm_json)
    assert not asyncio.iscoroutinefunction(OrvexContext._create_llm_client)
    assert OrvexContext.llm_ask.__doc__ == (
        "Ask the LLM a question and get a text response.\n        \n        Args:\n"
        "            prompt: The user message / question\n"
        "            system: Optional system prompt for context\n            \n"
        "        Returns:\n            The LLM's text response\n        ")
    assert OrvexContext.llm_json.__doc__ == (
        "Ask the LLM and parse the response as JSON.\n        \n"
        "        The prompt should instruct the LLM to respond in JSON format.\n        ")
    assert OrvexContext._create_llm_client.__doc__ == "Create an OpenAI-compatible LLM client."


@pytest.mark.parametrize("call", [
    lambda ctx: ctx.llm_ask(None),
    lambda ctx: ctx.llm_ask("q", system=None),
    lambda ctx: ctx.llm_json(b"q"),
    lambda ctx: ctx.llm_json("q", type("S", (str,), {})("s")),
])
def test_argument_types_checked_when_called(skill_home, call):
    ctx = OrvexContext("typed")
    with pytest.raises(TypeError, match="prompt|system"):
        call(ctx)


async def test_calls_go_through_the_instance(skill_home):
    """llm_json asks through self.llm_ask, and both log through self.log."""
    ctx = OrvexContext("patched")
    seen = []

    async def ask(prompt, system=""):
        seen.append((prompt, system))
        return ' {"ok": true} '

    ctx.llm_ask = ask
    ctx.log = lambda message: seen.append(message)
    assert await ctx.llm_json("p", "s") == {"ok": True}
    ctx.llm_ask = lambda prompt, system="": asyncio.sleep(0, "nope")
    assert await ctx.llm_json("p") == {"raw_response": "nope", "parse_error": True}
    assert seen == [("p", "s"), "Failed to parse LLM response as JSON: nope"]


@pytest.mark.parametrize("answer, expected", [
    ('```json\n{"a": 1}\n```\nthanks', {"a": 1}),
    ('Here:\n```\n{"b": 2}\n```', {"b": 2}),
    ("```json\n[1]", "must be dict"),
    # Unfenced, the stripped answer is still not a str: json.loads refuses it.
    ('  {"a": 1}  ', "must be str"),
])
async def test_json_from_a_replaced_llm_ask_answering_a_str_like_object(answer, expected):
    # Not a str: the answer's own strip, `in` and split do the extraction.
    ctx = OrvexContext("patched")
    ctx.llm_ask = lambda prompt, system="": asyncio.sleep(0, collections.UserString(answer))
    if isinstance(expected, dict):
        assert await ctx.llm_json("p") == expected
    else:
        with pytest.raises(TypeError, match=expected):
            await ctx.llm_json("p")


async def test_no_references_left_behind():
    """Answers, failures and parse errors, many times over: memory stays flat and
    the objects passed in keep their reference counts."""
    import gc
    import tracemalloc

    prompt, system = "a prompt of my own", "a system text of my own"
    failure = RuntimeError("service down")

    class Failing:
        async def create(self, **kwargs):
            raise failure

    async def rounds(count):
        for _ in range(count):
            ctx = OrvexContext("leaks", ScriptedClient('{"a": 1}', "```json\n[1]\n```", "no json", "x"))
            await ctx.llm_json(prompt, system)
            with pytest.raises(TypeError):
                await ctx.llm_json(prompt)
            await ctx.llm_json(prompt, system)
            await ctx.llm_ask(prompt)
            ctx._llm = SimpleNamespace(chat=SimpleNamespace(completions=Failing()))
            with pytest.raises(RuntimeError):
                await ctx.llm_ask(prompt, system)
        failure.__traceback__ = None
        gc.collect()

    await rounds(20)
    refs = sys.getrefcount(prompt), sys.getrefcount(system), sys.getrefcount(failure)
    tracemalloc.start()
    sizes = []
    for _ in range(3):
        await rounds(200)
        sizes.append(tracemalloc.get_traced_memory()[0])
    tracemalloc.stop()
    assert (sys.getrefcount(prompt), sys.getrefcount(system), sys.getrefcount(failure)) == refs
    assert sizes[2] - sizes[0] < 32768, sizes
