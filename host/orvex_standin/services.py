"""Minimal stand-ins for the host's long-lived services.

None of them reaches a network, a model or a timer: the standard agent
echoes the request, the heartbeat only keeps its flags, and the Discord
connector logs and records what it would have sent.
"""

from __future__ import annotations

import asyncio
import itertools
import logging
import os
import uuid
from dataclasses import dataclass, field
from typing import Any, AsyncIterator, Awaitable, Callable

from orvex_host.services import AgentEvent, ConnectorManager

logger = logging.getLogger("orvex.standin")

__all__ = [
    "AgentEvent",
    "Conversation",
    "StandinAgent",
    "Memory",
    "Guardrails",
    "Heartbeat",
    "HeartbeatConfig",
    "Config",
    "DiscordConnector",
    "ConnectorManager",
    "default_services",
]


class Memory:
    """Conversation store: a list of {"role", "content"} records per conversation."""

    def __init__(self) -> None:
        self._messages: dict[str, list[dict[str, Any]]] = {}

    def open(self, conversation_id: str) -> None:
        self._messages.setdefault(conversation_id, [])

    def append(self, conversation_id: str, role: str, content: str) -> None:
        self._messages.setdefault(conversation_id, []).append({"role": role, "content": content})

    async def get_messages(self, conversation_id: str, limit: int = 200) -> list[dict[str, Any]]:
        messages = self._messages.get(conversation_id, [])
        return [dict(m) for m in messages[-limit:]] if limit > 0 else []


class Conversation:
    """``agent.conversation``: which conversation the agent's turns belong to."""

    def __init__(self, memory: Memory) -> None:
        self._memory = memory
        self.current_id: str | None = None

    async def start_conversation(self) -> str:
        self.current_id = uuid.uuid4().hex[:12]
        self._memory.open(self.current_id)
        return self.current_id

    async def resume_conversation(self, conversation_id: str) -> None:
        self.current_id = conversation_id


class StandinAgent:
    """The standard agent: answers every request with an echo.

    A turn streams "thinking", "text" (the echo) and "done". ``cancel()`` ends
    a running turn before its next event with a "cancelled" event.
    ``step_delay`` seconds pass before each event, so a turn can be watched
    and stopped.
    """

    def __init__(self, memory: Memory, step_delay: float = 0.0) -> None:
        self.memory = memory
        self.conversation = Conversation(memory)
        self.step_delay = step_delay
        self._cancel_requested = False

    def cancel(self) -> None:
        self._cancel_requested = True

    async def process_message(
        self, user_text: str, attachments: list[dict[str, str]] | None = None
    ) -> AsyncIterator[AgentEvent]:
        self._cancel_requested = False
        if self.conversation.current_id is None:
            await self.conversation.start_conversation()
        conversation_id = self.conversation.current_id
        assert conversation_id is not None
        self.memory.append(conversation_id, "user", user_text)

        answer = f"Stand-in agent received: {user_text}"
        if attachments:
            answer += f" ({len(attachments)} attachment{'s' if len(attachments) != 1 else ''})"
        steps = [
            AgentEvent("thinking", {"message": "Thinking…"}),
            AgentEvent("text", {"content": answer}),
            AgentEvent("done", {}),
        ]
        for event in steps:
            if self.step_delay:
                await asyncio.sleep(self.step_delay)
            if self._cancel_requested:
                yield AgentEvent("cancelled", {"message": "Turn cancelled"})
                return
            if event.type == "text":
                self.memory.append(conversation_id, "assistant", answer)
            yield event


class Guardrails:
    """Tool-approval manager: ``request_approval`` opens one, ``resolve_approval`` settles it."""

    def __init__(self) -> None:
        self.pending: dict[str, dict[str, Any]] = {}
        self.resolved: dict[str, bool] = {}

    def request_approval(self, tool: str, arguments: dict[str, Any] | None = None) -> str:
        approval_id = uuid.uuid4().hex[:12]
        self.pending[approval_id] = {"tool": tool, "arguments": arguments or {}}
        return approval_id

    def resolve_approval(self, approval_id: str, approved: bool) -> bool:
        """True when ``approval_id`` was pending (it is then settled)."""
        if approval_id not in self.pending:
            return False
        del self.pending[approval_id]
        self.resolved[approval_id] = bool(approved)
        return True


