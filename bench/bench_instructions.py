"""Instructions per operation of each async path, native against plain Python,
counted by callgrind, beside the wall-time ratio of the same workloads.

Run: .venv/bin/python bench/bench_instructions.py [path ...] [--no-wall]
Paths: ping, broadcast, standard, computer_use, relay, skill_log, skill_run
(default: all).

Instruction counts do not depend on the machine's load, so they compare the
two sides exactly where wall times drift.  The workloads run under
`valgrind --tool=callgrind` in a child process that marks the borders of its
measured rounds by calling os.getpgrp(), which nothing else in it calls:
callgrind writes the counts gathered since the previous border at each one
(--dump-before).  Each side runs a round of n operations and one of 2n; the
difference over n is the cost of one operation, with everything that runs
once per round (imports, a first call, the loop driving the round) gone.
The wall-time ratio (python time over native time, > 1 means the native side
is faster) is the best of interleaved rounds of the same workloads outside
valgrind, timed in process CPU time, which other load on the machine disturbs
less than elapsed time (it still disturbs it: on a busy machine trust the
instruction counts).  Ratios of instructions are native over python: <= 1.00
means the native side does no more work than Python.
"""

import argparse
import asyncio
import gc
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import async_paths  # noqa: E402

SIDES = ("native", "python")
# Rounds of each side in the child, in this order: a warm-up round (first
# calls, caches), then n and 2n operations.
ROUND_SCALES = (1, 1, 2)


def border():
    os.getpgrp()


async def measure_in_child(names):
    """Run each path's rounds between borders; print the order of the rounds."""
    async_paths.quiet_logging()
    plan = []
    for name in names:
        native, python = async_paths.PATHS[name]()
        n = async_paths.OPERATIONS[name]
        runs = dict(zip(SIDES, (native, python)))
        for scale in ROUND_SCALES:
            for side in SIDES:
                gc.collect()
                border()
                await runs[side](n * scale)
                border()
                plan.append((name, side, n * scale))
    print("PLAN", repr(plan), flush=True)


def totals(path):
    with open(path) as f:
        for line in f:
            if line.startswith(("totals:", "summary:")):
                return int(line.split()[1])
    raise ValueError(f"no totals in {path}")


def callgrind(names):
    """{(path, side): instructions per operation} from one valgrind run."""
    if not shutil.which("valgrind"):
        sys.exit("valgrind is not installed (apt-get install valgrind)")
    out = tempfile.mkdtemp(prefix="callgrind-")
    try:
        cmd = ["valgrind", "--tool=callgrind", "--dump-before=getpgrp",
               f"--callgrind-out-file={out}/cg.out", sys.executable, os.path.abspath(__file__),
               "--child", *names]
        # Fixed string hashing: dict probe counts, and so the figures, repeat.
        env = dict(os.environ, PYTHONHASHSEED="0")
        run = subprocess.run(cmd, capture_output=True, text=True, env=env)
        plans = [l for l in run.stdout.splitlines() if l.startswith("PLAN ")]
        if run.returncode or not plans:
            sys.exit(f"callgrind run failed ({run.returncode}):\n{run.stdout}\n{run.stderr[-4000:]}")
        plan = eval(plans[0][5:])  # our own repr of tuples
        dumps = sorted(glob.glob(f"{out}/cg.out.*"), key=lambda p: int(re.sub(r".*\.", "", p)))
        # Dumps come at every border: each round is the second of a pair.
        counts = [totals(p) for p in dumps]
        rounds = counts[1::2][:len(plan)]
        if len(rounds) != len(plan):
            sys.exit(f"expected {len(plan)} measured rounds, found {len(rounds)} dumps")
        by_round = {}
        for (name, side, n), ir in zip(plan, rounds):
            by_round.setdefault((name, side), []).append((n, ir))
        per_op = {}
        for key, seen in by_round.items():
            (n1, ir1), (n2, ir2) = seen[1], seen[2]
            per_op[key] = (ir2 - ir1) / (n2 - n1)
        return per_op
    finally:
        shutil.rmtree(out, ignore_errors=True)


async def wall(names, repeat=9):
    """{path: python time over native time}, best of interleaved rounds."""
    async_paths.quiet_logging()
    ratios = {}
    for name in names:
        native, python = async_paths.PATHS[name]()
        n = async_paths.OPERATIONS[name] * 5
        best = {"native": float("inf"), "python": float("inf")}
        for r in range(repeat):
            order = (("native", native), ("python", python))
            for side, run in order if r % 2 == 0 else order[::-1]:
                gc.collect()
                t = time.process_time()
                await run(n)
                best[side] = min(best[side], time.process_time() - t)
        ratios[name] = best["python"] / best["native"]
    return ratios


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("paths", nargs="*", help=f"any of {', '.join(async_paths.PATHS)}")
    parser.add_argument("--no-wall", action="store_true", help="skip the wall-time rounds")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    names = args.paths or list(async_paths.PATHS)
    unknown = set(names) - set(async_paths.PATHS)
    if unknown:
        parser.error(f"unknown path(s): {', '.join(sorted(unknown))}")
    if args.child:
        asyncio.run(measure_in_child(names))
        return
    print(f"Python {sys.version.split()[0]}; instructions per operation (callgrind), "
          f"native/python <= 1.00 is the target")
    per_op = callgrind(names)
    walls = {} if args.no_wall else asyncio.run(wall(names))
    print(f"{'path':<14}{'operation':<28}{'python Ir/op':>14}{'native Ir/op':>14}"
          f"{'Ir ratio':>10}{'wall speed-up':>15}")
    for name in names:
        unit = async_paths.UNITS[name]
        p, n = per_op[(name, "python")], per_op[(name, "native")]
        w = f"{walls[name]:.2f}x" if name in walls else "-"
        print(f"{name:<14}{unit:<28}{p:>14,.0f}{n:>14,.0f}{n / p:>10.3f}{w:>15}")

if __name__ == "__main__":
    main()
