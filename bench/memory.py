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
