"""A scripted OpenAI-compatible chat-completions service that streams, on 127.0.0.1.

    with stream_service([[text("Hi "), text("there")],
                         [call(0, "call_1", "files", '{"operation": '), args(0, '"list", "path": "."}')]]) as s:
        ...  # base_url=s.base_url; each request takes the next answer
        s.requests[1]["messages"]

An answer is a list of steps, each sent as one chunk (``text``, ``reasoning``,
``call``/``args`` for a tool call whose arguments arrive in pieces), or
``HOLD`` (wait until ``release()``, or until the client goes away) or
``FAIL`` (the stream breaks off). A request past the script gets "(no more
answers)". The finish reason follows from the steps. A request without
"stream" gets the answer's text as one plain completion.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import threading
from typing import Any, Iterator

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, StreamingResponse
from starlette.routing import Route

from .servers import serve_app

HOLD = ("hold",)
FAIL = ("fail",)


def text(piece: str) -> tuple:
    return ("delta", {"content": piece})


def reasoning(piece: str) -> tuple:
    return ("delta", {"reasoning_content": piece})


def call(index: int, call_id: str, name: str, arguments: str = "") -> tuple:
    return ("delta", {"tool_calls": [{"index": index, "id": call_id, "type": "function",
                                      "function": {"name": name, "arguments": arguments}}]})


def args(index: int, piece: str) -> tuple:
    return ("delta", {"tool_calls": [{"index": index, "function": {"arguments": piece}}]})


class StreamService:
    def __init__(self, answers: list[list[tuple]]) -> None:
        self.answers = list(answers)
        self.requests: list[dict[str, Any]] = []
        self.holding = threading.Event()
        self.gone = threading.Event()
        self._release = threading.Event()
        self.url = ""

    @property
    def base_url(self) -> str:
        return self.url + "/v1"

    def release(self) -> None:
        self._release.set()

    def _chunk(self, delta: dict[str, Any], finish: str | None = None) -> str:
        return "data: %s\n\n" % json.dumps({
            "id": "chatcmpl-s", "object": "chat.completion.chunk", "created": 0, "model": "scripted",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]})

    def app(self) -> Starlette:
        async def completions(request: Request) -> Any:
            asked = await request.json()
            self.requests.append(asked)
            steps = self.answers.pop(0) if self.answers else [text("(no more answers)")]
            if not asked.get("stream"):  # a plain completion: the text steps at once
                content = "".join(s[1].get("content", "") for s in steps if s[0] == "delta")
                return JSONResponse({"id": "chatcmpl-s", "object": "chat.completion", "created": 0,
                                     "model": "scripted", "choices": [{
                                         "index": 0, "finish_reason": "stop", "logprobs": None,
                                         "message": {"role": "assistant", "content": content}}]})

            async def body():
                calls = False
                try:
                    yield self._chunk({"role": "assistant", "content": ""})
                    for step in steps:
                        if step == HOLD:
                            self.holding.set()
                            while not self._release.is_set():
                                await asyncio.sleep(0.05)
                        elif step == FAIL:
                            raise RuntimeError("the scripted service broke off")
                        else:
                            calls = calls or "tool_calls" in step[1]
                            yield self._chunk(step[1])
                    yield self._chunk({}, "tool_calls" if calls else "stop")
                    yield "data: [DONE]\n\n"
                except BaseException:  # the client went away: the response is cancelled
                    self.gone.set()
                    raise

            return StreamingResponse(body(), media_type="text/event-stream")

        return Starlette(routes=[Route("/v1/chat/completions", completions, methods=["POST"])])


@contextlib.contextmanager
def stream_service(answers: list[list[tuple]]) -> Iterator[StreamService]:
    service = StreamService(answers)
    with serve_app(service.app()) as port:
        service.url = "http://127.0.0.1:%d" % port
        yield service
