"""Cross-build the native modules for 64-bit Windows and check them here.

    python3 scripts/windows.py                      # every shipped interpreter found
    python3 scripts/windows.py python3 python3.13   # just these (as test.sh names them)

The host ships on 64-bit Windows with CPython 3.11-3.13; this machine has no
Windows and no MSVC, so this step builds what it can with clang for
x86_64-windows-gnu (the PyPI `ziglang` package: clang, the mingw-w64
headers and libc++) and proves what can be proved without Windows.  For each
interpreter given it:

1. lays out CPython's headers for Windows: the interpreter's own `Include/`
   with the Windows `pyconfig.h` from CPython's source (PC/pyconfig.h), taken
   from Debian's source package of that version (3.12 has none in Debian: the
   3.13 file stands in, and the output says so);
2. makes the import library `python3XX.lib` from the names the interpreter's
   libpython exports, and a stand-in `python3XX.dll` that exports the same
   names (for loading under Wine only);
3. builds the project's own CMakeLists through cmake/zig-windows.cmake with
   the Linux build's warning flags plus the clang warnings closest to MSVC's
   /W4 (shadowing, narrowing, float conversion, unreachable code), all as
   errors, and packs a `win_amd64` wheel into dist/windows/ (which pip,
   resolving for that Windows CPython, must take);
4. checks every binary's import table (only the Python DLL, KERNEL32 and the
   Universal CRT: a libstdc++, libc++ or winpthread DLL would be missing on a
   user's machine), loads each .pyd under Wine and finds its PyInit_*, and
   runs the C++ unit tests under Wine, the Windows-only ones included;
5. compiles the planted files of tests/windows/ with the modules' own flags
   and requires each to fail: a GNU-only construct and an unguarded POSIX
   call must stop this step.

The release build for Windows users is MSVC on a Windows runner
(.github/workflows/wheels.yml, [tool.cibuildwheel] in pyproject.toml); this
step keeps the sources building for Windows between such runs.

Tools go into build/windows/venv (scripts/windows-requirements.txt), zig's
compiled runtime into build/windows/zig-cache (minutes the first time), the
Debian source files into build/windows/debian.  Wine (Debian's wine64) comes
from scripts/setup.sh.
"""

from __future__ import annotations

import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import zipfile
from base64 import urlsafe_b64encode
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WORK = ROOT / "build" / "windows"
DIST = ROOT / "dist" / "windows"
REQUIREMENTS = ROOT / "scripts" / "windows-requirements.txt"
TOOLCHAIN = ROOT / "cmake" / "zig-windows.cmake"
PLANTED = ROOT / "tests" / "windows"
WINE = Path(os.environ.get("ORVEX_WINE", "/usr/lib/wine/wine64"))
TARGET = "x86_64-windows-gnu"

# Where each version's Windows pyconfig.h comes from: Debian suite, source
# package, file in CPython's tarball.  3.13's PC/pyconfig.h.in is copied
# unchanged by CPython's own Windows build (only a free-threaded build
# edits it).
PYCONFIG_SOURCES = {
    "3.11": ("bookworm", "python3.11", "PC/pyconfig.h"),
    "3.13": ("trixie", "python3.13", "PC/pyconfig.h.in"),
}
# No 3.12 source package exists in Debian 12 or 13: 3.13's file stands in.
# The two differ in nothing a 64-bit module build reads, but it is not
# 3.12's own file, and the output says so.
PYCONFIG_STAND_IN = {"3.12": "3.13"}

# The clang warnings closest to MSVC's /W4 /WX beyond -Wall -Wextra
# -Wpedantic: C4458/C4456/C4457 (a name hiding another), C4267/C4244
# (narrowing), C4702 (unreachable code).
MSVC_PROXY_WARNINGS = [
    "-Wshadow-all",
    "-Wshorten-64-to-32",
    "-Wimplicit-int-conversion",
    "-Wfloat-conversion",
    "-Wunreachable-code",
]

# What a binary may import: the Python DLL, KERNEL32 and the Universal CRT.
ALLOWED_IMPORT = re.compile(r"^(python3\d+\.dll|kernel32\.dll|api-ms-win-crt-[a-z0-9-]+\.dll)$", re.I)
# The C++ tests may use the few system DLLs their Windows-only code calls.
ALLOWED_TEST_IMPORT = re.compile(r"^(kernel32\.dll|api-ms-win-crt-[a-z0-9-]+\.dll)$", re.I)


