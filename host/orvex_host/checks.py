"""What the host accepts from browser clients, checked before anything changes.

The gateway hands values from client messages to the host's services
unchanged (a heartbeat interval, a conversation id, an approval id). The
services refuse bad values themselves (``ValueError``); ``ClientMessageGuard``
checks the same rules on each incoming WebSocket frame first, through the
pydantic model of the message's ``type`` (``CLIENT_MESSAGES``), so that a bad
value gets an error reply on the same connection and never reaches a
service. The validators raise the texts the client sees.
"""

from __future__ import annotations

import json
import math
import re
from typing import Annotated, Any, Awaitable, Callable, Literal

from pydantic import BaseModel, BeforeValidator, ConfigDict, ValidationError, ValidationInfo, model_validator

MAX_INTERVAL = 7 * 24 * 3600.0  # a week, in seconds
MAX_ID_LENGTH = 64
MAX_CHAT_LENGTH = 100_000

_ID = re.compile(r"[A-Za-z0-9_-]{1,%d}" % MAX_ID_LENGTH)


def check_interval(value: Any) -> float:
    """A heartbeat interval: a positive, finite number of seconds, at most a week."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError("The heartbeat interval must be a number of seconds")
    try:
        number = float(value)
    except OverflowError:
        number = math.inf
    if not math.isfinite(number) or number <= 0:
        raise ValueError("The heartbeat interval must be a positive, finite number of seconds")
    if number > MAX_INTERVAL:
        raise ValueError("The heartbeat interval must be at most a week (%d seconds)" % MAX_INTERVAL)
    return number


def check_id(value: Any, what: str) -> str:
    """A short id: 1-64 letters, digits, '-' or '_'."""
    if not isinstance(value, str) or not _ID.fullmatch(value):
        raise ValueError("Invalid %s: expected up to %d letters, digits, '-' or '_'" % (what, MAX_ID_LENGTH))
    return value


def _chat_content(value: Any) -> str:
    if not isinstance(value, str):
        raise ValueError("Chat content must be text")
    if len(value) > MAX_CHAT_LENGTH:
        raise ValueError("Chat message too long (at most %d characters)" % MAX_CHAT_LENGTH)
    return value


def _attachments(value: Any) -> Any:
    if value is not None and not (
            isinstance(value, list)
            and all(isinstance(a, dict) and all(isinstance(v, str) for v in a.values()) for a in value)):
        raise ValueError("Attachments must be a list of objects with text values")
    return value


def _flag(value: Any) -> bool:
    if not isinstance(value, bool):
        raise ValueError("'approved' must be true or false")
    return value


class _Message(BaseModel):
    # Fields the host does not judge pass through to the gateway unchanged.
    model_config = ConfigDict(extra="allow")


class ChatMessage(_Message):
    type: Literal["chat"]
    content: Annotated[str, BeforeValidator(_chat_content)] = ""
    attachments: Annotated[Any, BeforeValidator(_attachments)] = None


class ApproveMessage(_Message):
    type: Literal["approve"]
    approval_id: str
    approved: Annotated[bool, BeforeValidator(_flag)] = False

    @model_validator(mode="before")
    @classmethod
    def _needs_id(cls, data: Any) -> Any:
        check_id(data.get("approval_id"), "approval id")
        return data


class ResumeMessage(_Message):
    type: Literal["resume_conversation"]
    conversation_id: str

    @model_validator(mode="before")
    @classmethod
    def _known(cls, data: Any, info: ValidationInfo) -> Any:
        conversation_id = check_id(data.get("conversation_id"), "conversation id")
        exists = (info.context or {}).get("conversation_exists")
        if exists is not None and not exists(conversation_id):
            raise ValueError("Unknown conversation: %s" % conversation_id)
        return data


class HeartbeatMessage(_Message):
    type: Literal["heartbeat_control"]
    action: Any = None
    interval: Any = None

    @model_validator(mode="after")
    def _interval(self) -> "HeartbeatMessage":
        # Only "start" uses the interval.
        if self.action == "start" and self.interval is not None:
            check_interval(self.interval)
        return self


# The messages the host judges, by their "type"; any other type goes to the
# gateway as it is (it answers "ping" and ignores what it does not know).
CLIENT_MESSAGES: dict[str, type[_Message]] = {
    "chat": ChatMessage,
    "approve": ApproveMessage,
    "resume_conversation": ResumeMessage,
    "heartbeat_control": HeartbeatMessage,
}


def message_problem(message: Any, conversation_exists: Callable[[str], bool]) -> str | None:
    """The error text for a client message the host refuses, or None."""
    if not isinstance(message, dict):
        return "Messages must be JSON objects"
    model = CLIENT_MESSAGES.get(message.get("type"))  # type: ignore[arg-type]
    if model is None:
        return None
    try:
        model.model_validate(message, context={"conversation_exists": conversation_exists})
    except ValidationError as exc:
        return _first_problem(exc)
    return None


def _first_problem(exc: ValidationError) -> str:
    error = exc.errors(include_url=False, include_input=False)[0]
    context_error = (error.get("ctx") or {}).get("error")
    if isinstance(context_error, ValueError):
        return str(context_error)
    return "%s: %s" % (".".join(str(part) for part in error["loc"]) or "message", error["msg"])


def frame_problem(event: dict[str, Any], conversation_exists: Callable[[str], bool]) -> str | None:
    """The error text for a received WebSocket frame the host refuses, or None."""
    text = event.get("text")
    if text is None:  # a binary frame: the gateway reads text frames only
        return "Messages must be JSON objects sent as text frames"
    try:
        message = json.loads(text)
    except (ValueError, RecursionError):  # not JSON, or nested deeper than the parser goes
        return "Messages must be JSON objects"
    return message_problem(message, conversation_exists)


Send = Callable[[dict[str, Any]], Awaitable[None]]


class ClientMessageGuard:
    """ASGI middleware: answers refused frames on ``path`` with an error reply.

    A refused frame is not passed on: the gateway never sees it, so no
    service is touched, and the connection stays open.
    """

    def __init__(self, app: Any, conversation_exists: Callable[[str], bool], path: str = "/sockhub") -> None:
        self.app = app
        self.conversation_exists = conversation_exists
        self.path = path

    async def __call__(self, scope: dict[str, Any], receive: Any, send: Send) -> None:
        if scope.get("type") != "websocket" or scope.get("path") != self.path:
            await self.app(scope, receive, send)
            return

        async def checked_receive() -> dict[str, Any]:
            while True:
                event = await receive()
                if event.get("type") != "websocket.receive":
                    return event
                problem = frame_problem(event, self.conversation_exists)
                if problem is None:
                    return event
                await send({"type": "websocket.send",
                            "text": json.dumps({"type": "error", "message": problem})})

        await self.app(scope, checked_receive, send)