class Heartbeat:
    """Heartbeat scheduler flags; the stand-in never fires. Interval in seconds."""

    def __init__(self, interval: Any = 300) -> None:
        self.is_running = False
        self.is_paused = False
        self.interval = interval
        self.consecutive = 0

    def reset_consecutive(self) -> None:
        self.consecutive = 0

    def start(self, interval: Any) -> None:
        self.interval = interval
        self.is_running = True
        self.is_paused = False

    def stop(self) -> None:
        self.is_running = False
        self.is_paused = False

    def pause(self) -> None:
        self.is_paused = True

    def resume(self) -> None:
        self.is_paused = False


@dataclass
class HeartbeatConfig:
    interval: Any = 300


@dataclass
class Config:
    heartbeat: HeartbeatConfig = field(default_factory=HeartbeatConfig)


MessageHandler = Callable[[str, dict[str, Any]], Awaitable[Any]]


class DiscordConnector:
    """Discord connector that talks to nothing: it logs and records.

    ``sent`` holds {"kind": "message" | "file" | "typing", ...} records.
    ``deliver(text, metadata)`` plays an incoming Discord message into the
    registered handler, as the bot would.
    """

    def __init__(self, *, configured: bool = True, channel_id: str | None = "standin-channel") -> None:
        self.is_configured = configured
        self._channel_id = channel_id
        self._handler: MessageHandler | None = None
        self.is_running = False
        self.sent: list[dict[str, Any]] = []
        self._ids = itertools.count(1)

    def set_message_handler(self, handler: MessageHandler) -> None:
        self._handler = handler

    async def start(self) -> None:
        self.is_running = True
        logger.info("Stand-in Discord connector started (no network)")

    async def stop(self) -> None:
        self.is_running = False
        logger.info("Stand-in Discord connector stopped")

    async def deliver(self, text: str, metadata: dict[str, Any] | None = None) -> None:
        if self._handler is None:
            raise RuntimeError("no message handler registered")
        await self._handler(text, dict(metadata or {}))

    async def send_typing(self, channel_id: Any = None) -> None:
        self.sent.append({"kind": "typing", "channel_id": channel_id or self._channel_id})

    async def send_message(self, text: str, channel_id: Any = None) -> dict[str, Any]:
        channel = channel_id or self._channel_id
        if not channel:
            return {"success": False, "message_ids": [], "message": "No channel to send to"}
        message_id = next(self._ids)
        self.sent.append({"kind": "message", "channel_id": channel, "text": text, "id": message_id})
        logger.info("Stand-in Discord message to %s: %s", channel, text[:200])
        return {"success": True, "message_ids": [message_id], "message": f"Sent to {channel}"}

    async def send_file(self, path: str, caption: str = "📸 Screenshot", channel_id: Any = None) -> dict[str, Any]:
        channel = channel_id or self._channel_id
        if not channel:
            return {"success": False, "message": "No channel to send to"}
        if not os.path.isfile(path):
            return {"success": False, "message": f"File not found: {path}"}
        with open(path, "rb") as fh:
            size = len(fh.read())
        self.sent.append({"kind": "file", "channel_id": channel, "caption": caption,
                          "name": os.path.basename(path), "size": size})
        logger.info("Stand-in Discord file to %s: %s (%d bytes)", channel, os.path.basename(path), size)
        return {"success": True, "message": f"Uploaded {os.path.basename(path)}"}


def default_services() -> dict[str, Any]:
    """A fresh set of stand-in services, keyed as in the application state."""
    memory = Memory()
    return {
        "agent": StandinAgent(memory),
        "cu_agent": None,
        "heartbeat": Heartbeat(),
        "guardrails": Guardrails(),
        "config": Config(),
        "memory": memory,
        "connector_manager": ConnectorManager({"discord": DiscordConnector()}),
    }
