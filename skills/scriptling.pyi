# Type stub of the native module orvex.skills.scriptling (skills/scriptling.cpp
# and skills/context_*.cpp).  Checked against the built module by
# `python -m mypy.stubtest`.
"""Python Skill Runner — executes complex Python-based skills.

Unlike simple JSON skills (linear step sequences), Python skills are full
Python scripts that can use loops, conditionals, LLM calls, browser
automation, file I/O, and any Python library.

Every Python skill must define:
    async def run(ctx: OrvexContext, params: dict) -> dict

The OrvexContext provides a clean API for everything a skill needs:
  - Browser automation (Playwright)
  - LLM calls (ask questions, get JSON responses)
  - File I/O (read, write, create documents)
  - Shell commands
  - State persistence (across runs)
  - Logging
"""

import logging
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

STATE_DIR: Path
SKILLS_DIR: Path
OUTPUT_DIR: Path
logger: logging.Logger

@dataclass
class PythonSkillResult:
    """Result of a Python skill execution."""

    success: bool
    skill_name: str
    result: Any = None
    error: str | None = None
    logs: list[str] = field(default_factory=list)
    duration: float = 0.0
    output_files: list[str] = field(default_factory=list)
    def to_dict(self) -> dict[str, Any]: ...

class PythonSkillRunner:
    """Loads and executes Python-based skills."""

    _llm_model: str
    def __init__(self, llm_model: str = "gpt-4.1-mini") -> None: ...
    async def run(
        self, skill_name: str, params: dict[str, Any], script_path: str | None = None
    ) -> PythonSkillResult:
        """Execute a Python skill.

        Args:
            skill_name: Name of the skill
            params: Parameters to pass to the skill's run() function
            script_path: Path to the .py file (if None, looks in SKILLS_DIR)
        """

class OrvexContext:
    """Everything a Python skill needs to interact with the world.

    This is the single object passed to every Python skill's run() function.
    It provides a clean, high-level API so skills don't need to know about
    Orvex internals.
    """

    skill_name: str
    _llm: Any
    _llm_model: str
    _browser_instance: Any
    _browser_context: Any
    _page: Any
    _playwright: Any
    _logs: list[str]
    _state_file: Path
    _output_dir: Path

    def __init__(self, skill_name: str, llm_client: Any = None, llm_model: str = "gpt-4.1-mini") -> None: ...

    # Log and persistent state.
    def log(self, message: str) -> None:
        """Log a message (visible in skill execution results)."""
    def get_logs(self) -> list[str]:
        """Get all log entries."""
    def save_state(self, key: str, value: Any) -> None:
        """Save a value to persistent state (survives restarts).

        State is stored per-skill in ~/.orvex/skill_state/{skill_name}.json
        """
    def load_state(self, key: str, default: Any = None) -> Any:
        """Load a value from persistent state."""
    def _load_full_state(self) -> dict[str, Any]: ...
    def clear_state(self) -> None:
        """Clear all persistent state for this skill."""
    async def cleanup(self) -> None:
        """Clean up resources (called automatically after skill execution)."""

    # Language model (an OpenAI-compatible client, created on first use).
    async def llm_ask(self, prompt: str, system: str = "") -> str:
        """Ask the LLM a question and get a text response.

        Args:
            prompt: The user message / question
            system: Optional system prompt for context

        Returns:
            The LLM's text response
        """
    # None when the answer is JSON null; an answer that is JSON but not an
    # object raises TypeError.
    async def llm_json(self, prompt: str, system: str = "") -> dict[str, Any] | None:
        """Ask the LLM and parse the response as JSON.

        The prompt should instruct the LLM to respond in JSON format.
        """
    def _create_llm_client(self) -> Any:
        """Create an OpenAI-compatible LLM client."""

    # Browser automation (Playwright, headless Chromium).  The page is
    # playwright.async_api.Page; it is typed Any so that the stub does not
    # require playwright to be installed.
    async def browser_open(self) -> Any:
        """Open a browser and return the Playwright page object.

        Returns the raw Playwright Page for full flexibility.
        The browser is headless by default.
        """
    async def browser_navigate(self, url: str, wait_until: str = "domcontentloaded") -> None:
        """Navigate to a URL."""
    async def browser_click(self, selector: str, timeout: float = 5000.0) -> None:
        """Click an element by CSS selector."""
    async def browser_type(self, selector: str, text: str, timeout: float = 5000.0) -> None:
        """Type text into an element."""
    async def browser_evaluate(self, js: str) -> Any:
        """Execute JavaScript in the browser and return the result."""
    async def browser_get_text(self) -> str:
        """Get all visible text from the current page."""
    async def browser_wait(self, selector: str, timeout: float = 10000.0) -> None:
        """Wait for an element to appear."""
    async def browser_screenshot(self, name: str = "screenshot") -> str:
        """Take a screenshot and save it. Returns the file path."""
    async def browser_upload(self, selector: str, file_path: str) -> None:
        """Upload a file to a file input element."""
    async def browser_save_session(self) -> None:
        """Save the current browser session (cookies, storage) for reuse."""
    async def browser_close(self) -> None:
        """Close the browser."""

    # Files, documents and shell.  Relative paths are under the skill's
    # output folder.
    def write_file(self, path: str, content: str) -> str:
        """Write content to a file. Creates directories if needed.

        If path is relative, it's relative to the skill's output directory.
        Returns the absolute path.
        """
    def read_file(self, path: str) -> str:
        """Read a file and return its content."""
    def create_document(self, title: str, content: str, format: str = "txt", filename: str = "") -> str:
        """Create a document file (txt, md, or docx).

        Returns the file path.
        """
    async def shell(self, command: str, timeout: float = 30.0) -> str:
        """Run a shell command and return the output."""