def say(*parts: object) -> None:
    print("windows:", *parts, flush=True)


def run(cmd: list, **kw) -> subprocess.CompletedProcess:
    return subprocess.run([str(c) for c in cmd], check=True, **kw)


def digest_of(*texts: str) -> str:
    return hashlib.sha1("\n".join(texts).encode()).hexdigest()


# ------------------------------------------------------------------ tools


def tools() -> Path:
    """The step's own environment with the pinned ziglang, CMake, Ninja and
    nanobind; returns its python."""
    venv = WORK / "venv"
    py = venv / "bin" / "python"
    stamp = venv / ".orvex-requirements"
    want = digest_of(REQUIREMENTS.read_text())
    if py.exists() and stamp.exists() and stamp.read_text() == want:
        return py
    say("installing the cross tools into", venv.relative_to(ROOT), "(ziglang, cmake, ninja, nanobind)")
    if venv.exists():
        shutil.rmtree(venv)
    run([sys.executable, "-m", "venv", venv])
    run([py, "-m", "pip", "install", "-q", "-r", REQUIREMENTS])
    stamp.write_text(want)
    return py


def zig_wrappers(py: Path) -> Path:
    """Small scripts that run zig's cc, c++, ar, ranlib, rc and dlltool, as
    CMake wants one program per tool."""
    zig = Path(run([py, "-c", "import ziglang, os; print(os.path.dirname(ziglang.__file__))"],
                   capture_output=True, text=True).stdout.strip()) / "zig"
    out = WORK / "bin"
    out.mkdir(parents=True, exist_ok=True)
    cache = WORK / "zig-cache"
    env = f'ZIG_GLOBAL_CACHE_DIR="{cache}" ZIG_LOCAL_CACHE_DIR="{cache}"'
    for name, cmd in {
        "cc": f"cc -target {TARGET}",
        "c++": f"c++ -target {TARGET}",
        "ar": "ar",
        "ranlib": "ranlib",
        "rc": "rc",
        "dlltool": "dlltool",
    }.items():
        script = out / name
        script.write_text(f'#!/bin/sh\n{env} exec "{zig}" {cmd} "$@"\n')
        script.chmod(0o755)
    return out


# ------------------------------------------------------------------ CPython for Windows


def debian_mirror() -> str:
    """The URI of the system's Debian `deb` source, so that the source
    packages come from the same mirror."""
    texts = []
    for f in [Path("/etc/apt/sources.list"), *sorted(Path("/etc/apt/sources.list.d").glob("*"))]:
        try:
            texts.append(f.read_text())
        except OSError:
            pass
    for text in texts:
        for m in re.finditer(r"^\s*URIs:\s*(\S+)|^\s*deb\s+(?:\[[^]]*\]\s+)?(\S+)", text, re.M):
            uri = m.group(1) or m.group(2)
            if "security" not in uri:
                return uri
    return "http://deb.debian.org/debian"


def fetch_pyconfigs(versions: set[str]) -> None:
    """Windows pyconfig.h of each version, from Debian's source packages,
    cached in build/windows/debian.  apt is pointed at a sources list, lists
    and cache folder of its own: the system's apt set-up is not touched."""
    cache = WORK / "debian"
    missing = {v for v in versions if not (cache / v / "pyconfig.h").exists()}
    if not missing:
        return
    apt = cache / "apt"
    (apt / "lists" / "partial").mkdir(parents=True, exist_ok=True)
    (apt / "cache" / "archives" / "partial").mkdir(parents=True, exist_ok=True)
    mirror = debian_mirror()
    suites = sorted({PYCONFIG_SOURCES[v][0] for v in missing})
    (apt / "sources.list").write_text("".join(f"deb-src {mirror} {s} main\n" for s in suites))
    options = [
        "-o", f"Dir::Etc::SourceList={apt / 'sources.list'}",
        "-o", "Dir::Etc::SourceParts=/dev/null",
        "-o", f"Dir::State::Lists={apt / 'lists'}",
        "-o", f"Dir::Cache={apt / 'cache'}",
    ]
    say("fetching CPython's source from Debian for the Windows pyconfig.h of", ", ".join(sorted(missing)))
    run(["apt-get", *options, "update", "-qq"], stdout=subprocess.DEVNULL)
    for v in sorted(missing):
        suite, package, member = PYCONFIG_SOURCES[v]
        with tempfile.TemporaryDirectory(dir=WORK) as tmp:
            os.chmod(tmp, 0o777)  # apt downloads as its own user (_apt)
            run(["apt-get", *options, "source", "-qq", "--download-only", f"{package}/{suite}"], cwd=tmp,
                stdout=subprocess.DEVNULL)
            (tarball,) = [t for t in Path(tmp).glob(f"{package}_*.orig.tar.*") if not t.name.endswith(".asc")]
            with tarfile.open(tarball) as tar:
                (entry,) = [m for m in tar.getmembers() if m.name.split("/", 1)[-1] == member]
                text = tar.extractfile(entry).read()
            (cache / v).mkdir(parents=True, exist_ok=True)
            (cache / v / "pyconfig.h").write_bytes(text)
            (cache / v / "source").write_text(f"{tarball.name} ({suite}): {member}\n")


