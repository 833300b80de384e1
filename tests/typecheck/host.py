"""A host written against the modules' type stubs; mypy --strict checks it
(tests/test_typing.py).  It is not run: it shows the calls a host makes and
that their types come through precisely."""

from __future__ import annotations

from contextlib import aclosing
from typing import Any, assert_type

from fastapi import APIRouter, FastAPI, WebSocket

from orvex.connectors.chatrelay import DiscordBridge, get_chatrelay
from orvex.core.deskhand import ComputerUseAgent, ComputerUseEvent
from orvex.gateway.sockhub import ConnectionManager, create_sockhub_router, manager
from orvex.skills.scriptling import OrvexContext, PythonSkillResult, PythonSkillRunner


class Executor:
    def get_tool_definition(self) -> dict[str, Any]:
        return {"type": "computer_20250124", "name": "computer"}

    def execute_action(self, action: str, **params: Any) -> dict[str, Any]:
        return {"type": "text", "text": action}


def build_app() -> FastAPI:
    app = FastAPI()
    router = create_sockhub_router(allowed_origins=["http://localhost:8000"])
    assert_type(router, APIRouter)
    app.include_router(router)
    assert_type(manager, ConnectionManager)
    return app


async def notify_all(text: str) -> None:
    await manager.broadcast({"type": "info", "message": text})


async def on_socket(ws: WebSocket) -> None:
    admitted = await manager.connect(ws)
    assert_type(admitted, bool)
    manager.disconnect(ws)


async def desktop_task(text: str) -> list[dict[str, Any]]:
    agent = ComputerUseAgent("key", executor=Executor(), max_iterations=10)
    agent.on_event(lambda event: print(event.type))
    messages = []
    async with aclosing(agent.run_task(text)) as events:  # closed if we leave early
        async for event in events:
            assert_type(event, ComputerUseEvent)
            messages.append(event.to_dict())
            if event.type == "error":
                break
            if len(messages) > 100:
                agent.stop()
    assert_type(agent.iteration_count, int)
    assert_type(agent.get_tool_definitions(), list[dict[str, Any]])
    return messages


async def discord(enable: bool) -> bool:
    bridge = get_chatrelay()
    assert_type(bridge, DiscordBridge)
    if enable:
        await bridge.start()
    else:
        await bridge.stop()
    return bridge.is_running


async def skill(path: str) -> dict[str, Any]:
    runner = PythonSkillRunner(llm_model="gpt-4.1-mini")
    result = await runner.run("report", {"topic": "weather"}, script_path=path)
    assert_type(result, PythonSkillResult)
    if not result.success:
        print(result.error, result.logs, result.duration)
    return result.to_dict()


# What a skill script sees of its context.
async def run(ctx: OrvexContext, params: dict[str, Any]) -> dict[str, Any]:
    ctx.log("starting")
    count: int = ctx.load_state("count", 0) + 1
    ctx.save_state("count", count)
    answer = await ctx.llm_ask("Say hi", system="Be brief")
    data = await ctx.llm_json("Give JSON")
    assert_type(data, dict[str, Any] | None)  # None for a JSON null answer
    await ctx.browser_navigate("https://example.org")
    text = await ctx.browser_get_text()
    shot = await ctx.browser_screenshot("page")
    listing = await ctx.shell("ls", timeout=5)
    path = ctx.write_file("out.txt", answer + text + listing)
    doc = ctx.create_document("Report", "Body", format="md")
    assert_type(ctx.get_logs(), list[str])
    return {"answer": answer, "data": data, "files": [path, doc, shot], "count": count}


# The stubs keep the modules' argument types: each line below is an error
# (mypy --strict reports an unused ignore if it stops being one).
async def mistakes(ctx: OrvexContext) -> None:
    ComputerUseAgent(api_key=5)  # type: ignore[arg-type]
    await manager.broadcast(["not", "a", "dict"])  # type: ignore[arg-type]
    await PythonSkillRunner().run("s", {}, script_path=3)  # type: ignore[arg-type]
    ctx.read_file(None)  # type: ignore[arg-type]
    for _ in await ComputerUseAgent("k").run_task("t"):  # type: ignore[misc]
        pass
