"""The host's Discord connector: a ``discord.py`` bot client.

Only messages from the configured channels or users reach the message
handler (the bridge, and through it the agent); everything else is ignored,
and the bot never answers its own messages. Replies go only to channels the
bot was written to from, or to the configured channels.
"""

from __future__ import annotations

import asyncio
import logging
import os
from typing import Any, Awaitable, Callable

logger = logging.getLogger("orvex.host.discord")

MAX_MESSAGE = 2000  # Discord's limit per message
READY_TIMEOUT = 30.0

Handler = Callable[[str, dict[str, Any]], Awaitable[Any]]


def split_text(text: str, limit: int = MAX_MESSAGE) -> list[str]:
    """Pieces of at most ``limit`` characters, cut at line breaks where possible."""
    pieces = []
    while len(text) > limit:
        cut = text.rfind("\n", 0, limit)
        if cut <= 0:
            cut = limit
        pieces.append(text[:cut])
        text = text[cut:].lstrip("\n")
    if text:
        pieces.append(text)
    return pieces


class DiscordConnector:
    """Connector contract of the bridge on top of ``discord.Client``."""

    def __init__(self, token: str, channels: list[int], users: list[int]) -> None:
        self._token = token
        self.allowed_channels = set(channels)
        self.allowed_users = set(users)
        self._channel_id = channels[0] if channels else None
        self._reply_channels = set(channels)
        self._handler: Handler | None = None
        self._client: Any = None
        self._task: asyncio.Task[None] | None = None
        self.status = "stopped"

    @property
    def is_configured(self) -> bool:
        return bool(self._token) and bool(self.allowed_channels or self.allowed_users)

    def set_message_handler(self, handler: Handler) -> None:
        self._handler = handler

    def allows(self, channel_id: int, author_id: int) -> bool:
        return channel_id in self.allowed_channels or author_id in self.allowed_users

    async def start(self) -> None:
        import discord

        intents = discord.Intents.default()
        intents.message_content = True
        client = discord.Client(intents=intents)
        ready = asyncio.Event()

        @client.event
        async def on_ready() -> None:
            self.status = "connected as %s" % client.user
            logger.info("Discord bot connected as %s", client.user)
            ready.set()

        @client.event
        async def on_message(message: Any) -> None:
            await self._incoming(client, message)

        self._client = client
        self.status = "connecting"
        self._task = asyncio.get_running_loop().create_task(client.start(self._token))
        waiter = asyncio.ensure_future(ready.wait())
        await asyncio.wait({waiter, self._task}, timeout=READY_TIMEOUT, return_when=asyncio.FIRST_COMPLETED)
        if self._task.done():
            waiter.cancel()
            client, task = self._client, self._task
            self._client = self._task = None
            self.status = "failed"
            try:
                await client.close()  # it holds an HTTP session even when its login failed
            finally:
                task.result()  # the login failure, with its own message
            raise RuntimeError("Discord bot stopped before it connected")
        if not ready.is_set():
            waiter.cancel()
            await self.stop()
            raise RuntimeError("Discord bot did not connect within %.0f s" % READY_TIMEOUT)

    async def stop(self) -> None:
        client, task = self._client, self._task
        self._client = self._task = None
        try:
            try:
                if client is not None:
                    await client.close()
            finally:
                # Even when the close failed or its caller was cancelled, the
                # client's task is not left running with nobody to end it.
                if task is not None:
                    task.cancel()
            if task is not None:
                # The task's CancelledError is the one caused here and is
                # swallowed.  If the caller of stop() is cancelled while it
                # waits, asyncio passes that on to the task, which may end
                # normally or with a CancelledError that looks like our own:
                # the caller's cancellation count tells them apart.
                caller = asyncio.current_task()
                before = caller.cancelling() if caller is not None else 0
                try:
                    await task
                except asyncio.CancelledError:
                    if caller is not None and caller.cancelling() > before:
                        raise
                except Exception:
                    logger.exception("Discord client ended with an error")
                if caller is not None and caller.cancelling() > before:
                    raise asyncio.CancelledError()
        finally:
            self.status = "stopped"

    async def _incoming(self, client: Any, message: Any) -> None:
        if client.user is not None and message.author.id == client.user.id:
            return
        if getattr(message.author, "bot", False) or not self.allows(message.channel.id, message.author.id):
            return
        if self._handler is None or not message.content:
            return
        self._reply_channels.add(message.channel.id)
        metadata = {"author_name": str(message.author.name),
                    "author_display_name": str(getattr(message.author, "display_name", message.author.name)),
                    "channel_id": str(message.channel.id)}
        await self._handler(str(message.content), metadata)

    async def _channel(self, channel_id: Any) -> Any:
        channel_id = channel_id or self._channel_id
        if self._client is None or not channel_id:
            return None
        try:
            number = int(channel_id)
        except (TypeError, ValueError):
            return None
        if number not in self._reply_channels:
            return None
        return self._client.get_channel(number) or await self._client.fetch_channel(number)

    async def send_typing(self, channel_id: Any = None) -> None:
        channel = await self._channel(channel_id)
        if channel is not None:
            await channel.typing()

    async def send_message(self, text: str, channel_id: Any = None) -> dict[str, Any]:
        channel = await self._channel(channel_id)
        if channel is None:
            return {"success": False, "message_ids": [], "message": "No allowed channel to send to"}
        ids = []
        for piece in split_text(text) or ["…"]:
            sent = await channel.send(piece)
            ids.append(sent.id)
        return {"success": True, "message_ids": ids, "message": "Sent %d message(s)" % len(ids)}

    async def send_file(self, path: str, caption: str = "📸 Screenshot", channel_id: Any = None) -> dict[str, Any]:
        import discord

        channel = await self._channel(channel_id)
        if channel is None:
            return {"success": False, "message": "No allowed channel to send to"}
        if not os.path.isfile(path):
            return {"success": False, "message": "File not found: %s" % path}
        await channel.send(caption, file=discord.File(path))
        return {"success": True, "message": "Uploaded %s" % os.path.basename(path)}
