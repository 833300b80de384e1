"""What the host accepts from browser clients, checked before anything changes.

The gateway hands values from client messages to the host's services
unchanged (a heartbeat interval, a conversation id, an approval id). The
services refuse bad values themselves (``ValueError``); ``ClientMessageGuard``
checks the same rules on each incoming WebSocket frame first, so that a bad
value gets an error reply on the same connection and never reaches a
service.
"""

from __future__ import annotations

import json
import math
import re
from typing import Any, Awaitable, Callable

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


def message_problem(message: Any, conversation_exists: Callable[[str], bool]) -> str | None:
    """The error text for a client message the host refuses, or None."""
    if not isinstance(message, dict):
        return "Messages must be JSON objects"
    kind = message.get("type")
    try:
        if kind == "chat":
            content = message.get("content", "")
            if not isinstance(content, str):
                return "Chat content must be text"
            if len(content) > MAX_CHAT_LENGTH:
                return "Chat message too long (at most %d characters)" % MAX_CHAT_LENGTH
            attachments = message.get("attachments")
            if attachments is not None and not (
                    isinstance(attachments, list)
                    and all(isinstance(a, dict) and all(isinstance(v, str) for v in a.values())
                            for a in attachments)):
                return "Attachments must be a list of objects with text values"
        elif kind == "approve":
            check_id(message.get("approval_id"), "approval id")
            if not isinstance(message.get("approved", False), bool):
                return "'approved' must be true or false"
        elif kind == "resume_conversation":
            conversation_id = check_id(message.get("conversation_id"), "conversation id")
            if not conversation_exists(conversation_id):
                return "Unknown conversation: %s" % conversation_id
        elif kind == "heartbeat_control":
            if message.get("action") == "start" and message.get("interval") is not None:
                check_interval(message["interval"])
    except ValueError as exc:
        return str(exc)
    return None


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
