"""The host's long-lived services, as the gateway and the Discord bridge use them.

- ``Memory``: conversations kept as one JSON file each under
  ``~/.orvex/conversations/`` (written atomically), listed for the page.
- ``Guardrails``: tool approvals an agent waits for.
- ``Heartbeat``: a periodic check-in, broadcast to every browser client.
- ``Config``, ``ConnectorManager``: what the modules read from the state.
"""

from __future__ import annotations

import asyncio
import base64
import contextlib
import json
import logging
import math
import os
import re
import shutil
import tempfile
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from .checks import check_id, check_interval

logger = logging.getLogger("orvex.host")


class AgentEvent:
    """One event of a standard-agent turn: ``type``, ``data`` and ``to_dict()``."""

    def __init__(self, type: str, data: dict[str, Any] | None = None) -> None:
        self.type = type
        self.data = {} if data is None else data

    def to_dict(self) -> dict[str, Any]:
        return {"type": self.type, **self.data}

    def __repr__(self) -> str:
        return f"AgentEvent({self.type!r}, {self.data!r})"


def new_id() -> str:
    return uuid.uuid4().hex[:12]


class Memory:
    """Conversation store: {"role", "content"} records per conversation, on disk."""

    def __init__(self, folder: Path) -> None:
        self.folder = Path(folder)
        self._cache: dict[str, dict[str, Any]] = {}

    def _path(self, conversation_id: str) -> Path:
        return self.folder / (check_id(conversation_id, "conversation id") + ".json")

    def _load(self, conversation_id: str) -> dict[str, Any] | None:
        if conversation_id in self._cache:
            return self._cache[conversation_id]
        path = self._path(conversation_id)
        try:
            record = json.loads(path.read_text(encoding="utf-8"))
        except FileNotFoundError:
            return None
        except (OSError, ValueError, RecursionError) as exc:
            logger.warning("Unreadable conversation file %s: %s", path, exc)
            return None
        if not isinstance(record, dict) or not isinstance(record.get("messages"), list):
            return None
        damage = _damage(record, conversation_id)
        if damage:
            logger.warning("Conversation file %s: %s (listed under its file name)", path, damage)
        self._cache[conversation_id] = record
        return record

    def _save(self, conversation_id: str, record: dict[str, Any]) -> None:
        self.folder.mkdir(parents=True, exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=self.folder, prefix=".tmp-", suffix=".json")
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as fh:
                json.dump(record, fh, ensure_ascii=False)
            os.replace(tmp, self._path(conversation_id))
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
            raise

    def exists(self, conversation_id: str) -> bool:
        try:
            return self._load(conversation_id) is not None
        except ValueError:
            return False

    def create(self) -> str:
        conversation_id = new_id()
        now = time.time()
        record = {"id": conversation_id, "title": "New conversation", "created": now, "updated": now,
                  "messages": []}
        self._cache[conversation_id] = record
        self._save(conversation_id, record)
        return conversation_id

    def append(self, conversation_id: str, role: str, content: str, **extra: Any) -> None:
        """Add a message; ``extra`` keys (an assistant turn's ``events``, its
        ``model`` messages, a user message's ``attachments``) are kept with it
        when they hold something."""
        record = self._load(conversation_id)
        if record is None:
            now = time.time()
            record = {"id": conversation_id, "title": "New conversation", "created": now, "messages": []}
            self._cache[conversation_id] = record
        if role == "user" and not any(m["role"] == "user" for m in _sound(record["messages"])):
            title = " ".join(content.split())
            record["title"] = title[:60] + ("…" if len(title) > 60 else "") or "New conversation"
        message: dict[str, Any] = {"role": role, "content": content, "time": time.time()}
        message.update({k: v for k, v in extra.items() if v})
        record["messages"].append(message)
        record["updated"] = message["time"]
        self._save(conversation_id, record)

    async def get_messages(self, conversation_id: str, limit: int = 200) -> list[dict[str, Any]]:
        """The messages as the page shows them: an assistant message with its
        turn's events (screenshots as addresses of their files) or with its
        text as HTML; the model's own record of a turn stays here."""
        from .render import markdown_html

        record = self._load(conversation_id)
        messages = _sound(record["messages"]) if record else []
        out = []
        for m in messages[-limit:] if limit > 0 else []:
            shown = {k: v for k, v in m.items() if k != "model"}
            if isinstance(m.get("events"), list):
                shown["events"] = [self._shown_event(conversation_id, e) for e in m["events"] if isinstance(e, dict)]
            elif m["role"] == "assistant":
                shown["html"] = markdown_html(m["content"])
            out.append(shown)
        return out

    def _shown_event(self, conversation_id: str, event: dict[str, Any]) -> dict[str, Any]:
        if event.get("type") == "text" and isinstance(event.get("content"), str):
            from .render import markdown_html

            return {**event, "html": markdown_html(event["content"])}
        name = event.get("image_file")
        if not isinstance(name, str) or self.image_path(conversation_id, name) is None:
            return event
        return {**event, "image_url": "/api/conversations/%s/files/%s" % (conversation_id, name)}

    def files_dir(self, conversation_id: str) -> Path:
        """The folder beside a conversation's file holding its screenshots."""
        return self.folder / check_id(conversation_id, "conversation id")

    def save_image(self, conversation_id: str, image_base64: str) -> str | None:
        """Store a screenshot (base64 PNG) beside the conversation; its file name."""
        try:
            data = base64.b64decode(image_base64, validate=True)
        except (ValueError, TypeError):
            return None
        if not data.startswith(b"\x89PNG"):
            return None
        folder = self.files_dir(conversation_id)
        folder.mkdir(parents=True, exist_ok=True)
        name = "shot-%s.png" % new_id()
        (folder / name).write_bytes(data)
        return name

    def image_path(self, conversation_id: str, name: str) -> Path | None:
        """A stored screenshot of the conversation, or None."""
        if not _IMAGE_NAME.fullmatch(name or ""):
            return None
        try:
            path = self.files_dir(conversation_id) / name
        except ValueError:
            return None
        return path if path.is_file() else None

    def rename(self, conversation_id: str, title: str) -> bool:
        record = self._load(conversation_id)
        if record is None:
            return False
        record["title"] = " ".join(title.split())[:120] or "New conversation"
        self._save(conversation_id, record)
        return True

    def delete(self, conversation_id: str) -> bool:
        """Remove a conversation's file and its screenshots."""
        path = self._path(conversation_id)
        self._cache.pop(conversation_id, None)
        try:
            path.unlink()
        except FileNotFoundError:
            return False
        shutil.rmtree(self.files_dir(conversation_id), ignore_errors=True)
        return True

    def list_entry(self, conversation_id: str) -> dict[str, Any]:
        record = self._load(conversation_id) or {}
        title = record.get("title", "")
        return {"id": conversation_id, "title": title if isinstance(title, str) else ""}

    def search(self, query: str) -> list[dict[str, Any]]:
        """The listed conversations whose title or messages hold ``query`` (any case)."""
        needle = query.casefold().strip()
        out = []
        for summary in self.list():
            record = self._load(summary["id"]) or {}
            texts = [summary["title"]] + [m["content"] for m in _sound(record.get("messages", []))]
            if any(needle in t.casefold() for t in texts):
                out.append(summary)
        return out

    def history(self, conversation_id: str) -> list[dict[str, Any]]:
        record = self._load(conversation_id)
        return [dict(m) for m in _sound(record["messages"])] if record else []

    def list(self) -> list[dict[str, Any]]:
        """Summaries of every stored conversation, the latest first."""
        out = []
        if self.folder.is_dir():
            for path in self.folder.glob("*.json"):
                try:
                    record = self._load(path.stem)
                except ValueError:
                    continue
                if record:
                    # The file name is the id a resume loads it by; a damaged
                    # title or time shows as empty rather than hiding the list.
                    title = record.get("title", "")
                    out.append({"id": path.stem, "title": title if isinstance(title, str) else "",
                                "updated": _seconds(record.get("updated")),
                                "count": len(_sound(record["messages"]))})
        out.sort(key=lambda r: r["updated"], reverse=True)
        return out


