"""Computer use on a real X display: the host's own agent set-up (X11 screen
control through mss and xdotool) under Xvfb clicks a button of a Tk window,
scripted by the fake Messages service, and the next screenshot shows it.

The display is larger than the executor shows to the model (1280x800 at
most), so the screenshots are scaled down and the model's coordinates scaled
back up on the way to the screen."""

from __future__ import annotations

import asyncio
import base64
import io
import json
import os
import shutil
import subprocess
import sys
import time

import pytest
from websockets.asyncio.client import connect

from support.access import AUTH, TOKEN
from support.anthropic_service import messages_service, reply, text, tool_use
from support.servers import serve_app_async
from support.unavailable import unavailable

# The window: grey until its button is pressed, then green; the press is
# also printed, so the test sees it from outside the screen as well.
WINDOW = r"""
import tkinter as tk
root = tk.Tk()
root.geometry("400x300+0+0")
root.configure(background="#808080")
def press():
    root.configure(background="#00c000")
    label.configure(text="Clicked!", background="#00c000")
    print("pressed", flush=True)
label = tk.Label(root, text="Not yet", background="#808080")
label.place(x=100, y=20, width=200, height=30)
tk.Button(root, text="Press me", command=press).place(x=100, y=100, width=200, height=80)
root.after(100, lambda: print("ready", flush=True))
root.mainloop()
"""


SCREEN = (1600, 1000)
SHOWN = (1280, 800)  # the model's view: 0.8 of the screen


def _shown(x: int, y: int) -> list[int]:
    """A point of the screen as the model sees it."""
    return [round(x * SHOWN[0] / SCREEN[0]), round(y * SHOWN[1] / SCREEN[1])]


def _needs(ok: bool, reason: str) -> None:
    if not ok:
        unavailable(reason)


@pytest.fixture
def display(monkeypatch):
    # The X server, the window and xdotool are not instrumented: under the
    # sanitizer run they start without its preloaded runtime.
    monkeypatch.delenv("LD_PRELOAD", raising=False)
    _needs(shutil.which("Xvfb") is not None, "Xvfb is missing (apt-get install xvfb)")
    _needs(shutil.which("xdotool") is not None, "xdotool is missing (apt-get install xdotool)")
    server = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten", "tcp"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        number = server.stdout.readline().strip()
        _needs(number.isdigit(), "Xvfb did not start")
        yield ":" + number
    finally:
        server.terminate()
        server.wait(5)


@pytest.fixture
def window(display):
    probe = subprocess.run([sys.executable, "-c", "import tkinter"], capture_output=True)
    _needs(probe.returncode == 0, "this interpreter has no tkinter")
    program = subprocess.Popen([sys.executable, "-c", WINDOW], env=dict(os.environ, DISPLAY=display),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert program.stdout.readline().strip() == "ready", program.stderr.read()
        yield program
    finally:
        program.kill()
        program.wait(5)


def _pixel(image_base64: str, x: int, y: int) -> tuple[int, int, int]:
    from PIL import Image

    return Image.open(io.BytesIO(base64.b64decode(image_base64))).convert("RGB").getpixel((x, y))


def _size(image_base64: str) -> tuple[int, int]:
    from PIL import Image

    return Image.open(io.BytesIO(base64.b64decode(image_base64))).size


async def test_computer_use_clicks_a_real_window(display, window, monkeypatch, tmp_path):
    from orvex_host.app import create_app
    from orvex_host.config import Settings

    monkeypatch.setenv("DISPLAY", display)
    for name in ("ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_CUSTOM_HEADERS"):
        monkeypatch.delenv(name, raising=False)
    answers = [
        reply(text("Looking first."), tool_use("computer", {"action": "screenshot"})),
        # Near the button's top-left corner, (115, 115) on the screen: the
        # model's (92, 92) taken as a screen point would miss the button.
        reply(tool_use("computer", {"action": "left_click", "coordinate": _shown(115, 115)})),
        reply(tool_use("computer", {"action": "screenshot"})),
        reply(text("The button was pressed: the window turned green.")),
    ]
    with messages_service(answers) as service:
        monkeypatch.setenv("ANTHROPIC_BASE_URL", service.url)
        settings = Settings(data_dir=tmp_path, anthropic_api_key="test-key", token=TOKEN)
        app = create_app(settings)
        from orvex.gateway import server

        assert type(server.get_state()["cu_agent"]).__name__ == "ComputerUseAgent"
        async with serve_app_async(app, in_thread=True) as port:
            async with connect("ws://127.0.0.1:%d/sockhub" % port, max_size=None, additional_headers=AUTH) as ws:
                await ws.send(json.dumps({"type": "chat", "content": "Press the button", "computer_use": True}))
                events = []
                deadline = time.monotonic() + 60
                while not events or events[-1]["type"] not in ("done", "error", "cancelled"):
                    events.append(json.loads(await asyncio.wait_for(ws.recv(), deadline - time.monotonic())))

    assert events[-1]["type"] == "done", events[-1]
    shots = [e["image_base64"] for e in events if e["type"] == "tool_result" and e.get("screenshot")]
    assert len(shots) == 2
    clicked = [e for e in events if e["type"] == "tool_result" and not e.get("screenshot")]
    assert clicked and "error" not in clicked[0], clicked
    # Outside the button, inside the window: grey before the click, green after.
    assert _pixel(shots[0], *_shown(50, 250)) == (128, 128, 128)
    assert _pixel(shots[1], *_shown(50, 250)) == (0, 192, 0)
    assert window.stdout.readline().strip() == "pressed"
    # The tool was declared at the scaled size, the screenshots have it, and the model got them.
    first = service.requests[0].body
    assert (first["tools"][0]["display_width_px"], first["tools"][0]["display_height_px"]) == SHOWN
    assert _size(shots[0]) == _size(shots[1]) == SHOWN
    assert len(service.requests) == 4
