"""Serve the Orvex host: ``python -m orvex_host [--port N]``.

Binds 127.0.0.1 first (a busy port is reported at once, with the option to
use), then prints "Orvex host listening on http://127.0.0.1:{port}/" once
the server accepts connections. Ctrl-C stops it.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import socket
import sys
import time

HOST = "127.0.0.1"
TURN_END_WAIT = 1.0  # seconds a stopped turn gets to finish at Ctrl-C


def bind(port: int) -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((HOST, port))
    except OSError:
        sock.close()
        raise
    return sock


def port_number(text: str) -> int | None:
    """The port a ``--port`` value names (0: any free one), or None."""
    text = text.strip()
    if not (text.isascii() and text.isdigit()) or len(text) > 5 or int(text) > 65535:
        return None
    return int(text)


def neighbour_port(port: int) -> int:
    """A port to suggest instead of a busy one: the next, or below the last."""
    return port + 1 if port < 65535 else port - 1


def main(argv: list[str] | None = None) -> int:
    started = time.monotonic()
    from .config import load_settings

    settings = load_settings()
    parser = argparse.ArgumentParser(prog="python -m orvex_host", description=__doc__.splitlines()[0])
    parser.add_argument("--port", metavar="N",
                        help="TCP port on 127.0.0.1, 1-65535 (default %d; 0 picks a free one)" % settings.port)
    parser.add_argument("--log-level", default="info", choices=["debug", "info", "warning", "error"])
    args = parser.parse_args(argv)
    port = settings.port
    if args.port is not None:
        checked = port_number(args.port)
        if checked is None:
            print("python -m orvex_host: --port needs a port number from 1 to 65535 (0 picks a free one), not %r"
                  % args.port, file=sys.stderr)
            return 2
        port = checked
    logging.basicConfig(level=args.log_level.upper(), format="%(levelname)s %(name)s: %(message)s")

    try:
        sock = bind(port)
    except OSError as exc:
        print("Port %d on %s is not free (%s). Choose another one: --port %d"
              % (port, HOST, exc.strerror or exc, neighbour_port(port)), file=sys.stderr)
        return 2
    port = sock.getsockname()[1]
    settings.port = port

    import uvicorn

    from .app import create_app

    print("Orvex host: loading the modules and services…", flush=True)
    app = create_app(settings)
    from orvex.gateway import server

    state = server.get_state()
    agent = state["agent"]
    print("  standard agent: %s" % ("%s at %s" % (settings.llm_model, settings.llm_base_url)
                                    if settings.llm_base_url else "offline demo agent"), flush=True)
    print("  computer use:   %s" % ("on" if state.get("cu_agent") else "off (see the page)"), flush=True)
    print("  conversations:  %s" % agent.memory.folder, flush=True)

    class AnnouncingServer(uvicorn.Server):
        async def startup(self, sockets=None) -> None:  # type: ignore[override]
            await super().startup(sockets=sockets)
            if self.started:
                print("Orvex host listening on http://%s:%d/ (ready in %.1f s; Ctrl-C stops it)"
                      % (HOST, port, time.monotonic() - started), flush=True)

        async def shutdown(self, sockets=None) -> None:  # type: ignore[override]
            # uvicorn closes the connections, waits a moment for their
            # handlers and then cancels them with an error report. A turn
            # waiting for an approval or a slow model would hold its handler
            # that long: stop the agents first, and give the turn a moment to
            # tell its client before the connection goes.
            stop_turns(state)
            await turn_ended(server._agent_lock, TURN_END_WAIT)
            await super().shutdown(sockets=sockets)

    config = uvicorn.Config(app, ws="websockets-sansio", lifespan="on", log_level=args.log_level,
                            access_log=False, timeout_graceful_shutdown=2)  # type: ignore[arg-type]
    try:
        AnnouncingServer(config).run(sockets=[sock])
    except KeyboardInterrupt:  # uvicorn shuts down cleanly, then re-raises Ctrl-C
        pass
    print("Orvex host stopped.", flush=True)
    return 0


async def turn_ended(lock: asyncio.Lock, limit: float) -> None:
    """Wait until the standard agent's turn has let go of its lock, for at
    most ``limit`` seconds."""
    try:
        async with asyncio.timeout(limit):
            async with lock:
                pass
    except TimeoutError:
        pass


def stop_turns(state: dict) -> None:
    """Ask the running agents to end their turns (the page's Stop)."""
    for key, method in (("agent", "cancel"), ("cu_agent", "stop")):
        stop = getattr(state.get(key), method, None)
        if stop is None:
            continue
        try:
            stop()
        except Exception as exc:  # shutting down goes on regardless
            print("Could not stop the %s: %s" % (key, exc), file=sys.stderr, flush=True)


if __name__ == "__main__":
    sys.exit(main())
