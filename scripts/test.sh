#!/usr/bin/env bash
# Set up, then run every test: the C++ unit tests and the Python suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
ctest --test-dir "$ORVEX_BUILD_DIR" --output-on-failure
.venv/bin/python -m pytest -q "$@"
