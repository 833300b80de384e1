"""Small in-memory doubles for the host services and the client socket.

Everything here records what it was asked to do and does nothing else.
Scripts (the events an agent streams) are lists whose items are:

- an event object (``ev(...)`` builds one): yielded as is;
- a ``Gate``: the stream waits there until the gate is opened, which holds
  the turn open at that point;
- an exception instance: raised there (a failure midway through the turn).

``Gate`` is built on ``threading.Event`` and polled, so it works across
event loops and threads (a server in a background thread included).
"""

from __future__ import annotations

import asyncio
import itertools
import json
import os
import threading
import time
from collections import deque
from dataclasses import dataclass
from typing import Any, Callable, Iterable

from starlette.websockets import WebSocketDisconnect

try:  # Starlette >= 1.0 raises this RuntimeError subclass for use out of state
    from starlette.websockets import WebSocketDisconnected as _OutOfState
except ImportError:  # pragma: no cover
    _OutOfState = RuntimeError

__all__ = [
    "Gate",
    "FakeEvent",
    "ev",
    "FakeSocket",
    "FakeAgent",
    "FakeConversation",
    "FakeGuardrails",
    "FakeHeartbeat",
    "FakeConfig",
    "FakeMemory",
    "FakeCUAgent",
    "FakeDiscordConnector",
    "FileCall",
    "FakeConnectorManager",
    "FakeBroadcaster",
    "make_state",
    "wait_until",
]


# --------------------------------------------------------------------------
# synchronisation helpers


class Gate:
    """A one-shot, loop-agnostic signal: ``open()`` it, ``await wait()`` for it."""

    def __init__(self, opened: bool = False) -> None:
        self._event = threading.Event()
        if opened:
            self._event.set()

    def open(self) -> None:
        self._event.set()

    @property
    def is_open(self) -> bool:
        return self._event.is_set()

    async def wait(self, timeout: float | None = None) -> None:
        """Wait until opened; raise ``TimeoutError`` after ``timeout`` seconds."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self._event.is_set():
            if deadline is not None and time.monotonic() > deadline:
                raise TimeoutError("gate was not opened within %.2f s" % timeout)
            await asyncio.sleep(0.002)

    def wait_sync(self, timeout: float | None = None) -> bool:
        return self._event.wait(timeout)

    def __repr__(self) -> str:
        return "Gate(open=%r)" % self.is_open


async def wait_until(predicate: Callable[[], Any], timeout: float = 5.0, interval: float = 0.002) -> None:
    """Poll ``predicate`` on the running loop until it is truthy."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError("condition not met within %.2f s" % timeout)
        await asyncio.sleep(interval)


# --------------------------------------------------------------------------
# events


class FakeEvent:
    """An agent event: ``type``, ``data`` and ``to_dict()`` -> ``{"type": ..., **data}``."""

    def __init__(self, type: str, data: dict[str, Any] | None = None) -> None:
        self.type = type
        self.data = {} if data is None else data
        self.to_dict_calls = 0

    def to_dict(self) -> dict[str, Any]:
        self.to_dict_calls += 1
        return {"type": self.type, **self.data}

    def __repr__(self) -> str:
        return "FakeEvent(%r, %r)" % (self.type, self.data)


def ev(type: str, **data: Any) -> FakeEvent:
    """Shorthand: ``ev("text", content="hi")``."""
    return FakeEvent(type, data)


async def _step(item: Any, delay: float) -> bool:
    """Play one script item; True when it is an event to yield."""
    if isinstance(item, Gate):
        await item.wait()
        return False
    if isinstance(item, BaseException):
        raise item
    if delay:
        await asyncio.sleep(delay)
    return True


# --------------------------------------------------------------------------
# the client socket



