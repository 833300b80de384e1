"""A recording double of ``playwright.async_api`` for what a real browser
cannot show cheaply: exact call arguments, failures at each step of opening,
errors while closing.

    fake = FakePlaywright()
    fake.install(monkeypatch)        # sys.modules["playwright.async_api"]
    fake.fail["launch"] = RuntimeError("no browser")
    ...
    fake.calls   # [("start",), ("launch", {"headless": True, ...}), ...]

Steps that can be made to fail (``fail[step] = exception``): "start",
"launch", "new_context_saved" (``new_context(storage_state=...)``),
"new_context", "new_page", "context.close", "browser.close", "stop", and the
page calls by name; ``fail_once[step]`` fails that step once. ``gate`` (a ``support.doubles.Gate``) holds ``start()``
until opened; ``hold[step] = Gate()`` holds the next call of an opening step
("start", "launch", "new_context_saved", "new_context", "new_page") there
until the gate opens, or until the waiting call is cancelled.
``released`` lists the contexts and browsers closed and the drivers stopped,
each time it happens.
"""

from __future__ import annotations

import sys
import types
from typing import Any

__all__ = ["FakePlaywright"]


class _Obj:
    def __init__(self, fake: "FakePlaywright", kind: str, number: int) -> None:
        self._fake = fake
        self.kind = kind
        self.number = number

    def __repr__(self) -> str:
        return "<fake %s %d>" % (self.kind, self.number)


class FakePage(_Obj):
    async def goto(self, url, **kw):
        return self._fake._step("goto", url, **kw)

    async def click(self, selector, **kw):
        return self._fake._step("click", selector, **kw)

    async def fill(self, selector, text, **kw):
        return self._fake._step("fill", selector, text, **kw)

    async def evaluate(self, js):
        self._fake._step("evaluate", js)
        return self._fake.evaluate_result

    async def wait_for_selector(self, selector, **kw):
        return self._fake._step("wait_for_selector", selector, **kw)

    async def screenshot(self, **kw):
        return self._fake._step("screenshot", **kw)

    async def set_input_files(self, selector, files):
        return self._fake._step("set_input_files", selector, files)


class FakeContext(_Obj):
    async def new_page(self):
        await self._fake._held("new_page")
        self._fake._step("new_page")
        return self._fake._make(FakePage, "page")

    async def storage_state(self, **kw):
        return self._fake._step("storage_state", **kw)

    async def close(self):
        self._fake.released.append(self)
        return self._fake._step("context.close")


class FakeBrowser(_Obj):
    async def new_context(self, **kw):
        step = "new_context_saved" if "storage_state" in kw else "new_context"
        await self._fake._held(step)
        self._fake._step(step, **kw)
        return self._fake._make(FakeContext, "context")

    async def close(self):
        self._fake.released.append(self)
        return self._fake._step("browser.close")


class FakeDriver(_Obj):
    def __init__(self, *args: Any) -> None:
        super().__init__(*args)
        self.chromium = types.SimpleNamespace(launch=self._launch)

    async def _launch(self, **kw):
        await self._fake._held("launch")
        self._fake._step("launch", **kw)
        return self._fake._make(FakeBrowser, "browser")

    async def stop(self):
        self._fake.released.append(self)
        return self._fake._step("stop")


class _Manager:
    def __init__(self, fake: "FakePlaywright") -> None:
        self._fake = fake

    async def start(self):
        if self._fake.gate is not None:
            await self._fake.gate.wait(10)
        await self._fake._held("start")
        self._fake._step("start")
        return self._fake._make(FakeDriver, "driver")


class FakePlaywright:
    def __init__(self) -> None:
        self.calls: list[tuple] = []
        self.fail: dict[str, BaseException] = {}
        self.fail_once: dict[str, BaseException] = {}
        self.gate = None
        self.evaluate_result: Any = None
        self.made: list[_Obj] = []
        self.hold: dict[str, Any] = {}
        self.released: list[_Obj] = []
        self._count = 0

    def _make(self, cls, kind):
        self._count += 1
        obj = cls(self, kind, self._count)
        self.made.append(obj)
        return obj

    async def _held(self, name):
        gate = self.hold.pop(name, None)
        if gate is not None:
            await gate.wait(10)

    def _step(self, name, *args, **kw):
        self.calls.append((name, *args, kw) if kw else (name, *args))
        error = self.fail_once.pop(name, None) or self.fail.get(name)
        if error is not None:
            raise error

    def names(self) -> list[str]:
        return [c[0] for c in self.calls]

    def async_playwright(self):
        return _Manager(self)

    def install(self, monkeypatch) -> None:
        module = types.ModuleType("playwright.async_api")
        module.async_playwright = self.async_playwright
        package = types.ModuleType("playwright")
        package.async_api = module
        monkeypatch.setitem(sys.modules, "playwright", package)
        monkeypatch.setitem(sys.modules, "playwright.async_api", module)
