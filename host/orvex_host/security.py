"""Who may use the host, and what every response says about itself.

The host runs shell commands, edits files and drives the screen for one
user, so it does what local notebook and editor servers do:

- a secret per launch (``AccessToken``), printed at start inside the link
  the user opens; opening that link stores it in an ``HttpOnly``,
  ``SameSite=Strict`` cookie and redirects to the bare URL (``TokenLink``);
- every route and the ``/sockhub`` handshake depend on ``require_access``:
  the cookie or an ``Authorization: Bearer`` header, compared in constant
  time, or HTTP 401 (a WebSocket is refused before it is accepted);
- ``SecurityHeaders`` puts a Content-Security-Policy that forbids framing,
  ``X-Frame-Options``, ``nosniff`` and ``no-referrer`` on every response;
- ``RequestLimits`` takes ``application/json`` bodies only (415), so every
  cross-site write needs a preflight, and refuses a body over the cap (413)
  without reading the rest of it;
- ``OriginRule``: a WebSocket handshake or a write carrying an Origin must
  come from this host's own pages (Starlette's ``TrustedHostMiddleware``
  holds the Host rule beside it).
"""

from __future__ import annotations

import hmac
import json
import os
import secrets
import stat
from pathlib import Path
from typing import Any, Awaitable, Callable
from urllib.parse import parse_qsl, urlencode, urlsplit

from fastapi import HTTPException
from starlette.exceptions import WebSocketException
from starlette.requests import HTTPConnection
from starlette.responses import HTMLResponse, JSONResponse, PlainTextResponse, RedirectResponse, Response

Scope = dict[str, Any]
Receive = Callable[[], Awaitable[dict[str, Any]]]
Send = Callable[[dict[str, Any]], Awaitable[None]]

LOCAL_HOSTS = ["127.0.0.1", "localhost"]
TOKEN_PARAM = "token"

CONTENT_SECURITY_POLICY = "; ".join([
    "default-src 'self'",
    "img-src 'self' data: blob:",   # screenshots arrive as data: URLs
    "style-src 'self'",
    "script-src 'self'",
    "connect-src 'self'",
    "object-src 'none'",
    "frame-ancestors 'none'",
    "base-uri 'none'",
    "form-action 'self'",
])

SECURITY_HEADERS = [
    (b"content-security-policy", CONTENT_SECURITY_POLICY.encode()),
    (b"x-frame-options", b"DENY"),
    (b"x-content-type-options", b"nosniff"),
    (b"referrer-policy", b"no-referrer"),
    (b"cross-origin-opener-policy", b"same-origin"),
    (b"cross-origin-resource-policy", b"same-origin"),
]

