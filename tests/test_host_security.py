"""The reference host tried as an attacker would: another account on the same
machine, a web page of another site open in the user's browser, a client
that floods the server. Each runs against the real server
(``python -m orvex_host``, uvicorn on 127.0.0.1) and, for the web page, a
real Chromium."""

from __future__ import annotations

import asyncio
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import pytest

from support.chromium import browser  # noqa: F401  (fixture)
from support.reference_host import reference_host

SKILL = '''"""Writes a note."""
async def run(ctx, params):
    return {"path": ctx.write_file("note.txt", params.get("text", "x"))}
'''

OTHER_UID = 65534  # nobody


@pytest.fixture
def home_dir():
    # A home folder as on a desktop: its own folder open to others (0755),
    # so that only the host's own care keeps ~/.orvex private. Not under
    # pytest's temporary folder, which other accounts cannot enter at all.
    root = Path(tempfile.mkdtemp(prefix="orvex-home-", dir="/tmp"))
    os.chmod(root, 0o755)
    yield root
    shutil.rmtree(root, ignore_errors=True)


def _http(base: str, method: str, path: str, token: str | None = None, body: bytes | None = None,
          headers: dict[str, str] | None = None, timeout: float = 30.0) -> tuple[int, dict[str, str], bytes]:
    import urllib.error
    import urllib.request

    request = urllib.request.Request(base + path, data=body, method=method, headers=dict(headers or {}))
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, dict(answer.headers), answer.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


def _run(coroutine) -> object:
    """``asyncio.run`` in a thread of its own (Playwright's sync API keeps a
    loop running in this one)."""
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(1) as pool:
        return pool.submit(asyncio.run, coroutine).result()


def _chat_once(port: int, token: str, text: str) -> None:
    async def run() -> None:
        from websockets.asyncio.client import connect

        async with connect("ws://127.0.0.1:%d/sockhub" % port,
                           additional_headers={"Authorization": "Bearer " + token}) as ws:
            await ws.send(json.dumps({"type": "chat", "content": text}))
            while json.loads(await asyncio.wait_for(ws.recv(), 30))["type"] not in ("done", "cancelled"):
                pass

    _run(run())


# --------------------------------------------------------------------------
# another account on the same machine

# What the other account tries, with the standard library only (it runs as
# "nobody", with the system's Python): every route, the WebSocket handshake
# with a guessed and an empty token, and the files the host wrote.
INTRUDER = r'''
import json, os, socket, sys, urllib.error, urllib.request
port, home, routes = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
report = {"uid": os.getuid(), "http": {}, "files": {}}
for method, path in routes:
    body = b'{"params": {}}' if method == "POST" else None
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method=method,
                                 headers={"Content-Type": "application/json", "Authorization": "Bearer guessed",
                                          "Cookie": "orvex-token-%d=guessed" % port})
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            report["http"][method + " " + path] = [r.status, r.read().decode("utf-8", "replace")]
    except urllib.error.HTTPError as e:
        report["http"][method + " " + path] = [e.code, e.read().decode("utf-8", "replace")]
for name, extra in [("none", ""), ("guessed", "Authorization: Bearer guessed\r\n")]:
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(("GET /sockhub HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n%s\r\n"
               % (port, extra)).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    report["http"]["WS " + name] = [data.split(b"\r\n", 1)[0].decode(), ""]
    s.close()
for folder, dirs, files in os.walk(os.path.join(home, ".orvex")):
    for f in files:
        p = os.path.join(folder, f)
        try:
            report["files"][p] = open(p).read()[:50]
        except OSError as e:
            report["files"][p] = "refused: %s" % e.strerror
try:
    report["listing"] = os.listdir(os.path.join(home, ".orvex"))
except OSError as e:
    report["listing"] = "refused: %s" % e.strerror
print(json.dumps(report))
'''

ROUTES = [("GET", "/"), ("GET", "/skills"), ("GET", "/static/chat.js"), ("GET", "/api/status"),
          ("GET", "/api/conversations"), ("GET", "/api/skills"), ("POST", "/api/skills/writer/run"),
          ("GET", "/api/skills/writer/files/note.txt"), ("GET", "/nosuchpage")]