class FakeSocket:
    """An in-memory stand-in for the framework's ``WebSocket``.

    ``script``: the client's frames, in order. A ``dict`` or ``list`` is sent
    as its JSON text, a ``str`` as is, an exception instance is raised by
    ``receive_text`` at that point. When the script is used up,
    ``receive_text`` raises ``WebSocketDisconnect(1000)``, unless ``live`` is
    true: then it waits for ``feed()`` / ``disconnect()``.

    ``fail_send_from``: 1-based number of the first ``send_json`` call that
    raises ``send_error`` (default ``WebSocketDisconnect(1001)``); that call and
    every later one fail and are not recorded in ``sent``.

    Like Starlette, sends and receives before ``accept()`` or after
    ``close()`` raise a ``RuntimeError`` (Starlette's ``WebSocketDisconnected``),
    and ``send_json`` encodes the data with ``json.dumps`` (so non-JSON data
    raises ``TypeError``). A real send to a client that has gone raises
    ``WebSocketDisconnect(code=1006)``, whose ``str()`` is empty.
    """

    def __init__(
        self,
        script: Iterable[Any] = (),
        *,
        accepted: bool = True,
        live: bool = False,
        fail_send_from: int | None = None,
        send_error: BaseException | None = None,
        name: str = "client",
    ) -> None:
        self._incoming: deque[Any] = deque(script)
        self.live = live
        self.accepted = accepted
        self.fail_send_from = fail_send_from
        self.send_error = send_error if send_error is not None else WebSocketDisconnect(1001)
        self.name = name
        self.sent: list[Any] = []
        self.send_attempts = 0
        self.accept_calls = 0
        self.close_calls: list[tuple[int, str | None]] = []
        self.received = 0

    def __repr__(self) -> str:
        return "FakeSocket(%r)" % self.name

    # --- scripting

    def feed(self, item: Any) -> None:
        """Queue one more client frame (str, dict/list for JSON, or an exception)."""
        self._incoming.append(item)

    def disconnect(self, code: int = 1000) -> None:
        """Make the next ``receive_text`` (after queued frames) raise ``WebSocketDisconnect``."""
        self._incoming.append(WebSocketDisconnect(code))

    # --- the WebSocket API used by the gateway

    async def accept(self, subprotocol: str | None = None, headers: Any = None) -> None:
        self.accept_calls += 1
        self.accepted = True

    async def close(self, code: int = 1000, reason: str | None = None) -> None:
        self.close_calls.append((code, reason))

    async def receive_text(self) -> str:
        self._check_open("receive")
        while not self._incoming:
            if not self.live:
                raise WebSocketDisconnect(1000)
            await asyncio.sleep(0.002)
        item = self._incoming.popleft()
        if isinstance(item, BaseException):
            raise item
        self.received += 1
        if isinstance(item, (dict, list)):
            return json.dumps(item)
        return item

    async def send_json(self, data: Any, mode: str = "text") -> None:
        self.send_attempts += 1
        if self.fail_send_from is not None and self.send_attempts >= self.fail_send_from:
            raise self.send_error
        self._check_open("send")
        json.dumps(data, separators=(",", ":"), ensure_ascii=False)
        self.sent.append(data)

    # --- helpers for assertions

    @property
    def closed(self) -> tuple[int, str | None] | None:
        """The first ``(code, reason)`` passed to ``close``, or None."""
        return self.close_calls[0] if self.close_calls else None

    @property
    def types(self) -> list[Any]:
        """The "type" of every message sent, in order."""
        return [m.get("type") if isinstance(m, dict) else None for m in self.sent]

    def of_type(self, type: str) -> list[dict[str, Any]]:
        return [m for m in self.sent if isinstance(m, dict) and m.get("type") == type]

    def _check_open(self, what: str) -> None:
        if not self.accepted:
            raise _OutOfState('WebSocket is not connected. Need to call "accept" first.')
        if self.close_calls:
            raise _OutOfState('Cannot call "%s" once a close message has been sent.' % what)


# --------------------------------------------------------------------------
# the standard agent


