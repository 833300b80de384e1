"""The traceback entries native code adds for its own frames."""

from __future__ import annotations

import pathlib
import traceback

ROOT = pathlib.Path(__file__).resolve().parents[2]


def native_frames(exc: BaseException) -> list[tuple[str, int, str]]:
    """(file, line, name) of each entry of a C++ source, outermost first."""
    return [(f.filename, f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__)
            if f.filename.endswith(".cpp")]


def source_line(file: str, line: int) -> str:
    """The project's source line an entry points at."""
    return (ROOT / file).read_text().splitlines()[line - 1]
