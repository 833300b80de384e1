"""A scripted fake of the Anthropic Messages API on 127.0.0.1.

    with messages_service([
        reply(tool_use("computer", {"action": "screenshot"})),
        reply(text("All done")),
    ]) as service:
        client = anthropic.AsyncAnthropic(api_key="k", base_url=service.url)
        ...  # or monkeypatch.setenv("ANTHROPIC_BASE_URL", service.url)
        service.requests[0].body["messages"]

Each request (any method, any path) takes the next scripted answer:

- a mapping: a Messages API response body. Missing envelope keys are filled
  in ("id", "type", "role", "model" echoed from the request, "stop_sequence",
  "usage", and "stop_reason": "tool_use" when a tool_use block is present,
  else "end_turn"). ``reply(...)`` builds one from content blocks.
- ``error(status, message)``: an error answer with the API's error body.
- ``Hold(gate, answer)``: wait until the gate (``support.doubles.Gate``) is
  opened, then give ``answer``.

Every error answer carries ``x-should-retry: false``, which the SDK obeys, so
no status is retried (the code under test builds its own client with the
default ``max_retries``). When the script is used up, the service answers 400
with a message saying so, and counts it in ``unexpected``.

The server runs in a background thread, so the SDK client may live on any
event loop.
"""

from __future__ import annotations

import asyncio
import contextlib
import itertools
import json
import threading
from dataclasses import dataclass, field
from typing import Any, Iterable, Iterator, TypeVar

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse
from starlette.routing import Route

from .servers import serve_app

__all__ = [
    "messages_service",
    "running",
    "MessagesService",
    "RecordedRequest",
    "ErrorAnswer",
    "Hold",
    "reply",
    "text",
    "tool_use",
    "error",
]

_ERROR_TYPES = {
    400: "invalid_request_error",
    401: "authentication_error",
    403: "permission_error",
    404: "not_found_error",
    413: "request_too_large",
    422: "invalid_request_error",
    429: "rate_limit_error",
    500: "api_error",
    529: "overloaded_error",
}

_ids = itertools.count(1)


# --------------------------------------------------------------------------
# building answers


def text(value: str) -> dict[str, Any]:
    """A text content block."""
    return {"type": "text", "text": value}


def tool_use(name: str, input: dict[str, Any] | None = None, id: str | None = None) -> dict[str, Any]:
    """A tool_use content block; ``id`` defaults to a fresh "toolu_..." id."""
    return {
        "type": "tool_use",
        "id": id if id is not None else "toolu_%04d" % next(_ids),
        "name": name,
        "input": {} if input is None else input,
    }


def reply(*blocks: dict[str, Any], stop_reason: str | None = None, **extra: Any) -> dict[str, Any]:
    """A response body holding ``blocks``; the rest is filled in when served."""
    body: dict[str, Any] = {"content": list(blocks)}
    if stop_reason is not None:
        body["stop_reason"] = stop_reason
    body.update(extra)
    return body


@dataclass
class ErrorAnswer:
    status: int
    body: dict[str, Any]


def error(status: int, message: str = "scripted failure", type: str | None = None) -> ErrorAnswer:
    """An error answer with the API's body {"type": "error", "error": {...}}."""
    err_type = type or _ERROR_TYPES.get(status, "api_error")
    return ErrorAnswer(status, {"type": "error", "error": {"type": err_type, "message": message}})


@dataclass
class Hold:
    """Give ``answer`` only once ``gate`` is opened (``gate.wait_sync``)."""

    gate: Any
    answer: Any
    timeout: float = 30.0


def _fill(body: dict[str, Any], request_body: Any) -> dict[str, Any]:
    out = dict(body)
    content = out.setdefault("content", [])
    out.setdefault("id", "msg_fake_%04d" % next(_ids))
    out.setdefault("type", "message")
    out.setdefault("role", "assistant")
    model = request_body.get("model") if isinstance(request_body, dict) else None
    out.setdefault("model", model or "claude-fake")
    has_tool = any(isinstance(b, dict) and b.get("type") == "tool_use" for b in content)
    out.setdefault("stop_reason", "tool_use" if has_tool else "end_turn")
    out.setdefault("stop_sequence", None)
    out.setdefault("usage", {"input_tokens": 1, "output_tokens": 1})
    return out


