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
import logging
from typing import Any, AsyncIterator, Awaitable, Callable, TypeVar

from .services import AgentEvent, Conversation, Guardrails, Memory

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
        self.memory.append(conversation_id, "user", user_text)
        answer: list[str] = []
        try:
            async for event in self._turn(conversation_id, user_text, attachments or []):
                if event.type == "text":
                    answer.append(event.data["content"])
                yield event
        except _Stopped:
            yield AgentEvent("cancelled", {"message": "Stopped"})
        finally:
            if answer:
                self.memory.append(conversation_id, "assistant", "\n\n".join(answer))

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
        approval_id = self.guardrails.request_approval()
        yield AgentEvent("tool_approval_needed", {
            "approval_id": approval_id, "tool": "files", "arguments": arguments,
            "message": "Delete ~/notes/old-notes.txt?"})
        try:
            decision = await self._until_stopped(self.guardrails.wait(approval_id, APPROVAL_TIMEOUT))
        except _Stopped:
            self.guardrails.forget(approval_id)
            raise
        yield AgentEvent("approval_result", {"approval_id": approval_id, "approved": bool(decision)})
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


class ChatCompletionsAgent(StandardAgent):
    """Streams answers from an OpenAI-compatible chat-completions service."""

    def __init__(self, memory: Memory, guardrails: Guardrails, *, base_url: str, api_key: str,
                 model: str) -> None:
        super().__init__(memory, guardrails)
        self.base_url = base_url
        self.model = model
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

    async def _turn(self, conversation_id: str, user_text: str,
                    attachments: list[dict[str, str]]) -> AsyncIterator[AgentEvent]:
        yield AgentEvent("thinking", {"message": "Asking %s…" % self.model})
        history = [{"role": "system", "content": "You are Orvex, a helpful desktop assistant. Be concise."}]
        history += [{"role": m["role"], "content": m["content"]} for m in self.memory.history(conversation_id)
                    if m.get("role") in ("user", "assistant")][-40:]
        try:
            client = await self._until_stopped(self._client_ready())
            stream = await self._until_stopped(
                client.chat.completions.create(model=self.model, messages=history, stream=True),
                discard=_close_stream)
        except _Stopped:
            raise
        except Exception as exc:  # the service's failure is the turn's error
            yield AgentEvent("error", {"message": "Model service error: %s" % exc})
            yield AgentEvent("done", {})
            return
        parts: list[str] = []
        chunks = stream.__aiter__()
        try:
            while True:
                chunk = await self._until_stopped(_next_chunk(chunks))
                if chunk is _END:
                    break
                for choice in getattr(chunk, "choices", None) or []:
                    delta = getattr(choice, "delta", None)
                    reasoning = getattr(delta, "reasoning_content", None) if delta else None
                    if reasoning:
                        yield AgentEvent("thinking", {"message": reasoning})
                    piece = getattr(delta, "content", None) if delta else None
                    if piece:
                        parts.append(piece)
                        yield AgentEvent("text_delta", {"content": piece})
        except _Stopped:
            raise
        except Exception as exc:
            if parts:
                yield AgentEvent("text", {"content": "".join(parts)})
            yield AgentEvent("error", {"message": "Model service error: %s" % exc})
            yield AgentEvent("done", {})
            return
        finally:
            close_chunks = getattr(chunks, "aclose", None)
            if close_chunks is not None:
                try:
                    await close_chunks()
                except Exception:  # an iterator a failure already ended; nothing to do
                    pass
            await _close_stream(stream)
        yield AgentEvent("text", {"content": "".join(parts)})
        yield AgentEvent("done", {})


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
