"""The installed type stubs: present beside each module, true to the modules
(mypy's stubtest), docstrings equal to the modules' own, and good enough for
a host checked with mypy --strict (tests/typecheck/host.py)."""

from __future__ import annotations

import ast
import importlib
import inspect
import subprocess
import sys
from pathlib import Path

import pytest

MODULES = ["orvex.gateway.sockhub", "orvex.core.deskhand", "orvex.connectors.chatrelay",
           "orvex.skills.scriptling"]
HERE = Path(__file__).parent / "typecheck"
ROOT = Path(__file__).parent.parent


def mypy(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=ROOT)


def stub_path(name: str) -> Path:
    module = importlib.import_module(name)
    return Path(module.__file__).parent / (name.rsplit(".", 1)[1] + ".pyi")


@pytest.mark.parametrize("name", MODULES)
def test_stub_and_marker_are_installed_beside_the_module(name: str) -> None:
    stub = stub_path(name)
    assert stub.is_file()
    assert (stub.parent / "py.typed").is_file()


def test_stubtest_finds_stubs_true_to_the_modules() -> None:
    out = mypy("mypy.stubtest", *MODULES, "--allowlist", str(HERE / "stubtest-allowlist.txt"))
    assert out.returncode == 0, out.stdout + out.stderr


def test_host_type_checks_against_the_stubs() -> None:
    cache = ROOT / "build" / ("mypy-cache-cp%d%d" % sys.version_info[:2])
    out = mypy("mypy", "--strict", "--cache-dir", str(cache), str(HERE / "host.py"))
    assert out.returncode == 0, out.stdout + out.stderr


def declared(tree: ast.Module, prefix: tuple[str, ...] = ()):
    """(path, docstring or None) of every class and function a stub declares."""
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            path = prefix + (node.name,)
            yield path, ast.get_docstring(node)
            if isinstance(node, ast.ClassDef):
                yield from declared(ast.Module(body=node.body, type_ignores=[]), path)


def cleaned(doc: str | None) -> str | None:
    # A stub's blank docstring lines carry no indentation; the modules' may.
    if doc is None:
        return None
    return "\n".join(line.rstrip() for line in inspect.cleandoc(doc).split("\n"))


@pytest.mark.parametrize("name", MODULES)
def test_stub_docstrings_are_the_modules_own(name: str) -> None:
    """Each docstring in a stub is the module's own, and no public class or
    function the stub declares leaves out a docstring the module has (names
    and signatures are stubtest's part)."""
    module = importlib.import_module(name)
    tree = ast.parse(stub_path(name).read_text(encoding="utf-8"))
    assert ast.get_docstring(tree) == cleaned(module.__doc__), "module docstring"
    seen = 0
    for path, doc in declared(tree):
        obj = module
        for part in path:
            obj = inspect.getattr_static(obj, part)
        if isinstance(obj, property):
            obj = obj.fget
        where = ".".join(path)
        if doc is None:
            public = not any(part.startswith("_") for part in path)
            assert not (public and obj.__doc__), f"{where}: the stub lacks the module's docstring"
            continue
        assert cleaned(obj.__doc__) == doc, where
        seen += 1
    assert seen
