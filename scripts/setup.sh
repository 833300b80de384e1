#!/usr/bin/env bash
# Create the virtual environment of one interpreter and install the host
# stand-ins and the native modules into it (built with the test-only
# extension and the C++ tests).
#
#   bash scripts/setup.sh                     # python3: .venv, build/cp311
#   PYTHON=python3.13 bash scripts/setup.sh   # .venv-cp313, build/cp313
#
# serve.sh and test.sh source it; it leaves ORVEX_PYTHON (the environment's
# interpreter) and ORVEX_BUILD_DIR exported.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

PY=${PYTHON:-python3}

# "cp311" for the interpreter given.
python_tag() { "$1" -c 'import sys; print("cp%d%d" % sys.version_info[:2])'; }

# The default interpreter's environment is .venv (serve.sh and the
# benchmarks use it); any other interpreter's is .venv-<tag>.
choose_dirs() {
    local tag
    tag=$(python_tag "$PY")
    if [ "$tag" = "$(python_tag python3)" ]; then VENV=.venv; else VENV=.venv-$tag; fi
    export ORVEX_PYTHON=$VENV/bin/python
    export ORVEX_BUILD_DIR=build/$tag
}

# An environment whose python or pip no longer runs (its interpreter was
# removed or upgraded, a set-up was interrupted) or that belongs to another
# Python version is made anew.
make_venv() {
    if [ -e "$VENV" ] && { ! "$ORVEX_PYTHON" -m pip --version >/dev/null 2>&1 ||
        [ "$(python_tag "$ORVEX_PYTHON")" != "$(python_tag "$PY")" ]; }; then
        echo "setup: $VENV is broken or of another Python; making it anew" >&2
        rm -rf "$VENV"
    fi
    [ -e "$VENV" ] || "$PY" -m venv "$VENV"
}

pip_install() { "$ORVEX_PYTHON" -m pip install -q "$@"; }

install_build_tools() {
    pip_install --upgrade pip
    pip_install scikit-build-core nanobind cmake ninja
}

install_host() { pip_install ./host; }

install_modules() {
    pip_install --no-build-isolation -Cbuild-dir="$ORVEX_BUILD_DIR" \
        -Ccmake.define.ORVEX_BUILD_TESTS=ON ".[agents,test]"
}

# Chromium for the skills' browser automation, laid out for playwright offline.
install_browsers() {
    export PLAYWRIGHT_BROWSERS_PATH=${PLAYWRIGHT_BROWSERS_PATH:-$PWD/.playwright-browsers}
    bash scripts/browsers.sh "$ORVEX_PYTHON"
}

choose_dirs
make_venv
install_build_tools
install_host
install_modules
install_browsers
