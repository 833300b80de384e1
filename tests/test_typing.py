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


def documented(tree: ast.Module, prefix: tuple[str, ...] = ()):
    """(path, docstring) of every class and function in a stub that has one."""
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            path = prefix + (node.name,)
            doc = ast.get_docstring(node)
            if doc is not None:
                yield path, doc
            if isinstance(node, ast.ClassDef):
                yield from documented(ast.Module(body=node.body, type_ignores=[]), path)


def blank_lines_emptied(text: str) -> str:
    # A stub's blank docstring lines carry no indentation; the modules' may.
    return "\n".join(line.rstrip() for line in text.split("\n"))


@pytest.mark.parametrize("name", MODULES)
def test_stub_docstrings_are_the_modules_own(name: str) -> None:
    module = importlib.import_module(name)
    tree = ast.parse(stub_path(name).read_text())
    seen = 0
    for path, doc in documented(tree):
        obj = module
        for part in path:
            obj = inspect.getattr_static(obj, part)
        if isinstance(obj, property):
            obj = obj.fget
        assert blank_lines_emptied(inspect.cleandoc(obj.__doc__ or "")) == doc, ".".join(path)
        seen += 1
    assert seen
