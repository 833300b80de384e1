"""Screen control of an X11 display for the computer-use agent.

Screenshots come from ``mss``; mouse and keyboard go through Debian's
``xdotool``, run with an argument list (never a shell), so the text a model
asks to type is passed as one argument and cannot change the command.

The model sees the screen scaled to fit ``MAX_SIZE`` (the size declared in
the tool definition); its coordinates are scaled back to the display's.
"""

from __future__ import annotations

import base64
import io
import os
import shutil
import subprocess
import time
from typing import Any

MAX_SIZE = (1280, 800)

_BUTTONS = {"left_click": "1", "right_click": "3", "middle_click": "2"}
_SCROLL = {"up": "4", "down": "5", "left": "6", "right": "7"}


def unavailable_reason(environ: dict[str, str] | None = None) -> str | None:
    """Why this machine's screen cannot be controlled, or None when it can."""
    environ = os.environ if environ is None else environ
    if not environ.get("DISPLAY"):
        return "no X display (DISPLAY is not set)"
    if shutil.which("xdotool") is None:
        return "xdotool is not installed (apt-get install xdotool)"
    try:
        import mss  # noqa: F401
    except ImportError:
        return "the mss package is not installed"
    return None


class X11Executor:
    """``get_tool_definition()`` and ``execute_action(action, **params)`` on ``DISPLAY``."""

    def __init__(self) -> None:
        # mss reads the display from DISPLAY; xdotool gets the same one.
        self.display = os.environ["DISPLAY"]
        import mss

        # mss 10 names the class MSS; older versions only have the factory.
        self._grabber = getattr(mss, "MSS", None) or mss.mss
        with self._grabber() as grabber:
            monitor = grabber.monitors[1] if len(grabber.monitors) > 1 else grabber.monitors[0]
        self.monitor = dict(monitor)
        self.width, self.height = monitor["width"], monitor["height"]
        self.scale = min(1.0, MAX_SIZE[0] / self.width, MAX_SIZE[1] / self.height)
        self.shown_width = max(1, round(self.width * self.scale))
        self.shown_height = max(1, round(self.height * self.scale))

    def get_tool_definition(self) -> dict[str, Any]:
        return {"type": "computer_20250124", "name": "computer", "display_width_px": self.shown_width,
                "display_height_px": self.shown_height, "display_number": 1}

    # ------------------------------------------------------------------

    def _xdotool(self, *args: str) -> str:
        env = dict(os.environ, DISPLAY=self.display)
        done = subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise RuntimeError("xdotool %s failed: %s" % (args[0], done.stderr.strip()))
        return done.stdout

    def _point(self, coordinate: Any) -> tuple[str, str]:
        try:
            x, y = (int(v) for v in coordinate)
        except (TypeError, ValueError):
            raise ValueError("Invalid coordinate: %r" % (coordinate,)) from None
        if not (0 <= x < self.shown_width and 0 <= y < self.shown_height):
            raise ValueError("Coordinate (%d, %d) is outside the screen" % (x, y))
        return str(round(x / self.scale) + self.monitor["left"]), str(round(y / self.scale) + self.monitor["top"])

    def screenshot(self) -> dict[str, Any]:
        from PIL import Image

        with self._grabber() as grabber:
            shot = grabber.grab(self.monitor)
        image = Image.frombytes("RGB", shot.size, shot.bgra, "raw", "BGRX")
        if (self.shown_width, self.shown_height) != image.size:
            image = image.resize((self.shown_width, self.shown_height), Image.LANCZOS)
        buffer = io.BytesIO()
        image.save(buffer, "PNG")
        return {"type": "image", "base64": base64.b64encode(buffer.getvalue()).decode("ascii"),
                "media_type": "image/png"}

    def execute_action(self, action: str, **params: Any) -> dict[str, Any]:
        try:
            return self._execute(action, params)
        except (ValueError, RuntimeError, OSError, subprocess.TimeoutExpired) as exc:
            return {"type": "error", "error": str(exc)}

    def _execute(self, action: str, params: dict[str, Any]) -> dict[str, Any]:
        if action == "screenshot":
            return self.screenshot()
        coordinate = params.get("coordinate")
        if coordinate is not None:
            self._xdotool("mousemove", "--sync", *self._point(coordinate))
        if action == "mouse_move":
            if coordinate is None:
                raise ValueError("mouse_move needs a coordinate")
        elif action in _BUTTONS:
            self._xdotool("click", _BUTTONS[action])
        elif action in ("double_click", "triple_click"):
            self._xdotool("click", "--repeat", "2" if action == "double_click" else "3", "--delay", "80", "1")
        elif action in ("left_mouse_down", "left_mouse_up"):
            self._xdotool("mousedown" if action == "left_mouse_down" else "mouseup", "1")
        elif action == "left_click_drag":
            start = params.get("start_coordinate")
            if start is None or coordinate is None:
                raise ValueError("left_click_drag needs start_coordinate and coordinate")
            self._xdotool("mousemove", "--sync", *self._point(start))
            self._xdotool("mousedown", "1")
            self._xdotool("mousemove", "--sync", *self._point(coordinate))
            self._xdotool("mouseup", "1")
        elif action == "type":
            self._xdotool("type", "--delay", "12", "--", self._text(action, params))
        elif action == "key":
            self._xdotool("key", "--", *self._text(action, params).split())
        elif action == "hold_key":
            keys = self._text(action, params).split()
            self._xdotool("keydown", "--", *keys)
            time.sleep(min(float(params.get("duration") or 0.5), 10.0))
            self._xdotool("keyup", "--", *keys)
        elif action == "scroll":
            direction = params.get("scroll_direction", "down")
            if direction not in _SCROLL:
                raise ValueError("Unknown scroll direction: %r" % (direction,))
            amount = max(1, min(int(params.get("scroll_amount") or 3), 50))
            self._xdotool("click", "--repeat", str(amount), _SCROLL[direction])
        elif action == "wait":
            time.sleep(min(float(params.get("duration") or 1.0), 10.0))
        elif action == "cursor_position":
            pass
        else:
            return {"type": "error", "error": "Unknown action: %s" % action}
        if action == "cursor_position":
            fields = dict(line.split("=", 1) for line in self._xdotool("getmouselocation", "--shell").split())
            x = round((int(fields["X"]) - self.monitor["left"]) * self.scale)
            y = round((int(fields["Y"]) - self.monitor["top"]) * self.scale)
            return {"type": "text", "text": "X=%d,Y=%d" % (x, y)}
        return {"type": "text", "text": "%s done" % action}

    @staticmethod
    def _text(action: str, params: dict[str, Any]) -> str:
        text = params.get("text")
        if not isinstance(text, str) or not text:
            raise ValueError("'%s' needs text" % action)
        return text

