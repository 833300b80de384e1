"""A WebSocket client on a bare TCP stream, for clients a library would not
be: one that sends any Host header, one that completes the handshake and then
never reads (a frozen browser tab), one that reads frames by hand.

``open_raw(port, ...)`` performs the handshake and returns a ``RawClient``;
its ``status`` is the HTTP status the server answered (101 when admitted).
The receive buffer is kept small and the stream reader's limit too, so a
client that stops reading makes the server's transport fill up quickly.
"""

from __future__ import annotations

import asyncio
import base64
import json
import os
import socket
import struct
from typing import Any

HOST = "127.0.0.1"


class RawClient:
    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, status: int) -> None:
        self.reader = reader
        self.writer = writer
        self.status = status

    def send_text(self, text: str) -> None:
        """Write one masked text frame (clients must mask)."""
        payload = text.encode()
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            header = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 1 << 16:
            header = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            header = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.writer.write(header + mask + masked)

    def send_json(self, message: Any) -> None:
        self.send_text(json.dumps(message))

    async def read_frame(self) -> tuple[int, bytes]:
        """(opcode, payload) of the next server frame (unmasked, unfragmented)."""
        b0, b1 = await self.reader.readexactly(2)
        n = b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", await self.reader.readexactly(2))
        elif n == 127:
            (n,) = struct.unpack("!Q", await self.reader.readexactly(8))
        return b0 & 0x0F, await self.reader.readexactly(n)

    async def close_code(self) -> tuple[int, list[Any]]:
        """Read everything up to the server's close frame: (its code, the
        JSON messages before it)."""
        messages = []
        while True:
            opcode, payload = await self.read_frame()
            if opcode == 0x8:
                return struct.unpack("!H", payload[:2])[0], messages
            if opcode == 0x1:
                messages.append(json.loads(payload))

    def close(self) -> None:
        self.writer.transport.abort()


async def open_raw(port: int, path: str = "/sockhub", *, host: str | None = None,
                   origin: str | None = None, rcvbuf: int = 4096) -> RawClient:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.setblocking(False)
    await asyncio.get_running_loop().sock_connect(sock, (HOST, port))
    reader, writer = await asyncio.open_connection(sock=sock, limit=rcvbuf)
    lines = [
        f"GET {path} HTTP/1.1",
        f"Host: {host if host is not None else f'{HOST}:{port}'}",
        "Upgrade: websocket",
        "Connection: Upgrade",
        f"Sec-WebSocket-Key: {base64.b64encode(os.urandom(16)).decode()}",
        "Sec-WebSocket-Version: 13",
    ]
    if origin is not None:
        lines.append(f"Origin: {origin}")
    writer.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 5)
    status = int(head.split(b" ", 2)[1])
    return RawClient(reader, writer, status)
