"""Stored conversations: the list, search, rename, delete, and the
screenshots kept beside a conversation (the page resumes one over /sockhub)."""

from __future__ import annotations

from typing import Any

from fastapi import APIRouter, Depends, HTTPException
from fastapi.responses import FileResponse
from pydantic import BaseModel, Field

from ..checks import check_id
from ..services import Memory
from .deps import host_state

router = APIRouter(prefix="/api/conversations", tags=["conversations"])


class Rename(BaseModel):
    title: str = Field(min_length=1, max_length=500)


def memory(state: dict[str, Any] = Depends(host_state)) -> Memory:
    return state["memory"]


def known_conversation(conversation_id: str, memory: Memory = Depends(memory)) -> str:
    """The id of a stored conversation, or 404."""
    try:
        check_id(conversation_id, "conversation id")
    except ValueError as exc:
        raise HTTPException(404, str(exc)) from None
    if not memory.exists(conversation_id):
        raise HTTPException(404, "No such conversation")
    return conversation_id


@router.get("")
async def conversations(memory: Memory = Depends(memory)) -> list[dict[str, Any]]:
    return memory.list()


@router.get("/search")
async def search(q: str = "", memory: Memory = Depends(memory)) -> list[dict[str, Any]]:
    return memory.search(q) if q.strip() else memory.list()


@router.patch("/{conversation_id}")
async def rename(body: Rename, conversation_id: str = Depends(known_conversation),
                 memory: Memory = Depends(memory)) -> dict[str, Any]:
    memory.rename(conversation_id, body.title)
    return {"id": conversation_id, "title": memory.list_entry(conversation_id)["title"]}


@router.delete("/{conversation_id}")
async def delete(conversation_id: str = Depends(known_conversation), memory: Memory = Depends(memory),
                 state: dict[str, Any] = Depends(host_state)) -> dict[str, Any]:
    memory.delete(conversation_id)
    conversation = getattr(state.get("agent"), "conversation", None)
    if conversation is not None and conversation.current_id == conversation_id:
        conversation.current_id = None  # the next message starts a new one
    return {"id": conversation_id, "deleted": True}


@router.get("/{conversation_id}/files/{name}")
async def image(name: str, conversation_id: str = Depends(known_conversation),
                memory: Memory = Depends(memory)) -> FileResponse:
    path = memory.image_path(conversation_id, name)
    if path is None:
        raise HTTPException(404, "No such file")
    return FileResponse(path, media_type="image/png")
