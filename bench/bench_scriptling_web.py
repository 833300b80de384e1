"""Skill context benchmarks: the native language-model and browser methods
against the pure-Python baseline (bench/baseline_scriptling_web.py).

Run: .venv/bin/python bench/bench_scriptling_web.py [--quick] [--instructions]
[json] [ask] [browser] (no section names: all of them).  Ratios are Python
time over native time (> 1 means the native path is faster).  Each
comparison alternates the two sides round by round and keeps the best round
of each.  With --instructions the JSON cases are also counted in machine
instructions under valgrind (callgrind), which a busy machine does not
disturb.
"""

import asyncio
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time
from types import SimpleNamespace

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
os.environ.setdefault("PLAYWRIGHT_BROWSERS_PATH",
                      os.path.join(os.path.dirname(HERE), ".playwright-browsers"))

import baseline_scriptling  # noqa: E402
import baseline_scriptling_web as py  # noqa: E402
from orvex.skills import scriptling  # noqa: E402
from skill_home import keep_out_of_home  # noqa: E402

QUICK = "--quick" in sys.argv
INSTRUCTIONS = "--instructions" in sys.argv
SECTIONS = [] if "--child" in sys.argv else [a for a in sys.argv[1:] if not a.startswith("--")]


def wanted(name):
    return not SECTIONS or name in SECTIONS


def report(name, native, python, note=""):
    print(f"{name:<48} native {native * 1e3:9.1f} ms   python {python * 1e3:9.1f} ms   "
          f"ratio {python / native:5.2f}x{note}")


async def compare(native_fn, python_fn, rounds):
    native, python = [], []
    for _ in range(rounds):
        for fn, times in ((native_fn, native), (python_fn, python)):
            t = time.perf_counter()
            await fn()
            times.append(time.perf_counter() - t)
    return min(native), min(python)


class Answer:
    """A client double whose every answer is the same text (no network)."""

    def __init__(self, text):
        response = SimpleNamespace(choices=[SimpleNamespace(message=SimpleNamespace(content=text))])

        async def create(**kwargs):
            return response

        self.chat = SimpleNamespace(completions=SimpleNamespace(create=create))


def big_object(size, seed=7):
    rng = random.Random(seed)
    items, total = [], 0
    while total < size:
        item = {"id": len(items), "name": "item %d" % rng.randrange(10**6),
                "tags": [rng.choice(["a", "b", "c", "d"]) for _ in range(3)],
                "score": rng.random(), "note": "é" * rng.randrange(8)}
        items.append(item)
        total += len(json.dumps(item)) + 2
    return {"items": items}


# ---------------------------------------------------------------- json


def json_cases():
    body = json.dumps(big_object(1 << 20), indent=1)
    prose = "Some words before the answer. " * (1 << 15)  # about 1 MB of prose
    return [
        ("fenced JSON, 1 MB, with prose around", "Here it is:\n```json\n%s\n```\nAnything else?" % body),
        ("bare JSON, 1 MB", "\n  " + body + "  \n"),
        ("1 MB prose then a small fenced object", prose + '\n```json\n{"ok": true}\n```\n' + prose),
    ]


def json_contexts(answer):
    return scriptling.OrvexContext("bench", Answer(answer)), py.Context("bench", Answer(answer))


def json_child(side, index, count):
    """`count` llm_json calls of one case on one side (run under valgrind)."""
    native, python = json_contexts(json_cases()[int(index)][1])
    ctx = native if side == "native" else python

    async def calls():
        for _ in range(int(count)):
            await ctx.llm_json("q")

    asyncio.run(calls())


def instructions_per_call(side, index):
    counts = []
    env = dict(os.environ, PYTHONHASHSEED="0")  # the same dict layouts in every run
    for count in (1, 5):
        out = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable,
             os.path.abspath(__file__), "--child", side, str(index), str(count)],
            capture_output=True, text=True, check=True, env=env)
        counts.append(int(re.search(r"Collected : (\d+)", out.stderr).group(1)))
    return (counts[1] - counts[0]) / 4


async def bench_json():
    print("llm_json on a 1 MB answer (client double, no network; best single call)")
    rounds = 5 if QUICK else 15
    for index, (name, answer) in enumerate(json_cases()):
        native_ctx, python_ctx = json_contexts(answer)
        assert await native_ctx.llm_json("q") == await python_ctx.llm_json("q")

        def native():
            return native_ctx.llm_json("q")

        def python():
            return python_ctx.llm_json("q")

        n, p = await compare(native, python, rounds)
        report("  " + name, n, p)
        if INSTRUCTIONS:
            ni, pi = instructions_per_call("native", index), instructions_per_call("python", index)
            print(f"  {'':<46} native {ni / 1e6:8.1f} M instr python {pi / 1e6:8.1f} M instr "
                  f"ratio {pi / ni:5.2f}x")


# ---------------------------------------------------------------- ask


def asking(ctx, count):
    """A coroutine function that asks `ctx` the same question `count` times."""
    async def ask():
        for _ in range(count):
            await ctx.llm_ask("question", "system")
    return ask


