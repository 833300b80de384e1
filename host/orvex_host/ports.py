"""The one place a port number is judged (standard library only).

``scripts/serve.sh`` reads the configured port with the system's Python
before any set-up has run, so this module imports nothing from the host's
dependencies; the settings model and ``--port`` use the same rule.
"""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any, Mapping

DEFAULT_PORT = 8765


def port_number(value: Any) -> int | None:
    """The port a ``--port`` value or a setting names (0: any free one), or None.

    Plain decimal digits (or an int), 0-65535.
    """
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value if 0 <= value <= 65535 else None
    if not isinstance(value, str):
        return None
    text = value.strip()
    if not (text.isascii() and text.isdigit()) or len(text) > 5 or int(text) > 65535:
        return None
    return int(text)


def configured_port(environ: Mapping[str, str] | None = None, data_dir: Path | None = None) -> int:
    """``ORVEX_PORT``, else ``port`` in host.json, else 8765; values that are
    no port are passed over, as the host's settings pass over them."""
    environ = os.environ if environ is None else environ
    port = None
    try:
        loaded = json.loads(((data_dir or Path.home() / ".orvex") / "host.json").read_text(encoding="utf-8"))
        if isinstance(loaded, dict):
            port = port_number(loaded.get("port"))
    except (OSError, ValueError, RecursionError):
        pass
    from_env = port_number(environ.get("ORVEX_PORT", ""))
    if from_env is not None:
        port = from_env
    return DEFAULT_PORT if port is None else port
