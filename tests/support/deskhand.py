"""The computer-use agent's doubles and the text its tests hold as the
contract: the system prompt, and an executor that stands in for the host's
``ComputerUseExecutor``."""

from __future__ import annotations

import threading
from typing import Any

__all__ = ["PNG_B64", "SYSTEM_PROMPT_LINES", "Executor"]

# A 1x1 PNG, as the host's screenshots come: base64 text.
PNG_B64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC"

SYSTEM_PROMPT_LINES = [
    "You are Orvex, an AI assistant that controls the user's computer to complete tasks. You can see the "
    "screen via screenshots, click on elements, type text, use keyboard shortcuts, and run shell commands.",
    "",
    "IMPORTANT RULES:",
    "1. ALWAYS take a screenshot first to see what's on screen before acting.",
    "2. After clicking or typing, take another screenshot to verify the result.",
    "3. If you need to open an application:",
    "   - On Windows: Use the Windows key to open Start, then type the app name",
    "   - On macOS: Use Command+Space for Spotlight, then type the app name",
    "   - On Linux: Use the application menu or terminal",
    "4. Be precise with clicks \u2014 click exactly on the element you want.",
    "5. Wait briefly after actions for the UI to update before taking the next screenshot.",
    "6. If something doesn't work, try an alternative approach.",
    "7. When typing into a field, click on it first to make sure it's focused.",
    "8. For web browsing, you can type URLs directly into the address bar.",
    "9. Use keyboard shortcuts when they're faster (Ctrl+C, Ctrl+V, etc.).",
    "10. Tell the user what you're doing at each step.",
    "",
    "You have access to three tools:",
    "- `computer`: Take screenshots, click, type, scroll, and interact with the desktop",
    "- `bash`: Run shell commands",
    "- `str_replace_editor`: View and edit text files",
    "",
    "Always start by taking a screenshot to understand the current state of the screen.",
]

_SCREEN = object()  # the default result: what a screen would give


class Executor:
    """Stands in for the host's executor, recording what it is asked.

    Each ``get_tool_definition()`` call is counted and hands out a fresh
    dict. Each action is recorded in ``actions`` as ``(action, params)`` and
    the thread it ran on in ``threads``. An action gives ``result`` when one
    is set (``None`` included); otherwise a screenshot gives ``image`` and
    any other action says what it did. ``fail`` makes every action raise it.
    """

    def __init__(self, result: Any = _SCREEN, *, fail: BaseException | None = None,
                 image: str = PNG_B64) -> None:
        self.result = result
        self.fail = fail
        self.image = image
        self.actions: list[tuple[str, dict[str, Any]]] = []
        self.threads: list[int] = []
        self.definition_calls = 0

    def get_tool_definition(self) -> dict[str, Any]:
        self.definition_calls += 1
        return {"type": "computer_20250124", "name": "computer", "display_width_px": 1024,
                "display_height_px": 768}

    def execute_action(self, action: str, **params: Any) -> Any:
        self.actions.append((action, params))
        self.threads.append(threading.get_ident())
        if self.fail is not None:
            raise self.fail
        if self.result is not _SCREEN:
            return self.result
        if action == "screenshot":
            return {"type": "image", "base64": self.image, "media_type": "image/png"}
        return {"type": "text", "text": f"did {action}"}
