"""The project's commands as a newcomer meets them, without a fresh machine:
every script's --help prints help and does nothing else, unknown options are
refused with the usage line, a machine without python3 is handled like one
without any other prerequisite (installed as root, else the line that works
there), serve.sh --help shows each setting's value and source, the
set-up's progress reaches the terminal line by line as it happens, the serve
command checks its port before any set-up, and Ctrl-C stops the host
cleanly."""

from __future__ import annotations

import asyncio
import glob
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from support.access import TOKEN, sockhub

ROOT = Path(__file__).resolve().parent.parent
SCRIPTS = ROOT / "scripts"

HELP = [
    ["bash", "scripts/serve.sh", "--help"],
    ["bash", "scripts/serve.sh", "--port", "9000", "-h"],
    ["bash", "scripts/test.sh", "--help"],
    ["bash", "scripts/test.sh", "-k", "gateway", "--help"],
    ["bash", "scripts/setup.sh", "--help"],
    ["bash", "scripts/browsers.sh", "--help"],
    ["bash", "scripts/fuzz.sh", "--help"],
    ["bash", "scripts/sanitize.sh", "--help"],
    ["python3", "scripts/wheels.py", "--help"],
    ["python3", "scripts/interpreters.py", "--help"],
    ["python3", "scripts/settings.py", "--help"],
]

REFUSED = [
    ["bash", "scripts/serve.sh", "--verbose"],
    ["bash", "scripts/serve.sh", "--log-level", "loud"],
    ["bash", "scripts/setup.sh", "--fast"],
    ["bash", "scripts/browsers.sh", "--all"],
    ["bash", "scripts/fuzz.sh", "ten"],
    ["python3", "scripts/wheels.py", "--fast"],
    ["python3", "scripts/settings.py", "--all"],
]


def fake_tool(folder: Path, name: str, body: str) -> None:
    path = folder / name
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)


def copy_scripts(project: Path) -> Path:
    """The scripts, and the host's port rule that serve.sh reads before any set-up."""
    shutil.copytree(SCRIPTS, project / "scripts")
    rule = project / "host" / "orvex_host"
    rule.mkdir(parents=True)
    for name in ("__init__.py", "ports.py"):
        shutil.copy(SCRIPTS.parent / "host" / "orvex_host" / name, rule / name)
    return project


@pytest.fixture
def tree(tmp_path: Path) -> dict:
    """A copy of the scripts in a project folder of their own, a home folder,
    and, first on PATH, an apt-get and a sudo that record being called."""
    project = copy_scripts(tmp_path / "project")
    home = tmp_path / "home"
    home.mkdir()
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "calls"
    for tool in ("apt-get", "sudo", "pip", "cmake"):
        fake_tool(bin_dir, tool, f'echo "{tool} $*" >>{calls}; exit 1')
    env = dict(os.environ, HOME=str(home), PATH=f"{bin_dir}:{os.environ['PATH']}")
    for name in list(env):
        if name.startswith(("ORVEX_", "ANTHROPIC_", "DISCORD_")) or name in ("PYTHON", "CI"):
            del env[name]
    return {"project": project, "home": home, "calls": calls, "env": env}


def listing(folder: Path) -> list[str]:
    """The files under the folder (Python's bytecode caches aside: importing
    a script's module may write one)."""
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if "__pycache__" not in p.parts)


