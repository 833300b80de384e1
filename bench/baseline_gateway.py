"""Pure-Python equivalents of the measured gateway paths (the baseline)."""

import asyncio
import logging


async def await_many(factory, n):
    i = 0
    for i in range(n):
        await factory()
    return n


async def count_to(n):
    for i in range(n):
        yield i


class ConnectionManager:
    def __init__(self):
        self._connections = []

    async def broadcast(self, message):
        if type(message) is not dict:
            raise TypeError("message must be dict")
        dead = []
        for ws in self._connections:
            try:
                await ws.send_json(message)
            except Exception:
                dead.append(ws)
        for ws in dead:
            if ws in self._connections:
                self._connections.remove(ws)


class SnapshotConnectionManager(ConnectionManager):
    """The same algorithm as the native manager: walk a snapshot, skip sockets
    removed before their turn, so every socket listed throughout gets the
    message exactly once even when the list changes during the sends."""

    async def broadcast(self, message):
        if type(message) is not dict:
            raise TypeError("message must be dict")
        connections = self._connections
        dead = None
        for i, ws in enumerate(list(connections)):
            if not (i < len(connections) and connections[i] is ws) and ws not in connections:
                continue
            try:
                await ws.send_json(message)
            except Exception:
                if dead is None:
                    dead = []
                dead.append(ws)
        for ws in dead or ():
            if ws in connections:
                connections.remove(ws)


async def _handle_message(websocket, message):
    if type(message) is not dict:
        raise TypeError("message must be dict")
    msg_type = message.get("type")
    if msg_type == "chat":
        pass
    elif msg_type == "approve":
        pass
    elif msg_type == "new_conversation":
        pass
    elif msg_type == "resume_conversation":
        pass
    elif msg_type == "heartbeat_control":
        pass
    elif msg_type == "stop_task":
        pass
    elif msg_type == "ping":
        await websocket.send_json({"type": "pong"})
    else:
        await websocket.send_json({"type": "error", "message": f"Unknown message type: {msg_type}"})


logger = logging.getLogger("orvex.sockhub.baseline")


async def _handle_standard_chat(websocket, agent, user_text, attachments=None):
    if type(user_text) is not str or not (attachments is None or type(attachments) is list):
        raise TypeError("user_text must be str and attachments a list or None")
    from orvex.gateway.server import _agent_lock

    logger.info(f"Standard agent handling: {user_text[:80]}")
    await websocket.send_json({
        "type": "mode",
        "mode": "standard",
        "message": "\U0001F5A5\uFE0F Computer Use mode \u2014 I can see and control your screen",
    })
    client_gone = False
    try:
        async with _agent_lock:
            async for event in agent.process_message(user_text, attachments=attachments):
                if client_gone:
                    continue
                try:
                    await websocket.send_json(event.to_dict())
                except Exception as e:
                    logger.warning(f"Client disconnected during processing: {e}")
                    client_gone = True
                    continue
                if event.type == "tool_approval_needed":
                    try:
                        from orvex.gateway.sockhub import manager

                        await manager.broadcast(event.to_dict())
                    except Exception:
                        pass
    except Exception as e:
        logger.exception("Standard agent error")
        if not client_gone:
            try:
                await websocket.send_json({"type": "error", "message": f"Agent error: {e}"})
            except Exception:
                pass
