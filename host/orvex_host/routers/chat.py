"""The chat page and the gateway's WebSocket route ``/sockhub``."""

from __future__ import annotations

from pathlib import Path

from fastapi import APIRouter
from fastapi.responses import FileResponse

STATIC = Path(__file__).resolve().parent.parent / "static"

router = APIRouter(tags=["chat"])


@router.get("/", include_in_schema=False)
async def index() -> FileResponse:
    return FileResponse(STATIC / "index.html")


def sockhub_router() -> APIRouter:
    """The gateway module's route (behind ``ClientMessageGuard``, which
    answers the frames the host refuses)."""
    from orvex.gateway.sockhub import create_sockhub_router

    return create_sockhub_router()