_IMAGE_NAME = re.compile(r"shot-[0-9a-f]{12}\.png")

# What of a turn the conversation file keeps: everything the page shows
# except the streamed pieces (the closing "text" holds them) and "done".
_KEPT_EVENTS = {"thinking", "tool_call", "tool_result", "tool_approval_needed", "approval_result",
                "error", "cancelled", "text"}


class TurnRecord:
    """Collects one turn's events and saves them as its assistant message."""

    def __init__(self, memory: Memory, conversation_id: str) -> None:
        self.memory = memory
        self.conversation_id = conversation_id
        self.events: list[dict[str, Any]] = []

    def add(self, event: AgentEvent) -> None:
        if event.type not in _KEPT_EVENTS:
            return
        data = dict(event.data)
        if event.type == "thinking" and self.events and self.events[-1]["type"] == "thinking":
            # As the page shows it: reasoning pieces add up, anything else
            # (a status line, the first piece) takes the line's place.
            previous = self.events[-1]
            if data.get("append") and previous.get("append"):
                previous["message"] = previous.get("message", "") + data.get("message", "")
            else:
                self.events[-1] = {"type": "thinking", **data}
            return
        if event.type == "tool_result" and isinstance(data.get("image_base64"), str):
            name = self.memory.save_image(self.conversation_id, data.pop("image_base64"))
            if name:
                data["image_file"] = name
        self.events.append({"type": event.type, **data})

    def save(self, model_messages: list[dict[str, Any]] | None = None) -> None:
        if not self.events:
            return
        text = "\n\n".join(e.get("content", "") for e in self.events if e["type"] == "text" and e.get("content"))
        events = [{k: v for k, v in e.items() if k != "html"} for e in self.events]
        self.memory.append(self.conversation_id, "assistant", text, events=events, model=model_messages)


