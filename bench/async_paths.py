"""The async paths (and the skill context's log) measured against their
plain-Python versions.

Each path is a function returning `(native, python)`: two coroutine functions
`run(n)` that perform `n` operations of the path (UNITS names one) through the
native module and through the baseline (the same algorithm in plain Python).
Both sides get the same doubles (bench/doubles.py), so that what differs is
only the code under test.
"""

import asyncio
import atexit
import logging
import shutil
import tempfile

import baseline_chatrelay
import baseline_deskhand
import baseline_gateway
import baseline_scriptling
from doubles import (TURN, MemorySocket, ScriptedAgent, StreamingAgent, computer_use_events,
                     install_relay_state)

from skill_home import keep_out_of_home, write_skill

import orvex.gateway.server as server
from orvex.connectors import chatrelay
from orvex.gateway import sockhub
from orvex.skills import scriptling


def ping():
    ws = MemorySocket()
    message = {"type": "ping"}

    def runner(handle):
        async def run(n):
            for _ in range(n):
                await handle(ws, message)
        return run

    return runner(sockhub._handle_message), runner(baseline_gateway._handle_message)


def broadcast():
    sockets = [MemorySocket() for _ in range(50)]
    native_mgr = sockhub.ConnectionManager()
    native_mgr._connections.extend(sockets)
    python_mgr = baseline_gateway.SnapshotConnectionManager()
    python_mgr._connections.extend(sockets)
    message = {"type": "tool_approval_needed", "approval_id": "a1"}

    def runner(mgr):
        async def run(n):
            for _ in range(n):
                await mgr.broadcast(message)
        return run

    return runner(native_mgr), runner(python_mgr)


def turns(native_handle, python_handle, agent, text, per_turn):
    """Runners that stream whole turns of `per_turn` events to one client:
    n operations (events) are n // per_turn turns."""
    ws = MemorySocket()

    def runner(handle):
        async def run(n):
            for _ in range(n // per_turn):
                await handle(ws, agent, text)
        return run

    return runner(native_handle), runner(python_handle)


def standard_stream(events_per_turn=200):
    server._agent_lock = asyncio.Lock()
    agent = StreamingAgent([TURN[i % len(TURN)] for i in range(events_per_turn)])
    return turns(sockhub._handle_standard_chat, baseline_gateway._handle_standard_chat, agent,
                 "what is in the folder?", events_per_turn)


def computer_use_stream(iterations_per_task=33):
    agent = ScriptedAgent(computer_use_events(iterations_per_task))
    return turns(sockhub._handle_computer_use_chat, baseline_deskhand._handle_computer_use_chat,
                 agent, "bench", len(agent.events))


def relay():
    connector = install_relay_state()
    metadata = {"author_name": "ann", "author_display_name": "Ann", "channel_id": "123", "message_id": 1}

    def runner(module):
        async def run(n):
            bridge = module.DiscordBridge()
            connector.replies = 0
            for i in range(n):
                await bridge._on_discord_message("what is in the folder?", metadata)
            await bridge.start()
            await connector.until(n)
            await bridge.stop()
        return run

    return runner(chatrelay), runner(baseline_chatrelay)


_skill_root = None


def skill_folders():
    """Both sides' skill folders in one temporary folder (removed at exit),
    with the trivial skill written there."""
    global _skill_root
    if _skill_root is None:
        _skill_root = keep_out_of_home(tempfile.mkdtemp(prefix="bench-skills-"),
                                       scriptling, baseline_scriptling)
        atexit.register(shutil.rmtree, _skill_root, True)
        write_skill(_skill_root, "trivial")


def skill_log():
    skill_folders()

    def runner(module):
        ctx = module.OrvexContext("bench_log")

        async def run(n):
            for _ in range(n):
                ctx.log("a message of a usual length")
        return run

    return runner(scriptling), runner(baseline_scriptling)


def skill_run():
    skill_folders()

    def runner(module):
        skills = module.PythonSkillRunner()
        params = {"n": 1}

        async def run(n):
            for _ in range(n):
                await skills.run("trivial", params)
        return run

    return runner(scriptling), runner(baseline_scriptling)


UNITS = {
    "ping": "_handle_message ping",
    "broadcast": "broadcast to 50 sockets",
    "standard": "event, _handle_standard_chat",
    "computer_use": "event, computer-use stream",
    "relay": "Discord message, 5 events",
    "skill_log": "ctx.log, logger below INFO",
    "skill_run": "PythonSkillRunner.run",
}

PATHS = {
    "ping": ping,
    "broadcast": broadcast,
    "standard": standard_stream,
    "computer_use": computer_use_stream,
    "relay": relay,
    "skill_log": skill_log,
    "skill_run": skill_run,
}

# Operations per measured round: enough that each round runs long enough to
# time and that the per-round costs (a bridge started and stopped, a turn's
# first reply) are spread thin.
OPERATIONS = {"ping": 2_000, "broadcast": 100, "standard": 2_000, "computer_use": 2_000, "relay": 200,
              "skill_log": 2_000, "skill_run": 100}


def quiet_logging():
    """The loggers at their default level: INFO and DEBUG lines are dropped
    after the level check, as in a host that did not configure logging."""
    logging.getLogger().setLevel(logging.WARNING)
