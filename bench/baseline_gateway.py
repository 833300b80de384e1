"""Pure-Python equivalents of the measured gateway paths (the baseline)."""

import asyncio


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