def _seconds(value: Any) -> float:
    """A stored time stamp, or 0 for anything that is not a finite number."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return 0
    try:
        number = float(value)
    except OverflowError:
        return 0
    return number if math.isfinite(number) else 0


def _sound_message(message: Any) -> bool:
    return (isinstance(message, dict) and isinstance(message.get("role"), str)
            and isinstance(message.get("content"), str))


def _sound(messages: list[Any]) -> list[dict[str, Any]]:
    """The stored messages a turn or the page can use: {role, content} texts.
    Others stay in the file (an append keeps them) but are never shown."""
    return [m for m in messages if _sound_message(m)]


def _damage(record: dict[str, Any], conversation_id: str) -> str:
    """What is wrong with a stored record's summary fields ("" when nothing)."""
    problems = []
    if record.get("id") != conversation_id:
        problems.append("its id is %r, not its file name" % (record.get("id"),))
    if not isinstance(record.get("title", ""), str):
        problems.append("its title is not text")
    if "updated" in record and _seconds(record["updated"]) != record["updated"]:
        problems.append("its 'updated' time is not a number")
    unusable = sum(1 for m in record["messages"] if not _sound_message(m))
    if unusable:
        problems.append("%d of its messages are not role and content texts (left out)" % unusable)
    return "; ".join(problems)


class Conversation:
    """``agent.conversation``: the conversation the agent's turns belong to."""

    def __init__(self, memory: Memory) -> None:
        self._memory = memory
        self.current_id: str | None = None

    async def start_conversation(self) -> str:
        self.current_id = self._memory.create()
        return self.current_id

    async def resume_conversation(self, conversation_id: str) -> None:
        check_id(conversation_id, "conversation id")
        if not self._memory.exists(conversation_id):
            raise ValueError("Unknown conversation: %s" % conversation_id)
        self.current_id = conversation_id

    async def ensure(self) -> str:
        if self.current_id is None:
            await self.start_conversation()
        assert self.current_id is not None
        return self.current_id


class Guardrails:
    """Tool approvals: an agent asks, a client answers, the agent goes on."""

    def __init__(self) -> None:
        self._pending: dict[str, asyncio.Future[bool]] = {}

    def request_approval(self) -> str:
        approval_id = new_id()
        self._pending[approval_id] = asyncio.get_running_loop().create_future()
        return approval_id

    def resolve_approval(self, approval_id: str, approved: bool) -> bool:
        """True when ``approval_id`` was waiting (it is then settled)."""
        future = self._pending.get(approval_id) if isinstance(approval_id, str) else None
        if future is None or future.done():
            return False
        future.set_result(approved is True)
        return True

    def forget(self, approval_id: str) -> None:
        """Drop a request nobody waits for any more (a later answer then fails)."""
        future = self._pending.pop(approval_id, None)
        if future is not None and not future.done():
            future.cancel()

    async def wait(self, approval_id: str, timeout: float) -> bool | None:
        """The decision, or None when nobody answered in time."""
        future = self._pending[approval_id]
        try:
            return await asyncio.wait_for(asyncio.shield(future), timeout)
        except asyncio.TimeoutError:
            return None
        finally:
            self._pending.pop(approval_id, None)


class Heartbeat:
    """A periodic check-in every ``interval`` seconds, while running and not paused.

    Each beat is broadcast to every browser client as {"type": "heartbeat"}.
    ``consecutive`` counts beats since the user last wrote.
    """

    def __init__(self, interval: float = 300.0) -> None:
        self.interval = check_interval(interval)
        self.is_running = False
        self.is_paused = False
        self.consecutive = 0
        self.beats = 0
        self._task: asyncio.Task[None] | None = None

    def reset_consecutive(self) -> None:
        self.consecutive = 0

    def start(self, interval: Any) -> None:
        interval = check_interval(interval)  # before anything changes
        self.stop()
        self.interval = interval
        self.is_running = True
        self._task = asyncio.get_running_loop().create_task(self._run())

    def stop(self) -> None:
        if self._task is not None:
            self._task.cancel()
            self._task = None
        self.is_running = False
        self.is_paused = False

    def pause(self) -> None:
        if self.is_running:
            self.is_paused = True

    def resume(self) -> None:
        self.is_paused = False

    async def _run(self) -> None:
        while True:
            await asyncio.sleep(self.interval)
            if self.is_paused:
                continue
            self.beats += 1
            self.consecutive += 1
            try:
                from orvex.gateway.sockhub import manager

                await manager.broadcast({"type": "heartbeat", "beat": self.beats,
                                         "consecutive": self.consecutive, "time": time.time(),
                                         "message": "Heartbeat: all quiet"})
            except Exception:  # a failed beat must not end the heartbeat
                logger.exception("Heartbeat broadcast failed")


@dataclass
class HeartbeatConfig:
    interval: float = 300.0


@dataclass
class Config:
    heartbeat: HeartbeatConfig = field(default_factory=HeartbeatConfig)


class ConnectorManager:
    """Registry of chat connectors by name."""

    def __init__(self, connectors: dict[str, Any] | None = None) -> None:
        self._connectors = dict(connectors or {})

    def get(self, name: str) -> Any:
        return self._connectors.get(name)

    def register(self, name: str, connector: Any) -> None:
        self._connectors[name] = connector
