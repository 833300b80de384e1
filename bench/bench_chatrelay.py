"""Discord bridge benchmark: native against the pure-Python baseline.

10,000 queued Discord messages, each answered by an agent turn of five
events, run through the bridge's worker against a connector that returns at
once. Reports the throughput ratio (native speed over Python speed, > 1 means
the native bridge is faster; measured in process CPU time, which other load on
the machine disturbs less than wall time) and, for each implementation, live objects,
traced memory and resident memory after the first 1,000 messages and after
the last.

Run: .venv/bin/python bench/bench_chatrelay.py
The installed orvex.connectors.chatrelay is used; when there is none, the
newest build under build/ is loaded.
"""

import asyncio
import gc
import glob
import importlib.machinery
import importlib.util
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import baseline_chatrelay as py  # noqa: E402
from doubles import install_relay_state  # noqa: E402
from memory import mark, print_soaks, rss_kib  # noqa: E402


def load_native():
    try:
        from orvex.connectors import chatrelay
        return chatrelay, chatrelay.__file__
    except ImportError:
        pass
    built = glob.glob(os.path.join(HERE, "..", "build", "*", "chatrelay*.so"))
    if not built:
        sys.exit("orvex.connectors.chatrelay is neither installed nor built (cmake --build ... --target chatrelay)")
    path = max(built, key=os.path.getmtime)
    name = "orvex.connectors.chatrelay"
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_file_location(name, path, loader=loader))
    sys.modules[name] = module
    loader.exec_module(module)
    return module, path


native, NATIVE_PATH = load_native()

MESSAGES = 10_000
ROUNDS = 10


def metadata(i):
    return {"author_name": "ann", "author_display_name": "Ann", "channel_id": "123", "message_id": i}


async def throughput(module):
    """CPU seconds to queue MESSAGES messages and have the worker answer them all."""
    connector = install_relay_state()
    bridge = module.DiscordBridge()
    gc.collect()
    start = time.process_time()
    for i in range(MESSAGES):
        await bridge._on_discord_message(f"message {i}", metadata(i))
    await bridge.start()
    await connector.until(MESSAGES)
    elapsed = time.process_time() - start
    await bridge.stop()
    assert connector.replies == MESSAGES
    return elapsed


async def soak(module):
    """MESSAGES messages fed in batches of 100; after the first 1,000 and after
    the last: live objects, traced memory and RSS, with the queue drained."""
    connector = install_relay_state()
    bridge = module.DiscordBridge()
    await bridge.start()
    marks = {}
    for i in range(MESSAGES):
        await bridge._on_discord_message(f"message {i}", metadata(i))
        if (i + 1) % 100 == 0:
            await connector.until(i + 1)
        if i + 1 in (1_000, MESSAGES):
            marks[i + 1] = mark(rss_kib())
    await bridge.stop()
    return marks[1_000], marks[MESSAGES]


async def main():
    print(f"native module: {NATIVE_PATH}")
    print(f"{MESSAGES:,} queued messages x 5 agent events, {ROUNDS} interleaved rounds each")
    times = {"native": [], "python": []}
    for r in range(ROUNDS):
        order = (("native", native), ("python", py)) if r % 2 == 0 else (("python", py), ("native", native))
        for name, module in order:             # alternating, so neither always runs after the other
            times[name].append(await throughput(module))
    n, p = min(times["native"]), min(times["python"])
    print(f"  native {MESSAGES / n:>10,.0f} msgs/s ({n / MESSAGES * 1e6:6.1f} us/msg)")
    print(f"  python {MESSAGES / p:>10,.0f} msgs/s ({p / MESSAGES * 1e6:6.1f} us/msg)")
    median = statistics.median(times["python"]) / statistics.median(times["native"])
    print(f"  throughput ratio native/python: {p / n:.2f}x best, {median:.2f}x median (target >= 1.0x)")

    await print_soaks(soak, {"native": native, "python": py}, f"{MESSAGES:,} messages", "RSS", " KiB")


if __name__ == "__main__":
    asyncio.run(main())
