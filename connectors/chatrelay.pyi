# Type stub of the native module orvex.connectors.chatrelay (connectors/chatrelay.cpp).
# Checked against the built module by `python -m mypy.stubtest`.
import asyncio
import logging
from typing import Any

logger: logging.Logger

class DiscordBridge:
    """Routes Discord messages through the Orvex agent and sends responses back."""

    _running: bool
    _processing: bool
    _queue: asyncio.Queue[tuple[str, dict[str, Any]]]
    _worker_task: asyncio.Task[None] | None

    def __init__(self) -> None: ...
    async def start(self) -> None:
        """Start the bridge — begins processing incoming Discord messages."""
    async def stop(self) -> None:
        """Stop the bridge."""
    @property
    def is_running(self) -> bool: ...
    # The host's Discord connector and standard agent, or None.
    def _get_discord(self) -> Any: ...
    def _get_agent(self) -> Any: ...
    async def _on_discord_message(self, text: str, metadata: dict[str, Any]) -> None: ...
    async def _process_queue(self) -> None: ...
    async def _handle_message(self, text: str, metadata: dict[str, Any]) -> None: ...
    async def _send_reply(self, text: str, metadata: dict[str, Any]) -> None: ...
    async def _send_screenshot(
        self, image_base64: str, channel_id: int | str | None, discord_conn: Any
    ) -> bool: ...

_bridge: DiscordBridge | None

def get_chatrelay() -> DiscordBridge:
    """Get or create the singleton Discord bridge."""
