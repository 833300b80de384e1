"""The skills page's back end: list, run and serve the outputs of Python skills.

Skill names come from the file names in the skill folder and are checked
against a plain pattern before any path is built from them; output files are
served only from inside the folder of the skill that made them, sandboxed,
and as downloads unless they are raster images.
"""

from __future__ import annotations

import ast
import asyncio
import json
import os
import re
import time
import unicodedata
from pathlib import Path
from typing import Any
from urllib.parse import quote

SKILL_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_-]{0,63}")


def _module() -> Any:
    from orvex.skills import scriptling

    return scriptling


def skills_dir() -> Path:
    return Path(_module().SKILLS_DIR)


def output_dir(name: str) -> Path:
    return Path(_module().OUTPUT_DIR) / name


def _describe(path: Path) -> dict[str, Any]:
    """Name, first docstring paragraph and an example of parameters (a
    "Params:" line of the docstring holding JSON), read without running it."""
    description, example = "", {}
    try:
        doc = ast.get_docstring(ast.parse(path.read_text(encoding="utf-8"))) or ""
    except (OSError, SyntaxError, ValueError):
        doc = ""
    paragraphs = [p.strip() for p in doc.split("\n\n") if p.strip()]
    if paragraphs:
        description = " ".join(paragraphs[0].split())
    for line in doc.splitlines():
        if line.strip().lower().startswith("params:"):
            try:
                loaded = json.loads(line.split(":", 1)[1])
                example = loaded if isinstance(loaded, dict) else {}
            except ValueError:
                pass
    return {"name": path.stem, "description": description, "example": example}


def list_skills() -> list[dict[str, Any]]:
    folder = skills_dir()
    if not folder.is_dir():
        return []
    return [_describe(p) for p in sorted(folder.glob("*.py"))
            if p.is_file() and SKILL_NAME.fullmatch(p.stem)]


def known_skill(name: str) -> bool:
    return bool(SKILL_NAME.fullmatch(name)) and (skills_dir() / (name + ".py")).is_file()


def file_link(name: str, path: str) -> dict[str, str] | None:
    """The page's link to one output file, or None for one it would not serve
    (a path outside the skill's folder, a link leading out of it)."""
    target = Path(path)
    if target.parent.resolve() != output_dir(name).resolve() or output_file(name, target.name) is None:
        return None
    return {"name": target.name,
            "url": "/api/skills/%s/files/%s" % (quote(name), quote(target.name))}


# Raster images the skills page shows inline. Any other output (a web page
# or an SVG a skill saved above all) would run its script on this host's
# own origin, which may drive /sockhub: it is sent as a download instead.
INLINE_IMAGES = {".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".gif": "image/gif",
                 ".webp": "image/webp"}


def output_headers(filename: str) -> tuple[str | None, dict[str, str]]:
    """The media type to serve an output file as (None: guessed from its
    name) and the headers that keep it from acting as a page of this site."""
    headers = {"X-Content-Type-Options": "nosniff", "Content-Security-Policy": "sandbox"}
    media_type = INLINE_IMAGES.get(Path(filename).suffix.lower())
    if media_type is None:
        plain = re.sub(r"[^A-Za-z0-9._-]", "_", filename)
        disposition = 'attachment; filename="%s"' % plain
        if plain != filename:
            disposition += "; filename*=UTF-8''%s" % quote(filename, safe="")
        headers["Content-Disposition"] = disposition
    return media_type, headers


def output_file(name: str, filename: str) -> Path | None:
    """A regular file directly inside the skill's output folder, or None
    (never an error: a NUL or another control character names no file)."""
    if not SKILL_NAME.fullmatch(name) or not filename or "/" in filename or "\\" in filename \
            or any(unicodedata.category(c) == "Cc" for c in filename):
        return None
    base = output_dir(name).resolve()
    target = (base / filename).resolve()
    if target.parent != base or not target.is_file():
        return None
    return target


DEFAULT_SKILL_MODEL = "gpt-4.1-mini"


def skill_model(settings: Any) -> str:
    """The model skills ask: ORVEX_SKILL_MODEL, else the chat model when a
    model service is set, else the SDK's usual default."""
    if settings.skill_model:
        return settings.skill_model
    return settings.llm_model if settings.llm_base_url else DEFAULT_SKILL_MODEL


def share_model_service(settings: Any, environ: Any = None) -> None:
    """Let skills' ``ctx.llm_ask``/``llm_json`` reach the chat model's service.

    Their client is the ``openai`` SDK's ``AsyncOpenAI()``, which reads
    ``OPENAI_BASE_URL`` and ``OPENAI_API_KEY`` from the environment: with
    ORVEX_LLM_BASE_URL set, the host fills them in (values set explicitly
    stay, for skills meant to use another service)."""
    environ = os.environ if environ is None else environ
    if not settings.llm_base_url:
        return
    if not environ.get("OPENAI_BASE_URL"):
        environ["OPENAI_BASE_URL"] = settings.llm_base_url
        # A key of another service would only be refused by this one.
        environ["OPENAI_API_KEY"] = settings.llm_api_key.get_secret_value() or "not-needed"


# The runs in progress, by skill name, so that the page can cancel one.
_running: dict[str, set[asyncio.Task[Any]]] = {}


async def run_skill(name: str, params: dict[str, Any], model: str) -> dict[str, Any]:
    from orvex.skills.scriptling import PythonSkillRunner

    started = time.monotonic()
    task = asyncio.ensure_future(PythonSkillRunner(model).run(name, params))
    _running.setdefault(name, set()).add(task)
    try:
        result = await asyncio.shield(task)
    except asyncio.CancelledError:
        if not task.cancelled():  # the caller itself was cancelled: the run goes too
            task.cancel()
            raise
        return {"success": False, "skill_name": name, "result": None, "error": "Cancelled",
                "logs": [], "duration_seconds": round(time.monotonic() - started, 2), "files": []}
    finally:
        _running.get(name, set()).discard(task)
    record = json.loads(json.dumps(result.to_dict(), default=str))
    record["files"] = [link for link in (file_link(name, p) for p in result.output_files) if link]
    return record


def cancel_runs(name: str) -> int:
    """Cancel the runs of a skill in progress; how many there were."""
    tasks = [t for t in _running.get(name, set()) if not t.done()]
    for task in tasks:
        task.cancel()
    return len(tasks)
