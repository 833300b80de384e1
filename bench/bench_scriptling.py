"""Skill runner benchmark: native against the pure-Python baseline.

- 1,000 runs of a trivial skill through PythonSkillRunner.run;
- 10,000 save_state/load_state pairs (each save replaces the state file in
  one step; the same pairs with the file rewritten in place tell what that
  costs);
- 10,000 log calls, then get_logs on those 10,000 entries.

Each figure is the best of interleaved rounds in process CPU time; a ratio
is native speed over Python speed (> 1 means the native module is faster).
Then memory over 5,000 skill runs: live objects, traced memory and the size
of sys.modules after the first 1,000 runs and after the last.

Run: .venv/bin/python bench/bench_scriptling.py
All folders live in a temporary directory.
"""

import asyncio
import gc
import logging
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import baseline_scriptling as py  # noqa: E402
from orvex.skills import scriptling as native  # noqa: E402
from memory import mark, print_soaks  # noqa: E402
from skill_home import keep_out_of_home, write_skill  # noqa: E402

RUNS = 1_000
PAIRS = 10_000
LOGS = 10_000
SOAK = 5_000
ROUNDS = 7


def point_folders(root: Path):
    keep_out_of_home(root, native, py)
    write_skill(root, "trivial")
    # The browser methods may not be in the native class yet: then it gets
    # the baseline's browser_close (the same code on both sides).
    if not hasattr(native.OrvexContext, "browser_close"):
        native.OrvexContext.browser_close = py.OrvexContext.browser_close
        return "baseline browser_close on both"
    return "native browser_close"


async def skill_runs(module, n=RUNS):
    runner = module.PythonSkillRunner()
    params = {"n": 1}
    gc.collect()
    start = time.process_time()
    for _ in range(n):
        result = await runner.run("trivial", params)
    elapsed = time.process_time() - start
    assert result.success is True and result.result == {"n": 1}, result
    return elapsed


def state_pairs(cls):
    ctx = cls("bench_state")
    ctx.clear_state()
    gc.collect()
    start = time.process_time()
    for i in range(PAIRS):
        ctx.save_state("k%d" % (i % 10), i)
        ctx.load_state("k%d" % (i % 10))
    elapsed = time.process_time() - start
    assert ctx.load_state("k9") == PAIRS - 1
    return elapsed


def log_calls(cls):
    ctx = cls("bench_log")
    gc.collect()
    start = time.process_time()
    for _ in range(LOGS):
        ctx.log("a message of a usual length")
    logged = time.process_time() - start
    start = time.process_time()
    for _ in range(100):
        logs = ctx.get_logs()
    copied = (time.process_time() - start) / 100
    assert len(logs) == LOGS
    return logged, copied


def best_of(measure, names=("native", "python"), rounds=ROUNDS):
    """{name: [seconds per round]}, rotating which one goes first."""
    times = {name: [] for name in names}
    for r in range(rounds):
        for i in range(len(names)):
            name = names[(r + i) % len(names)]
            times[name].append(measure(name))
    return times


def report(label, times, unit_count, unit):
    n, p = min(times["native"]), min(times["python"])
    median = statistics.median(times["python"]) / statistics.median(times["native"])
    print(f"{label}")
    print(f"  native {n / unit_count * 1e6:8.2f} us/{unit}   python {p / unit_count * 1e6:8.2f} us/{unit}")
    print(f"  ratio native/python: {p / n:.2f}x best, {median:.2f}x median (target >= 1.0x)")


async def soak(module):
    runner = module.PythonSkillRunner()
    params = {"n": 1}
    marks = {}
    for i in range(SOAK):
        await runner.run("trivial", params)
        if (i + 1) % 100 == 0:
            # A trivial run never suspends; let the loop go round as a host's
            # would, so that it drops the cancelled time-limit timers of
            # Python 3.12+ (they stay in its heap until its next iteration).
            await asyncio.sleep(0)
        if i + 1 in (1_000, SOAK):
            marks[i + 1] = mark(len(sys.modules))
    return marks[1_000], marks[SOAK]


async def main():
    with tempfile.TemporaryDirectory() as tmp:
        close = point_folders(Path(tmp))
        print(f"native module: {native.__file__} ({close}); Python {sys.version.split()[0]}")
        modules = {"native": native, "python": py}

        times = {"native": [], "python": []}
        for r in range(ROUNDS):
            order = ("native", "python") if r % 2 == 0 else ("python", "native")
            for name in order:
                times[name].append(await skill_runs(modules[name]))
        report(f"{RUNS:,} runs of a trivial skill", times, RUNS, "run")

        contexts = {"native": native.OrvexContext, "python": py.OrvexContext,
                    "plain": py.PlainWriteContext}
        times = best_of(lambda name: state_pairs(contexts[name]), ("native", "python", "plain"))
        report(f"{PAIRS:,} save_state/load_state pairs (atomic replacement on both sides)",
               times, PAIRS, "pair")
        plain = min(times["plain"])
        atomic = min(times["python"])
        print(f"  the atomic replacement costs {(atomic - plain) / PAIRS * 1e6:+.2f} us/pair in Python "
              f"({atomic / plain:.2f}x the time of the in-place write); native with it runs at "
              f"{plain / min(times['native']):.2f}x the speed of Python without it")

        logged = {"native": [], "python": []}
        copied = {"native": [], "python": []}
        for r in range(ROUNDS):
            order = ("native", "python") if r % 2 == 0 else ("python", "native")
            for name in order:
                a, b = log_calls(contexts[name])
                logged[name].append(a)
                copied[name].append(b)
        report(f"{LOGS:,} log calls (module logger below INFO, the default)", logged, LOGS, "call")
        report(f"get_logs with {LOGS:,} entries", copied, 1, "call")

        # As a host usually runs: the records pass the level and reach a handler.
        handler = logging.NullHandler()
        module_logger = logging.getLogger("orvex.skills.scriptling")
        module_logger.addHandler(handler)
        module_logger.setLevel(logging.INFO)
        try:
            logged = best_of(lambda name: log_calls(contexts[name])[0])
        finally:
            module_logger.removeHandler(handler)
            module_logger.setLevel(logging.NOTSET)
        report(f"{LOGS:,} log calls (module logger at INFO with a handler)", logged, LOGS, "call")

        await print_soaks(soak, modules, f"{SOAK:,} runs", "sys.modules")


if __name__ == "__main__":
    asyncio.run(main())
