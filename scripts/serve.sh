#!/usr/bin/env bash
# Serve the Orvex host on 127.0.0.1: the chat page at http://127.0.0.1:8765/.
#
#   bash scripts/serve.sh [--port N] [--log-level debug|info|warning|error]
#
# The port: --port, else ORVEX_PORT, else "port" in ~/.orvex/host.json, else
# 8765 (the host's own order).
#
# Sets up its own environment (.venv-serve) on the first run, showing each
# step, and then only what changed.  Ctrl-C stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."

port=
flag=
args=()
while [ $# -gt 0 ]; do
    case $1 in
    --port) [ $# -ge 2 ] || { echo "serve: --port needs a port number from 1 to 65535" >&2; exit 2; }
        port=$2; flag=1; shift 2 ;;
    --port=*) port=${1#--port=}; flag=1; shift ;;
    *) args+=("$1"); shift ;;
    esac
done
# Digits only, at most five of them (a longer number would wrap in bash).
valid_port() {
    case $1 in ''|*[!0-9]*) return 1 ;; esac
    [ ${#1} -le 5 ] && [ $((10#$1)) -le 65535 ]
}

if [ -n "$flag" ]; then
    if ! valid_port "$port"; then
        echo "serve: --port needs a port number from 1 to 65535 (0 picks a free one), not '$port'" >&2
        exit 2
    fi
    port=$((10#$port))
else
    # ORVEX_PORT, else the "port" of ~/.orvex/host.json, else 8765: read by
    # the host's own settings code (standard library only), so the check
    # below and the server agree; the server reports any value it ignores.
    port=$(PYTHONPATH=host "${PYTHON:-python3}" -B -c '
import logging
logging.disable(logging.CRITICAL)
from orvex_host.ports import configured_port
print(configured_port())') || { echo "serve: could not read the port setting" >&2; exit 1; }
fi

# A busy port is reported before any set-up work (something answers on it;
# the server's own bind reports any other reason it cannot have the port).
if [ "$port" != 0 ] && (: </dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
    echo "serve: port $port on 127.0.0.1 is already in use (another server?)." >&2
    # The next port, or the one below the last.
    other=$((port < 65535 ? port + 1 : port - 1))
    echo "serve: use another one: bash scripts/serve.sh --port $other" >&2
    exit 1
fi

ORVEX_SETUP=serve source scripts/setup.sh

# The server holds a shared lock on its environment while it runs, so that
# no set-up rebuilds it underneath (see lock_env in setup.sh).
exec 9>"$VENV.lock"
flock -s 9
exec "$ORVEX_PYTHON" -m orvex_host --port "$port" ${args[@]+"${args[@]}"}