UNAUTHORISED_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Orvex: not authorised</title></head>
<body style="font: 16px system-ui, sans-serif; max-width: 36em; margin: 4em auto; line-height: 1.5">
<h1>Not authorised</h1>
<p>This Orvex host answers only its own user. Open the link the host printed when it
started (<code>http://127.0.0.1:PORT/?token=…</code>), or the page it opened for you.</p>
</body></html>
"""


class AccessToken:
    """The secret that admits a client: the pinned one, or a new one per launch."""

    def __init__(self, value: str | None = None) -> None:
        self._value = value or secrets.token_urlsafe(32)
        self._bytes = self._value.encode()

    def reveal(self) -> str:
        return self._value

    def matches(self, candidate: str | None) -> bool:
        if not candidate:
            return False
        return hmac.compare_digest(candidate.encode("utf-8", "surrogateescape"), self._bytes)

    def __repr__(self) -> str:
        return "AccessToken(**********)"


def cookie_name(port: int | None) -> str:
    # Browsers keep cookies per host name, not per port: another local
    # server must not receive (or overwrite) this one's.
    return "orvex-token-%s" % (port or "any")


def _port(conn: HTTPConnection) -> int | None:
    server = conn.scope.get("server")
    return server[1] if server else None


def presented_token(conn: HTTPConnection) -> str | None:
    auth = conn.headers.get("authorization", "")
    scheme, _, value = auth.partition(" ")
    if scheme.lower() == "bearer" and value.strip():
        return value.strip()
    return conn.cookies.get(cookie_name(_port(conn)))


def require_access(conn: HTTPConnection) -> None:
    """The dependency of every route: the token holder only, before any work."""
    token: AccessToken = conn.app.state.access_token
    if token.matches(presented_token(conn)):
        return
    if conn.scope["type"] == "websocket":
        raise WebSocketException(code=1008, reason="Not authorised")
    raise HTTPException(401, "Not authorised: open the link the host printed at start",
                        headers={"WWW-Authenticate": "Bearer"})


def unauthorised_response(conn: HTTPConnection, exc: HTTPException) -> Response:
    """401: the small page for a browser on a page route, JSON for the API."""
    if conn.scope["path"].startswith("/api/"):
        return JSONResponse({"detail": exc.detail}, 401, headers=exc.headers)
    headers = dict(exc.headers or {})
    # Its own policy: the page is one inline-styled document and nothing else.
    headers["Content-Security-Policy"] = ("default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; "
                                          "base-uri 'none'; form-action 'none'")
    return HTMLResponse(UNAUTHORISED_PAGE, 401, headers=headers)


class TokenLink:
    """``GET /?token=…``: a right token becomes the cookie and the address
    loses it (303 to the same path); a wrong one is answered by the routes
    like no token at all."""

    def __init__(self, app: Any, token: AccessToken) -> None:
        self.app = app
        self.token = token

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http" or scope["method"] not in ("GET", "HEAD") \
                or TOKEN_PARAM.encode() not in scope.get("query_string", b""):
            await self.app(scope, receive, send)
            return
        conn = HTTPConnection(scope)
        query = parse_qsl(scope["query_string"].decode("latin-1"), keep_blank_values=True)
        given = [value for key, value in query if key == TOKEN_PARAM]
        token = self.token
        if not given or not token.matches(given[-1]):
            await self.app(scope, receive, send)
            return
        rest = urlencode([(k, v) for k, v in query if k != TOKEN_PARAM])
        response = RedirectResponse(scope["path"] + ("?" + rest if rest else ""), status_code=303)
        response.set_cookie(cookie_name(_port(conn)), token.reveal(), httponly=True, samesite="strict",
                            path="/", secure=scope.get("scheme") == "https")
        response.headers["Cache-Control"] = "no-store"
        await response(scope, receive, send)


class SecurityHeaders:
    """Adds the headers above to every HTTP response (a route's own
    Content-Security-Policy, such as a skill output's ``sandbox``, stays)."""

    def __init__(self, app: Any) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return

        async def send_with_headers(message: dict[str, Any]) -> None:
            if message["type"] == "http.response.start":
                headers = list(message.get("headers", []))
                present = {name.lower() for name, _ in headers}
                headers += [(name, value) for name, value in SECURITY_HEADERS if name not in present]
                message = {**message, "headers": headers}
            await send(message)

        await self.app(scope, receive, send_with_headers)


class RequestLimits:
    """Writes take JSON only, and at most ``max_body`` bytes of it.

    The body is read here, chunk by chunk, and refused with 413 as soon as it
    passes the cap (the connection is closed rather than read to its end);
    what fits is handed to the application unchanged.
    """

    WRITES = {"POST", "PUT", "PATCH", "DELETE"}

    def __init__(self, app: Any, max_body: int, token: AccessToken) -> None:
        self.app = app
        self.max_body = max_body
        self.token = token

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http" or scope["method"] not in self.WRITES:
            await self.app(scope, receive, send)
            return
        if not self.token.matches(presented_token(HTTPConnection(scope))):
            # Not one byte of a stranger's body is read: the route's
            # dependency answers 401 with an empty body in its place.
            await self.app(scope, _empty_body(receive), send)
            return
        headers = dict(scope.get("headers") or [])
        media_type = headers.get(b"content-type", b"").split(b";")[0].strip().lower()
        if media_type != b"application/json":
            await _refuse(scope, receive, send, 415, "Requests must send application/json")
            return
        try:
            declared = int(headers.get(b"content-length", b"0"))
        except ValueError:
            declared = 0
        if declared > self.max_body:
            await _refuse(scope, receive, send, 413, "Request body too large (at most %d bytes)" % self.max_body)
            return
        chunks, size = [], 0
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                return
            chunk = message.get("body", b"")
            size += len(chunk)
            if size > self.max_body:
                await _refuse(scope, receive, send, 413,
                              "Request body too large (at most %d bytes)" % self.max_body)
                return
            chunks.append(chunk)
            if not message.get("more_body", False):
                break
        body = b"".join(chunks)
        replayed = False

        async def replay() -> dict[str, Any]:
            nonlocal replayed
            if not replayed:
                replayed = True
                return {"type": "http.request", "body": body, "more_body": False}
            return await receive()

        await self.app(scope, replay, send)


class OriginRule:
    """Refuses what a page of another web site makes the user's browser send.

    A WebSocket handshake or a write carrying an Origin must come from this
    host's own pages (same host and port as the request's Host). Requests
    without an Origin (scripts, tests) are not judged here; the token still
    is. A Host or Origin that does not parse names no page of ours.
    """

    def __init__(self, app: Any) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] in ("http", "websocket") and not self._allowed(scope):
            if scope["type"] == "websocket":
                await send({"type": "websocket.close", "code": 1008})
                return
            response = JSONResponse({"detail": "Request from another site refused"}, status_code=403)
            await response(scope, receive, send)
            return
        await self.app(scope, receive, send)

    @staticmethod
    def _allowed(scope: Scope) -> bool:
        headers = dict(scope.get("headers") or [])
        host = headers.get(b"host", b"").decode("latin-1")
        origin = headers.get(b"origin")
        try:
            urlsplit("//" + host).port  # raises for a port or bracket that is no address
            foreign = origin is not None and urlsplit(origin.decode("latin-1")).netloc != host
        except ValueError:
            return False
        unsafe = scope["type"] == "websocket" or scope.get("method") not in ("GET", "HEAD")
        return not (foreign and unsafe)


def _empty_body(receive: Receive) -> Receive:
    sent = False

    async def empty() -> dict[str, Any]:
        nonlocal sent
        if not sent:
            sent = True
            return {"type": "http.request", "body": b"", "more_body": False}
        return await receive()

    return empty


async def _refuse(scope: Scope, receive: Receive, send: Send, status: int, detail: str) -> None:
    response = JSONResponse({"detail": detail}, status_code=status, headers={"Connection": "close"})
    await response(scope, receive, send)


# --------------------------------------------------------------------------
# files only their owner may read


def private_dir(path: Path) -> Path:
    """Make ``path`` (and missing parents below it) a folder only its owner can use."""
    path.mkdir(mode=0o700, parents=True, exist_ok=True)
    os.chmod(path, 0o700)
    return path


def write_private(path: Path, text: str) -> None:
    """Write ``path`` as a file only its owner can read, created so (never
    widened for a moment), replacing a link or file found there."""
    private_dir(path.parent)
    temp = path.with_name(".%s.%d.tmp" % (path.name, os.getpid()))
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    try:
        os.fchmod(fd, 0o600)
        os.write(fd, text.encode("utf-8"))
    finally:
        os.close(fd)
    os.replace(temp, path)


def mend_permissions(root: Path) -> list[Path]:
    """Take group and other rights off ``root`` and everything in it that
    this user owns (links are not followed); the paths mended are returned."""
    mended: list[Path] = []
    if not root.is_dir() or root.is_symlink():
        return mended
    uid = os.getuid()

    def mend(path: Path, st: os.stat_result) -> None:
        if st.st_uid == uid and stat.S_IMODE(st.st_mode) & 0o077:
            wanted = 0o700 if stat.S_ISDIR(st.st_mode) else stat.S_IMODE(st.st_mode) & 0o700
            os.chmod(path, wanted, follow_symlinks=False)
            mended.append(path)

    mend(root, root.lstat())
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = Path(folder) / name
            try:
                st = path.lstat()
                if not stat.S_ISLNK(st.st_mode):
                    mend(path, st)
            except OSError:
                continue
    return mended


def write_open_file(data_dir: Path, url: str, port: int) -> Path:
    """A page that sends the browser to ``url``, readable by the user only:
    ``--open`` hands the browser this file, never the token on a command line
    that ``ps`` shows to every account."""
    path = data_dir / "run" / ("open-%d.html" % port)
    quoted = json.dumps(url)
    write_private(path, """<!doctype html>
<html><head><meta charset="utf-8"><meta http-equiv="refresh" content="0;url=%s">
<title>Opening Orvex</title></head>
<body><p><a href="%s">Open Orvex</a></p><script>window.location.replace(%s)</script></body></html>
""" % (url, url, quoted))
    return path