def test_another_account_gets_nothing(home_dir):
    if os.geteuid() != 0:
        pytest.skip("needs root to run the intruder as another account (uid %d)" % OTHER_UID)
    python = shutil.which("python3", path="/usr/bin:/bin")
    if python is None:
        pytest.skip("no system python3 for the other account")
    (home_dir / ".orvex" / "skills").mkdir(parents=True)
    (home_dir / ".orvex" / "skills" / "writer.py").write_text(SKILL)
    with reference_host(home_dir) as host:
        _chat_once(host.port, host.token, "my private plans")
        status, _, record = _http(host.base, "POST", "/api/skills/writer/run", host.token,
                                  b'{"params": {"text": "private note"}}', {"Content-Type": "application/json"})
        assert status == 200 and json.loads(record)["success"] is True
        conversations = json.loads(_http(host.base, "GET", "/api/conversations", host.token)[2])
        assert conversations and conversations[0]["title"] == "my private plans"

        def as_other() -> None:
            os.setgid(OTHER_UID)
            os.setuid(OTHER_UID)

        done = subprocess.run([python, "-c", INTRUDER, str(host.port), str(home_dir), json.dumps(ROUTES)],
                              preexec_fn=as_other, capture_output=True, text=True, timeout=120, cwd="/")
        assert done.returncode == 0, done.stderr
        report = json.loads(done.stdout)
        assert report["uid"] == OTHER_UID
        for route, (status, body) in report["http"].items():
            if route.startswith("WS "):
                assert status.split()[1] in ("401", "403"), (route, status)
                continue
            assert status == 401, (route, status, body)
            for secret in ("private", "writer", "conversations", "note"):
                assert secret not in body.lower(), (route, body)
        # The skill did not run again for the intruder.
        assert len(list((home_dir / ".orvex" / "skill_output" / "writer").iterdir())) == 1
        # Nor could it read what the host keeps on disk.
        assert isinstance(report["listing"], str) and report["listing"].startswith("refused")
        assert report["files"] == {}
    assert "Bearer guessed" not in host.output()


def test_files_are_the_users_alone_and_mended_at_start(home_dir):
    orvex = home_dir / ".orvex"
    (orvex / "conversations").mkdir(parents=True)
    old = orvex / "conversations" / "old.json"
    old.write_text('{"id": "old", "title": "Old one", "updated": 1, "messages": []}')
    (orvex / "skills").mkdir()
    (orvex / "skills" / "writer.py").write_text(SKILL)
    for path, mode in [(orvex, 0o755), (orvex / "conversations", 0o777), (old, 0o644),
                       (orvex / "skills" / "writer.py", 0o664)]:
        os.chmod(path, mode)
    with reference_host(home_dir) as host:
        _chat_once(host.port, host.token, "something new")
        status, _, _ = _http(host.base, "POST", "/api/skills/writer/run", host.token, b'{"params": {}}',
                             {"Content-Type": "application/json"})
        assert status == 200
        token_file = orvex / "run" / "token"
        assert token_file.read_text().strip() == host.token
        wide = []
        for folder, dirs, files in os.walk(orvex):
            for name in [""] + dirs + files:
                path = Path(folder) / name
                mode = stat.S_IMODE(path.lstat().st_mode)
                if mode & 0o077:
                    wide.append((str(path), oct(mode)))
        assert wide == []
        assert stat.S_IMODE(orvex.stat().st_mode) == 0o700
        assert len(list((orvex / "conversations").iterdir())) == 2
        assert len(list((orvex / "skill_output" / "writer").iterdir())) == 1
    assert "could be read by other accounts" in host.output()
    assert not token_file.exists()  # the launch's token goes with it


# --------------------------------------------------------------------------
# a page of another web site in the user's own browser


ATTACK_PAGE = """<!doctype html>
<html><body>
<iframe id="framed" src="HOST/" width="800" height="600"></iframe>
<form id="form" method="POST" action="HOST/api/skills/writer/run" enctype="text/plain">
<input name='{"params": {"text": "' value='by form"}, "x": ""}'></form>
<script>
window.results = {};
(async () => {
  try {
    const r = await fetch("HOST/api/conversations", { credentials: "include" });
    results.read = "read: " + (await r.text());
  } catch (e) { results.read = "blocked"; }
  for (const type of ["text/plain", "application/json"]) {
    try {
      const r = await fetch("HOST/api/skills/writer/run", { method: "POST", credentials: "include",
        mode: type === "text/plain" ? "no-cors" : "cors", headers: { "Content-Type": type },
        body: JSON.stringify({ params: { text: "by fetch " + type } }) });
      results[type] = "sent " + r.type;
    } catch (e) { results[type] = "blocked"; }
  }
  results.ws = await new Promise((resolve) => {
    const ws = new WebSocket("WSHOST/sockhub");
    ws.onopen = () => { ws.send(JSON.stringify({ type: "chat", content: "from the attacker" })); resolve("open"); };
    ws.onerror = () => resolve("refused");
  });
  results.done = true;
})();
</script></body></html>
"""