def interpreter_facts(python: str) -> dict[str, str]:
    code = (
        "import sys, sysconfig, json; v = sysconfig.get_config_var; print(json.dumps({"
        "'version': '%d.%d' % sys.version_info[:2], 'include': sysconfig.get_paths()['include'],"
        "'libdir': v('LIBDIR') or '', 'multiarch': v('MULTIARCH') or '', 'ldlibrary': v('LDLIBRARY') or '',"
        "'executable': sys.executable}))"
    )
    import json

    return json.loads(run([python, "-c", code], capture_output=True, text=True).stdout)


def libpython(facts: dict[str, str]) -> Path:
    """The interpreter's shared libpython (its exported names are the DLL's)."""
    name = f"libpython{facts['version']}.so"
    for folder in (facts["libdir"], f"{facts['libdir']}/{facts['multiarch']}", f"/usr/lib/{facts['multiarch']}"):
        for candidate in (Path(folder) / facts["ldlibrary"], Path(folder) / name):
            if candidate.is_file():
                return candidate
    raise SystemExit(f"windows: no {name} for {facts['executable']} (Debian: install libpython{facts['version']}-dev)")


def python_for_windows(facts: dict[str, str], tag: str, wrappers: Path) -> tuple[Path, Path, Path]:
    """Headers, import library and stand-in DLL of one version; returns the
    include folder, python3XX.lib and python3XX.dll."""
    version = facts["version"]
    out = WORK / tag / "python"
    include = out / "include"
    source = PYCONFIG_STAND_IN.get(version, version)
    pyconfig = WORK / "debian" / source / "pyconfig.h"
    dll_name = f"python3{version.split('.')[1]}"
    lib, dll = out / f"{dll_name}.lib", out / f"{dll_name}.dll"
    so = libpython(facts)
    want = digest_of(facts["include"], str(so), str(so.stat().st_mtime), pyconfig.read_text())
    stamp = out / ".orvex-stamp"
    if stamp.exists() and stamp.read_text() == want and lib.exists() and dll.exists():
        return include, lib, dll
    if out.exists():
        shutil.rmtree(out)
    shutil.copytree(facts["include"], include)
    shutil.copyfile(pyconfig, include / "pyconfig.h")

    # Exported names: functions plainly, data marked DATA (as CPython's own
    # python3XX.def does).
    symbols = run(["nm", "-D", "--defined-only", so], capture_output=True, text=True).stdout
    functions, data = [], []
    for line in symbols.splitlines():
        parts = line.split()
        if len(parts) != 3 or not re.match(r"_?Py", parts[2]):
            continue
        name = parts[2].split("@")[0]
        (functions if parts[1] in "Tt" else data).append(name)
    functions, data = sorted(set(functions)), sorted(set(data) - set(functions))
    definition = out / f"{dll_name}.def"
    definition.write_text(
        f"LIBRARY {dll_name}.dll\nEXPORTS\n" + "".join(f"    {n}\n" for n in functions)
        + "".join(f"    {n} DATA\n" for n in data)
    )
    run([wrappers / "dlltool", "-m", "i386:x86-64", "-d", definition, "-D", f"{dll_name}.dll", "-l", lib])

    # The stand-in DLL: every name, each an empty function or a small
    # buffer, so that a .pyd's imports resolve under Wine.  Never called.
    stub = out / "standin.c"
    stub.write_text(
        "/* A stand-in for the Python DLL: only its export table is real. */\n"
        + "".join(f"__declspec(dllexport) void {n}(void) {{}}\n" for n in functions)
        + "".join(f"__declspec(dllexport) char {n}[256];\n" for n in data)
    )
    run([wrappers / "cc", "-shared", "-O1", "-w", "-o", dll, stub])
    stamp.write_text(want)
    say(f"{tag}: {len(functions)} functions and {len(data)} data names exported by {so.name}")
    return include, lib, dll