# --------------------------------------------------------------------------
# the service


@dataclass
class RecordedRequest:
    method: str
    path: str
    query: dict[str, str]
    headers: dict[str, str]  # names in lower case
    body: Any  # parsed JSON, or None when the body is not JSON
    raw: bytes = field(repr=False, default=b"")

    @property
    def api_key(self) -> str | None:
        """The key the client sent: "x-api-key", or the "authorization: Bearer" token
        (the installed SDK sends an ``api_key`` as a bearer token)."""
        if "x-api-key" in self.headers:
            return self.headers["x-api-key"]
        auth = self.headers.get("authorization", "")
        return auth[len("Bearer "):] if auth.startswith("Bearer ") else None

    @property
    def betas(self) -> list[str]:
        """The comma-separated "anthropic-beta" header as a list."""
        value = self.headers.get("anthropic-beta", "")
        return [b.strip() for b in value.split(",") if b.strip()]


class MessagesService:
    """The running service: ``url``, ``requests``, ``unexpected``, ``remaining``."""

    def __init__(self, answers: Iterable[Any]) -> None:
        self._answers = list(answers)
        self._lock = threading.Lock()
        self.requests: list[RecordedRequest] = []
        self.unexpected = 0
        self.url = ""

    @property
    def remaining(self) -> int:
        with self._lock:
            return len(self._answers)

    def add(self, *answers: Any) -> None:
        """Append more scripted answers."""
        with self._lock:
            self._answers.extend(answers)

    def bodies(self) -> list[Any]:
        return [r.body for r in self.requests]

    def _next(self) -> Any:
        with self._lock:
            if self._answers:
                return self._answers.pop(0)
            self.unexpected += 1
            return error(400, "fake Messages service: no scripted answer left for this request")

    async def _handle(self, request: Request) -> JSONResponse:
        raw = await request.body()
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        self.requests.append(
            RecordedRequest(
                method=request.method,
                path=request.url.path,
                query=dict(request.query_params),
                headers={k.lower(): v for k, v in request.headers.items()},
                body=body,
                raw=raw,
            )
        )
        answer = self._next()
        if isinstance(answer, Hold):
            opened = await asyncio.to_thread(answer.gate.wait_sync, answer.timeout)
            if not opened:
                answer = error(400, "fake Messages service: Hold gate never opened")
            else:
                answer = answer.answer
        if isinstance(answer, ErrorAnswer):
            return JSONResponse(answer.body, status_code=answer.status,
                                headers={"x-should-retry": "false", "request-id": "req_fake"})
        return JSONResponse(self._complete(answer, body), headers={"request-id": "req_fake"})

    def _complete(self, answer: dict[str, Any], request_body: Any) -> dict[str, Any]:
        """The response body served for a scripted mapping (subclasses change it)."""
        return _fill(answer, request_body)

    def app(self) -> Starlette:
        methods = ["GET", "POST", "PUT", "PATCH", "DELETE"]
        return Starlette(routes=[Route("/{path:path}", self._handle, methods=methods)])


S = TypeVar("S", bound=MessagesService)


@contextlib.contextmanager
def running(service: S) -> Iterator[S]:
    """Serve ``service`` (this class's or a subclass's) for the ``with`` block
    on 127.0.0.1; yield it with its ``url`` set."""
    with serve_app(service.app()) as port:
        service.url = "http://127.0.0.1:%d" % port
        yield service


def messages_service(answers: Iterable[Any] = ()) -> contextlib.AbstractContextManager[MessagesService]:
    """Run the fake service for the ``with`` block; yield it (``.url``, ``.requests``)."""
    return running(MessagesService(answers))
