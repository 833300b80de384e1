"""A small web site on 127.0.0.1 for driving a real browser.

    with page_site() as site:
        site.url("/")          # http://127.0.0.1:PORT/
        site.cookies_seen      # the "session" cookie of each request to /whoami

Routes:

- ``/``: a heading, a paragraph, a button ``#go`` that writes "clicked" into
  ``#out``, a text input ``#name`` whose value is echoed into ``#echo``, a
  file input ``#file`` whose chosen file's name and text are written into
  ``#file-info``, and an element ``#late`` that appears 300 ms after load;
- ``/login``: sets the cookie ``session=<value of ?user=, default "alice">``
  (kept for a day) and says so;
- ``/whoami``: shows the "session" cookie the browser sent, and records it in
  ``cookies_seen``.
"""

from __future__ import annotations

import contextlib
from typing import Iterator

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import HTMLResponse
from starlette.routing import Route

from .servers import serve_app

__all__ = ["page_site", "PageSite", "INDEX_TEXT"]

INDEX_TEXT = "Orvex test page"

_INDEX = """<!doctype html>
<html><head><meta charset="utf-8"><title>Orvex test</title></head>
<body>
<h1>%s</h1>
<p id="intro">A paragraph of plain text.</p>
<button id="go" onclick="document.getElementById('out').textContent = 'clicked'">Go</button>
<div id="out"></div>
<input id="name" type="text" value="old"
       oninput="document.getElementById('echo').textContent = this.value">
<div id="echo"></div>
<input id="file" type="file" onchange="showFile(this.files[0])">
<div id="file-info"></div>
<script>
function showFile(f) {
  f.text().then(t => {
    document.getElementById('file-info').textContent = f.name + ':' + t;
  });
}
setTimeout(() => {
  const d = document.createElement('div');
  d.id = 'late';
  d.textContent = 'late arrival';
  document.body.appendChild(d);
}, 300);
</script>
</body></html>
""" % INDEX_TEXT


class PageSite:
    def __init__(self) -> None:
        self.port = 0
        self.cookies_seen: list[str | None] = []

    def url(self, path: str = "/") -> str:
        return "http://127.0.0.1:%d%s" % (self.port, path)

    async def _index(self, request: Request) -> HTMLResponse:
        return HTMLResponse(_INDEX)

    async def _login(self, request: Request) -> HTMLResponse:
        user = request.query_params.get("user", "alice")
        response = HTMLResponse("<p id='status'>logged in as %s</p>" % user)
        response.set_cookie("session", user, max_age=86400, path="/")
        return response

    async def _whoami(self, request: Request) -> HTMLResponse:
        session = request.cookies.get("session")
        self.cookies_seen.append(session)
        return HTMLResponse("<p id='who'>session: %s</p>" % (session or "none"))

    def app(self) -> Starlette:
        return Starlette(routes=[
            Route("/", self._index),
            Route("/login", self._login),
            Route("/whoami", self._whoami),
        ])


@contextlib.contextmanager
def page_site() -> Iterator[PageSite]:
    """Serve the site for the ``with`` block; yield it."""
    site = PageSite()
    with serve_app(site.app()) as port:
        site.port = port
        yield site