# ------------------------------------------------------------------ build


def build(tools_py: Path, python: str, facts: dict[str, str], tag: str, wrappers: Path,
          include: Path, lib: Path, dll: Path) -> Path:
    """Configure and build the project for Windows; returns the build folder."""
    bindir = tools_py.parent
    build_dir = WORK / tag / "cmake"
    nanobind = run([tools_py, "-m", "nanobind", "--cmake_dir"], capture_output=True, text=True).stdout.strip()
    flags = " ".join(MSVC_PROXY_WARNINGS)
    run([bindir / "cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={bindir / 'ninja'}",
         f"-DCMAKE_TOOLCHAIN_FILE={TOOLCHAIN}",
         f"-DORVEX_ZIG_WRAPPERS={wrappers}",
         "-DCMAKE_BUILD_TYPE=Release",
         "-DORVEX_BUILD_TESTS=ON",
         # 3.11's pyconfig.h sets MS_WIN64 only under MSVC (foundation/py.hpp
         # asserts the sizes); empty, as 3.13's own definition is.
         "-DCMAKE_CXX_FLAGS=-DMS_WIN64=",
         f"-DORVEX_EXTRA_WARNINGS={flags}",
         f"-Dnanobind_ROOT={nanobind}",
         f"-DPython_EXECUTABLE={facts['executable']}",
         f"-DPython_INCLUDE_DIR={include}",
         f"-DPython_LIBRARY={lib}",
         # FindPython takes the .lib for a static library unless it sees
         # the DLL, and then adds -ldl.
         f"-D_Python_RUNTIME_LIBRARY_RELEASE={dll}",
         # nanobind reads only X-Y-Z extension suffixes from the SOABI.
         f"-DNB_SUFFIX=.{tag}-win_amd64.pyd",
         "-DNB_SUFFIX_S=.pyd",
         "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"],
        stdout=subprocess.DEVNULL)
    jobs = os.environ.get("ORVEX_JOBS", "2")
    first = not any((WORK / "zig-cache").glob("o/*"))
    say(f"{tag}: compiling" + (" (zig builds its C++ runtime first: several minutes, once)" if first else ""))
    log = WORK / tag / "build.log"
    with open(log, "w") as out:
        result = subprocess.run([str(bindir / "cmake"), "--build", str(build_dir), "-j", jobs],
                                stdout=out, stderr=subprocess.STDOUT)
    text = log.read_text()
    warnings = re.findall(r"^.*(?:warning|error):.*$", text, re.M)
    if result.returncode != 0 or warnings:
        sys.stdout.write(text[-8000:])
        raise SystemExit(f"windows: {tag}: the build failed or warned ({len(warnings)} diagnostics; {log})")
    return build_dir