def test_a_page_of_another_site_cannot_frame_post_fetch_or_connect(home_dir, browser):
    from starlette.applications import Starlette
    from starlette.responses import HTMLResponse
    from starlette.routing import Route

    from support.servers import serve_app

    (home_dir / ".orvex" / "skills").mkdir(parents=True)
    (home_dir / ".orvex" / "skills" / "writer.py").write_text(SKILL)
    with reference_host(home_dir) as host:
        _chat_once(host.port, host.token, "my private plans")
        page_html = ATTACK_PAGE.replace("WSHOST", "ws://127.0.0.1:%d" % host.port).replace("HOST", host.base)
        attacker = Starlette(routes=[Route("/", lambda request: HTMLResponse(page_html))])
        with serve_app(attacker) as attacker_port:
            context = browser.new_context()
            try:
                # The user opened the printed link: the browser holds the cookie.
                own = context.new_page()
                own.goto(host.url)
                own.wait_for_selector("#conn >> text=Connected")
                assert [c["httpOnly"] and c["sameSite"] == "Strict" for c in context.cookies()] == [True]
                # Another site (another port: same site for cookies, another origin).
                evil = context.new_page()
                evil.goto("http://127.0.0.1:%d/" % attacker_port)
                evil.wait_for_function("() => window.results.done === true", timeout=20000)
                results = evil.evaluate("window.results")
                assert results["read"] == "blocked"
                assert results["application/json"] == "blocked"  # its preflight is not answered
                assert results["ws"] == "refused"
                framed = [f for f in evil.frames if f != evil.main_frame]
                assert framed and framed[0].query_selector("#conn") is None, "the chat page was framed"
                evil.evaluate("document.getElementById('form').submit()")
                evil.wait_for_load_state()
                # Nothing ran: no skill output, no chat from the attacker.
                assert not (home_dir / ".orvex" / "skill_output" / "writer").exists()
                titles = [c["title"] for c in json.loads(_http(host.base, "GET", "/api/conversations",
                                                               host.token)[2])]
                assert titles == ["my private plans"]
            finally:
                context.close()


# --------------------------------------------------------------------------
# the token stays out of logs; limits


def test_the_token_appears_only_on_the_start_line(home_dir):
    import http.cookiejar
    import urllib.request

    with reference_host(home_dir, "--log-level", "debug") as host:
        url = host.url
        # The printed link: redirected to the bare address with the cookie, then admitted.
        jar = http.cookiejar.CookieJar()
        browser_like = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
        with browser_like.open(url, timeout=30) as answer:
            assert answer.status == 200 and answer.url == host.base + "/"
            assert b'id="conn"' in answer.read()
        assert [cookie.name for cookie in jar] == ["orvex-token-%d" % host.port]
        assert _http(host.base, "GET", "/?token=wrong" + host.token)[0] == 401
        assert _http(host.base, "GET", "/api/status", "x" + host.token)[0] == 401
        _chat_once(host.port, host.token, "hello")
        assert _http(host.base, "POST", "/api/skills/nope/run", host.token, b"{}",
                     {"Content-Type": "application/json"})[0] == 404
    output = host.output()
    assert output.count(host.token) == 1, [line for line in output.splitlines() if host.token in line]
    assert [line for line in output.splitlines() if host.token in line][0].startswith(
        "Orvex host listening on " + url)


