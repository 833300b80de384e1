"""Pure-Python equivalent of the skill runner's measured paths (the baseline):
the runner, the result record and the context's log and state, with the same
safeguards as the native module (plain skill names, sys.exit contained inside
the awaited unit, state files replaced in one step)."""

import asyncio
import importlib.util
import json
import logging
import os
import stat
import sys
import time
import traceback
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

STATE_DIR = Path.home() / ".orvex" / "skill_state"
SKILLS_DIR = Path.home() / ".orvex" / "skills"
OUTPUT_DIR = Path.home() / ".orvex" / "skill_output"

logger = logging.getLogger("orvex.skills.scriptling")

_serial = 0


def _plain_file_name(name: str) -> bool:
    if not name or "\0" in name or "/" in name or name in (".", ".."):
        return False
    if os.name == "nt" and ("\\" in name or ":" in name):
        return False
    return True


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

    def to_dict(self) -> dict:
        return {
            "success": self.success,
            "skill_name": self.skill_name,
            "result": self.result,
            "error": self.error,
            "logs": self.logs,
            "duration_seconds": round(self.duration, 2),
            "output_files": self.output_files,
        }


async def _contain_exit(awaitable, exit_box):
    try:
        return await awaitable
    except SystemExit as e:
        exit_box[0] = e
        return None


def _exit_result(skill_name, exc, ctx, start):
    code = f"{exc.code}"
    ctx.log(f"Skill called sys.exit({code})")
    return PythonSkillResult(
        success=False,
        skill_name=skill_name,
        error=f"Skill called sys.exit({code}) \u2014 blocked to protect the backend",
        logs=ctx.get_logs(),
        duration=time.time() - start,
    )


class PythonSkillRunner:
    """Loads and executes Python-based skills."""

    def __init__(self, llm_model: str = "gpt-4.1-mini"):
        self._llm_model = llm_model

    async def run(self, skill_name: str, params: dict[str, Any], script_path: str | None = None) -> PythonSkillResult:
        start = time.time()
        if not _plain_file_name(skill_name):
            return PythonSkillResult(success=False, skill_name=skill_name,
                                     error="Invalid skill name: " + repr(skill_name))
        if script_path is None:
            script_path = str(SKILLS_DIR / (skill_name + ".py"))
        if not os.path.exists(script_path):
            return PythonSkillResult(success=False, skill_name=skill_name,
                                     error=f"Script not found: {script_path}")
        ctx = OrvexContext(skill_name=skill_name, llm_model=self._llm_model)
        try:
            spec = importlib.util.spec_from_file_location(f"orvex_skill_{skill_name}", script_path)
            if spec is None or spec.loader is None:
                return PythonSkillResult(success=False, skill_name=skill_name,
                                         error=f"Failed to load module from {script_path}")
            module = importlib.util.module_from_spec(spec)
            folder = str(Path(script_path).parent)
            if folder not in sys.path:
                sys.path.insert(0, folder)
            try:
                spec.loader.exec_module(module)
            except SystemExit as e:
                return _exit_result(skill_name, e, ctx, start)
            if not hasattr(module, "run"):
                return PythonSkillResult(success=False, skill_name=skill_name,
                                         error="Skill must define 'async def run(ctx, params) -> dict'")
            run_func = module.run
            if not asyncio.iscoroutinefunction(run_func):
                return PythonSkillResult(success=False, skill_name=skill_name,
                                         error="run() must be an async function (async def run(ctx, params))")
            ctx.log(f"Starting skill: {skill_name}")
            exit_box = [None]
            try:
                result = await asyncio.wait_for(_contain_exit(run_func(ctx, params), exit_box), timeout=300)
            except asyncio.TimeoutError:
                ctx.log("TIMEOUT: Skill exceeded 300s limit")
                return PythonSkillResult(success=False, skill_name=skill_name,
                                         error="Skill timed out after 300 seconds",
                                         logs=ctx.get_logs(), duration=time.time() - start)
            except SystemExit as e:
                return _exit_result(skill_name, e, ctx, start)
            if exit_box[0] is not None:
                return _exit_result(skill_name, exit_box[0], ctx, start)
            if not isinstance(result, dict):
                result = {"result": str(result)}
            success = result.get("success", True)
            output_dir = OUTPUT_DIR / skill_name
            output_files = []
            if output_dir.exists():
                for entry in output_dir.iterdir():
                    if entry.is_file():
                        output_files.append(str(entry))
            return PythonSkillResult(success=success, skill_name=skill_name, result=result,
                                     logs=ctx.get_logs(), duration=time.time() - start,
                                     output_files=output_files)
        except Exception as e:
            tb = traceback.format_exc()
            ctx.log(f"FATAL ERROR: {e}")
            logger.error(f"Python skill {skill_name} failed:\n{tb}")
            return PythonSkillResult(success=False, skill_name=skill_name,
                                     error=f"{type(e).__name__}: {e}",
                                     logs=ctx.get_logs(), duration=time.time() - start)
        finally:
            await ctx.cleanup()