class FakeConversation:
    """``agent.conversation``: start and resume, recorded; optional failures."""

    def __init__(self, ids: Iterable[str] | None = None, *, start_error: BaseException | None = None,
                 resume_error: BaseException | None = None) -> None:
        self._ids = iter(ids) if ids is not None else ("conv-%d" % n for n in itertools.count(1))
        self.start_error = start_error
        self.resume_error = resume_error
        self.started: list[str] = []
        self.resumed: list[Any] = []

    async def start_conversation(self) -> str:
        if self.start_error is not None:
            raise self.start_error
        conversation_id = next(self._ids)
        self.started.append(conversation_id)
        return conversation_id

    async def resume_conversation(self, conversation_id: Any) -> None:
        self.resumed.append(conversation_id)
        if self.resume_error is not None:
            raise self.resume_error


class FakeAgent:
    """The host's standard agent.

    ``events``: the script every turn plays (see the module docstring), or a
    callable ``(user_text) -> script`` for a script per turn.
    ``delay``: seconds to sleep before each event.

    Records: ``calls`` (``(args, kwargs)`` of each ``process_message``),
    ``texts``, ``attachments``, ``cancel_count``, ``active`` / ``max_active``
    (turns being iterated at once), ``turns_started`` / ``turns_finished``;
    ``started`` and ``finished`` are Gates opened when the first turn starts
    iterating / when a turn's iteration ends (by any path).
    """

    def __init__(self, events: Iterable[Any] | Callable[[str], Iterable[Any]] = (), *, delay: float = 0.0,
                 conversation: FakeConversation | None = None) -> None:
        self.events = events if callable(events) else list(events)
        self.delay = delay
        self.conversation = conversation if conversation is not None else FakeConversation()
        self.calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []
        self.cancel_count = 0
        self.active = 0
        self.max_active = 0
        self.turns_started = 0
        self.turns_finished = 0
        self.started = Gate()
        self.finished = Gate()

    @property
    def texts(self) -> list[Any]:
        return [args[0] if args else kwargs.get("user_text") for args, kwargs in self.calls]

    @property
    def attachments(self) -> list[Any]:
        return [kwargs.get("attachments", args[1] if len(args) > 1 else None) for args, kwargs in self.calls]

    def process_message(self, *args: Any, **kwargs: Any):
        self.calls.append((args, kwargs))
        text = args[0] if args else kwargs.get("user_text")
        script = self.events(text) if callable(self.events) else self.events
        return self._turn(script)

    async def _turn(self, script: Iterable[Any]):
        self.turns_started += 1
        self.active += 1
        self.max_active = max(self.max_active, self.active)
        self.started.open()
        try:
            for item in script:
                if await _step(item, self.delay):
                    yield item
        finally:
            self.active -= 1
            self.turns_finished += 1
            self.finished.open()

    def cancel(self) -> None:
        self.cancel_count += 1


# --------------------------------------------------------------------------
# other host services


class FakeGuardrails:
    """``resolve_approval(approval_id, approved)`` -> ``result`` (or raises ``error``)."""

    def __init__(self, result: Any = True, error: BaseException | None = None) -> None:
        self.result = result
        self.error = error
        self.calls: list[tuple[Any, Any]] = []

    def resolve_approval(self, approval_id: Any, approved: Any) -> Any:
        self.calls.append((approval_id, approved))
        if self.error is not None:
            raise self.error
        return self.result


class FakeHeartbeat:
    """Records ``calls`` as ``(name, args)``; attributes are plain and settable."""

    def __init__(self, *, is_running: Any = False, is_paused: Any = False, interval: Any = 300) -> None:
        self.is_running = is_running
        self.is_paused = is_paused
        self.interval = interval
        self.calls: list[tuple[str, tuple[Any, ...]]] = []

    def reset_consecutive(self) -> None:
        self.calls.append(("reset_consecutive", ()))

    def start(self, interval: Any) -> None:
        self.calls.append(("start", (interval,)))

    def stop(self) -> None:
        self.calls.append(("stop", ()))

    def pause(self) -> None:
        self.calls.append(("pause", ()))

    def resume(self) -> None:
        self.calls.append(("resume", ()))

    @property
    def names(self) -> list[str]:
        return [name for name, _ in self.calls]


class FakeConfig:
    """``config.heartbeat.interval``."""

    class _Heartbeat:
        def __init__(self, interval: Any) -> None:
            self.interval = interval

    def __init__(self, heartbeat_interval: Any = 300) -> None:
        self.heartbeat = FakeConfig._Heartbeat(heartbeat_interval)