def run(tree: dict, cmd: list[str], **env: str) -> subprocess.CompletedProcess:
    return subprocess.run(cmd, cwd=tree["project"], env={**tree["env"], **env},
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("cmd", HELP, ids=" ".join)
def test_help_prints_help_and_does_nothing_else(tree: dict, cmd: list[str]) -> None:
    before = listing(tree["project"])
    done = run(tree, cmd)
    assert done.returncode == 0, done.stderr
    assert done.stdout.lower().startswith("usage:"), done.stdout
    # No set-up, build, package manager or file: the folders are as they were.
    assert not tree["calls"].exists(), tree["calls"].read_text()
    assert listing(tree["project"]) == before
    assert listing(tree["home"]) == []


@pytest.mark.parametrize("cmd", REFUSED, ids=" ".join)
def test_unknown_options_are_refused_with_the_usage_line(tree: dict, cmd: list[str]) -> None:
    before = listing(tree["project"])
    done = run(tree, cmd)
    assert done.returncode == 2
    assert re.search(r"^usage: ", done.stderr, re.M | re.I), done.stderr
    assert cmd[-1] in done.stderr          # what was refused is named
    assert not tree["calls"].exists()
    assert listing(tree["project"]) == before


def test_serve_help_lists_each_setting_with_its_source(tree: dict) -> None:
    (tree["home"] / ".orvex").mkdir()
    (tree["home"] / ".orvex" / "host.json").write_text(json.dumps(
        {"llm_model": "local-model", "heartbeat_interval": -1, "port": 9100}))
    done = run(tree, ["bash", "scripts/serve.sh", "--help"],
               ORVEX_PORT="9000", ORVEX_CU_MODEL="cu-x", ANTHROPIC_API_KEY="sk-secret-value",
               ORVEX_COMPUTER_USE="maybe")
    assert done.returncode == 0
    lines = {line.split()[0]: line for line in done.stdout.splitlines() if line.startswith("  ") and line.split()}
    assert re.search(r"ORVEX_PORT +9000 +from environment", lines["ORVEX_PORT"])
    assert re.search(r"ORVEX_LLM_MODEL +local-model +from ~/.orvex/host.json", lines["ORVEX_LLM_MODEL"])
    assert re.search(r"ORVEX_CU_MODEL +cu-x +from environment", lines["ORVEX_CU_MODEL"])
    assert re.search(r"ORVEX_SKILL_MODEL +\(none\) +from default", lines["ORVEX_SKILL_MODEL"])
    # A value that is not valid is named with what was expected; the next source applies.
    assert re.search(r"ORVEX_HEARTBEAT_INTERVAL +300 +from default", lines["ORVEX_HEARTBEAT_INTERVAL"])
    assert re.search(r"ORVEX_COMPUTER_USE +true +from default", lines["ORVEX_COMPUTER_USE"])
    assert "ignoring ORVEX_COMPUTER_USE='maybe': expected true or false" in done.stdout
    assert '"heartbeat_interval" in ~/.orvex/host.json=-1: expected a number of seconds' in done.stdout
    # Keys are never shown, only whether they are set.
    assert re.search(r"ANTHROPIC_API_KEY +\(set\) +from environment", lines["ANTHROPIC_API_KEY"])
    assert "sk-secret" not in done.stdout + done.stderr


@pytest.mark.parametrize(("value", "expected"), [
    ("abc", "8765"), ("70000", "8765"), ("-1", "8765"), ("0", "0"), (" 8080 ", "8080")])
def test_port_setting_is_read_or_refused_in_the_users_words(tree: dict, value: str, expected: str) -> None:
    done = run(tree, ["python3", "scripts/settings.py", "port"], ORVEX_PORT=value)
    assert done.returncode == 0 and done.stdout.strip() == expected
    if expected == "8765":
        assert done.stderr.strip() == (
            "serve: ignoring ORVEX_PORT=%r: expected a port number from 1 to 65535 (0 picks a free one)" % value)
    else:
        assert done.stderr == ""


def test_settings_shown_are_the_readme_table() -> None:
    sys.path.insert(0, str(SCRIPTS))
    try:
        import settings
    finally:
        sys.path.remove(str(SCRIPTS))
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    table = re.findall(r"^\| `(\w+)` \| (`\w+`|\(environment only\)) \| ([^|]+) \|", readme, re.M)
    assert [(name, key.strip("`") if key.startswith("`") else None) for name, key, _ in table] == \
        [(name, key) for name, key, *_ in settings.SETTINGS]
    for (name, _, default), (_, _, shown, *_) in zip(table, settings.SETTINGS):
        if shown:
            assert shown.strip("/") in default, name


# A machine without python3: the tools the scripts use before the check,
# linked into a folder that is the whole PATH, and an `id` that answers
# the user id given.
BASE_TOOLS = ("bash", "dirname", "mkdir", "tee", "tail", "cat", "sleep", "ln", "rm")


def bare_machine(tmp_path: Path, uid: int, *, sudo: bool = False, apt: bool = True) -> dict:
    bin_dir = tmp_path / "bare-bin"
    bin_dir.mkdir()
    for tool in BASE_TOOLS:
        (bin_dir / tool).symlink_to(shutil.which(tool))
    fake_tool(bin_dir, "id", f"echo {uid}")
    log = tmp_path / "apt-calls"
    if apt:
        # "Installs" python3 by linking the real one in; shows a few lines
        # of apt-get's kind, debconf's remark among them.
        fake_tool(bin_dir, "apt-get", f"""echo "apt-get $*" >>{log}
case $1 in update) echo "Get:1 http://deb.debian.org/debian bookworm InRelease [151 kB]"; exit 0 ;; esac
echo "0 upgraded, 3 newly installed, 0 to remove and 0 not upgraded."
echo "debconf: delaying package configuration, since apt-utils is not installed" >&2
echo "Unpacking python3.11-minimal (3.11.2-6) ..."
echo "Setting up python3 (3.11.2-1+b1) ..."
ln -s {os.path.realpath(sys.executable)} {bin_dir}/python3""")
    if sudo:
        fake_tool(bin_dir, "sudo", "exit 1")
    project = tmp_path / "project"
    if not project.exists():
        copy_scripts(project)
    env = {"PATH": str(bin_dir), "HOME": str(tmp_path), "ORVEX_CHROMIUM": "/bin/sh"}
    return {"project": project, "env": env, "apt": log}


def run_bare(machine: dict, cmd: list[str], **env: str) -> subprocess.CompletedProcess:
    return subprocess.run(cmd, cwd=machine["project"], env={**machine["env"], **env},
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("script", ["serve.sh", "test.sh", "setup.sh"])
def test_without_python3_a_user_gets_the_line_that_installs_it(tmp_path: Path, script: str) -> None:
    bash = shutil.which("bash")
    machine = bare_machine(tmp_path, 1000)
    done = run_bare(machine, [bash, "scripts/" + script])
    assert done.returncode == 1
    # No sudo on a minimal Debian: the line goes through su.
    line = re.search(r"^    su -c 'apt-get update && apt-get install -y (.*)'$", done.stderr, re.M)
    assert line, done.stderr
    packages = line.group(1).split()
    assert packages[:3] == ["python3", "python3-venv", "python3-dev"]
    assert ("python3-tk" in packages) == (script != "serve.sh")
    assert "command not found" not in done.stderr and "failed on" not in done.stderr
    assert not machine["apt"].exists()


def test_without_python3_the_line_uses_sudo_where_there_is_one(tmp_path: Path) -> None:
    machine = bare_machine(tmp_path, 1000, sudo=True)
    done = run_bare(machine, [shutil.which("bash"), "scripts/setup.sh", "--packages"])
    assert done.returncode == 1
    assert re.search(r"^    sudo apt-get update && sudo apt-get install -y python3 python3-venv python3-dev ",
                     done.stderr, re.M), done.stderr


def test_without_python3_root_installs_it_with_progress_and_the_time(tmp_path: Path) -> None:
    machine = bare_machine(tmp_path, 0)
    done = run_bare(machine, [shutil.which("bash"), "scripts/setup.sh", "--packages"])
    calls = machine["apt"].read_text().splitlines()
    assert calls[0] == "apt-get update -q"
    assert calls[1].startswith("apt-get install -y -q -o Dpkg::Use-Pty=0 python3 python3-venv python3-dev python3-tk")
    # apt's lines as they come, without debconf's remark; then the interpreter
    # just installed is checked like any other.
    assert "apt: Get:1 http://deb.debian.org" in done.stderr
    assert "apt: Setting up python3 (3.11.2-1+b1) ..." in done.stderr
    assert "debconf" not in done.stderr
    assert re.search(r"^setup: Debian packages installed in \d+ s$", done.stderr, re.M)
    assert done.returncode == 0, done.stderr
    assert "setup: the Debian packages it needs are present" in done.stderr


def test_a_failing_apt_get_is_reported_with_the_end_of_its_log(tmp_path: Path) -> None:
    machine = bare_machine(tmp_path, 0, apt=False)
    fake_tool(tmp_path / "bare-bin", "apt-get", 'echo "E: Unable to locate package python3-venv"; exit 100')
    done = run_bare(machine, [shutil.which("bash"), "scripts/setup.sh", "--packages"])
    assert done.returncode == 1
    assert "setup: apt-get failed (exit status 100)" in done.stderr
    assert "E: Unable to locate package python3-venv" in done.stderr


def read_line(stream, timeout: float) -> str | None:
    ready, _, _ = select.select([stream], [], [], timeout)
    return stream.readline() if ready else None


# (input line, the line shown for it or None)
PROGRESS = {
    "build_progress": [
        ("Requirement already satisfied: fastapi in ./.venv-serve/lib/python3.11/site-packages", None),
        ("Collecting playwright (from orvex-native==0.1.0)", "setup:   fetching playwright"),
        ("Collecting packaging>=23.2 (from scikit-build-core==1.2.0->-r scripts/build-requirements.txt (line 7))",
         "setup:   fetching packaging>=23.2"),
        ("  *** Configuring CMake...", "setup:   configuring the build (CMake)"),
        ("-- Configuring done", None),
        ("  *** Building project with Ninja...", "setup:   compiling (one line per file as it is done)"),
        ("  [3/39] Building CXX object CMakeFiles/sockhub.dir/gateway/sockhub.cpp.o",
         "setup:   [3/39] gateway/sockhub.cpp"),
        ("[39/39] Linking CXX shared module sockhub.cpython-311-x86_64-linux-gnu.so",
         "setup:   [39/39] linking sockhub.cpython-311-x86_64-linux-gnu.so"),
    ],
    "apt_progress": [
        ("Reading package lists...", None),
        ("Get:7 http://deb.debian.org/debian bookworm/main amd64 g++ [1,700 B]",
         "  apt: Get:7 http://deb.debian.org/debian bookworm/main amd64 g++ [1,700 B]"),
        ("debconf: unable to initialize frontend: Dialog", None),
        ("Preparing to unpack .../g++_4%3a12.2.0-3_amd64.deb ...", None),
        ("Unpacking g++ (4:12.2.0-3) ...", "  apt: Unpacking g++ (4:12.2.0-3) ..."),
        ("Setting up g++ (4:12.2.0-3) ...", "  apt: Setting up g++ (4:12.2.0-3) ..."),
    ],
}


@pytest.mark.parametrize("function", PROGRESS)
def test_progress_lines_appear_as_they_happen(function: str) -> None:
    """Each line comes out while the producer still holds the pipe open (the
    filter must not wait for a block of input, as mawk does), and only the
    lines worth showing."""
    proc = subprocess.Popen(["bash", "-c", f"source scripts/common.sh; {function}"], cwd=ROOT,
                            stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
    try:
        for given, shown in PROGRESS[function]:
            proc.stdin.write(given + "\n")
            proc.stdin.flush()
            if shown is not None:
                got = read_line(proc.stderr, 10)
                assert got == shown + "\n", "for %r while the pipe is open: %r" % (given, got)
        proc.stdin.close()
        assert proc.stderr.read() == ""
    finally:
        proc.kill()
        proc.wait()


def test_a_pip_failure_says_what_the_set_up_was_doing_and_what_to_check(tree: dict, tmp_path: Path) -> None:
    """A python3 whose pip cannot reach the index: the set-up names its step
    and points at the index, the proxy and its certificate."""
    fakes = tmp_path / "fake-python"
    fakes.mkdir()
    fake_tool(fakes, "python3", """case $1 in
-) cat >/dev/null; echo cp311 ;;
-c) echo cp311 ;;
-m) case $2 in
    venv) mkdir -p "$3/bin"; cp "$0" "$3/bin/python" ;;
    pip) echo "ERROR: HTTPSConnectionPool(host='pypi.org', port=443): Max retries exceeded (SSLError)" >&2; exit 1 ;;
    esac ;;
esac""")
    env = {k: v for k, v in tree["env"].items() if not k.startswith("PIP_")}
    env["PATH"] = f"{fakes}:{env['PATH']}"
    done = subprocess.run(["bash", "scripts/setup.sh"], cwd=tree["project"], timeout=60,
                          env={**env, "ORVEX_SETUP": "serve", "ORVEX_CHROMIUM": "/bin/sh"},
                          capture_output=True, text=True)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert "ERROR: HTTPSConnectionPool(host='pypi.org', port=443): Max retries exceeded (SSLError)" in lines
    assert ("setup: pip could not install the pinned pip (above: the end of its output; all of it in"
            " build/serve-cp311.pip.log).") in lines, done.stderr
    assert lines[-1] == ("setup: check the connection to the package index (https://pypi.org/simple), and behind"
                         " a proxy its address (HTTPS_PROXY) and certificate (PIP_CERT=/path/to/ca.crt);"
                         " then run the same command again")


# --------------------------------------------------------------------------
# the serve command


@pytest.mark.parametrize("wanted", [0, 65535])  # 0: a free port; the last one has no next
def test_a_busy_port_is_reported_before_any_set_up(wanted):
    with socket.socket() as taken:
        try:
            taken.bind(("127.0.0.1", wanted))
        except OSError as exc:
            pytest.skip("port %d is not free here: %s" % (wanted, exc))
        taken.listen()
        port = taken.getsockname()[1]
        other = port + 1 if port < 65535 else port - 1
        script = subprocess.run(["bash", "scripts/serve.sh", "--port", str(port)], cwd=ROOT,
                                capture_output=True, text=True, timeout=60)
        host = subprocess.run([sys.executable, "-m", "orvex_host", "--port", str(port)],
                              capture_output=True, text=True, timeout=60)
    assert script.returncode == 1
    assert "port %d on 127.0.0.1 is already in use" % port in script.stderr
    assert "bash scripts/serve.sh --port %d" % other in script.stderr
    assert "setup:" not in script.stderr + script.stdout
    assert host.returncode == 2 and "Choose another one: --port %d" % other in host.stderr


@pytest.mark.parametrize("flag", [["--port", "70000"], ["--port", "65536"], ["--port=99999999999999999999"],
                                  ["--port", "-1"], ["--port", "abc"], ["--port", "80.5"], ["--port", ""],
                                  ["--port"]])
def test_a_port_out_of_range_is_refused_at_once(tmp_path, flag):
    env = dict(os.environ, HOME=str(tmp_path))
    script = subprocess.run(["bash", "scripts/serve.sh", *flag], cwd=ROOT, env=env,
                            capture_output=True, text=True, timeout=60)
    assert script.returncode == 2
    assert script.stderr.startswith("serve: --port needs a port number from 1 to 65535")
    assert len(script.stderr.splitlines()) == 1 and script.stdout == ""
    if len(flag) == 1 and "=" not in flag[0]:
        return  # argparse's own message for a missing value
    host = subprocess.run([sys.executable, "-m", "orvex_host", *flag], env=env,
                          capture_output=True, text=True, timeout=60)
    assert host.returncode == 2 and host.stdout == ""
    assert host.stderr.startswith("python -m orvex_host: --port needs a port number from 1 to 65535")
    assert len(host.stderr.splitlines()) == 1


@pytest.mark.parametrize("flag, env_port, file_port, reported", [
    (None, None, "A", "A"),              # host.json's port
    (None, "B", "A", "B"),               # the environment over host.json
    ("A", "B", "A", "A"),                # the flag over both
    (None, "nonsense", "A", "A"),        # an unusable setting is ignored
    (None, "70000", "A", "A"),
])
def test_serve_takes_the_port_from_the_settings(tmp_path, flag, env_port, file_port, reported):
    """The busy-port check sees the port the server would take; two busy
    ports tell which one it chose (a free one would start the set-up)."""

    with socket.socket() as a, socket.socket() as b:
        for taken in (a, b):
            taken.bind(("127.0.0.1", 0))
            taken.listen()
        ports = {"A": a.getsockname()[1], "B": b.getsockname()[1]}
        (tmp_path / ".orvex").mkdir()
        (tmp_path / ".orvex" / "host.json").write_text(json.dumps({"port": ports[file_port]}))
        env = {k: v for k, v in os.environ.items() if k != "ORVEX_PORT"}
        env["HOME"] = str(tmp_path)
        if env_port:
            env["ORVEX_PORT"] = str(ports.get(env_port, env_port))
        args = ["--port", str(ports[flag])] if flag else []
        script = subprocess.run(["bash", "scripts/serve.sh", *args], cwd=ROOT, env=env,
                                capture_output=True, text=True, timeout=60)
    assert script.returncode == 1, script.stderr
    assert "serve: port %d on 127.0.0.1 is already in use" % ports[reported] in script.stderr
    assert "setup:" not in script.stderr + script.stdout


def test_set_up_stops_at_once_on_a_python_too_old():
    pyenv = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    found = sorted(glob.glob(os.path.join(pyenv, "versions/3.*/bin/python3.*[0-9]"))
                   + glob.glob("/usr/bin/python3.[5-9]") + glob.glob("/usr/bin/python3.10"))
    old = [p for p in found if subprocess.run([p, "-c", "import sys; sys.exit(sys.version_info >= (3, 11))"]
                                              ).returncode == 0]
    if not old:
        pytest.skip("no Python older than 3.11 on this machine")
    done = subprocess.run(["bash", "scripts/setup.sh"], cwd=ROOT, env=dict(os.environ, PYTHON=old[0]),
                          capture_output=True, text=True, timeout=60)
    version = subprocess.run([old[0], "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             capture_output=True, text=True).stdout.strip()
    assert done.returncode == 1
    assert done.stderr.strip().splitlines() == [
        "setup: %s is Python %s; the host needs Python 3.11 or later (name one with PYTHON, e.g. PYTHON=python3.11)"
        % (old[0], version)]
    assert not os.path.exists(os.path.join(ROOT, ".venv-cp%s" % version.replace(".", "")))


async def test_ctrl_c_ends_a_turn_waiting_for_approval_cleanly(tmp_path):
    """Ctrl-C while a turn waits for an approval: the turn is stopped, tells
    its client, and the server exits without uvicorn having to cancel the
    connection's handler."""

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    env = {k: v for k, v in os.environ.items()
           if k not in ("ORVEX_LLM_BASE_URL", "ANTHROPIC_API_KEY", "DISCORD_BOT_TOKEN", "ORVEX_PORT")}
    env["HOME"] = str(tmp_path)
    env["ORVEX_TOKEN"] = TOKEN
    host = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "orvex_host", "--port", str(port), env=env,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    try:
        while b"listening" not in await asyncio.wait_for(host.stdout.readline(), 60):
            pass
        async with sockhub(port) as ws:
            await ws.send(json.dumps({"type": "chat", "content": "delete the old notes"}))
            async for raw in ws:
                if json.loads(raw)["type"] == "tool_approval_needed":
                    break
            host.send_signal(signal.SIGINT)
            out, err = await asyncio.wait_for(host.communicate(), 30)
    finally:
        if host.returncode is None:
            host.kill()
            await host.wait()
    assert host.returncode == 0
    assert b"Orvex host stopped." in out
    assert b"graceful shutdown exceeded" not in err and b"CancelledError" not in err, err.decode()
    # The turn ended while its client was still there to be told.
    assert b"Client disconnected during processing" not in err and b"WebSocket error" not in err, \
        err.decode()
