"""Dependencies the routers share: the host's state and status."""

from __future__ import annotations

from typing import Any

from starlette.requests import HTTPConnection


def host_state() -> dict[str, Any]:
    """The services in the state of ``orvex.gateway.server``."""
    from orvex.gateway import server

    return server.get_state()


def host_status(conn: HTTPConnection) -> dict[str, Any]:
    """The lines the page shows for each service (set up by ``create_app``)."""
    return conn.app.state.status


def settings(conn: HTTPConnection) -> Any:
    return conn.app.state.settings
