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
import math
import os
import shutil
import subprocess
import time
from typing import Any

MAX_SIZE = (1280, 800)

_BUTTONS = {"left_click": "1", "right_click": "3", "middle_click": "2"}
_SCROLL = {"up": "4", "down": "5", "left": "6", "right": "7"}
_ACTIONS = {"screenshot", "mouse_move", *_BUTTONS, "double_click", "triple_click", "left_mouse_down",
            "left_mouse_up", "left_click_drag", "type", "key", "hold_key", "scroll", "wait", "cursor_position"}


def _number(params: dict[str, Any], name: str, default: float) -> float:
    """A number parameter (a missing or null one is ``default``); ValueError for anything else."""
    value = params.get(name)
    if value is None:
        value = default
    try:
        if isinstance(value, bool):
            raise TypeError
        number = float(value)
    except (TypeError, ValueError, OverflowError):
        raise ValueError("Invalid %s: %r" % (name, value)) from None
    if math.isnan(number):
        raise ValueError("Invalid %s: %r" % (name, value))
    return number


def _duration(params: dict[str, Any], default: float) -> float:
    seconds = _number(params, "duration", default)
    if seconds < 0:
        raise ValueError("Invalid duration: %r" % (params.get("duration"),))
    return min(seconds, 10.0)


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
        if isinstance(coordinate, (str, bytes)):
            raise ValueError("Invalid coordinate: %r" % (coordinate,))
        try:
            x, y = (int(v) for v in coordinate)
        except (TypeError, ValueError, OverflowError):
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

    def _execute(self, action: Any, params: dict[str, Any]) -> dict[str, Any]:
        # Every value the model sent is checked before the first X11 call, so
        # a bad one leaves the screen as it was and answers with an error.
        if not isinstance(action, str) or action not in _ACTIONS:
            return {"type": "error", "error": "Unknown action: %s" % (action,)}
        if action == "screenshot":
            return self.screenshot()
        coordinate = params.get("coordinate")
        point = None if coordinate is None else self._point(coordinate)
        if action == "mouse_move" and point is None:
            raise ValueError("mouse_move needs a coordinate")
        if action == "left_click_drag":
            start = params.get("start_coordinate")
            if start is None or point is None:
                raise ValueError("left_click_drag needs start_coordinate and coordinate")
            start_point = self._point(start)
        if action in ("type", "key", "hold_key"):
            text = self._text(action, params)
        if action in ("hold_key", "wait"):
            duration = _duration(params, 0.5 if action == "hold_key" else 1.0)
        if action == "scroll":
            direction = params.get("scroll_direction", "down")
            if not isinstance(direction, str) or direction not in _SCROLL:
                raise ValueError("Unknown scroll direction: %r" % (direction,))
            amount = int(max(1.0, min(_number(params, "scroll_amount", 3), 50.0)))

        if point is not None:
            self._xdotool("mousemove", "--sync", *point)
        if action in _BUTTONS:
            self._xdotool("click", _BUTTONS[action])
        elif action in ("double_click", "triple_click"):
            self._xdotool("click", "--repeat", "2" if action == "double_click" else "3", "--delay", "80", "1")
        elif action in ("left_mouse_down", "left_mouse_up"):
            self._xdotool("mousedown" if action == "left_mouse_down" else "mouseup", "1")
        elif action == "left_click_drag":
            self._xdotool("mousemove", "--sync", *start_point)
            self._xdotool("mousedown", "1")
            self._xdotool("mousemove", "--sync", *point)
            self._xdotool("mouseup", "1")
        elif action == "type":
            self._xdotool("type", "--delay", "12", "--", text)
        elif action == "key":
            self._xdotool("key", "--", *text.split())
        elif action == "hold_key":
            keys = text.split()
            self._xdotool("keydown", "--", *keys)
            time.sleep(duration)
            self._xdotool("keyup", "--", *keys)
        elif action == "scroll":
            self._xdotool("click", "--repeat", str(amount), _SCROLL[direction])
        elif action == "wait":
            time.sleep(duration)
        elif action == "cursor_position":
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

