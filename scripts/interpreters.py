"""The shipped interpreters present on this machine, for test.sh and wheels.py.

    python3 scripts/interpreters.py     # one per line: python3 first, then the others

A version is found as `pythonX.Y` on PATH, else installed by pyenv (whose
shims answer only for the selected version); on Windows through the `py`
launcher.  An interpreter that cannot start, or hangs, counts as absent.
Standard library only.
"""

from __future__ import annotations

import glob
import os
import shutil
import subprocess
import sys

SHIPPED_VERSIONS = ("3.11", "3.12", "3.13")
WINDOWS = os.name == "nt"


def query(cmd: list[str], code: str) -> str | None:
    """What the interpreter prints for `code`, or None when it does not run."""
    try:
        out = subprocess.run(cmd + ["-c", code], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return out.stdout.strip() if out.returncode == 0 else None


def find_python(version: str) -> str | None:
    """The executable of one version, or None."""
    if WINDOWS:
        candidates = [["py", "-" + version]]
    else:
        candidates = [["python" + version]]
        try:
            root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
        except OSError:
            root = None
        if root:
            candidates += [[p] for p in sorted(glob.glob(f"{root}/versions/{version}*/bin/python{version}"))]
    for cmd in candidates:
        exe = query(cmd, "import sys; print(sys.executable)")
        if exe:
            return exe
    return None


def test_interpreters() -> list[str]:
    """python3 (always, as named: the default environment is .venv), then
    each other shipped version present."""
    default = query([shutil.which("python3") or sys.executable],
                    'import sys; print("%d.%d" % sys.version_info[:2])')
    found = ["python3"]
    for version in SHIPPED_VERSIONS:
        if version == default:
            continue
        exe = find_python(version)
        if exe:
            found.append(exe)
    return found


def main(argv: list[str]) -> int:
    if argv in (["-h"], ["--help"]):
        first, _, rest = __doc__.split("\n\n", 2)
        print("Usage: python3 scripts/interpreters.py\n\n%s\n\n%s" % (first, rest.strip()))
        return 0
    if argv:
        print("Usage: python3 scripts/interpreters.py   (--help explains)", file=sys.stderr)
        return 2
    print("\n".join(test_interpreters()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
