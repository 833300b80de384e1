#!/usr/bin/env bash
# Create the virtual environment of one interpreter and install the host
# package and the native modules into it.
#
#   bash scripts/setup.sh                     # python3: .venv, build/cp311
#   PYTHON=python3.13 bash scripts/setup.sh   # .venv-cp313, build/cp313
#   ORVEX_SETUP=serve bash scripts/setup.sh   # .venv-serve, build/serve-cp311
#   bash scripts/setup.sh --packages          # only the Debian packages
#
# The test set-up (the default) builds the test-only extension and the C++
# tests too; the serving one (serve.sh) builds only the four modules, into an
# environment of its own, so that a test run never reinstalls under a running
# server.  Each step is skipped when its inputs have not changed since it last
# succeeded in that environment, which makes a second run take a second or two.
#
# serve.sh and test.sh source it; it leaves ORVEX_PYTHON (the environment's
# interpreter) and ORVEX_BUILD_DIR exported.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/common.sh

setup_usage() {
    cat <<'USAGE'
Usage: bash scripts/setup.sh [--packages]

Sets up a virtual environment with the host package and the native modules
built into it (serve.sh and test.sh run it first), showing each step.  A
step whose inputs have not changed since it last succeeded is skipped.

  --packages   only check the Debian packages the set-up needs (python3,
               python3-venv, python3-dev, g++, cmake, chromium; for the
               tests also xvfb, xdotool, clang, python3-tk): run as root it
               installs the missing ones with apt-get, otherwise it prints
               the line that does
  -h, --help   show this help and do nothing else

Environment:
  PYTHON        the interpreter to set up (default: python3)
  ORVEX_SETUP   test (the default: .venv, or .venv-<tag> for another
                interpreter, and build/<tag>, with the test extension and the
                C++ tests) or serve (.venv-serve and build/serve-<tag>: the
                modules only)
USAGE
}

SETUP_STEPS=all
# Options only when run as a command: a script that sources this file has
# arguments of its own (test.sh's go to pytest).
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    for arg in "$@"; do
        case $arg in
        -h|--help) setup_usage; exit 0 ;;
        --packages) SETUP_STEPS=packages ;;
        *) echo "setup.sh: unknown option '$arg'" >&2
           echo "Usage: bash scripts/setup.sh [--packages]   (--help explains)" >&2
           exit 2 ;;
        esac
    done
fi

PY=${PYTHON:-python3}
PY_TAG=
MODE=${ORVEX_SETUP:-test}

say() { echo "setup: $*" >&2; }

# "cp311" for the interpreter given.
python_tag() { "$1" -c 'import sys; print("cp%d%d" % sys.version_info[:2])'; }

# The default interpreter's test environment is .venv (the benchmarks use
# it); any other interpreter's is .venv-<tag>; serving has .venv-serve.
choose_dirs() {
    if [ "$MODE" = serve ]; then
        VENV=.venv-serve
        export ORVEX_BUILD_DIR=build/serve-$PY_TAG
    else
        if [ "$PY" = python3 ] || [ "$PY_TAG" = "$(python_tag python3)" ]; then
            VENV=.venv
        else
            VENV=.venv-$PY_TAG
        fi
        export ORVEX_BUILD_DIR=build/$PY_TAG
    fi
    export ORVEX_PYTHON=$VENV/bin/python
    STAMPS=$VENV/.orvex-stamps
}

# One start of the interpreter (this runs on every serve) gives its tag and
# the Debian packages it lacks: venv/ensurepip (python3-venv) and the
# CPython headers (python3-dev); for the tests also tkinter (the desktop
# test's window), which Debian's own python3 has from python3-tk.  Another
# interpreter without it is reported as "no-tkinter": no package adds it.
# An interpreter older than the host supports stops the set-up at once (the
# check comes first and is written so that even Python 2 runs it).
MIN_PYTHON=3.11
probe_python() {
    local line
    line=$("$PY" - "$MODE" "$MIN_PYTHON" <<'PY'
import sys
if sys.version_info[:2] < tuple(int(n) for n in sys.argv[2].split(".")):
    print("too-old %d.%d" % sys.version_info[:2])
    sys.exit(0)
import importlib.util, os, sysconfig
out = ["cp%d%d" % sys.version_info[:2]]
if importlib.util.find_spec("ensurepip") is None or importlib.util.find_spec("venv") is None:
    out.append("python3-venv")
if not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    out.append("python3-dev")
if sys.argv[1] == "test":
    try:
        import tkinter  # noqa: F401
    except ImportError:
        out.append("python3-tk" if sys.base_prefix == "/usr" else "no-tkinter")
print(" ".join(out))
PY
) || line=
    if [ -z "$line" ]; then
        say "$PY does not run (is it a Python interpreter?); the host needs Python $MIN_PYTHON or later"
        exit 1
    fi
    case $line in too-old\ *)
        say "$PY is Python ${line#too-old }; the host needs Python $MIN_PYTHON or later" \
            "(name one with PYTHON, e.g. PYTHON=python$MIN_PYTHON)"
        exit 1 ;;
    esac
    PY_TAG=${line%% *}
    PY_LACKS=
    [ "$line" = "$PY_TAG" ] || PY_LACKS=${line#* }
}

