"""Shared fixtures; puts this folder on sys.path so ``import support`` works."""

from __future__ import annotations

import asyncio
import contextlib
import os
import sys
from typing import Any, Callable, Iterable

import pytest

_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)
# The browser folders laid out by scripts/browsers.sh (the set-up script).
os.environ.setdefault("PLAYWRIGHT_BROWSERS_PATH",
                      os.path.join(os.path.dirname(_HERE), ".playwright-browsers"))

from support.anthropic_service import MessagesService, messages_service  # noqa: E402
from support.doubles import make_state  # noqa: E402


@pytest.fixture
def host_state(monkeypatch: pytest.MonkeyPatch) -> dict[str, Any]:
    """A fresh state dict of doubles (``support.doubles.make_state()``) served by
    ``orvex.gateway.server.get_state``, with a fresh ``_agent_lock`` for the test.
    Mutate the dict to change what the modules see."""
    try:
        import orvex.gateway.server as server
    except ImportError as exc:  # the stand-in host package is not installed
        pytest.fail("orvex.gateway.server is missing (pip install ./host): %s" % exc)
    state = make_state()
    monkeypatch.setattr(server, "get_state", lambda: state)
    monkeypatch.setattr(server, "_agent_lock", asyncio.Lock())
    return state


@pytest.fixture
def fake_anthropic(monkeypatch: pytest.MonkeyPatch) -> Iterable[Callable[..., MessagesService]]:
    """Factory ``start(answers) -> MessagesService``: runs the scripted Messages API
    for the rest of the test and points ANTHROPIC_BASE_URL at it."""
    for name in ("ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_CUSTOM_HEADERS"):
        monkeypatch.delenv(name, raising=False)
    with contextlib.ExitStack() as stack:

        def start(answers: Iterable[Any] = ()) -> MessagesService:
            service = stack.enter_context(messages_service(answers))
            monkeypatch.setenv("ANTHROPIC_BASE_URL", service.url)
            return service

        yield start
