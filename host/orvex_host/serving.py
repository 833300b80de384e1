"""What keeps the server answering its user while others press on it.

- ``HeaderDeadline``: uvicorn's HTTP protocol, closing a connection that has
  not sent a complete request head within the deadline (uvicorn itself
  waits for ever for a first request, and a byte at a time keeps an idle
  keep-alive connection open);
- ``raise_descriptor_limit``: the soft limit of open files up to the hard one;
- ``OutOfFilesFilter``: "Too many open files" reported at most once a second,
  with the number of reports it stands for, instead of one per attempt.
"""

from __future__ import annotations

import asyncio
import errno
import logging
import time
from typing import Any

import h11
from uvicorn.protocols.http.h11_impl import H11Protocol

RESOURCE_ERRNOS = {errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM}


def header_deadline_protocol(seconds: float) -> type[H11Protocol]:
    """An ``H11Protocol`` whose connections must send each request head
    within ``seconds`` of being opened or of the previous response."""

    class HeaderDeadline(H11Protocol):
        header_timeout = seconds

        def connection_made(self, transport: Any) -> None:  # type: ignore[override]
            super().connection_made(transport)
            self._arm_header_deadline()

        def on_response_complete(self) -> None:
            super().on_response_complete()
            if not self.transport.is_closing():
                self._arm_header_deadline()

        def connection_lost(self, exc: Exception | None) -> None:
            self._disarm_header_deadline()
            super().connection_lost(exc)

        def _arm_header_deadline(self) -> None:
            self._disarm_header_deadline()
            self._header_timer = self.loop.call_later(self.header_timeout, self._header_deadline_passed)

        def _disarm_header_deadline(self) -> None:
            timer = getattr(self, "_header_timer", None)
            if timer is not None:
                timer.cancel()
                self._header_timer = None

        def _header_deadline_passed(self) -> None:
            self._header_timer = None
            # A request whose head arrived (h11 has left IDLE: its body, its
            # response or an upgrade to a WebSocket is under way) is not ours
            # to end.
            if self.conn.their_state is h11.IDLE and not self.transport.is_closing():
                self.transport.close()

    return HeaderDeadline


def raise_descriptor_limit() -> tuple[int, int] | None:
    """Raise the soft limit of open files to the hard limit; the (old, new)
    soft limits, or None where there is no such limit."""
    try:
        import resource
    except ImportError:  # not on this platform
        return None
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = hard
    if wanted == resource.RLIM_INFINITY:
        wanted = max(soft, 1 << 20)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
        except (ValueError, OSError):
            return soft, soft
        return soft, wanted
    return soft, soft


def _is_out_of_files(record: logging.LogRecord) -> bool:
    exc = record.exc_info[1] if record.exc_info else None
    if isinstance(exc, OSError) and exc.errno in RESOURCE_ERRNOS:
        return True
    try:
        text = record.getMessage()
    except Exception:  # a record whose arguments do not format: not ours to judge
        return False
    return "Too many open files" in text or "out of system resource" in text


class OutOfFilesFilter(logging.Filter):
    """Lets one "out of descriptors" record through per ``interval`` seconds.

    The record that passes says how many were held back since the last one;
    the others are dropped. Other records pass untouched.
    """

    def __init__(self, interval: float = 1.0) -> None:
        super().__init__()
        self.interval = interval
        self._last = -float("inf")
        self._held = 0

    def filter(self, record: logging.LogRecord) -> bool:
        if not _is_out_of_files(record):
            return True
        now = time.monotonic()
        if now - self._last < self.interval:
            self._held += 1
            return False
        held, self._held, self._last = self._held, 0, now
        record.msg = "Too many open files: new connections wait (%d more such reports since the last)" % held
        record.args = ()
        record.exc_info = None
        record.exc_text = None
        record.stack_info = None
        return True


class SecretFilter(logging.Filter):
    """Writes ``[token]`` in place of the secret in any record (a library
    that logs request headers at debug level would show it otherwise)."""

    def __init__(self, secret: str) -> None:
        super().__init__()
        self.secret = secret

    def filter(self, record: logging.LogRecord) -> bool:
        try:
            text = record.getMessage()
        except Exception:  # a record whose arguments do not format: leave it to the handler
            return True
        if self.secret in text:
            record.msg, record.args = text.replace(self.secret, "[token]"), ()
        if record.exc_info and self.secret in logging.Formatter().formatException(record.exc_info):
            record.exc_text = logging.Formatter().formatException(record.exc_info).replace(self.secret, "[token]")
        return True


def install_log_filters(secret: str, *loggers: str) -> OutOfFilesFilter:
    """Put the filters above on the handlers of the root logger and of
    ``loggers`` (uvicorn's loggers have handlers of their own)."""
    out_of_files = OutOfFilesFilter()
    secrets = SecretFilter(secret)
    seen: set[int] = set()
    for name in ("", *loggers):
        for handler in logging.getLogger(name).handlers:
            if id(handler) not in seen:
                seen.add(id(handler))
                handler.addFilter(secrets)
                handler.addFilter(out_of_files)
    return out_of_files


class _BatchEndsWhenOutOfFiles:
    """The listening socket as the loop's accept batch sees it: after one
    accept() has failed for want of descriptors, the rest of the batch finds
    the queue empty."""

    def __init__(self, sock: Any) -> None:
        self.sock = sock
        self.out_of_files = False

    def accept(self) -> Any:
        if self.out_of_files:
            raise BlockingIOError(errno.EAGAIN, "this batch ran out of descriptors")
        try:
            return self.sock.accept()
        except OSError as exc:
            if exc.errno in RESOURCE_ERRNOS:
                self.out_of_files = True
            raise

    def __getattr__(self, name: str) -> Any:
        return getattr(self.sock, name)


class HostLoop(asyncio.SelectorEventLoop):
    """asyncio's loop, with one fault of its accept loop mended.

    When accept() fails with EMFILE, CPython (3.11 to 3.13) stops watching
    the socket and retries a second later, but goes on with the rest of its
    batch (uvicorn's backlog, 2048): each further attempt fails, is logged
    with a traceback and schedules one more retry, thousands a second, and
    at shutdown those retries raise on the closed socket. Here the batch ends
    at the first such failure, and a retry finds a closed socket quietly.
    """

    def _accept_connection(self, protocol_factory: Any, sock: Any, *args: Any, **kwargs: Any) -> Any:
        if isinstance(sock, _BatchEndsWhenOutOfFiles):
            sock = sock.sock
        return super()._accept_connection(  # type: ignore[misc]
            protocol_factory, _BatchEndsWhenOutOfFiles(sock), *args, **kwargs)

    def _start_serving(self, protocol_factory: Any, sock: Any, *args: Any, **kwargs: Any) -> Any:
        if isinstance(sock, _BatchEndsWhenOutOfFiles):
            sock = sock.sock
        if sock.fileno() < 0:  # the server closed while a retry was waiting
            return None
        return super()._start_serving(protocol_factory, sock, *args, **kwargs)  # type: ignore[misc]


def host_loop() -> asyncio.AbstractEventLoop:
    """uvicorn's loop factory for the host (``loop="orvex_host.serving:host_loop"``)."""
    return HostLoop()
