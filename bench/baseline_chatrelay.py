"""Pure-Python equivalent of the Discord bridge's measured paths (the baseline):
the queue, its worker, the handling of one message and the reply."""

import asyncio
import logging
from typing import Any

logger = logging.getLogger("orvex.connectors.chatrelay")


class DiscordBridge:
    def __init__(self) -> None:
        self._running = False
        self._processing = False
        self._queue = asyncio.Queue()
        self._worker_task = None

    async def start(self) -> None:
        if self._running:
            logger.info("Discord bridge already running")
            return
        connector = self._get_discord()
        if not connector:
            logger.error("Cannot start Discord bridge — Discord connector not available or not configured")
            return
        connector.set_message_handler(self._on_discord_message)
        logger.info("Message handler registered")
        await connector.start()
        logger.info("Discord bot started")
        self._running = True
        self._worker_task = asyncio.create_task(self._process_queue())
        logger.info("Discord bridge started — two-way messaging active")

    async def stop(self) -> None:
        self._running = False
        if self._worker_task and not self._worker_task.done():
            self._worker_task.cancel()
            try:
                await self._worker_task
            except asyncio.CancelledError:
                pass
        self._worker_task = None
        connector = self._get_discord()
        if connector:
            await connector.stop()
        logger.info("Discord bridge stopped")

    def _get_discord(self):
        try:
            from orvex.gateway.server import get_state

            state = get_state()
            connector_mgr = state.get("connector_manager")
            if not connector_mgr:
                return None
            connector = connector_mgr.get("discord")
            if connector and connector.is_configured:
                return connector
            return None
        except Exception as e:
            logger.error(f"Failed to get Discord connector: {e}")
            return None

    def _get_agent(self):
        try:
            from orvex.gateway.server import get_state

            return get_state().get("agent")
        except Exception as e:
            logger.error(f"Failed to get agent: {e}")
            return None

    async def _on_discord_message(self, text: str, metadata: dict[str, Any]) -> None:
        if type(text) is not str or type(metadata) is not dict:
            raise TypeError("text must be str and metadata dict")
        author = metadata.get("author_name", "unknown")
        logger.info(f"Queuing Discord message from {author}: {text[:80]}")
        await self._queue.put((text, metadata))

    async def _process_queue(self) -> None:
        logger.info("Queue processor started")
        while self._running:
            try:
                text, metadata = await asyncio.wait_for(self._queue.get(), timeout=2.0)
            except TimeoutError:
                continue
            except asyncio.CancelledError:
                break
            logger.info(f"Processing queued message: {text[:80]}")
            self._processing = True
            try:
                try:
                    await self._handle_message(text, metadata)
                except Exception as e:
                    logger.exception(f"Error processing Discord message: {e}")
                    try:
                        await self._send_reply(f"⚠️ Sorry, I encountered an error:\n{str(e)[:500]}", metadata)
                    except Exception as e2:
                        logger.exception(f"Failed to send error reply to Discord: {e2}")
            finally:
                self._processing = False

    async def _handle_message(self, text: str, metadata: dict[str, Any]) -> None:
        if type(text) is not str or type(metadata) is not dict:
            raise TypeError("text must be str and metadata dict")
        agent = self._get_agent()
        connector = self._get_discord()
        if not agent:
            logger.error("Agent not available for Discord message processing")
            await self._send_reply(
                "⚠️ Orvex agent is not initialized. Please check the web UI and ensure an API key is configured.",
                metadata)
            return
        if not connector:
            logger.error("Discord connector not available")
            return
        channel_id = metadata.get("channel_id")
        await connector.send_typing(channel_id=channel_id)
        try:
            from orvex.gateway.sockhub import manager

            display = metadata.get("author_display_name", "User")
            await manager.broadcast({"type": "discord_message", "content": f"💬 **Discord** ({display}): {text}",
                                     "source": "discord"})
        except Exception as e:
            logger.debug(f"Could not broadcast to WebSocket: {e}")

        response_parts = []
        tool_summaries = []
        screenshots_sent = 0
        try:
            logger.info("Sending message to agent for processing...")
            async for event in agent.process_message(text):
                try:
                    from orvex.gateway.sockhub import manager

                    await manager.broadcast(event.to_dict())
                except Exception:
                    pass
                data = event.data
                if event.type == "text" and data.get("content"):
                    response_parts.append(data["content"])
                    logger.debug(f"Agent text: {data['content'][:100]}")
                elif event.type == "tool_call":
                    tool_name = data.get("tool", "")
                    if tool_name not in ("plan", "memory"):
                        operation = data.get("arguments", {}).get("operation", "")
                        summary = f"🔧 {tool_name}.{operation}" if operation else f"🔧 {tool_name}"
                        tool_summaries.append(summary)
                        logger.debug(f"Agent tool call: {summary}")
                        await connector.send_typing(channel_id=channel_id)
                elif event.type == "tool_result":
                    if data.get("screenshot") and data.get("image_base64"):
                        if await self._send_screenshot(data["image_base64"], channel_id, connector):
                            screenshots_sent += 1
                elif event.type == "error":
                    error_msg = data.get("message", "Unknown error")
                    response_parts.append(f"⚠️ {error_msg}")
                    logger.warning(f"Agent error event: {error_msg}")
                elif event.type == "done":
                    logger.info("Agent processing complete")
        except Exception as e:
            logger.exception("Agent processing failed for Discord message")
            response_parts.append(f"⚠️ Processing error: {str(e)[:300]}")

        final_response = "\n".join(response_parts).strip()
        if not final_response:
            if tool_summaries or screenshots_sent:
                final_response = "✅ Done!"
            else:
                final_response = "I received your message but had no response to give. Could you try rephrasing?"
        if tool_summaries:
            actions_str = "\n".join(tool_summaries[:8])
            if len(tool_summaries) > 8:
                actions_str += f"\n... and {len(tool_summaries) - 8} more"
            final_response += f"\n\n📋 Actions:\n{actions_str}"
        logger.info(f"Sending reply to Discord ({len(final_response)} chars)")
        await self._send_reply(final_response, metadata)

    async def _send_reply(self, text: str, metadata: dict[str, Any]) -> None:
        if type(text) is not str or type(metadata) is not dict:
            raise TypeError("text must be str and metadata dict")
        connector = self._get_discord()
        if not connector:
            logger.error("Cannot send reply — Discord connector not available")
            return
        channel_id = metadata.get("channel_id") or connector._channel_id
        if not channel_id:
            logger.error("Cannot send reply — no channel_id")
            return
        result = await connector.send_message(text, channel_id=channel_id)
        if result.get("success"):
            logger.info(f"Reply sent to Discord (msg_ids={result.get('message_ids')})")
        else:
            logger.error(f"Failed to send Discord reply: {result.get('message')}")

    async def _send_screenshot(self, image_base64: str, channel_id, discord_conn) -> bool:
        raise NotImplementedError("screenshots are not part of the measured path")
