"""Standard agents of the reference host.

``OfflineAgent`` answers from a small rule set with no key and no network,
and between its rules shows every kind of event a turn can carry (thinking,
streamed text, tool calls, tool results with a screenshot, an approval
request, an error, a stop). ``ChatCompletionsAgent`` streams the answers of
any OpenAI-compatible chat-completions service through the ``openai`` SDK.

Both stream text as "text_delta" events (a piece each) and close it with one
"text" event holding the whole answer: the page grows its bubble from the
pieces, while the Discord bridge, which reads "text" only, gets each answer
once.
"""

from __future__ import annotations

import asyncio
import base64
import io
import json
import logging
from typing import Any, AsyncIterator, Awaitable, Callable, TypeVar

from .render import markdown_html
from .services import AgentEvent, Conversation, Guardrails, Memory, TurnRecord, new_id
from .tools import Toolbox, ToolResult

logger = logging.getLogger("orvex.host")

APPROVAL_TIMEOUT = 300.0

T = TypeVar("T")


class _Stopped(Exception):
    pass


class StandardAgent:
    """What both agents share: conversation, memory, stop and approvals."""

    step_delay = 0.02  # seconds between streamed pieces

    def __init__(self, memory: Memory, guardrails: Guardrails) -> None:
        self.memory = memory
        self.guardrails = guardrails
        self.conversation = Conversation(memory)
        self._stop = asyncio.Event()

    def cancel(self) -> None:
        self._stop.set()

    async def _pause(self, seconds: float) -> None:
        """Sleep, unless a stop comes first (then raise ``_Stopped``)."""
        try:
            await asyncio.wait_for(self._stop.wait(), seconds)
        except asyncio.TimeoutError:
            return
        raise _Stopped

    async def _until_stopped(self, awaitable: Awaitable[T],
                             discard: Callable[[T], Awaitable[None]] | None = None) -> T:
        """Await ``awaitable`` unless a stop comes first: then it is cancelled
        and ``_Stopped`` is raised. A cancelled caller cancels it too. Either
        way a result that arrived all the same goes to ``discard`` (a stream
        to close)."""
        task = asyncio.ensure_future(awaitable)
        stop = asyncio.ensure_future(self._stop.wait())
        settled = False
        try:
            await asyncio.wait({task, stop}, return_when=asyncio.FIRST_COMPLETED)
            settled = not self._stop.is_set()
        finally:
            stop.cancel()
            if not settled:
                await _drop(task, discard)
        if not settled:
            raise _Stopped
        return task.result()

    async def _ask(self, tool: str, arguments: dict[str, Any], message: str,
                   answer: list[bool | None]) -> AsyncIterator[AgentEvent]:
        """Ask the user to approve a tool call; their decision goes into
        ``answer`` (None when nobody answered in time)."""
        approval_id = self.guardrails.request_approval()
        yield AgentEvent("tool_approval_needed", {
            "approval_id": approval_id, "tool": tool, "arguments": arguments, "message": message})
        try:
            decision = await self._until_stopped(self.guardrails.wait(approval_id, APPROVAL_TIMEOUT))
        except _Stopped:
            self.guardrails.forget(approval_id)
            raise
        answer.append(decision)
        yield AgentEvent("approval_result", {"approval_id": approval_id, "approved": bool(decision)})

    async def _stream(self, text: str) -> AsyncIterator[AgentEvent]:
        words = text.split(" ")
        for i, word in enumerate(words):
            await self._pause(self.step_delay)
            yield AgentEvent("text_delta", {"content": word if i == 0 else " " + word})
        yield AgentEvent("text", {"content": text})

    async def process_message(self, user_text: str,
                              attachments: list[dict[str, str]] | None = None) -> AsyncIterator[AgentEvent]:
        self._stop = asyncio.Event()
        conversation_id = await self.conversation.ensure()
        attachments = attachments or []
        self.memory.append(conversation_id, "user", user_text, attachments=_attachment_names(attachments),
                           model=self._remembered(user_text, attachments))
        record = TurnRecord(self.memory, conversation_id)
        self._model_messages: list[dict[str, Any]] = []
        streamed: list[str] = []  # pieces no "text" has closed yet
        try:
            async for event in self._turn(conversation_id, user_text, attachments):
                if event.type == "text_delta":
                    streamed.append(event.data.get("content", ""))
                elif event.type == "text":
                    streamed = []
                    event = _with_html(event.data["content"], event.data)
                record.add(event)
                yield event
        except _Stopped:
            # What was shown of a stopped answer is its text.
            ending = ([_with_html("".join(streamed))] if "".join(streamed) else []) + [
                AgentEvent("cancelled", {"message": "Stopped"})]
            for event in ending:
                record.add(event)
                yield event
        finally:
            record.save(self._model_messages)

    def _remembered(self, user_text: str, attachments: list[dict[str, str]]) -> str | None:
        """What later turns tell the model of a message with attachments (None: its text)."""
        return None

    async def _turn(self, conversation_id: str, user_text: str,
                    attachments: list[dict[str, str]]) -> AsyncIterator[AgentEvent]:
        raise NotImplementedError
        yield  # pragma: no cover