async def bench_ask():
    import openai
    from support.openai_service import chat_service, completion

    calls = 50 if QUICK else 200
    rounds = 2 if QUICK else 5
    print(f"{calls} llm_ask calls against the local chat-completions service (real SDK)")
    with chat_service() as service:
        os.environ["OPENAI_BASE_URL"] = service.base_url
        os.environ["OPENAI_API_KEY"] = "sk-bench"
        need = calls * (3 + 3 * rounds) + 10
        service.add(*[completion("An answer of a few words.") for _ in range(need)])
        native_ctx = scriptling.OrvexContext("bench")
        python_ctx = py.Context("bench")
        sdk = openai.AsyncOpenAI()

        native, python = asking(native_ctx, calls), asking(python_ctx, calls)

        async def sdk_only():
            messages = [{"role": "system", "content": "system"}, {"role": "user", "content": "question"}]
            for _ in range(calls):
                await sdk.chat.completions.create(model="m", messages=messages, max_tokens=4096)

        await native()  # warm the clients and connections
        await python()
        await sdk_only()
        wall = {"native": [], "python": [], "sdk": []}
        cpu = {"native": [], "python": [], "sdk": []}
        for _ in range(rounds):
            for key, fn in (("native", native), ("python", python), ("sdk", sdk_only)):
                t, c = time.perf_counter(), time.process_time()
                await fn()
                wall[key].append(time.perf_counter() - t)
                cpu[key].append(time.process_time() - c)
        n, p, s = (min(wall[k]) for k in ("native", "python", "sdk"))
        nc, pc, sc = (min(cpu[k]) for k in ("native", "python", "sdk"))
        report("  llm_ask x%d, wall" % calls, n, p, "   (%+.1f %%)" % ((n / p - 1) * 100))
        report("  llm_ask x%d, process CPU" % calls, nc, pc, "   (%+.1f %%)" % ((nc / pc - 1) * 100))
        print(f"  the SDK call alone (same requests): wall {s * 1e3:.1f} ms = {s / n * 100:.0f} % "
              f"of the native time, CPU {sc * 1e3:.1f} ms = {sc / nc * 100:.0f} %")
        for client in (native_ctx._llm, python_ctx._llm, sdk):
            await client.close()

    # The context's own share, without the SDK: a client double answers at once.
    count = 2000 if QUICK else 20000
    native_ctx = scriptling.OrvexContext("bench", Answer("An answer of a few words."))
    python_ctx = py.Context("bench", Answer("An answer of a few words."))
    n2, p2 = await compare(asking(native_ctx, count), asking(python_ctx, count), 5)
    report("  llm_ask x%d, client double (no SDK)" % count, n2, p2,
           "   (%.1f us vs %.1f us a call)" % (n2 / count * 1e6, p2 / count * 1e6))


# ---------------------------------------------------------------- browser


async def bench_browser():
    from playwright.async_api import async_playwright
    from support.pages import page_site

    rounds = 1 if QUICK else 3
    print("browser open -> navigate -> close against a local page (real Chromium)")
    with page_site() as site:
        url = site.url("/")

        async def native():
            ctx = scriptling.OrvexContext("bench")
            await ctx.browser_navigate(url)
            await ctx.browser_close()

        async def python():
            ctx = py.Context("bench")
            await ctx.browser_navigate(url)
            await ctx.browser_close()

        n, p = await compare(native, python, rounds)
        report("  open, navigate (+1 s settle), close", n, p)

        # Where the time goes, step by step, with the same calls.
        steps = {"driver start": [], "Chromium launch": [], "context + page": [], "goto": [],
                 "close": []}
        for _ in range(rounds):
            t0 = time.perf_counter()
            pw = await async_playwright().start()
            t1 = time.perf_counter()
            browser = await pw.chromium.launch(headless=True,
                                               args=["--no-sandbox", "--disable-dev-shm-usage"])
            t2 = time.perf_counter()
            context = await browser.new_context()
            page = await context.new_page()
            t3 = time.perf_counter()
            await page.goto(url, wait_until="domcontentloaded", timeout=30000)
            t4 = time.perf_counter()
            await context.close()
            await browser.close()
            await pw.stop()
            t5 = time.perf_counter()
            for key, value in zip(steps, (t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4)):
                steps[key].append(value)
        best = {k: min(v) for k, v in steps.items()}
        without_sleep = n - 1.0
        print("  native total without the 1 s settle: %.0f ms" % (without_sleep * 1e3))
        for key, value in best.items():
            print(f"    {key:<16} {value * 1e3:7.0f} ms  ({value / without_sleep * 100:4.0f} %)")
        start = best["driver start"] + best["Chromium launch"]
        print(f"  starting (driver + Chromium): {start / without_sleep * 100:.0f} % of the work, "
              f"Chromium's own launch {best['Chromium launch'] / without_sleep * 100:.0f} %")


async def main():
    if wanted("json"):
        await bench_json()
    if wanted("ask"):
        await bench_ask()
    if wanted("browser"):
        await bench_browser()


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        keep_out_of_home(folder, scriptling, baseline_scriptling)
        if "--child" in sys.argv:
            json_child(*sys.argv[sys.argv.index("--child") + 1:][:3])
        else:
            asyncio.run(main())
