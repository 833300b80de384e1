"""Computer-use benchmarks: the native agent and gateway against the pure-Python
baseline (bench/baseline_deskhand.py).

Run: .venv/bin/python bench/bench_deskhand.py [--quick] [view] [edits] [streaming]
(no section names: all of them).
Ratios are native speed over Python speed (> 1 means the native path is faster),
except where a line says otherwise.
"""

import asyncio
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))

import baseline_deskhand as py  # noqa: E402
from doubles import KeepingSocket, ScriptedAgent, computer_use_events  # noqa: E402
from orvex.core.deskhand import ComputerUseAgent, ComputerUseEvent  # noqa: E402
from orvex.gateway import sockhub  # noqa: E402

QUICK = "--quick" in sys.argv


class NoExecutor:
    def get_tool_definition(self):
        return {"type": "computer_20250124", "name": "computer"}


def best_of(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def compare(native_fn, python_fn, repeat=5):
    """Best times of both, measured in alternation so that neither side gets
    the quieter half of the run (page cache, write-back)."""
    native, python = [], []
    for _ in range(repeat):
        for fn, times in ((native_fn, native), (python_fn, python)):
            t = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t)
    return min(native), min(python)


def run(coro):
    return asyncio.run(coro)


def report(name, native, python, note=""):
    print(f"{name:<52} native {native * 1e3:9.1f} ms   python {python * 1e3:9.1f} ms   "
          f"ratio {python / native:6.2f}x{note}")


WORDS = ["self", "value", "return", "result", "for", "item", "in", "range", "if", "None", "def",
         "data", "=", "(", ")", ":", "import", "os", "path", "index", "+", "1", "print"]


def code_line(rng):
    indent = " " * (4 * rng.randrange(4))
    return indent + " ".join(rng.choice(WORDS) for _ in range(rng.randrange(2, 9))) + "\n"


def write_lines(path, count, seed=1):
    """`count` lines of code-like text."""
    rng = random.Random(seed)
    with open(path, "w") as fh:
        fh.writelines(code_line(rng) for _ in range(count))


def write_bytes(path, size, seed=2):
    """Code-like lines up to about `size` bytes; returns the number of lines."""
    rng = random.Random(seed)
    block = [code_line(rng) for _ in range(100_000)]
    chunk = "".join(block)
    written = lines = 0
    with open(path, "w") as fh:
        while written < size:
            fh.write(chunk)
            written += len(chunk)
            lines += len(block)
    return lines


# --------------------------------------------------------------- editor