HELP = ("I'm the offline demo agent: no model service is set up (see ORVEX_LLM_BASE_URL in the README). "
        "Try: \"take a screenshot\", \"delete the old notes\" (asks for your approval), "
        "\"count to ten slowly\" (press Stop), or \"show an error\".")


class OfflineAgent(StandardAgent):
    """A rule-based agent that needs no key and no network."""

    async def _turn(self, conversation_id: str, user_text: str,
                    attachments: list[dict[str, str]]) -> AsyncIterator[AgentEvent]:
        text = user_text.lower()
        yield AgentEvent("thinking", {"message": "Reading your request…"})
        await self._pause(0.15)
        if attachments:
            names = ", ".join(a.get("name", "?") for a in attachments)
            async for event in self._stream("I got %d attachment(s): %s." % (len(attachments), names)):
                yield event
        if "screenshot" in text or "screen" in text:
            arguments = {"operation": "capture", "region": "full"}
            yield AgentEvent("tool_call", {"id": "call_shot", "tool": "screen", "arguments": arguments})
            await self._pause(0.2)
            yield AgentEvent("tool_result", {"id": "call_shot", "tool": "screen", "screenshot": True,
                                             "image_base64": demo_screenshot(), "result": "Screenshot captured"})
            async for event in self._stream("Here is the screen: a desktop with one window open."):
                yield event
        elif any(word in text for word in ("delete", "remove", "clean")):
            async for event in self._approval_turn():
                yield event
        elif "error" in text or "fail" in text:
            yield AgentEvent("tool_call", {"id": "call_err", "tool": "files",
                                           "arguments": {"operation": "read", "path": "missing.txt"}})
            await self._pause(0.1)
            yield AgentEvent("tool_result", {"id": "call_err", "tool": "files", "error": True,
                                             "result": "File not found: missing.txt"})
            yield AgentEvent("error", {"message": "Demo error: the file I was asked to read does not exist"})
        elif any(word in text for word in ("count", "slow", "long")):
            for n in range(1, 31):
                yield AgentEvent("text_delta", {"content": ("" if n == 1 else ", ") + str(n)})
                await self._pause(0.4)
            yield AgentEvent("text", {"content": ", ".join(str(n) for n in range(1, 31))})
        else:
            async for event in self._stream(HELP):
                yield event
        yield AgentEvent("done", {})

    async def _approval_turn(self) -> AsyncIterator[AgentEvent]:
        arguments = {"operation": "delete", "path": "~/notes/old-notes.txt"}
        answer: list[bool | None] = []
        async for event in self._ask("files", arguments, "Delete ~/notes/old-notes.txt?", answer):
            yield event
        decision = answer[0]
        if decision:
            yield AgentEvent("tool_call", {"id": "call_del", "tool": "files", "arguments": arguments})
            await self._pause(0.2)
            yield AgentEvent("tool_result", {"id": "call_del", "tool": "files",
                                             "result": "Deleted ~/notes/old-notes.txt (demo: nothing was touched)"})
            reply = "Done: the old notes are gone (in this demo nothing on disk changes)."
        elif decision is None:
            reply = "Nobody answered the approval request, so I left the file alone."
        else:
            reply = "Okay, I left the file alone."
        async for event in self._stream(reply):
            yield event


