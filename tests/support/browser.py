"""Chromium for the page tests, as the set-up lays it out (offline)."""

from __future__ import annotations

import contextlib
from typing import Any, Iterator

from .unavailable import unavailable

LAUNCH_ARGS = ["--no-sandbox", "--disable-dev-shm-usage"]


@contextlib.contextmanager
def chromium() -> Iterator[Any]:
    """A headless Chromium; skips only when it truly cannot start (and fails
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
