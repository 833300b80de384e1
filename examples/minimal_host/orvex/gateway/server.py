"""The host's state module: the native modules read the host's services here.

It must be importable as ``orvex.gateway.server``, so it sits at
``orvex/gateway/server.py`` in the host's own tree (no ``__init__.py`` on
the way: ``orvex`` and ``orvex.gateway`` are namespace packages shared with
the installed modules).
"""

import asyncio
from typing import Any

_state: dict[str, Any] = {}       # "agent", "cu_agent", "memory", ...
_agent_lock = asyncio.Lock()      # held by the gateway for a whole standard turn


def get_state() -> dict[str, Any]:
    return _state


def init_state(**services: Any) -> dict[str, Any]:
    _state.clear()
    _state.update(services)
    return _state
