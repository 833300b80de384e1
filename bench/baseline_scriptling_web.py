"""Pure-Python equivalents of the skill context's language-model and browser
paths (the baseline), written the plain way."""

import asyncio
import json
from pathlib import Path

from baseline_scriptling import OrvexContext


class Context(OrvexContext):
    """The baseline context (bench/baseline_scriptling.py) with the
    language-model and browser methods."""

    # -- language model

    def _create_llm_client(self):
        from openai import AsyncOpenAI
        return AsyncOpenAI()

    async def llm_ask(self, prompt, system=""):
        if self._llm is None:
            self._llm = self._create_llm_client()
        try:
            messages = []
            if system:
                messages.append({"role": "system", "content": system})
            messages.append({"role": "user", "content": prompt})
            response = await self._llm.chat.completions.create(
                model=self._llm_model, messages=messages, max_tokens=4096)
            text = response.choices[0].message.content or ""
            self.log(f"LLM response: {len(text)} chars")
            return text
        except Exception as e:
            self.log(f"LLM call failed: {e}")
            raise

    async def llm_json(self, prompt, system=""):
        raw = await self.llm_ask(prompt, system)
        text = raw.strip()
        if "```json" in text:
            text = text.split("```json", 1)[1].split("```")[0].strip()
        elif "```" in text:
            text = text.split("```")[1].split("```")[0].strip()
        try:
            value = json.loads(text)
        except json.JSONDecodeError:
            self.log(f"Failed to parse LLM response as JSON: {text[:200]}")
            return {"raw_response": raw, "parse_error": True}
        if value is not None and not isinstance(value, dict):
            raise TypeError("llm_json() result must be dict")
        return value

    # -- browser

    async def browser_open(self):
        if self._page is not None:
            return self._page
        try:
            from playwright.async_api import async_playwright
            self._playwright = await async_playwright().start()
            session_dir = Path.home() / ".orvex" / "browser_session"
            session_dir.mkdir(parents=True, exist_ok=True)
            self._browser_instance = await self._playwright.chromium.launch(
                headless=True, args=["--no-sandbox", "--disable-dev-shm-usage"])
            state_file = session_dir / "state.json"
            if state_file.exists():
                self._browser_context = await self._browser_instance.new_context(
                    storage_state=str(state_file))
            else:
                self._browser_context = await self._browser_instance.new_context()
            self._page = await self._browser_context.new_page()
            self.log("Browser opened")
            return self._page
        except Exception as e:
            self.log(f"Failed to open browser: {e}")
            raise

    async def browser_navigate(self, url, wait_until="domcontentloaded"):
        page = await self.browser_open()
        await page.goto(url, wait_until=wait_until, timeout=30000)
        await asyncio.sleep(1)
        self.log(f"Navigated to {url}")
