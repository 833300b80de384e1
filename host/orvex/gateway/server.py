"""Application state of the Orvex stand-in host.

The modules that plug into the host read the long-lived services through
``get_state()`` and serialise web-started standard-agent turns with
``_agent_lock``. A real host replaces this module.
"""

from __future__ import annotations

import asyncio
from typing import Any

__all__ = ["get_state", "init_state", "_agent_lock"]

_state: dict[str, Any] = {}

# Held for a whole standard-agent turn started from the web.
_agent_lock = asyncio.Lock()


def get_state() -> dict[str, Any]:
    """The application state mapping (the same dict object for the whole process)."""
    return _state


def init_state(**services: Any) -> dict[str, Any]:
    """(Re)build the state with the stand-in services; keyword arguments replace entries.

    Keys: "agent", "cu_agent", "heartbeat", "guardrails", "config", "memory",
    "connector_manager". "cu_agent" is None unless given.
    """
    from orvex_standin.services import default_services

    _state.clear()
    _state.update(default_services())
    _state.update(services)
    return _state
