"""Serve the Orvex host: ``python -m orvex_host [--port N] [--open]``.

Binds 127.0.0.1 first (a busy port is reported at once, with the option to
use), then prints "Orvex host listening on http://127.0.0.1:{port}/?token=…"
once the server accepts connections: that link, and only that link, lets
a browser in (the token is new at each start unless ``ORVEX_TOKEN`` pins
it; ``~/.orvex/run/token`` holds it for scripts, readable by the user only).
Ctrl-C stops it.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import socket
import sys
import time
import webbrowser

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


def neighbour_port(port: int) -> int:
    """A port to suggest instead of a busy one: the next, or below the last."""
    return port + 1 if port < 65535 else port - 1


def main(argv: list[str] | None = None) -> int:
    started = time.monotonic()
    # Everything the host and its modules write under ~/.orvex is the
    # user's alone, created so.
    os.umask(0o077)
    from .config import load_settings
    from .ports import port_number

    settings = load_settings()
    parser = argparse.ArgumentParser(prog="python -m orvex_host", description=__doc__.splitlines()[0])
    parser.add_argument("--port", metavar="N",
                        help="TCP port on 127.0.0.1, 1-65535 (default %d; 0 picks a free one)" % settings.port)
    parser.add_argument("--log-level", default="info", choices=["debug", "info", "warning", "error"])
    parser.add_argument("--open", action="store_true",
                        help="open the chat page in the default browser once the server is up")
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
    from .security import AccessToken, mend_permissions, private_dir, write_open_file, write_private
    from .serving import header_deadline_protocol, install_log_filters, raise_descriptor_limit

    for path in mend_permissions(settings.data_dir):
        logging.getLogger("orvex.host").warning("%s could be read by other accounts: now only by you", path)
    private_dir(settings.data_dir)
    limits = raise_descriptor_limit()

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
    token = AccessToken(settings.token.get_secret_value() or None)
    url = "http://%s:%d/?token=%s" % (HOST, port, token.reveal())
    token_file = settings.data_dir / "run" / "token"
    write_private(token_file, token.reveal() + "\n")
    app = create_app(settings, token=token)
    from orvex.gateway import server

    state = server.get_state()
    agent = state["agent"]
    print("  standard agent: %s" % ("%s at %s" % (settings.llm_model, settings.llm_base_url)
                                    if settings.llm_base_url else "offline demo agent"), flush=True)
    status = app.state.status
    # The same lines the page's status panel shows, with the reason a service is off.
    for label, name in (("computer use:  ", "computer_use"), ("discord:       ", "discord")):
        line = status[name]["line"] or ("on" if status[name]["on"] else "off")
        print("  %s %s" % (label, line), flush=True)
    print("  conversations:  %s" % agent.memory.folder, flush=True)
    if limits and limits[1] < 4096:
        print("  open files:     at most %d (ulimit -n): a few hundred connections can exhaust them" % limits[1],
              flush=True)

    class AnnouncingServer(uvicorn.Server):
        async def startup(self, sockets=None) -> None:  # type: ignore[override]
            await super().startup(sockets=sockets)
            if self.started:
                print("Orvex host listening on %s (ready in %.1f s; open this link, Ctrl-C stops the host)"
                      % (url, time.monotonic() - started), flush=True)
                if args.open:
                    # The browser gets a file only this user can read, never
                    # the token on its command line (which ps shows to all).
                    opened = write_open_file(settings.data_dir, url, port)
                    if not webbrowser.open(opened.as_uri()):
                        print("  (no browser found: open the link above)", flush=True)

        async def shutdown(self, sockets=None) -> None:  # type: ignore[override]
            # uvicorn closes the connections, waits a moment for their
            # handlers and then cancels them with an error report. A turn
            # waiting for an approval or a slow model would hold its handler
            # that long: stop the agents first, and give the turn a moment to
            # tell its client before the connection goes.
            stop_turns(state)
            await turn_ended(server._agent_lock, TURN_END_WAIT)
            await super().shutdown(sockets=sockets)

    config = uvicorn.Config(app, http=header_deadline_protocol(settings.header_timeout), ws="websockets-sansio",
                            ws_max_size=settings.max_frame_bytes, h11_max_incomplete_event_size=64 * 1024,
                            loop="orvex_host.serving:host_loop",
                            lifespan="on", log_level=args.log_level, access_log=False,
                            timeout_graceful_shutdown=2)  # type: ignore[arg-type]
    install_log_filters(token.reveal(), "uvicorn", "uvicorn.error", "uvicorn.access", "asyncio")
    try:
        AnnouncingServer(config).run(sockets=[sock])
    except KeyboardInterrupt:  # uvicorn shuts down cleanly, then re-raises Ctrl-C
        pass
    finally:
        for leftover in (token_file, settings.data_dir / "run" / ("open-%d.html" % port)):
            try:
                leftover.unlink()
            except OSError:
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