# System packages the set-up needs.  As root with apt-get they are installed;
# otherwise the set-up stops at once with the line that installs them.  A
# machine without python3 (a minimal Debian) gets it like any other package.
check_system() {
    local missing=() lacks
    if ! command -v "$PY" >/dev/null; then
        if [ "$PY" != python3 ]; then
            say "$PY was not found (PYTHON names the interpreter to set up); the host needs Python $MIN_PYTHON or later"
            exit 1
        fi
        missing+=(python3 python3-venv python3-dev)
        [ "$MODE" != test ] || missing+=(python3-tk)
    else
        probe_python
        for lacks in $PY_LACKS; do
            if [ "$lacks" = no-tkinter ]; then
                say "warning: $PY has no tkinter, so the desktop test is skipped (under CI: fails);" \
                    "use a Python built with Tk (pyenv: install tk-dev first, then build it again)"
            else
                missing+=("$lacks")
            fi
        done
    fi
    command -v g++ >/dev/null || missing+=(g++)
    command -v cmake >/dev/null || missing+=(cmake)
    [ -x "${ORVEX_CHROMIUM:-/usr/lib/chromium/chromium}" ] || missing+=(chromium)
    if [ "$MODE" = test ]; then
        # The computer-use test drives a window on a virtual X display.
        command -v Xvfb >/dev/null || missing+=(xvfb)
        command -v xdotool >/dev/null || missing+=(xdotool)
        # The test command's fuzz run: libFuzzer and the sanitizers.
        command -v clang++ >/dev/null || missing+=(clang)
        # The Windows cross-build runs its checks under Wine (scripts/windows.py).
        [ -x /usr/lib/wine/wine64 ] || missing+=(wine64)
    fi
    need_packages ${missing[@]+"${missing[@]}"}
    # The interpreter just installed.
    [ -n "${PY_TAG:-}" ] || probe_python
}

