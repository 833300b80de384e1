"""The list of stored conversations (the page resumes one over /sockhub)."""

from __future__ import annotations

from typing import Any

from fastapi import APIRouter, Depends

from .deps import host_state

router = APIRouter(prefix="/api/conversations", tags=["conversations"])


@router.get("")
async def conversations(state: dict[str, Any] = Depends(host_state)) -> list[dict[str, Any]]:
    return state["memory"].list()