def test_bodies_and_frames_over_the_caps_are_refused(home_dir):
    env = {"ORVEX_MAX_BODY_BYTES": "65536", "ORVEX_MAX_FRAME_BYTES": "262144"}
    (home_dir / ".orvex" / "skills").mkdir(parents=True)
    (home_dir / ".orvex" / "skills" / "writer.py").write_text(SKILL)
    with reference_host(home_dir, env=env) as host:
        json_type = {"Content-Type": "application/json"}
        big = b'{"params": {"text": "' + b"x" * 200_000 + b'"}}'
        assert _http(host.base, "POST", "/api/skills/writer/run", host.token, big, json_type)[0] == 413
        # Sent without a length, in pieces: refused once the cap is passed.

        async def chunked() -> bytes:
            reader, writer = await asyncio.open_connection("127.0.0.1", host.port)
            writer.write(b"POST /api/skills/writer/run HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
                         b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" % host.token.encode())
            # Just past the cap (9 × 8 KiB against 64 KiB), then wait for the
            # answer: bytes the server never reads would make its close a
            # reset, which can drop the answer before this side reads it.
            for _ in range(9):
                writer.write(b"2000\r\n" + b" " * 0x2000 + b"\r\n")
            await writer.drain()
            head = await asyncio.wait_for(reader.read(200), 30)
            writer.close()
            return head

        assert _run(chunked()).startswith(b"HTTP/1.1 413")
        assert _http(host.base, "POST", "/api/skills/writer/run", host.token, b'{"params": {}}',
                     {"Content-Type": "text/plain"})[0] == 415
        assert not (home_dir / ".orvex" / "skill_output" / "writer").exists()

        async def frames() -> tuple[int, str]:
            from websockets.asyncio.client import connect
            from websockets.exceptions import ConnectionClosed

            async with connect("ws://127.0.0.1:%d/sockhub" % host.port, max_size=None,
                               additional_headers={"Authorization": "Bearer " + host.token}) as ws:
                await ws.send(json.dumps({"type": "chat", "content": "fits", "attachments": []}))
                while json.loads(await asyncio.wait_for(ws.recv(), 30))["type"] != "done":
                    pass
                await ws.send(json.dumps({"type": "chat", "content": "y" * 300_000}))
                try:
                    while True:
                        await asyncio.wait_for(ws.recv(), 30)
                except ConnectionClosed as closed:
                    return closed.rcvd.code if closed.rcvd else 1006, ""
            return 0, "not closed"

        code, _ = _run(frames())
        assert code == 1009  # message too big
        assert _http(host.base, "GET", "/api/status", host.token)[0] == 200


# --------------------------------------------------------------------------
# floods leave the token holder's page answering


def _status_answers(host, deadline: float) -> bool:
    """/api/status answers the token holder within ``deadline`` seconds (a
    bound on liveness: the server is not measured here)."""
    try:
        return _http(host.base, "GET", "/api/status", host.token, timeout=deadline)[0] == 200
    except OSError:
        return False


def test_slow_and_silent_connections_are_closed(home_dir):
    with reference_host(home_dir, env={"ORVEX_HEADER_TIMEOUT": "1"}) as host:
        silent, slow = [], []
        for _ in range(100):
            silent.append(socket.create_connection(("127.0.0.1", host.port)))
            s = socket.create_connection(("127.0.0.1", host.port))
            s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # and never the end of the head
            slow.append(s)
        assert _status_answers(host, 30)
        for s in silent + slow:
            s.settimeout(30)
            assert s.recv(100) == b""  # closed by the server
            s.close()


def test_a_descriptor_flood_leaves_the_users_status_answering(home_dir):
    # 256 descriptors, soft and hard: the start cannot raise it, and 400
    # connections are far more than fit.
    with reference_host(home_dir, env={"ORVEX_HEADER_TIMEOUT": "2"}, open_files=256) as host:
        flood = []
        started = time.monotonic()
        try:
            for i in range(400):
                s = socket.socket()
                s.setblocking(False)
                try:
                    s.connect(("127.0.0.1", host.port))
                except BlockingIOError:
                    pass
                flood.append(s)
            time.sleep(1.5)
            assert _status_answers(host, 60)
        finally:
            for s in flood:
                s.close()
        elapsed = time.monotonic() - started
        assert _status_answers(host, 60)
    reports = [line for line in host.output().splitlines() if "Too many open files" in line
               or "out of system resource" in line]
    assert reports, host.output()[-3000:]
    # At most one a second, each with its count, and no tracebacks.
    assert len(reports) <= elapsed + 3, reports
    assert all("more such reports" in line for line in reports), reports
    assert "Traceback" not in host.output()


def test_the_start_raises_the_open_files_limit_to_the_hard_one(home_dir):
    import resource

    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard <= 1024:
        pytest.skip("the hard limit of open files here is %d: nothing to raise" % hard)
    with reference_host(home_dir, open_files=1024, open_files_hard=hard) as host:
        limits = Path("/proc/%d/limits" % host.process.pid).read_text()
        line = next(l for l in limits.splitlines() if l.startswith("Max open files"))
        soft = line.split()[3]
        assert soft == line.split()[4] or int(soft) > 1024, line
        assert "open files:" not in host.output()


def test_open_hands_the_browser_a_private_file_not_the_token(home_dir, tmp_path):
    seen = tmp_path / "browser-args.txt"
    browser_command = tmp_path / "browser.sh"
    browser_command.write_text('#!/bin/sh\nprintf "%%s\\n" "$@" >> %s\n' % seen)
    browser_command.chmod(0o755)
    with reference_host(home_dir, "--open", env={"BROWSER": "%s %%s" % browser_command}) as host:
        deadline = time.monotonic() + 30
        while not seen.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        args = seen.read_text().split()
        assert len(args) == 1 and args[0].startswith("file://") and host.token not in args[0]
        opened = Path(args[0][len("file://"):])
        assert stat.S_IMODE(opened.stat().st_mode) == 0o600
        assert host.url in opened.read_text()
    assert not opened.exists()