def bench_editor(folder):
    agent = ComputerUseAgent("k", executor=NoExecutor())
    lines = 200_000 if QUICK else 1_000_000
    path = os.path.join(folder, "million.py")
    write_lines(path, lines)
    size = os.path.getsize(path)
    print(f"view: {lines:,} lines, {size / 1e6:.1f} MB")

    whole = {"command": "view", "path": path}
    assert run(agent._execute_text_editor(whole)) == run(py.execute_text_editor(whole))
    native, python = compare(lambda: run(agent._execute_text_editor(whole)),
                             lambda: run(py.execute_text_editor(whole)))
    cat = best_of(lambda: subprocess.run(["cat", "-n", path], stdout=subprocess.DEVNULL, check=True))
    report("view whole file", native, python, f"   (target >= 5x; {native / cat:.2f}x the time of cat -n)")

    middle = lines // 2
    ranged = {"command": "view", "path": path, "view_range": [middle, middle + 999]}
    assert run(agent._execute_text_editor(ranged)) == run(py.execute_text_editor(ranged))
    native, python = compare(lambda: run(agent._execute_text_editor(ranged)),
                             lambda: run(py.execute_text_editor(ranged)))
    report("view 1,000-line range in the middle", native, python, f"   ({native / cat:.2f}x the time of cat -n)")

    wide = {"command": "view", "path": path, "view_range": [lines // 4, 3 * lines // 4]}
    native, python = compare(lambda: run(agent._execute_text_editor(wide)),
                             lambda: run(py.execute_text_editor(wide)))
    report("view range of half the file", native, python)

    # Only to see how much of a view is Python's text I/O, which both share.
    from pathlib import Path

    read = best_of(lambda: Path(path).read_text())
    print(f"{'  (read_text alone)':<52} {read * 1e3:9.1f} ms")
    os.unlink(path)


def bench_edits(folder):
    agent = ComputerUseAgent("k", executor=NoExecutor())
    target_mb = 20 if QUICK else 100
    path = os.path.join(folder, "big.py")
    lines = write_bytes(path, target_mb * 1_000_000)
    with open(path, "a") as fh:
        fh.write("marker_alpha = 1\n")
    print(f"edits: {os.path.getsize(path) / 1e6:.1f} MB, {lines + 1:,} lines")

    state = {"now": "marker_alpha", "next": "marker_omega"}

    def flip():
        state["now"], state["next"] = state["next"], state["now"]

    def replace_with(execute):
        def go():
            result = run(execute({"command": "str_replace", "path": path,
                                  "old_str": state["now"], "new_str": state["next"]}))
            assert result["type"] == "text", result
            flip()
        return go

    native, python = compare(replace_with(agent._execute_text_editor), replace_with(py.execute_text_editor))
    report("str_replace near the end (100 MB)" if not QUICK else "str_replace near the end", native, python,
           "   (target >= 1x)")

    def insert_with(execute):
        def go():
            result = run(execute({"command": "insert", "path": path, "insert_line": lines // 2,
                                  "new_str": "inserted = True"}))
            assert result["type"] == "text", result
        return go

    native, python = compare(insert_with(agent._execute_text_editor), insert_with(py.execute_text_editor))
    report("insert in the middle (100 MB)" if not QUICK else "insert in the middle", native, python,
           "   (target >= 1x)")
    os.unlink(path)


# --------------------------------------------------------------- streaming


def stream(handler, agent):
    async def go():
        ws = KeepingSocket()
        await handler(ws, agent, "bench")
        return ws
    return run(go())


def bench_streaming():
    iterations = 5_000 if QUICK else 30_000
    agent = ScriptedAgent(computer_use_events(iterations))
    count = len(agent.events)
    native, python = compare(lambda: stream(sockhub._handle_computer_use_chat, agent),
                             lambda: stream(py._handle_computer_use_chat, agent))
    print(f"{'streaming: events through _handle_computer_use_chat':<52} native {count / native:11,.0f} ev/s"
          f"   python {count / python:11,.0f} ev/s   ratio {python / native:6.2f}x   (target >= 1x)")

    big = "A" * (20 * 1024 * 1024)
    n = 2_000 if QUICK else 20_000

    def results(image):
        return ScriptedAgent([ComputerUseEvent("tool_result", {"id": "s", "tool": "computer", "result": {
            "type": "image", "base64": image, "media_type": "image/png"}}) for _ in range(n)])

    small_agent, big_agent = results("A" * 20), results(big)
    ws = stream(sockhub._handle_computer_use_chat, big_agent)
    assert ws.last["image_base64"] is big
    small, large = compare(lambda: stream(sockhub._handle_computer_use_chat, small_agent),
                           lambda: stream(sockhub._handle_computer_use_chat, big_agent))
    print(f"{'tool_result with a 20 MB screenshot vs 20 bytes':<52} 20 MB {large / n * 1e6:7.2f} us/event"
          f"   20 B {small / n * 1e6:7.2f} us/event   cost {large / small:5.2f}x   (target <= 1.5x)")


def main():
    chosen = [a for a in sys.argv[1:] if not a.startswith("--")] or ["view", "edits", "streaming"]
    folder = tempfile.mkdtemp(prefix="bench-deskhand-")
    try:
        if "view" in chosen:
            bench_editor(folder)
        if "edits" in chosen:
            bench_edits(folder)
        if "streaming" in chosen:
            bench_streaming()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