# An environment whose python or pip no longer runs (its interpreter was
# removed or upgraded, a set-up was interrupted) or that belongs to another
# Python version is made anew.
make_venv() {
    if [ -e "$VENV" ] && [ "$("$ORVEX_PYTHON" -c 'import pip, sys
print("cp%d%d" % sys.version_info[:2])' 2>/dev/null)" != "$PY_TAG" ]; then
        say "$VENV is broken or of another Python; making it anew"
        rm -rf "$VENV"
    fi
    if [ ! -e "$VENV" ]; then
        say "creating the environment $VENV"
        "$PY" -m venv "$VENV"
    fi
}

# A digest of the files (or folders) given and of the step's settings; a step
# whose digest matches the one stored when it last succeeded is skipped.
digest() {
    { printf '%s\n' "$MODE" "$ORVEX_BUILD_DIR"
      find "$@" -type f ! -name '*.pyc' ! -path '*/__pycache__/*' ! -path '*.egg-info/*' ! -path '*/build/*' \
          -print0 2>/dev/null | sort -z | xargs -0 sha1sum; } | sha1sum | cut -d' ' -f1
}
fresh() { [ -f "$STAMPS/$1" ] && [ "$(cat "$STAMPS/$1")" = "$2" ]; }
done_step() { mkdir -p "$STAMPS"; echo "$2" >"$STAMPS/$1"; }

# A running server holds a shared lock on its environment (serve.sh); a
# set-up that has something to install takes it exclusively, so it never
# changes an environment under a running server.
LOCKED=
lock_env() {
    [ "$MODE" = serve ] && [ -z "$LOCKED" ] || return 0
    exec 9>"$VENV.lock"
    if ! flock -n -x 9; then
        say "a running server uses $VENV and it needs rebuilding; stop that server (Ctrl-C) first"
        exit 1
    fi
    LOCKED=1
}

# The packages pip fetches are shown as it goes (its whole output is kept
# in $ORVEX_BUILD_DIR.pip.log).  pip's own error says what failed, not what
# the set-up was doing nor what to look at: most failures here are the way
# to the package index.
pip_install() {
    local what=$1 log=$ORVEX_BUILD_DIR.pip.log rc
    shift
    mkdir -p "$(dirname "$log")"
    set +e
    "$ORVEX_PYTHON" -m pip install "$@" 2>&1 | tee "$log" | build_progress
    rc=${PIPESTATUS[0]}
    set -e
    [ "$rc" -ne 0 ] || return 0
    tail -n 15 "$log" >&2
    say "pip could not install $what (above: the end of its output; all of it in $log)."
    say "check the connection to the package index ($(pip_index)), and behind a proxy" \
        "its address (HTTPS_PROXY) and certificate (PIP_CERT=/path/to/ca.crt); then run the same command again"
    exit 1
}
pip_index() {
    [ -z "${PIP_INDEX_URL:-}" ] || { echo "$PIP_INDEX_URL"; return; }
    "$ORVEX_PYTHON" -m pip config get global.index-url 2>/dev/null || echo "https://pypi.org/simple"
}

install_build_tools() {
    local d
    d=$(digest scripts/build-requirements.txt)
    fresh tools "$d" && return 0
    lock_env
    say "installing the build tools (pip, setuptools, scikit-build-core, nanobind, cmake, ninja)"
    # The pinned pip first, so that it installs the rest.
    pip_install "the pinned pip" "$(grep -E '^pip==' scripts/build-requirements.txt)"
    pip_install "the build tools" -r scripts/build-requirements.txt
    done_step tools "$d"
}

install_host() {
    local d
    d=$(digest host scripts/build-requirements.txt)
    fresh host "$d" && return 0
    lock_env
    say "installing the host package (host/) and its dependencies"
    # Built with the pinned setuptools installed above.
    pip_install "the host package and its dependencies" --no-build-isolation ./host
    done_step host "$d"
}

# The compiler's steps are shown one line each ("[3/12] gateway/sockhub.cpp");
# the whole build output is kept in $ORVEX_BUILD_DIR.log.
install_modules() {
    local d extras defines=() rc log=$ORVEX_BUILD_DIR.log
    if [ "$MODE" = serve ]; then
        extras=".[agents]"
        d=$(digest pyproject.toml CMakeLists.txt foundation gateway core connectors skills)
    else
        extras=".[agents,test]"
        defines=(-Ccmake.define.ORVEX_BUILD_TESTS=ON)
        d=$(digest pyproject.toml CMakeLists.txt foundation gateway core connectors skills tests/bridgetest tests/cpp)
    fi
    # Another tool may have built the same folder without the tests since
    # (scripts/wheels.py does): then the tests are built again.
    if fresh modules "$d" && { [ "$MODE" = serve ] ||
        grep -q '^ORVEX_BUILD_TESTS:BOOL=ON' "$ORVEX_BUILD_DIR/CMakeCache.txt" 2>/dev/null; }; then
        return 0
    fi
    lock_env
    # A build folder that exists recompiles only what changed.
    if [ -f "$ORVEX_BUILD_DIR/CMakeCache.txt" ]; then
        say "building and installing the native modules (C++; only what changed is compiled)"
    else
        say "building and installing the native modules (C++; the first build takes several minutes)"
    fi
    mkdir -p "$(dirname "$log")"
    set +e
    "$ORVEX_PYTHON" -m pip install -v --no-build-isolation -Cbuild-dir="$ORVEX_BUILD_DIR" \
        "${defines[@]}" "$extras" 2>&1 | tee "$log" | build_progress
    rc=${PIPESTATUS[0]}
    set -e
    if [ "$rc" -ne 0 ]; then
        say "the build failed; the end of $log:"
        tail -n 40 "$log" >&2
        # pip also fetches the packages the modules need (the agents' SDKs).
        ! grep -qE "No matching distribution|Could not find a version|Max retries exceeded|SSLError|ProxyError" "$log" ||
            say "pip could not fetch a package the modules need: check the connection to the package" \
                "index ($(pip_index)), and behind a proxy its address (HTTPS_PROXY) and certificate (PIP_CERT)"
        exit "$rc"
    fi
    done_step modules "$d"
}

# Chromium for the skills' browser automation, laid out for playwright offline.
install_browsers() {
    local d
    export PLAYWRIGHT_BROWSERS_PATH=${PLAYWRIGHT_BROWSERS_PATH:-$PWD/.playwright-browsers}
    # The installed playwright's version is in its dist-info folder's name.
    d=$( { digest scripts/browsers.sh; ls -d "$VENV"/lib/python*/site-packages/playwright-*.dist-info 2>/dev/null;
           echo "$PLAYWRIGHT_BROWSERS_PATH"; } | sha1sum | cut -d' ' -f1)
    if fresh browsers "$d" && [ -d "$PLAYWRIGHT_BROWSERS_PATH" ]; then return 0; fi
    say "laying out Chromium for playwright in $PLAYWRIGHT_BROWSERS_PATH"
    bash scripts/browsers.sh "$ORVEX_PYTHON"
    done_step browsers "$d"
}

check_system
if [ "$SETUP_STEPS" = packages ]; then
    say "the Debian packages it needs are present"
    exit 0
fi
choose_dirs
make_venv
install_build_tools
install_host
install_modules
install_browsers