class FakeMemory:
    """``await get_messages(conversation_id, limit=200)`` -> the stored list (or [])."""

    def __init__(self, messages: dict[Any, list[Any]] | None = None, error: BaseException | None = None) -> None:
        self.messages = messages if messages is not None else {}
        self.error = error
        self.calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []

    async def get_messages(self, *args: Any, **kwargs: Any) -> list[Any]:
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        conversation_id = args[0] if args else kwargs.get("conversation_id")
        return self.messages.get(conversation_id, [])


# --------------------------------------------------------------------------
# the computer-use agent


class FakeCUAgent:
    """``run_task(text)`` plays a script of objects with ``type`` and ``data``.

    ``is_running`` is true while a task is being iterated (and settable);
    ``stop()`` counts and clears it. Records ``tasks`` (the texts).
    """

    def __init__(self, events: Iterable[Any] | Callable[[str], Iterable[Any]] = (), *, delay: float = 0.0,
                 is_running: bool = False) -> None:
        self.events = events if callable(events) else list(events)
        self.delay = delay
        self.is_running = is_running
        self.tasks: list[Any] = []
        self.stop_count = 0
        self.started = Gate()
        self.finished = Gate()

    def run_task(self, user_text: Any):
        self.tasks.append(user_text)
        script = self.events(user_text) if callable(self.events) else self.events
        return self._task(script)

    async def _task(self, script: Iterable[Any]):
        self.is_running = True
        self.started.open()
        try:
            for item in script:
                if await _step(item, self.delay):
                    yield item
        finally:
            self.is_running = False
            self.finished.open()

    def stop(self) -> None:
        self.stop_count += 1
        self.is_running = False


# --------------------------------------------------------------------------
# Discord


@dataclass
class FileCall:
    """One ``send_file`` call, with what the file held at call time."""

    path: Any
    caption: Any
    channel_id: Any
    existed: bool
    data: bytes | None
    positional: tuple[Any, ...] = ()
    keywords: tuple[str, ...] = ()


def _outcome(result: Any, call_args: tuple[Any, ...]) -> Any:
    if isinstance(result, BaseException):
        raise result
    if callable(result):
        return result(*call_args)
    return result


