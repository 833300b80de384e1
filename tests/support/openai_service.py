"""A scripted fake of an OpenAI-compatible chat-completions service on 127.0.0.1.

    with chat_service([completion("hello"), chat_error(401)]) as service:
        monkeypatch.setenv("OPENAI_BASE_URL", service.base_url)
        ...  # openai.AsyncOpenAI() now talks to it
        service.requests[0].body["messages"]

Each request (any method, any path) takes the next scripted answer, as in
``support.anthropic_service`` (which this builds on: ``Hold``, recording,
``unexpected`` and ``remaining`` work the same):

- ``completion(content)``: a chat.completion body with one choice whose
  message holds ``content`` (a text, or None);
- ``no_choices()``: a chat.completion body whose "choices" list is empty;
- any other mapping: served as it is;
- ``chat_error(status, message)``: an error answer with the API's error body.

Error answers carry ``x-should-retry: false``, which the SDK obeys, so no
status is retried.
"""

from __future__ import annotations

import contextlib
import itertools
import time
from typing import Any, Iterable

from .anthropic_service import ErrorAnswer, Hold, MessagesService, RecordedRequest, running

__all__ = [
    "chat_service",
    "ChatService",
    "RecordedRequest",
    "Hold",
    "completion",
    "no_choices",
    "chat_error",
]

_ids = itertools.count(1)

_ERROR_TYPES = {400: "invalid_request_error", 401: "invalid_request_error",
                404: "invalid_request_error", 429: "rate_limit_error", 500: "server_error"}


def completion(content: str | None, **extra: Any) -> dict[str, Any]:
    """A chat.completion body with one assistant choice holding ``content``."""
    body: dict[str, Any] = {
        "choices": [{
            "index": 0,
            "message": {"role": "assistant", "content": content},
            "finish_reason": "stop",
            "logprobs": None,
        }],
    }
    body.update(extra)
    return body


def no_choices() -> dict[str, Any]:
    """A chat.completion body with an empty "choices" list."""
    return {"choices": []}


def chat_error(status: int, message: str = "scripted failure", code: str | None = None) -> ErrorAnswer:
    """An error answer with the API's body {"error": {"message", "type", "param", "code"}}."""
    return ErrorAnswer(status, {"error": {"message": message,
                                         "type": _ERROR_TYPES.get(status, "api_error"),
                                         "param": None, "code": code}})


class ChatService(MessagesService):
    """The running service: ``url``, ``base_url`` (url + "/v1"), ``requests``,
    ``unexpected``, ``remaining``."""

    @property
    def base_url(self) -> str:
        return self.url + "/v1"

    def _complete(self, answer: dict[str, Any], request_body: Any) -> dict[str, Any]:
        out = dict(answer)
        out.setdefault("id", "chatcmpl-fake%04d" % next(_ids))
        out.setdefault("object", "chat.completion")
        out.setdefault("created", int(time.time()))
        model = request_body.get("model") if isinstance(request_body, dict) else None
        out.setdefault("model", model or "gpt-fake")
        out.setdefault("usage", {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2})
        return out


def chat_service(answers: Iterable[Any] = ()) -> contextlib.AbstractContextManager[ChatService]:
    """Run the fake service for the ``with`` block; yield it."""
    return running(ChatService(answers))