class OrvexContext:
    def __init__(self, skill_name: str, llm_client: Any = None, llm_model: str = "gpt-4.1-mini"):
        if not _plain_file_name(skill_name):
            raise ValueError("Invalid skill name: " + repr(skill_name))
        self.skill_name = skill_name
        self._llm = llm_client
        self._llm_model = llm_model
        self._browser_instance = None
        self._browser_context = None
        self._page = None
        self._playwright = None
        self._logs = []
        self._state_file = STATE_DIR / f"{skill_name}.json"
        self._output_dir = OUTPUT_DIR / skill_name
        STATE_DIR.mkdir(parents=True, exist_ok=True)
        self._output_dir.mkdir(parents=True, exist_ok=True)

    def log(self, message: str) -> None:
        entry = f"[{time.strftime('%H:%M:%S')}] {message}"
        self._logs.append(entry)
        logger.info(f"[{self.skill_name}] {message}")

    def get_logs(self) -> list[str]:
        return list(self._logs)

    def save_state(self, key: str, value: Any) -> None:
        state = self._load_full_state()
        state[key] = value
        _replace_file_text(self._state_file, json.dumps(state, indent=2, default=str))

    def load_state(self, key: str, default: Any = None) -> Any:
        return self._load_full_state().get(key, default)

    def _load_full_state(self) -> dict:
        if not self._state_file.exists():
            return {}
        try:
            data = json.loads(self._state_file.read_text())
        except Exception:
            return {}
        if not isinstance(data, dict):
            return {}
        return data

    def clear_state(self) -> None:
        if self._state_file.exists():
            self._state_file.unlink()

    async def cleanup(self) -> None:
        await self.browser_close()

    async def browser_close(self) -> None:
        if self._browser_context:
            try:
                await self._browser_context.close()
            except Exception:
                pass
        if self._browser_instance:
            try:
                await self._browser_instance.close()
            except Exception:
                pass
        if hasattr(self, "_playwright") and self._playwright:
            try:
                await self._playwright.stop()
            except Exception:
                pass
        self._page = None
        self._browser_instance = None
        self._browser_context = None
        self.log("Browser closed")


def _replace_target(target: Path) -> tuple[Path, int | None]:
    try:
        st = os.lstat(target)
    except FileNotFoundError:
        return target, None
    if stat.S_ISLNK(st.st_mode):
        target = type(target)(os.path.realpath(target))
        try:
            st = os.stat(target)
        except FileNotFoundError:
            return target, None
    return target, (stat.S_IMODE(st.st_mode) if stat.S_ISREG(st.st_mode) else None)


def _replace_file_text(target: Path, text: str) -> None:
    global _serial
    target, mode = _replace_target(target)
    pid = os.getpid()
    while True:
        _serial += 1
        tmp = target.parent / f".{target.name}.{pid}.{_serial}.tmp"
        try:
            f = open(tmp, "x")
        except FileExistsError:
            continue
        break
    try:
        try:
            if mode is not None:
                os.chmod(tmp, mode)
            f.write(text)
        finally:
            f.close()
        os.replace(tmp, target)
    except BaseException:
        try:
            tmp.unlink(missing_ok=True)
        except Exception:
            pass
        raise


class PlainWriteContext(OrvexContext):
    """The state written in place, as without the atomic replacement: only to
    tell what the replacement costs."""

    def save_state(self, key: str, value: Any) -> None:
        state = self._load_full_state()
        state[key] = value
        self._state_file.write_text(json.dumps(state, indent=2, default=str))
