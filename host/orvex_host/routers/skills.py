"""The skills page and its API: list, run, and serve the files a skill wrote."""

from __future__ import annotations

from typing import Any

from fastapi import APIRouter, Body, Depends, HTTPException
from fastapi.responses import FileResponse, JSONResponse

from .. import skills
from .chat import STATIC
from .deps import settings

router = APIRouter(tags=["skills"])


@router.get("/skills", include_in_schema=False)
async def skills_page() -> FileResponse:
    return FileResponse(STATIC / "skills.html")


@router.get("/api/skills")
async def list_skills() -> dict[str, Any]:
    return {"folder": str(skills.skills_dir()), "skills": skills.list_skills()}


@router.post("/api/skills/{name}/run")
async def run_skill(name: str, params: Any = Body(default=None, embed=True),
                    config: Any = Depends(settings)) -> JSONResponse:
    if not skills.known_skill(name):
        raise HTTPException(404, "No such skill: %s" % name)
    if params is None:
        params = {}
    if not isinstance(params, dict):
        raise HTTPException(422, "Parameters must be a JSON object")
    return JSONResponse(await skills.run_skill(name, params, skills.skill_model(config)))


@router.post("/api/skills/{name}/cancel")
async def cancel_skill(name: str) -> dict[str, Any]:
    if not skills.known_skill(name):
        raise HTTPException(404, "No such skill: %s" % name)
    return {"cancelled": skills.cancel_runs(name)}


@router.get("/api/skills/{name}/files/{filename}")
async def skill_file(name: str, filename: str) -> FileResponse:
    target = skills.output_file(name, filename)
    if target is None:
        raise HTTPException(404, "No such output file")
    media_type, headers = skills.output_headers(target.name)
    return FileResponse(target, media_type=media_type, headers=headers)
