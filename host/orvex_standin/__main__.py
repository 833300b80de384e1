"""Serve the stand-in host: ``python -m orvex_standin [--port N]``.

Prints "Orvex stand-in host listening on ws://127.0.0.1:{port}/sockhub" once
the server accepts connections (port 0, the default, picks a free port).
"""

from __future__ import annotations

import argparse
import logging
import socket
import sys

import uvicorn

HOST = "127.0.0.1"


class _AnnouncingServer(uvicorn.Server):
    def __init__(self, config: uvicorn.Config, port: int) -> None:
        super().__init__(config)
        self._port = port

    async def startup(self, sockets=None) -> None:  # type: ignore[override]
        await super().startup(sockets=sockets)
        if self.started:
            print(f"Orvex stand-in host listening on ws://{HOST}:{self._port}/sockhub", flush=True)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m orvex_standin", description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="TCP port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--cu-model", default=None, help="model for the computer-use agent")
    parser.add_argument("--no-computer-use", action="store_true", help="never build a computer-use agent")
    parser.add_argument("--no-discord-bridge", action="store_true", help="do not start the Discord bridge")
    parser.add_argument("--log-level", default="info", choices=["debug", "info", "warning", "error"])
    args = parser.parse_args(argv)

    logging.basicConfig(level=args.log_level.upper(), format="%(levelname)s %(name)s: %(message)s")

    from orvex_standin.app import create_app

    try:
        app = create_app(with_cu_agent=not args.no_computer_use, cu_model=args.cu_model,
                         discord_bridge=not args.no_discord_bridge)
    except ImportError as exc:
        print(f"Cannot build the stand-in host: {exc}", file=sys.stderr)
        return 1

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((HOST, args.port))
    except OSError as exc:
        print(f"Cannot bind {HOST}:{args.port}: {exc}", file=sys.stderr)
        return 1
    port = sock.getsockname()[1]

    config = uvicorn.Config(app, ws="auto", lifespan="on", log_level=args.log_level, access_log=False)
    _AnnouncingServer(config, port).run(sockets=[sock])
    return 0


if __name__ == "__main__":
    sys.exit(main())