# What of a conversation the model is sent, in characters of its messages'
# JSON (about a quarter as many tokens). Over it, the oldest tool results
# are shortened first, to TOOL_RESULT_KEPT characters; then the oldest
# messages are left out, a whole exchange at a time.
CONTEXT_BUDGET = 60_000
TOOL_RESULT_KEPT = 300
MAX_ROUNDS = 12  # model calls in one turn (each round may call tools)

SYSTEM_PROMPT = ("You are Orvex, a helpful desktop assistant on the user's own computer. Be concise. "
                 "You can use the tools you are given; writing or deleting files and shell commands "
                 "ask the user first, and a denied request must not be tried another way. "
                 "Answer in Markdown.")


class ChatCompletionsAgent(StandardAgent):
    """Streams answers from an OpenAI-compatible chat-completions service,
    and lets the model call the host's tools (``tools.Toolbox``)."""

    def __init__(self, memory: Memory, guardrails: Guardrails, *, base_url: str, api_key: str,
                 model: str, toolbox: Toolbox | None = None, context_budget: int = CONTEXT_BUDGET) -> None:
        super().__init__(memory, guardrails)
        self.base_url = base_url
        self.model = model
        self.toolbox = toolbox
        self.context_budget = context_budget
        self._api_key = api_key or "not-needed"
        self._client: Any = None
        self._client_lock: asyncio.Lock | None = None

    def _get_client(self) -> Any:
        """The SDK client, made on first use. Importing ``openai`` takes a
        couple of seconds: turns call ``_client_ready()``, which does it off
        the event loop."""
        if self._client is None:
            from openai import AsyncOpenAI

            self._client = AsyncOpenAI(base_url=self.base_url, api_key=self._api_key)
        return self._client

    async def _client_ready(self) -> Any:
        if self._client is None:
            # Two first turns at once (the page and Discord) make one client.
            if self._client_lock is None:
                self._client_lock = asyncio.Lock()
            async with self._client_lock:
                if self._client is None:
                    await asyncio.to_thread(self._get_client)
        return self._client

    def _history(self, conversation_id: str) -> list[dict[str, Any]]:
        """The conversation as chat-completions messages, within the budget."""
        messages: list[dict[str, Any]] = []
        for m in self.memory.history(conversation_id):
            if m["role"] == "user":
                remembered = m.get("model")
                messages.append({"role": "user", "content": remembered if isinstance(remembered, str) else m["content"]})
            elif m["role"] == "assistant":
                model = m.get("model")
                if isinstance(model, list) and all(isinstance(x, dict) for x in model) and model:
                    messages += answered(model)
                elif m["content"]:
                    messages.append({"role": "assistant", "content": m["content"]})
        return fit_budget(messages, self.context_budget)

    def _remembered(self, user_text: str, attachments: list[dict[str, str]]) -> str | None:
        # Text files stay in the history; images are sent with their turn only.
        remembered = with_attachments(user_text, [a for a in attachments if "content" in a])
        return remembered if attachments and isinstance(remembered, str) else None

    async def _turn(self, conversation_id: str, user_text: str,
                    attachments: list[dict[str, str]]) -> AsyncIterator[AgentEvent]:
        yield AgentEvent("thinking", {"message": "Asking %s…" % self.model})
        messages = [{"role": "system", "content": SYSTEM_PROMPT}] + self._history(conversation_id)
        if attachments and messages[-1]["role"] == "user":
            messages[-1] = {"role": "user", "content": with_attachments(user_text, attachments)}
        try:
            client = await self._until_stopped(self._client_ready())
            tools = await asyncio.to_thread(self.toolbox.schemas) if self.toolbox else []
        except _Stopped:
            raise
        except Exception as exc:  # no SDK, an unreadable skill folder
            yield AgentEvent("error", {"message": "Model service error: %s" % exc})
            yield AgentEvent("done", {})
            return
        for _ in range(MAX_ROUNDS):
            request: dict[str, Any] = {"model": self.model, "messages": messages, "stream": True}
            if tools:
                request["tools"] = tools
            try:
                stream = await self._until_stopped(client.chat.completions.create(**request),
                                                   discard=_close_stream)
            except _Stopped:
                raise
            except Exception as exc:  # the service's failure is the turn's error
                yield AgentEvent("error", {"message": "Model service error: %s" % exc})
                yield AgentEvent("done", {})
                return
            parts: list[str] = []
            calls: dict[int, dict[str, str]] = {}
            failure: Exception | None = None
            try:
                async for event in self._read(stream, parts, calls):
                    yield event
            except _Stopped:
                if parts:  # what was shown is kept
                    yield AgentEvent("text", {"content": "".join(parts)})
                raise
            except Exception as exc:
                failure = exc
            text = "".join(parts)
            if text:
                yield AgentEvent("text", {"content": text})
            if failure is not None:
                yield AgentEvent("error", {"message": "Model service error: %s" % failure})
                yield AgentEvent("done", {})
                return
            if not calls:
                self._model_messages.append({"role": "assistant", "content": text})
                yield AgentEvent("done", {})
                return
            ordered = [calls[i] for i in sorted(calls)]
            for n, call in enumerate(ordered):
                call["id"] = call["id"] or "call_%s_%d" % (new_id(), n)
            asked = {"role": "assistant", "content": text or None,
                     "tool_calls": [{"id": c["id"], "type": "function",
                                     "function": {"name": c["name"], "arguments": c["arguments"] or "{}"}}
                                    for c in ordered]}
            messages.append(asked)
            self._model_messages.append(asked)
            images: list[str] = []
            for call in ordered:
                async for event in self._call_tool(call, messages, images):
                    yield event
            for image in images[-1:]:  # the model looks at the latest screenshot only
                messages.append({"role": "user", "content": [
                    {"type": "text", "text": "The screenshot you took:"},
                    {"type": "image_url", "image_url": {"url": "data:image/png;base64," + image}}]})
        yield AgentEvent("error", {"message": "Stopped after %d model calls in one turn" % MAX_ROUNDS})
        yield AgentEvent("done", {})

    async def _read(self, stream: Any, parts: list[str],
                    calls: dict[int, dict[str, str]]) -> AsyncIterator[AgentEvent]:
        """Stream one answer: text and reasoning as events, tool calls into
        ``calls`` (their arguments arrive in pieces)."""
        chunks = stream.__aiter__()
        try:
            while True:
                chunk = await self._until_stopped(_next_chunk(chunks))
                if chunk is _END:
                    return
                for choice in getattr(chunk, "choices", None) or []:
                    delta = getattr(choice, "delta", None)
                    if delta is None:
                        continue
                    reasoning = getattr(delta, "reasoning_content", None) or getattr(delta, "reasoning", None)
                    if isinstance(reasoning, str) and reasoning:
                        yield AgentEvent("thinking", {"message": reasoning, "append": True})
                    piece = getattr(delta, "content", None)
                    if piece:
                        parts.append(piece)
                        yield AgentEvent("text_delta", {"content": piece})
                    for tc in getattr(delta, "tool_calls", None) or []:
                        slot = calls.setdefault(getattr(tc, "index", 0) or 0,
                                                {"id": "", "name": "", "arguments": ""})
                        if getattr(tc, "id", None):
                            slot["id"] = tc.id
                        function = getattr(tc, "function", None)
                        if function is not None:
                            slot["name"] += getattr(function, "name", None) or ""
                            slot["arguments"] += getattr(function, "arguments", None) or ""
        finally:
            close_chunks = getattr(chunks, "aclose", None)
            if close_chunks is not None:
                try:
                    await close_chunks()
                except Exception:  # an iterator a failure already ended; nothing to do
                    pass
            await _close_stream(stream)

    async def _call_tool(self, call: dict[str, str], messages: list[dict[str, Any]],
                         images: list[str]) -> AsyncIterator[AgentEvent]:
        """Run one tool call (after the user's approval where it needs one)
        and add its result to ``messages``."""
        name, call_id = call["name"], call["id"]
        result: ToolResult | None = None
        try:
            arguments = json.loads(call["arguments"] or "{}")
            if not isinstance(arguments, dict):
                raise ValueError("not an object")
        except ValueError:
            arguments = {"arguments": call["arguments"]}
            result = ToolResult("The arguments were not a JSON object: %s" % call["arguments"][:200], error=True)
        if result is None and self.toolbox is not None and self.toolbox.needs_approval(name, arguments):
            answer: list[bool | None] = []
            async for event in self._ask(name, arguments, self.toolbox.describe(name, arguments), answer):
                yield event
            decision = answer[0]
            if not decision:
                result = ToolResult("The user denied this request; do not try it another way." if decision is False
                                    else "Nobody answered the approval request in time; nothing was done.",
                                    error=True)
        yield AgentEvent("tool_call", {"id": call_id, "tool": name, "arguments": arguments})
        if result is None:
            if self.toolbox is None:
                result = ToolResult("No tools are available", error=True)
            else:
                try:
                    result = await self._until_stopped(self.toolbox.run(name, arguments))
                except _Stopped:
                    raise
                except Exception as exc:  # a tool's own failure goes to the model, the turn goes on
                    logger.warning("Tool %s failed: %s", name, exc)
                    result = ToolResult("%s: %s" % (type(exc).__name__, exc), error=True)
        data: dict[str, Any] = {"id": call_id, "tool": name, "result": result.text}
        if result.error:
            data["error"] = True
        if result.image_base64:
            data.update(screenshot=True, image_base64=result.image_base64)
            images.append(result.image_base64)
        if result.extra.get("files"):
            data["files"] = result.extra["files"]
        yield AgentEvent("tool_result", data)
        answer = {"role": "tool", "tool_call_id": call_id, "content": result.text}
        messages.append(answer)
        self._model_messages.append(answer)


