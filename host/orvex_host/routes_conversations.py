"""Conversation management for the chat page (rename, delete, search, and
the screenshots stored beside a conversation), and cancelling a skill's run
for the skills page."""

from __future__ import annotations

from typing import Any

from fastapi import APIRouter, HTTPException
from fastapi.responses import FileResponse
from pydantic import BaseModel, Field

from . import skills
from .checks import check_id
from .services import Memory


class Rename(BaseModel):
    title: str = Field(min_length=1, max_length=500)


def _known(memory: Memory, conversation_id: str) -> str:
    try:
        check_id(conversation_id, "conversation id")
    except ValueError as exc:
        raise HTTPException(404, str(exc)) from None
    if not memory.exists(conversation_id):
        raise HTTPException(404, "No such conversation")
    return conversation_id


def conversations_router(memory: Memory, agent: Any = None) -> APIRouter:
    router = APIRouter(prefix="/api/conversations")

    @router.get("/search")
    async def search(q: str = "") -> list[dict[str, Any]]:
        return memory.search(q) if q.strip() else memory.list()

    @router.patch("/{conversation_id}")
    async def rename(conversation_id: str, body: Rename) -> dict[str, Any]:
        memory.rename(_known(memory, conversation_id), body.title)
        return {"id": conversation_id, "title": memory.list_entry(conversation_id)["title"]}

    @router.delete("/{conversation_id}")
    async def delete(conversation_id: str) -> dict[str, Any]:
        memory.delete(_known(memory, conversation_id))
        conversation = getattr(agent, "conversation", None)
        if conversation is not None and conversation.current_id == conversation_id:
            conversation.current_id = None  # the next message starts a new one
        return {"id": conversation_id, "deleted": True}

    @router.get("/{conversation_id}/files/{name}")
    async def image(conversation_id: str, name: str) -> FileResponse:
        path = memory.image_path(_known(memory, conversation_id), name)
        if path is None:
            raise HTTPException(404, "No such file")
        return FileResponse(path, media_type="image/png", headers={"X-Content-Type-Options": "nosniff"})

    return router


def skill_runs_router() -> APIRouter:
    router = APIRouter(prefix="/api/skills")

    @router.post("/{name}/cancel")
    async def cancel(name: str) -> dict[str, Any]:
        if not skills.known_skill(name):
            raise HTTPException(404, "No such skill: %s" % name)
        return {"cancelled": skills.cancel_runs(name)}

    return router
