"""A minimal standard agent: what the gateway and the Discord bridge use of one.

``process_message`` is an async iterator of events, each with ``type``,
``data`` and ``to_dict()`` (the JSON object the page receives); ``cancel()``
ends a running turn (the page's Stop); ``conversation`` starts and resumes
conversations, and the memory gives back a conversation's messages.  This
one answers by echoing the message, a word at a time.
"""

import asyncio
import uuid
from typing import Any, AsyncIterator


class Event:
    def __init__(self, type: str, **data: Any) -> None:
        self.type = type
        self.data = data

    def to_dict(self) -> dict[str, Any]:
        return {"type": self.type, **self.data}


class Memory:
    """Messages per conversation, in memory (state key "memory")."""

    def __init__(self) -> None:
        self.messages: dict[str, list[dict[str, str]]] = {}

    async def get_messages(self, conversation_id: str, limit: int = 200) -> list[dict[str, str]]:
        return self.messages.get(conversation_id, [])[-limit:]


class Conversation:
    def __init__(self, memory: Memory) -> None:
        self.memory = memory
        self.current_id = ""

    async def start_conversation(self) -> str:
        self.current_id = uuid.uuid4().hex[:12]
        self.memory.messages[self.current_id] = []
        return self.current_id

    async def resume_conversation(self, conversation_id: str) -> None:
        self.current_id = conversation_id


class EchoAgent:
    def __init__(self, memory: Memory) -> None:
        self.conversation = Conversation(memory)
        self.memory = memory
        self._cancelled = False

    async def process_message(self, text: str, attachments: Any = None) -> AsyncIterator[Event]:
        self._cancelled = False
        if not self.conversation.current_id:
            await self.conversation.start_conversation()
        history = self.memory.messages[self.conversation.current_id]
        history.append({"role": "user", "content": text})
        yield Event("thinking", message="Reading your message…")
        answer = "You said: " + text
        for word in answer.split(" "):
            if self._cancelled:
                yield Event("cancelled", message="Stopped")
                return
            yield Event("text_delta", content=word + " ")
            await asyncio.sleep(0.05)
        history.append({"role": "assistant", "content": answer})
        yield Event("text", content=answer)
        yield Event("done")

    def cancel(self) -> None:
        self._cancelled = True
