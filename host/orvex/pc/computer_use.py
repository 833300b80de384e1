"""Screen executor of the Orvex stand-in host.

``ComputerUseExecutor`` offers the computer tool definition and carries out
screen actions. This stand-in controls no real screen: a screenshot is a
small generated PNG, and every other known action only updates a simulated
cursor and reports what it would have done. ``actions`` records every call
(``execute_action`` runs on worker threads; appends are atomic).
"""

from __future__ import annotations

import base64
import io
from typing import Any

__all__ = ["ComputerUseExecutor", "make_png"]

_POINTER_ACTIONS = {
    "mouse_move",
    "left_click",
    "right_click",
    "middle_click",
    "double_click",
    "triple_click",
    "left_mouse_down",
    "left_mouse_up",
}
_KNOWN_ACTIONS = _POINTER_ACTIONS | {
    "screenshot",
    "key",
    "hold_key",
    "type",
    "cursor_position",
    "left_click_drag",
    "scroll",
    "wait",
}


def make_png(width: int, height: int, rgb: tuple[int, int, int] = (32, 96, 160)) -> bytes:
    """A valid 8-bit RGB PNG of one colour, with a lighter first row."""
    from PIL import Image

    if width <= 0 or height <= 0:
        raise ValueError("image size must be positive")
    image = Image.new("RGB", (width, height), rgb)
    image.paste(tuple(min(255, c + 96) for c in rgb), (0, 0, width, 1))
    out = io.BytesIO()
    image.save(out, "PNG", compress_level=9)
    return out.getvalue()


class ComputerUseExecutor:
    """Stand-in screen executor: no real screen, deterministic results."""

    def __init__(
        self,
        display_width: int = 1280,
        display_height: int = 800,
        screenshot_size: tuple[int, int] = (16, 10),
    ) -> None:
        self.display_width = display_width
        self.display_height = display_height
        self.cursor = (display_width // 2, display_height // 2)
        self.actions: list[tuple[str, dict[str, Any]]] = []
        self._png_base64 = base64.b64encode(make_png(*screenshot_size)).decode("ascii")

    def get_tool_definition(self) -> dict[str, Any]:
        return {
            "type": "computer_20250124",
            "name": "computer",
            "display_width_px": self.display_width,
            "display_height_px": self.display_height,
            "display_number": 1,
        }

    def execute_action(self, action: str, **params: Any) -> dict[str, Any]:
        self.actions.append((action, dict(params)))
        if action not in _KNOWN_ACTIONS:
            return {"type": "error", "error": f"Unknown action: {action}"}
        if action == "screenshot":
            return {"type": "image", "base64": self._png_base64, "media_type": "image/png"}

        coordinate = params.get("coordinate")
        if coordinate is not None:
            try:
                x, y = (int(v) for v in coordinate)
            except (TypeError, ValueError):
                return {"type": "error", "error": f"Invalid coordinate: {coordinate!r}"}
            if not (0 <= x < self.display_width and 0 <= y < self.display_height):
                return {"type": "error", "error": f"Coordinate ({x}, {y}) is outside the display"}
            self.cursor = (x, y)

        if action == "cursor_position":
            return {"type": "text", "text": f"X={self.cursor[0]},Y={self.cursor[1]}"}
        if action in ("type", "key", "hold_key"):
            if not params.get("text"):
                return {"type": "error", "error": f"'{action}' needs text"}
            return {"type": "text", "text": f"{action} {params['text']!r} (stand-in: no screen control)"}
        if action in _POINTER_ACTIONS:
            return {"type": "text", "text": f"{action} at {self.cursor} (stand-in: no screen control)"}
        return {"type": "text", "text": f"{action} done (stand-in: no screen control)"}
