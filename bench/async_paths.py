"""The five async paths measured against their plain-Python versions.

Each path is a function returning `(native, python)`: two coroutine functions
`run(n)` that perform `n` operations of the path (UNITS names one) through the
native module and through the baseline (the same algorithm in plain Python).  Both sides get the same doubles (sockets, agents,
connectors), so that what differs is only the code under test.
"""

import asyncio
import logging

import baseline_chatrelay
import baseline_deskhand
import baseline_gateway

import orvex.gateway.server as server
from orvex.connectors import chatrelay
from orvex.core.deskhand import ComputerUseEvent
from orvex.gateway import sockhub


class MemorySocket:
    """A client that accepts every message at once and keeps a count."""

    __slots__ = ("count",)

    def __init__(self):
        self.count = 0

    async def send_json(self, data, mode="text"):
        self.count += 1


class Event:
    """An agent event as the host's agents give them."""

    __slots__ = ("type", "data")

    def __init__(self, type, data):
        self.type = type
        self.data = data

    def to_dict(self):
        return {"type": self.type, **self.data}


# One agent turn as the standard agent and the Discord relay see it.
TURN = (
    Event("text", {"content": "Looking at it"}),
    Event("tool_call", {"tool": "files", "arguments": {"operation": "read"}}),
    Event("tool_result", {"tool": "files", "result": "42 lines"}),
    Event("text", {"content": "Here is the answer."}),
    Event("done", {}),
)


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


class StreamingAgent:
    """A standard agent whose turn is `events` events long."""

    def __init__(self, events):
        self.events = events

    async def process_message(self, text, attachments=None):
        for event in self.events:
            yield event


def standard_stream(events_per_turn=200):
    server._agent_lock = asyncio.Lock()
    agent = StreamingAgent([TURN[i % len(TURN)] for i in range(events_per_turn)])
    ws = MemorySocket()

    def runner(handle):
        async def run(n):
            for _ in range(n // events_per_turn):
                await handle(ws, agent, "what is in the folder?")
        return run

    return runner(sockhub._handle_standard_chat), runner(baseline_gateway._handle_standard_chat)


class ScriptedAgent:
    def __init__(self, events):
        self.events = events

    def run_task(self, user_text):
        return self._task()

    async def _task(self):
        for event in self.events:
            yield event


def computer_use_events(iterations, image="iVBORw0KGgoAAAANSUhEUg"):
    events = [ComputerUseEvent("thinking", {"message": "Starting task: bench"})]
    for i in range(1, iterations + 1):
        events += [
            ComputerUseEvent("iteration", {"number": i, "max": 50}),
            ComputerUseEvent("text", {"content": "Taking a screenshot."}),
            ComputerUseEvent("tool_call", {"id": f"t{i}a", "tool": "computer", "input": {"action": "screenshot"}}),
            ComputerUseEvent("tool_result", {"id": f"t{i}a", "tool": "computer",
                                             "result": {"type": "image", "base64": image, "media_type": "image/png"}}),
            ComputerUseEvent("tool_call", {"id": f"t{i}b", "tool": "bash", "input": {"command": "ls"}}),
            ComputerUseEvent("tool_result", {"id": f"t{i}b", "tool": "bash",
                                             "result": {"type": "text", "text": "file\n"}}),
        ]
    events.append(ComputerUseEvent("done", {"iterations": iterations, "message": "Task completed"}))
    return events


def computer_use_stream(iterations_per_task=33):
    agent = ScriptedAgent(computer_use_events(iterations_per_task))
    per_task = len(agent.events)
    ws = MemorySocket()

    def runner(handle):
        async def run(n):
            for _ in range(n // per_task):
                await handle(ws, agent, "bench")
        return run

    return runner(sockhub._handle_computer_use_chat), runner(baseline_deskhand._handle_computer_use_chat)


class Connector:
    """A Discord connector that answers at once and keeps a count."""

    is_configured = True
    _channel_id = "999"
    RESULT = {"success": True, "message_ids": [1], "message": "sent"}

    def __init__(self):
        self.replies = 0
        self.target = 0
        self.reached = None

    def set_message_handler(self, handler):
        pass

    async def start(self):
        pass

    async def stop(self):
        pass

    async def send_typing(self, channel_id=None):
        pass

    async def send_message(self, text, channel_id=None):
        self.replies += 1
        if self.replies >= self.target and self.reached is not None and not self.reached.done():
            self.reached.set_result(None)
        return self.RESULT

    def until(self, count):
        self.target = count
        self.reached = asyncio.get_running_loop().create_future()
        if self.replies >= count:
            self.reached.set_result(None)
        return self.reached


class ConnectorManager:
    def __init__(self, connector):
        self.connector = connector

    def get(self, name):
        return self.connector if name == "discord" else None


class Web:
    """The gateway's manager, with no browser client connected."""

    async def broadcast(self, message):
        pass


class RelayAgent:
    async def process_message(self, text):
        for event in TURN:
            yield event


def relay():
    connector = Connector()
    state = {"agent": RelayAgent(), "connector_manager": ConnectorManager(connector)}
    server.get_state = lambda: state
    sockhub.manager = Web()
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


UNITS = {
    "ping": "_handle_message ping",
    "broadcast": "broadcast to 50 sockets",
    "standard": "event, _handle_standard_chat",
    "computer_use": "event, computer-use stream",
    "relay": "Discord message, 5 events",
}

PATHS = {
    "ping": ping,
    "broadcast": broadcast,
    "standard": standard_stream,
    "computer_use": computer_use_stream,
    "relay": relay,
}

# Operations per measured round: enough that each round runs long enough to
# time and that the per-round costs (a bridge started and stopped, a turn's
# first reply) are spread thin.
OPERATIONS = {"ping": 2_000, "broadcast": 100, "standard": 2_000, "computer_use": 2_000, "relay": 200}


def quiet_logging():
    """The loggers at their default level: INFO and DEBUG lines are dropped
    after the level check, as in a host that did not configure logging."""
    logging.getLogger().setLevel(logging.WARNING)
