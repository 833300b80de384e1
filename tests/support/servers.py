"""Run an ASGI application under uvicorn on 127.0.0.1 with an ephemeral port.

Helpers:

``serve_app(app)``
    Synchronous context manager. The server runs on its own event loop in a
    daemon thread; yields the port. Use it from plain tests, or from async
    tests when the server must not share the test's loop (note that leaving
    the block then blocks the test's loop for the shutdown, well under 1 s).

``serve_app_async(app)``
    Asynchronous context manager. By default the server runs as a task on the
    *current* event loop, so asyncio objects created in the test (events,
    locks, the doubles' gates) are safe to use inside the app. Pass
    ``in_thread=True`` to get the threaded server without blocking the loop
    while it starts and stops.

``standin_host(*args, env=...)``
    Runs ``python -m orvex_standin`` as a separate process on a free port;
    yields a ``StandinHost`` (``port``, ``url`` of /sockhub, ``log_text()``).
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import re
import socket
import subprocess
import sys
import threading
import time
from typing import Any, AsyncIterator, Iterator

import uvicorn

HOST = "127.0.0.1"
_START_TIMEOUT = 10.0
_STOP_TIMEOUT = 2.0


class _TestServer(uvicorn.Server):
    """A uvicorn server that never touches the process's signal handlers."""

    def capture_signals(self):  # type: ignore[override]
        return contextlib.nullcontext()


def _make_server(app: Any, ws: str, log_level: str) -> tuple[_TestServer, socket.socket, int]:
    config = uvicorn.Config(
        app,
        host=HOST,
        port=0,
        ws=ws,
        log_level=log_level,
        lifespan="off",
        access_log=False,
        # Bounded wait for open connections at shutdown; a float works at run time.
        timeout_graceful_shutdown=0.5,  # type: ignore[arg-type]
    )
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((HOST, 0))
    sock.set_inheritable(True)
    port = sock.getsockname()[1]
    return _TestServer(config), sock, port


def _start_thread(server: _TestServer, sock: socket.socket) -> threading.Thread:
    thread = threading.Thread(
        target=server.run, kwargs={"sockets": [sock]}, name="uvicorn-test-server", daemon=True
    )
    thread.start()
    deadline = time.monotonic() + _START_TIMEOUT
    while not server.started:
        if not thread.is_alive():
            sock.close()
            raise RuntimeError("uvicorn test server failed to start (see its log output)")
        if time.monotonic() > deadline:
            server.should_exit = True
            raise RuntimeError("uvicorn test server did not start within %.0f s" % _START_TIMEOUT)
        time.sleep(0.005)
    return thread


def _stop_thread(server: _TestServer, thread: threading.Thread, sock: socket.socket) -> None:
    server.should_exit = True
    thread.join(_STOP_TIMEOUT)
    if thread.is_alive():
        server.force_exit = True
        thread.join(_STOP_TIMEOUT)
    sock.close()


@contextlib.contextmanager
def serve_app(app: Any, *, ws: str = "auto", log_level: str = "warning") -> Iterator[int]:
    """Serve ``app`` from a background thread; yield the port on 127.0.0.1."""
    server, sock, port = _make_server(app, ws, log_level)
    thread = _start_thread(server, sock)
    try:
        yield port
    finally:
        _stop_thread(server, thread, sock)


@contextlib.asynccontextmanager
async def serve_app_async(
    app: Any, *, in_thread: bool = False, ws: str = "auto", log_level: str = "warning"
) -> AsyncIterator[int]:
    """Serve ``app`` on the running loop (or a thread); yield the port on 127.0.0.1."""
    server, sock, port = _make_server(app, ws, log_level)
    if in_thread:
        thread = await asyncio.to_thread(_start_thread, server, sock)
        try:
            yield port
        finally:
            await asyncio.to_thread(_stop_thread, server, thread, sock)
        return

    task = asyncio.get_running_loop().create_task(server.serve(sockets=[sock]))
    deadline = time.monotonic() + _START_TIMEOUT
    while not server.started:
        if task.done():
            sock.close()
            task.result()  # re-raise the start-up failure if there is one
            raise RuntimeError("uvicorn test server failed to start (see its log output)")
        if time.monotonic() > deadline:
            task.cancel()
            raise RuntimeError("uvicorn test server did not start within %.0f s" % _START_TIMEOUT)
        await asyncio.sleep(0.005)
    try:
        yield port
    finally:
        server.should_exit = True
        try:
            await asyncio.wait_for(asyncio.shield(task), _STOP_TIMEOUT)
        except asyncio.TimeoutError:
            server.force_exit = True
            task.cancel()
            with contextlib.suppress(asyncio.CancelledError, Exception):
                await task
        finally:
            sock.close()


# --------------------------------------------------------------------------
# the stand-in host as a separate process


class StandinHost:
    """A running ``python -m orvex_standin``: ``port``, ``url`` (the /sockhub
    WebSocket URL), ``process``, and ``log_lines()`` (its stderr so far)."""

    def __init__(self, process: Any, port: int, lines: list[str]) -> None:
        self.process = process
        self.port = port
        self.url = "ws://%s:%d/sockhub" % (HOST, port)
        self._lines = lines

    def log_lines(self) -> list[str]:
        return list(self._lines)

    def log_text(self) -> str:
        return "".join(self._lines)


@contextlib.contextmanager
def standin_host(*args: str, env: dict[str, str] | None = None, timeout: float = 20.0) -> Iterator[StandinHost]:
    """Start the stand-in host on a free port; stop it (SIGTERM, then SIGKILL) on exit.

    ``args`` are extra command-line arguments; ``env`` entries are added to
    the current environment (a value of None removes the variable).
    Raises RuntimeError with the process output when it does not come up.
    """
    full_env = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    full_env.setdefault("PYTHONUNBUFFERED", "1")
    proc = subprocess.Popen(
        [sys.executable, "-m", "orvex_standin", "--port", "0", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
        env=full_env,
    )
    err_lines: list[str] = []
    out_lines: list[str] = []
    announced = threading.Event()

    def read_stderr() -> None:
        for line in iter(proc.stderr.readline, ""):
            err_lines.append(line)

    def read_stdout() -> None:
        for line in iter(proc.stdout.readline, ""):
            out_lines.append(line)
            if line.startswith("Orvex stand-in host listening on "):
                announced.set()

    readers = [threading.Thread(target=read_stdout, daemon=True),
               threading.Thread(target=read_stderr, daemon=True)]
    for reader in readers:
        reader.start()
    try:
        deadline = time.monotonic() + timeout
        while not announced.wait(0.05):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(
                    "stand-in host did not start (exit code %r)\nstdout:\n%s\nstderr:\n%s"
                    % (proc.poll(), "".join(out_lines), "".join(err_lines))
                )
        line = next(l for l in out_lines if l.startswith("Orvex stand-in host listening on "))
        match = re.fullmatch(r"Orvex stand-in host listening on ws://127\.0\.0\.1:(\d+)/sockhub\n?", line)
        if not match:
            raise RuntimeError("unexpected start-up line: %r" % line)
        yield StandinHost(proc, int(match.group(1)), err_lines)
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)
        for reader in readers:
            reader.join(5)
        proc.stdout.close()
        proc.stderr.close()
