"""Memory marks for the benchmarks' soak runs: what is alive after the first
1,000 rounds and after the last, and the words that report the growth."""

import gc
import os
import tracemalloc


def mark(*extra):
    """(live objects, traced bytes, *extra) after a full collection; traced
    bytes are 0 unless tracemalloc runs."""
    gc.collect()
    return (len(gc.get_objects()), tracemalloc.get_traced_memory()[0], *extra)


def growth(first, second):
    """The growth between two marks' live objects and traced memory."""
    (o1, m1, *_), (o2, m2, *_) = first, second
    return (f"live objects {o1} -> {o2} ({o2 - o1:+d}), "
            f"traced {m1 / 1024:.0f} KiB -> {m2 / 1024:.0f} KiB ({(m2 - m1) / 1024:+.1f} KiB)")


def rss_kib():
    """The resident set size of this process (Linux)."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


async def print_soaks(soak, modules, what, extra, unit=""):
    """Soak each of `modules` ({name: module}) and print its growth, with the
    third figure of the marks as `extra` (in `unit`)."""
    tracemalloc.start()  # once for all, so that its own tables are not counted as growth
    await soak(modules["python"])  # warm-up, so that first-use caches are not counted either
    for name, module in modules.items():
        first, last = await soak(module)
        e1, e2 = first[2], last[2]
        print(f"  {name} memory at 1,000 -> {what}: {growth(first, last)}, "
              f"{extra} {e1}{unit} -> {e2}{unit} ({e2 - e1:+d}{unit})")
    tracemalloc.stop()
