#!/usr/bin/env bash
# Set up, then serve the stand-in host with the gateway on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
exec "$ORVEX_PYTHON" -m orvex_standin "$@"
