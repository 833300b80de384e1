# Type stub of the native module orvex.core.deskhand (core/deskhand.cpp).
# Checked against the built module by `python -m mypy.stubtest`.
"""Computer use agent: lets a vision model see and control the desktop.

The agent loop talks to the Anthropic Messages API directly:

- it uses the beta interface with the computer-use beta header;
- the ``computer`` tool is sent without a schema (the service defines it);
- screenshots go back to the model as base64 images inside tool_result
  content blocks;
- coordinate scaling is left to ComputerUseExecutor;
- it keeps going until the model stops requesting tool calls.
"""

import logging
from collections.abc import AsyncGenerator, Callable, Mapping
from typing import Any, ClassVar

logger: logging.Logger
_BASH_TIMEOUT: int

class ComputerUseEvent:
    """Events emitted by the computer use agent for the UI."""

    type: str
    data: Mapping[str, Any]
    def __init__(self, type: str, data: Mapping[str, Any] | None = None) -> None: ...
    def to_dict(self) -> dict[str, Any]: ...

class ComputerUseAgent:
    """Agent loop for computer use.

    Talks to the Anthropic API directly instead of going through the standard
    agent, because the computer tool needs the beta header, schema-less tool
    definitions, image blocks inside tool results and the multi-turn tool-use
    message format.
    """

    MAX_ITERATIONS: ClassVar[int]
    ACTION_DELAY: ClassVar[float]

    _api_key: str
    _model: str
    _max_iterations: int
    _executor: Any
    _event_handlers: list[Callable[[ComputerUseEvent], Any]]
    _messages: list[dict[str, Any]]
    _running: bool
    _iteration_count: int

    def __init__(
        self,
        api_key: str,
        model: str = "claude-sonnet-4-6",
        executor: Any = None,
        max_iterations: int = 50,
    ) -> None: ...
    def on_event(self, handler: Callable[[ComputerUseEvent], Any]) -> None:
        """Register an event handler."""
    async def _emit(self, event: ComputerUseEvent) -> None: ...
    def get_tool_definitions(self) -> list[dict[str, Any]]:
        """Get the tool definitions for the Anthropic API.

        Returns the computer use tool plus bash and text editor tools.
        """
    def _build_system_prompt(self) -> str: ...
    def _serialize_block(self, block: Any) -> dict[str, Any]: ...
    # An async generator (its runtime annotation says AsyncIterator): a
    # consumer that stops early can aclose() it, e.g. with contextlib.aclosing.
    def run_task(self, user_message: str) -> AsyncGenerator[ComputerUseEvent, None]:
        """Run a computer use task from a user message.

        Yields ComputerUseEvent objects for the UI to display.
        """
    async def _execute_tool(self, tool_name: str, tool_input: Mapping[str, Any]) -> dict[str, Any]: ...
    async def _execute_bash(self, tool_input: Mapping[str, Any]) -> dict[str, Any]: ...
    async def _execute_text_editor(self, tool_input: Mapping[str, Any]) -> dict[str, Any]: ...
    def stop(self) -> None:
        """Stop the current task."""
    @property
    def is_running(self) -> bool: ...
    @property
    def iteration_count(self) -> int: ...
