"""The host's screen executor, which ``ComputerUseAgent(api_key)`` builds.

This example has no screen to control: it declares the computer tool to the
model and answers every screen action with an error, so a computer-use task
runs (its shell and editor tools work) without touching a display.  A real
host takes screenshots and moves the mouse here, scaling coordinates between
the model's view and the screen.
"""

from typing import Any


class ComputerUseExecutor:
    def get_tool_definition(self) -> dict[str, Any]:
        return {"type": "computer_20250124", "name": "computer",
                "display_width_px": 1280, "display_height_px": 800}

    def execute_action(self, action: str, **params: Any) -> dict[str, Any]:
        # Called on a worker thread, once per screen action.
        return {"type": "error", "error": "This example host has no screen (action %r)" % action}
