"""Headless Chromium for the page tests, as the set-up lays it out for
playwright; where they save screenshots, and the skill their hosts offer.

``browser`` is the fixture the page tests share: import it into a test
module (``from support.chromium import browser``), one browser per module.
``send``, ``wait_idle`` and ``save`` drive the host's chat page."""

from __future__ import annotations

import contextlib
import pathlib
from typing import Any, Iterator

import pytest

from .unavailable import unavailable

LAUNCH_ARGS = ["--no-sandbox", "--disable-dev-shm-usage"]
SHOTS = pathlib.Path(__file__).resolve().parents[2] / "build" / "test-screenshots"

WRITER_SKILL = '''"""Writes a note to its output folder.

Params: {"text": "hello"}
"""
async def run(ctx, params):
    ctx.log("writing the note")
    return {"path": ctx.write_file("note.txt", params["text"]), "length": len(params["text"])}
'''


@contextlib.contextmanager
def chromium() -> Iterator[Any]:
    """A launched browser; skips only when it truly cannot start (and fails
    instead under CI, whose set-up installs it)."""
    try:
        from playwright.sync_api import sync_playwright
    except ImportError as exc:
        unavailable("playwright is not installed: %s" % exc)
    with sync_playwright() as pw:
        try:
            launched = pw.chromium.launch(headless=True, args=LAUNCH_ARGS)
        except Exception as exc:  # noqa: BLE001 - any reason the browser cannot start
            unavailable("Chromium cannot be started (bash scripts/browsers.sh lays it out): %s"
                        % str(exc).splitlines()[0])
        try:
            yield launched
        finally:
            launched.close()


@pytest.fixture(scope="module")
def browser() -> Iterator[Any]:
    with chromium() as launched:
        yield launched


def send(page: Any, message: str) -> None:
    """Type ``message`` into the chat page's input and send it."""
    page.fill("#input", message)
    page.press("#input", "Enter")


def wait_idle(page: Any) -> None:
    """Wait until the chat page takes a message again (the turn has ended)."""
    page.wait_for_selector("#send:not([disabled])")


def save(page: Any, name: str) -> None:
    """A screenshot of the page, kept as build/test-screenshots/<name>.png."""
    SHOTS.mkdir(parents=True, exist_ok=True)
    page.screenshot(path=str(SHOTS / ("%s.png" % name)))
