"""What each service is doing, for the page's sidebar."""

from __future__ import annotations

from typing import Any

from fastapi import APIRouter, Depends

from .deps import host_state, host_status

router = APIRouter(prefix="/api/status", tags=["status"])


@router.get("")
async def get_status(state: dict[str, Any] = Depends(host_state),
                     status: dict[str, Any] = Depends(host_status)) -> dict[str, Any]:
    heartbeat = state["heartbeat"]
    return {**status,
            "heartbeat": {"running": heartbeat.is_running, "paused": heartbeat.is_paused,
                          "interval": heartbeat.interval, "beats": heartbeat.beats},
            "conversation": state["agent"].conversation.current_id}