def wheel(tools_py: Path, build_dir: Path, tag: str) -> Path:
    """Install the build into a staging folder and pack it as a wheel, with
    the metadata pyproject.toml gives (as scikit-build-core writes it)."""
    stage = build_dir.parent / "stage"
    if stage.exists():
        shutil.rmtree(stage)
    run([tools_py.parent / "cmake", "--install", build_dir, "--prefix", stage, "--component", "Unspecified"],
        stdout=subprocess.DEVNULL)
    # The test-only extension stays out of the wheel.
    shutil.rmtree(stage / "orvex_testkit", ignore_errors=True)
    metadata = run([tools_py, "-c", (
        "import sys, tomllib; from pyproject_metadata import StandardMetadata\n"
        "data = tomllib.load(open(sys.argv[1], 'rb'))\n"
        "sys.stdout.write(str(StandardMetadata.from_pyproject(data).as_rfc822()))"
    ), ROOT / "pyproject.toml"], capture_output=True, text=True, cwd=ROOT).stdout
    name = re.search(r"^Name: (.+)$", metadata, re.M).group(1).replace("-", "_")
    version = re.search(r"^Version: (.+)$", metadata, re.M).group(1)
    dist_info = f"{name}-{version}.dist-info"
    wheel_tag = f"{tag}-{tag}-win_amd64"
    files: dict[str, bytes] = {}
    for path in sorted(p for p in stage.rglob("*") if p.is_file()):
        files[path.relative_to(stage).as_posix()] = path.read_bytes()
    files[f"{dist_info}/METADATA"] = metadata.encode()
    files[f"{dist_info}/WHEEL"] = (
        f"Wheel-Version: 1.0\nGenerator: orvex scripts/windows.py\nRoot-Is-Purelib: false\nTag: {wheel_tag}\n"
    ).encode()
    record = []
    for path, data in files.items():
        hashed = urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={hashed},{len(data)}")
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    DIST.mkdir(parents=True, exist_ok=True)
    target = DIST / f"{name}-{version}-{wheel_tag}.whl"
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as zf:
        for path, data in files.items():
            info = zipfile.ZipInfo(path, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            zf.writestr(info, data)
    return target


# ------------------------------------------------------------------ checks


def imports_of(binary: Path) -> list[str]:
    out = run(["objdump", "-p", binary], capture_output=True, text=True).stdout
    return re.findall(r"DLL Name: (\S+)", out)


def check_imports(binaries: list[Path], allowed: re.Pattern[str]) -> dict[str, list[str]]:
    tables = {}
    for binary in binaries:
        names = imports_of(binary)
        bad = [n for n in names if not allowed.match(n)]
        if bad:
            raise SystemExit(f"windows: {binary.name} imports {', '.join(bad)}, which a Windows user may lack")
        tables[binary.name] = names
    return tables


def wine(args: list, cwd: Path, timeout: float = 300) -> subprocess.CompletedProcess:
    env = dict(os.environ)
    env.update(WINEPREFIX=str(WORK / "wine-prefix"), WINEDEBUG="-all",
               # No Mono or Gecko installer dialogs in a new prefix.
               WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH="win64")
    env.pop("DISPLAY", None)
    return subprocess.run([str(WINE), *[str(a) for a in args]], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=timeout)


def loader(wrappers: Path) -> Path:
    """A small Windows program that loads a .pyd and finds its PyInit_*."""
    source = PLANTED / "load_pyd.c"
    exe = WORK / "load_pyd.exe"
    if not exe.exists() or exe.stat().st_mtime < source.stat().st_mtime:
        run([wrappers / "cc", "-O1", "-Wall", "-Wextra", "-Werror", "-o", exe, source])
    return exe


def check_under_wine(tag: str, build_dir: Path, dll: Path, pyds: list[Path], load: Path) -> None:
    if not WINE.exists():
        raise SystemExit(f"windows: no Wine at {WINE} (scripts/setup.sh installs Debian's wine64)")
    # The .pyd files, the stand-in DLL and the loader in one folder: the
    # loader's own folder is searched first for DLLs.
    folder = WORK / tag / "wine"
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir()
    shutil.copy(dll, folder)
    shutil.copy(load, folder)
    for pyd in pyds:
        shutil.copy(pyd, folder)
    for pyd in pyds:
        init = "PyInit_" + pyd.name.split(".")[0]
        done = wine([load.name, pyd.name, init], cwd=folder)
        if done.returncode != 0:
            raise SystemExit(f"windows: {tag}: {pyd.name} did not load under Wine:\n{done.stdout}{done.stderr}")
        say(f"{tag}: under Wine {done.stdout.strip()}")
    for test in sorted(build_dir.glob("test_*.exe")):
        shutil.copy(test, folder)
        done = wine([test.name], cwd=folder)
        if done.returncode != 0:
            raise SystemExit(f"windows: {tag}: {test.name} failed under Wine:\n{done.stdout}{done.stderr}")
        last = (done.stdout.strip().splitlines() or ["(no output)"])[-1]
        say(f"{tag}: under Wine {test.name}: {last}")


def check_planted(build_dir: Path) -> None:
    """Each planted file, compiled as a module source is, must fail."""
    import json

    commands = json.loads((build_dir / "compile_commands.json").read_text())
    (module,) = [c for c in commands if c["file"].endswith("gateway/sockhub.cpp")]
    for planted in sorted(PLANTED.glob("planted_*.cpp")):
        command = module["command"].replace(module["file"], str(planted))
        command = re.sub(r"-o \S+", f"-o {WORK / 'planted.obj'}", command)
        done = subprocess.run(command, shell=True, cwd=module["directory"], capture_output=True, text=True)
        expected = re.search(r"expect: (.+)", planted.read_text()).group(1).strip()
        if done.returncode == 0 or expected not in done.stderr:
            raise SystemExit(f"windows: {planted.name} built for Windows, or failed for another reason "
                             f"than '{expected}':\n{done.stderr[-3000:]}")
        say(f"planted {planted.name} fails as it must ({expected})")


def check_wheel(tools_py: Path, built: Path, version: str) -> None:
    """pip, resolving for a 64-bit Windows CPython of that version, takes the
    wheel (its tags, metadata and record are valid)."""
    with tempfile.TemporaryDirectory() as target:
        done = subprocess.run([str(tools_py), "-m", "pip", "install", "-q", "--dry-run", "--no-deps",
                               "--platform", "win_amd64", "--python-version", version, "--implementation", "cp",
                               "--only-binary", ":all:", "--target", target, str(built)],
                              capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"windows: pip does not take {built.name} for CPython {version} on win_amd64:\n"
                         f"{done.stderr[-2000:]}")


def check_release_configuration(tools_py: Path) -> None:
    """The MSVC release build cannot run here: check at least that
    pyproject.toml's [tool.cibuildwheel] selects the shipped wheels."""
    want = [f"cp3{v.split('.')[1]}-win_amd64" for v in ("3.11", "3.12", "3.13")]
    out = run([tools_py.parent / "cibuildwheel", "--print-build-identifiers", "--platform", "windows"],
              capture_output=True, text=True, cwd=ROOT).stdout.split()
    if out != want:
        raise SystemExit(f"windows: [tool.cibuildwheel] selects {out}, not {want}")
    say("cibuildwheel would build", ", ".join(out), "with MSVC on a Windows runner")


# ------------------------------------------------------------------ main


def shipped_interpreters() -> list[str]:
    """python3 and each shipped version on PATH or installed by pyenv (its
    shims answer only for the selected version: absent ones are skipped)."""
    found = ["python3"]
    root = subprocess.run(["sh", "-c", "pyenv root 2>/dev/null"], capture_output=True, text=True).stdout.strip()
    for v in ("3.11", "3.12", "3.13"):
        found.append(f"python{v}")
        if root:
            found += sorted(str(p) for p in Path(root, "versions").glob(f"{v}*/bin/python{v}"))
    return found


def main() -> None:
    started = time.monotonic()
    pythons = sys.argv[1:] or shipped_interpreters()
    WORK.mkdir(parents=True, exist_ok=True)
    tools_py = tools()
    wrappers = zig_wrappers(tools_py)
    seen: dict[str, tuple[str, dict[str, str]]] = {}
    for python in pythons:
        try:
            facts = interpreter_facts(python)
        except (OSError, subprocess.CalledProcessError):
            if sys.argv[1:]:
                raise
            continue
        tag = "cp" + facts["version"].replace(".", "")
        if facts["version"] not in PYCONFIG_SOURCES and facts["version"] not in PYCONFIG_STAND_IN:
            say(f"{python} is Python {facts['version']}, which the host does not ship on; skipped")
            continue
        seen.setdefault(tag, (python, facts))
    fetch_pyconfigs({PYCONFIG_STAND_IN.get(f["version"], f["version"]) for _, f in seen.values()})
    load = loader(wrappers)
    summary = []
    for tag, (python, facts) in sorted(seen.items()):
        version = facts["version"]
        if version in PYCONFIG_STAND_IN:
            say(f"{tag}: NOTE: Debian has no CPython {version} source; "
                f"the Windows pyconfig.h of {PYCONFIG_STAND_IN[version]} stands in for {version}'s")
        include, lib, dll = python_for_windows(facts, tag, wrappers)
        build_dir = build(tools_py, python, facts, tag, wrappers, include, lib, dll)
        pyds = sorted(build_dir.glob("*.pyd"))
        tables = check_imports(pyds, ALLOWED_IMPORT)
        check_imports(sorted(build_dir.glob("test_*.exe")), ALLOWED_TEST_IMPORT)
        check_under_wine(tag, build_dir, dll, pyds, load)
        if not summary:
            check_planted(build_dir)
        built = wheel(tools_py, build_dir, tag)
        check_wheel(tools_py, built, version)
        summary.append((built, tables))
    check_release_configuration(tools_py)
    for built, tables in summary:
        say(f"{built.relative_to(ROOT)}: {built.stat().st_size // 1024} KiB")
        for pyd, names in tables.items():
            crt = [n[len("api-ms-win-crt-"):-len("-l1-1-0.dll")] for n in names if n.startswith("api-ms-win-crt-")]
            rest = [n for n in names if not n.startswith("api-ms-win-crt-")]
            say(f"    {pyd}: {', '.join(rest)}, api-ms-win-crt-{{{','.join(crt)}}}-l1-1-0.dll")
    say(f"done in {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
