"""A minimal FastAPI host for the Orvex native modules.

From this folder, with the ``orvex-native`` package and uvicorn installed:

    python -m uvicorn app:app --port 8766

then talk to ws://127.0.0.1:8766/sockhub (docs/integration.md, "A runnable
example host").  ``python -m`` puts this folder first on ``sys.path``, so the
modules find this folder's ``orvex/gateway/server.py``.
"""

import os
from collections.abc import AsyncIterator
from contextlib import asynccontextmanager

from fastapi import FastAPI

from orvex.connectors.chatrelay import get_chatrelay
from orvex.core.deskhand import ComputerUseAgent
from orvex.gateway import server                      # this host's state module
from orvex.gateway.sockhub import create_sockhub_router

from agent import EchoAgent, Memory


@asynccontextmanager
async def lifespan(app: FastAPI) -> AsyncIterator[None]:
    bridge = get_chatrelay()
    await bridge.start()            # logs and returns: this host has no Discord connector
    try:
        yield
    finally:
        await bridge.stop()


def create_app(api_key: str | None) -> FastAPI:
    memory = Memory()
    # Computer use (optional) drives this folder's orvex/pc/computer_use.py.
    cu_agent = ComputerUseAgent(api_key) if api_key else None
    server.init_state(agent=EchoAgent(memory), memory=memory, cu_agent=cu_agent)
    app = FastAPI(lifespan=lifespan)
    app.include_router(create_sockhub_router())       # serves ws://.../sockhub
    return app


# What uvicorn serves ("app:app"): create_app takes an argument, uvicorn
# needs the application object itself.
app = create_app(os.environ.get("ANTHROPIC_API_KEY"))
