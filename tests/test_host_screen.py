"""Screen control: the values a model sends, checked before any X11 call."""

from __future__ import annotations

import math

import pytest


@pytest.fixture
def x11(monkeypatch):
    """An X11Executor for a 1024x768 screen shown to the model at half size,
    without a display: its xdotool runs and sleeps are recorded instead."""
    from orvex_host import screen

    executor = screen.X11Executor.__new__(screen.X11Executor)
    executor.display = ":99"
    executor.monitor = {"left": 0, "top": 0, "width": 1024, "height": 768}
    executor.width, executor.height, executor.scale = 1024, 768, 0.5
    executor.shown_width, executor.shown_height = 512, 384
    calls: list[tuple] = []
    executor._xdotool = lambda *args: calls.append(args) or ""
    monkeypatch.setattr(screen.time, "sleep", lambda seconds: calls.append(("sleep", seconds)))
    executor.calls = calls
    return executor


@pytest.mark.parametrize("action, params, problem", [
    ("wait", {"duration": [1]}, "Invalid duration"),
    ("wait", {"duration": "soon"}, "Invalid duration"),
    ("wait", {"duration": math.nan}, "Invalid duration"),
    ("wait", {"duration": -1}, "Invalid duration"),
    ("wait", {"duration": True}, "Invalid duration"),
    ("hold_key", {"text": "shift", "duration": {"s": 1}}, "Invalid duration"),
    ("scroll", {"scroll_direction": ["up"]}, "Unknown scroll direction"),
    ("scroll", {"coordinate": [5, 5], "scroll_direction": {"up": 1}}, "Unknown scroll direction"),
    ("scroll", {"scroll_direction": "up", "scroll_amount": [3]}, "Invalid scroll_amount"),
    ("scroll", {"scroll_direction": "up", "scroll_amount": math.nan}, "Invalid scroll_amount"),
    ("left_click", {"coordinate": [1e999, 5]}, "Invalid coordinate"),
    ("left_click", {"coordinate": "12"}, "Invalid coordinate"),
    ("left_click", {"coordinate": [[1], 2]}, "Invalid coordinate"),
    ("left_click", {"coordinate": [512, 5]}, "outside the screen"),
    ("left_click_drag", {"start_coordinate": {"x": 1}, "coordinate": [5, 5]}, "Invalid coordinate"),
    ("left_click_drag", {"coordinate": [5, 5]}, "needs start_coordinate"),
    ("type", {"coordinate": [5, 5], "text": ["a"]}, "needs text"),
    ("key", {"text": 5}, "needs text"),
    ("mouse_move", {}, "needs a coordinate"),
    (["left_click"], {}, "Unknown action"),
    ("bogus", {"coordinate": [5, 5]}, "Unknown action"),
])
def test_screen_actions_refuse_bad_values_before_touching_the_screen(x11, action, params, problem):
    result = x11.execute_action(action, **params)
    assert result["type"] == "error" and problem in result["error"], result
    assert x11.calls == []


@pytest.mark.parametrize("action, params, calls", [
    ("wait", {}, [("sleep", 1.0)]),
    ("wait", {"duration": 2}, [("sleep", 2.0)]),
    ("wait", {"duration": 0}, [("sleep", 0.0)]),
    ("wait", {"duration": None}, [("sleep", 1.0)]),
    ("wait", {"duration": "2.5"}, [("sleep", 2.5)]),
    ("wait", {"duration": 1e999}, [("sleep", 10.0)]),
    ("hold_key", {"text": "shift", "duration": 3}, [("keydown", "--", "shift"), ("sleep", 3.0),
                                                    ("keyup", "--", "shift")]),
    ("scroll", {"coordinate": [10, 20], "scroll_direction": "up", "scroll_amount": 1e999},
     [("mousemove", "--sync", "20", "40"), ("click", "--repeat", "50", "4")]),
    ("scroll", {"scroll_amount": -4}, [("click", "--repeat", "1", "5")]),
    ("scroll", {"scroll_amount": 2.7}, [("click", "--repeat", "2", "5")]),
    ("left_click_drag", {"start_coordinate": [1, 2], "coordinate": [3, 4]},
     [("mousemove", "--sync", "6", "8"), ("mousemove", "--sync", "2", "4"), ("mousedown", "1"),
      ("mousemove", "--sync", "6", "8"), ("mouseup", "1")]),
    ("type", {"text": "-rf"}, [("type", "--delay", "12", "--", "-rf")]),
])
def test_screen_actions_with_sound_values(x11, action, params, calls):
    assert x11.execute_action(action, **params) == {"type": "text", "text": "%s done" % action}
    assert x11.calls == calls
