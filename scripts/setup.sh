#!/usr/bin/env bash
# Create the virtual environment and install the host stand-ins and the
# native modules into it (built with the test-only extension and C++ tests).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$PY" -m venv .venv
pip() { .venv/bin/python -m pip "$@"; }
pip install -q --upgrade pip
pip install -q scikit-build-core nanobind cmake ninja
pip install -q ./host
tag=$(.venv/bin/python -c 'import sys; print(f"cp{sys.version_info[0]}{sys.version_info[1]}")')
export ORVEX_BUILD_DIR="build/$tag"
pip install -q --no-build-isolation -Cbuild-dir="$ORVEX_BUILD_DIR" \
    -Ccmake.define.ORVEX_BUILD_TESTS=ON ".[agents,test]"
# Chromium for the skills' browser automation, laid out for playwright offline.
export PLAYWRIGHT_BROWSERS_PATH=${PLAYWRIGHT_BROWSERS_PATH:-$PWD/.playwright-browsers}
bash scripts/browsers.sh .venv/bin/python