def with_attachments(text: str, attachments: list[dict[str, str]]) -> Any:
    """The user's message with its attachments: text files inline, images as image parts."""
    parts: list[dict[str, Any]] = []
    notes = []
    for a in attachments:
        image = a.get("image", "")
        if image.startswith("data:image/"):
            parts.append({"type": "image_url", "image_url": {"url": image}})
        elif "content" in a:
            notes.append("Attached file %s:\n```\n%s\n```" % (a.get("name", "file"), a["content"]))
    body = "\n\n".join([text] + notes)
    return [{"type": "text", "text": body}] + parts if parts else body


def answered(model: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """A stored turn's messages, each tool call followed by an answer (a
    stopped turn may have left one without)."""
    out: list[dict[str, Any]] = []
    pending: list[str] = []
    for m in model + [{}]:
        if m.get("role") != "tool" and pending:
            out += [{"role": "tool", "tool_call_id": i, "content": "(stopped before it ran)"} for i in pending]
            pending = []
        if not m:
            break
        if m.get("role") == "tool" and m.get("tool_call_id") in pending:
            pending.remove(m["tool_call_id"])
        out.append(m)
        if m.get("role") == "assistant" and m.get("tool_calls"):
            pending = [c.get("id") for c in m["tool_calls"] if isinstance(c, dict)]
    return out


def _size(message: dict[str, Any]) -> int:
    return len(json.dumps(message, ensure_ascii=False))


def fit_budget(messages: list[dict[str, Any]], budget: int) -> list[dict[str, Any]]:
    """``messages`` within ``budget`` characters: the oldest tool results are
    shortened first, then the oldest exchanges are left out (the latest user
    message always stays)."""
    messages = [dict(m) for m in messages]
    total = sum(_size(m) for m in messages)
    for m in messages:
        if total <= budget:
            return messages
        content = m.get("content")
        if m.get("role") == "tool" and isinstance(content, str) and len(content) > TOOL_RESULT_KEPT:
            before = _size(m)
            m["content"] = content[:TOOL_RESULT_KEPT] + " … (shortened: %d characters left out)" % (
                len(content) - TOOL_RESULT_KEPT)
            total -= before - _size(m)
    last_user = max((i for i, m in enumerate(messages) if m.get("role") == "user"), default=0)
    start = 0
    while total > budget and start < last_user:
        total -= _size(messages[start])
        start += 1
        # An exchange starts with a user message: tool answers never lose their call.
        while start < last_user and messages[start].get("role") != "user":
            total -= _size(messages[start])
            start += 1
    return messages[start:]


def _with_html(content: str, data: dict[str, Any] | None = None) -> AgentEvent:
    """A "text" event that carries its Markdown as HTML for the page too."""
    return AgentEvent("text", {**(data or {"content": content}), "html": markdown_html(content)})


def _attachment_names(attachments: list[dict[str, str]]) -> list[str]:
    return [a.get("name", "attachment") for a in attachments]


async def _drop(task: asyncio.Future[T], discard: Callable[[T], Awaitable[None]] | None) -> None:
    """Cancel a task whose result is no longer wanted and let it unwind (an
    HTTP request closes its connection); a result it had all the same goes
    to ``discard``."""
    if not task.done():
        task.cancel()
        await asyncio.wait({task})
    if task.cancelled():
        return
    if task.exception() is None and discard is not None:  # retrieved, so never logged as unseen
        await discard(task.result())


_END = object()


async def _next_chunk(chunks: Any) -> Any:
    """The next chunk, or ``_END`` (a task cannot carry StopAsyncIteration out cleanly)."""
    try:
        return await chunks.__anext__()
    except StopAsyncIteration:
        return _END


async def _close_stream(stream: Any) -> None:
    """Close a response stream (its connection goes back or is dropped)."""
    close = getattr(stream, "close", None)
    if close is not None:
        try:
            await close()
        except Exception:  # closing a finished or broken stream may fail; nothing to do
            pass


def demo_screenshot(width: int = 640, height: int = 400) -> str:
    """A drawn desktop (base64 PNG) for the offline agent's screenshot tool."""
    from PIL import Image, ImageDraw

    image = Image.new("RGB", (width, height))
    draw = ImageDraw.Draw(image)
    for y in range(height):  # a dusk-blue wallpaper
        t = y / height
        draw.line([(0, y), (width, y)], fill=(int(30 + 40 * t), int(60 + 50 * t), int(110 + 60 * t)))
    draw.rectangle([0, height - 28, width, height], fill=(24, 26, 32))
    for i in range(4):
        draw.rounded_rectangle([12 + i * 34, height - 22, 36 + i * 34, height - 6], 4,
                               fill=(90 + i * 30, 140, 200 - i * 20))
    draw.rounded_rectangle([110, 60, 530, 300], 8, fill=(245, 246, 248), outline=(200, 204, 210))
    draw.rounded_rectangle([110, 60, 530, 88], 8, fill=(228, 231, 236))
    for i, colour in enumerate([(237, 106, 94), (245, 191, 79), (98, 197, 84)]):
        draw.ellipse([122 + i * 18, 69, 132 + i * 18, 79], fill=colour)
    draw.text((190, 70), "notes.txt - Editor", fill=(60, 64, 72))
    for i in range(7):
        draw.rectangle([130, 108 + i * 24, 130 + (330 - 37 * (i % 4)), 118 + i * 24], fill=(208, 213, 221))
    buffer = io.BytesIO()
    image.save(buffer, "PNG")
    return base64.b64encode(buffer.getvalue()).decode("ascii")
