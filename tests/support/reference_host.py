"""The reference host as its user starts it: ``python -m orvex_host`` in a
process of its own, under a home folder of the test's.

``reference_host(home, *args, env=..., open_files=N, open_files_hard=M)``
(``open_files``: the soft limit of open files the host starts with; the hard
limit is the same unless given) yields a ``RunningHost``
(``port``, ``url`` (the printed link), ``token``, ``output()``: what it
printed and logged so far) and stops it with Ctrl-C (SIGINT) on exit.
"""

from __future__ import annotations

import contextlib
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Iterator

LISTENING = re.compile(r"Orvex host listening on (http://127\.0\.0\.1:(\d+)/\?token=([A-Za-z0-9_-]+)) ")


class RunningHost:
    def __init__(self, process: subprocess.Popen, lines: list[str], url: str, port: int, token: str) -> None:
        self.process = process
        self.url = url
        self.port = port
        self.token = token
        self.base = "http://127.0.0.1:%d" % port
        self._lines = lines

    def output(self) -> str:
        return "".join(self._lines)


@contextlib.contextmanager
def reference_host(home: Path, *args: str, env: dict[str, str] | None = None, open_files: int | None = None,
                   open_files_hard: int | None = None, timeout: float = 60.0) -> Iterator[RunningHost]:
    full_env = {k: v for k, v in os.environ.items()
                if not k.startswith("ORVEX_") and k not in ("ANTHROPIC_API_KEY", "DISCORD_BOT_TOKEN")}
    full_env.update(HOME=str(home), PYTHONUNBUFFERED="1", ORVEX_COMPUTER_USE="off", **(env or {}))

    def limit() -> None:
        if open_files is not None:
            import resource

            hard = open_files if open_files_hard is None else open_files_hard
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, hard))

    process = subprocess.Popen([sys.executable, "-m", "orvex_host", "--port", "0", *args], env=full_env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, preexec_fn=limit)
    lines: list[str] = []
    found: list[re.Match] = []
    ready = threading.Event()

    def read() -> None:
        for line in iter(process.stdout.readline, ""):
            lines.append(line)
            match = LISTENING.search(line)
            if match and not found:
                found.append(match)
                ready.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + timeout
        while not ready.wait(0.05):
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the host did not start (exit code %r):\n%s" % (process.poll(), "".join(lines)))
        match = found[0]
        yield RunningHost(process, lines, match.group(1), int(match.group(2)), match.group(3))
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
            try:
                process.wait(15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(5)
        reader.join(5)
        process.stdout.close()
