"""Stand-ins for the host's objects that the benchmarks drive both sides with
(browser clients, agents, the Discord connector), and the event streams they
replay.  The native module and its plain-Python baseline get the same ones,
so that what differs in a measurement is only the code under test."""

import asyncio


class MemorySocket:
    """A client that accepts every message at once and keeps a count."""

    __slots__ = ("count",)

    def __init__(self):
        self.count = 0

    async def send_json(self, data, mode="text"):
        self.count += 1


class KeepingSocket(MemorySocket):
    """A MemorySocket that also keeps the last message, for checks."""

    __slots__ = ("last",)

    def __init__(self):
        super().__init__()
        self.last = None

    async def send_json(self, data, mode="text"):
        self.count += 1
        self.last = data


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


class TurnAgent:
    """The relay's agent: every message is answered by one TURN."""

    async def process_message(self, text):
        for event in TURN:
            yield event


class StreamingAgent:
    """A standard agent whose every turn replays `events`."""

    def __init__(self, events):
        self.events = events

    async def process_message(self, text, attachments=None):
        for event in self.events:
            yield event


class ScriptedAgent:
    """A computer-use agent whose every task replays `events`."""

    def __init__(self, events):
        self.events = events

    def run_task(self, user_text):
        return self._task()

    async def _task(self):
        for event in self.events:
            yield event


def computer_use_events(iterations, image="iVBORw0KGgoAAAANSUhEUg"):
    """A computer-use task of `iterations` rounds, each a screenshot and a
    shell command with their results, between its first and last event."""
    from orvex.core.deskhand import ComputerUseEvent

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


class Connector:
    """A Discord connector that answers at once and keeps nothing but a count."""

    is_configured = True
    _channel_id = "999"
    RESULT = {"success": True, "message_ids": [1], "message": "sent"}

    def __init__(self):
        self.replies = 0
        self.target = 0
        self.reached = None
        self.handler = None

    def set_message_handler(self, handler):
        self.handler = handler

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

    async def send_file(self, path, caption=None, channel_id=None):
        return {"success": True}

    def until(self, count):
        """A future done once `count` replies have been sent."""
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


def install_relay_state():
    """The host's state as the Discord bridge reads it: a TurnAgent and a
    fresh Connector (returned), and a gateway with no clients."""
    import orvex.gateway.server as server
    from orvex.gateway import sockhub

    connector = Connector()
    state = {"agent": TurnAgent(), "connector_manager": ConnectorManager(connector)}
    server.get_state = lambda: state
    sockhub.manager = Web()
    return connector