class FakeDiscordConnector:
    """The host's Discord connector; talks to nothing.

    Results: ``message_result`` / ``file_result`` are a mapping to return, an
    exception to raise, or a callable given the call's arguments. Defaults
    report success. ``typing_error``, ``start_error``, ``stop_error`` raise.
    ``delete_file``: remove the file inside ``send_file`` (after reading it).

    Records: ``handler`` and ``handler_calls``; ``start_count``,
    ``stop_count``; ``typing`` (channel ids); ``messages`` (``(text,
    channel_id)``); ``files`` (``FileCall``); ``calls`` (every operation, in
    order, as ``(name, ...)``); ``raw`` (``(name, args, kwargs)``).
    """

    def __init__(
        self,
        *,
        is_configured: Any = True,
        channel_id: Any = "999",
        message_result: Any = None,
        file_result: Any = None,
        typing_error: BaseException | None = None,
        start_error: BaseException | None = None,
        stop_error: BaseException | None = None,
        delete_file: bool = False,
    ) -> None:
        self.is_configured = is_configured
        self._channel_id = channel_id
        self.message_result = message_result
        self.file_result = file_result
        self.typing_error = typing_error
        self.start_error = start_error
        self.stop_error = stop_error
        self.delete_file = delete_file
        self.handler: Callable[..., Any] | None = None
        self.handler_calls = 0
        self.start_count = 0
        self.stop_count = 0
        self.typing: list[Any] = []
        self.messages: list[tuple[Any, Any]] = []
        self.files: list[FileCall] = []
        self.calls: list[tuple[Any, ...]] = []
        self.raw: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = []
        self._message_ids = itertools.count(1)

    def set_message_handler(self, handler: Callable[..., Any]) -> None:
        self.handler_calls += 1
        self.handler = handler
        self.calls.append(("set_message_handler",))

    async def start(self) -> None:
        self.start_count += 1
        self.calls.append(("start",))
        if self.start_error is not None:
            raise self.start_error

    async def stop(self) -> None:
        self.stop_count += 1
        self.calls.append(("stop",))
        if self.stop_error is not None:
            raise self.stop_error

    async def send_typing(self, *args: Any, **kwargs: Any) -> None:
        self.raw.append(("send_typing", args, kwargs))
        channel_id = kwargs.get("channel_id", args[0] if args else None)
        self.typing.append(channel_id)
        self.calls.append(("typing", channel_id))
        if self.typing_error is not None:
            raise self.typing_error

    async def send_message(self, *args: Any, **kwargs: Any) -> Any:
        self.raw.append(("send_message", args, kwargs))
        text = args[0] if args else kwargs.get("text")
        channel_id = kwargs.get("channel_id", args[1] if len(args) > 1 else None)
        self.messages.append((text, channel_id))
        self.calls.append(("message", text, channel_id))
        if self.message_result is None:
            return {"success": True, "message_ids": [next(self._message_ids)], "message": "sent"}
        return _outcome(self.message_result, (text, channel_id))

    async def send_file(self, *args: Any, **kwargs: Any) -> Any:
        self.raw.append(("send_file", args, kwargs))
        path = args[0] if args else kwargs.get("path")
        caption = kwargs.get("caption", args[1] if len(args) > 1 else None)
        channel_id = kwargs.get("channel_id", args[2] if len(args) > 2 else None)
        existed = isinstance(path, (str, os.PathLike)) and os.path.isfile(path)
        data = None
        if existed:
            with open(path, "rb") as fh:
                data = fh.read()
        self.files.append(FileCall(path, caption, channel_id, existed, data, args, tuple(kwargs)))
        self.calls.append(("file", path, caption, channel_id))
        if self.delete_file and existed:
            os.unlink(path)
        if self.file_result is None:
            return {"success": True, "message": "uploaded"}
        return _outcome(self.file_result, (path, caption, channel_id))

    async def deliver(self, text: Any, metadata: Any) -> Any:
        """Act as the bot receiving a message: await the registered handler."""
        if self.handler is None:
            raise RuntimeError("no message handler registered")
        return await self.handler(text, metadata)


class FakeConnectorManager:
    """``get(name)`` -> the connector registered under that name, or None."""

    def __init__(self, connectors: dict[str, Any] | None = None, **named: Any) -> None:
        self.connectors = {**(connectors or {}), **named}
        self.lookups: list[str] = []

    def get(self, name: str) -> Any:
        self.lookups.append(name)
        return self.connectors.get(name)


class FakeBroadcaster:
    """Stands in for the gateway's ``manager``: ``broadcast(message)`` records
    into ``messages`` (or raises ``error``)."""

    def __init__(self, error: BaseException | None = None) -> None:
        self.error = error
        self.messages: list[Any] = []

    async def broadcast(self, message: Any) -> None:
        self.messages.append(message)
        if self.error is not None:
            raise self.error


# --------------------------------------------------------------------------
# a whole state


def make_state(**overrides: Any) -> dict[str, Any]:
    """A fresh application state of doubles; keyword arguments replace entries.

    Defaults: agent=FakeAgent(), cu_agent=None, heartbeat=FakeHeartbeat(),
    guardrails=FakeGuardrails(), config=FakeConfig(), memory=FakeMemory(),
    connector_manager=FakeConnectorManager(discord=FakeDiscordConnector()).
    Pass ``key=None`` to make a service unavailable; delete a key to make it absent.
    """
    state: dict[str, Any] = {
        "agent": FakeAgent(),
        "cu_agent": None,
        "heartbeat": FakeHeartbeat(),
        "guardrails": FakeGuardrails(),
        "config": FakeConfig(),
        "memory": FakeMemory(),
        "connector_manager": FakeConnectorManager(discord=FakeDiscordConnector()),
    }
    state.update(overrides)
    return state
