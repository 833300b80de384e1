# Type stub of the native module orvex.connectors.chatrelay (connectors/chatrelay.cpp).
# Checked against the built module by `python -m mypy.stubtest`.
"""Discord ↔ Agent bridge — makes Discord a full two-way interface to Orvex.

Flow:
  1. User sends message in a Discord channel
  2. discord.py client picks it up via on_message
  3. This bridge receives it via the on_message callback
  4. Sends a typing indicator to the channel
  5. Routes it through the Standard Agent (same as WebSocket chat)
  6. Collects the agent's text response events
  7. Sends the response back to the user via Discord
  8. Also broadcasts events to WebSocket so the UI stays in sync
  9. Screenshots and files generated during processing are sent as attachments

The bridge processes messages sequentially via a queue to prevent
concurrent agent calls from interfering with each other.
"""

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
