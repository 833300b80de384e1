#!/usr/bin/env bash
# Serve the Orvex host on 127.0.0.1: the chat page at http://127.0.0.1:8765/.
#
#   bash scripts/serve.sh [--port N] [--log-level debug|info|warning|error]
#
# Sets up its own environment (.venv-serve) on the first run, showing each
# step, and then only what changed.  Ctrl-C stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."

port=${ORVEX_PORT:-8765}
args=()
while [ $# -gt 0 ]; do
    case $1 in
    --port) [ $# -ge 2 ] || { echo "serve: --port needs a number" >&2; exit 2; }; port=$2; shift 2 ;;
    --port=*) port=${1#--port=}; shift ;;
    *) args+=("$1"); shift ;;
    esac
done
case $port in ''|*[!0-9]*) echo "serve: --port needs a number, not '$port'" >&2; exit 2 ;; esac

# A busy port is reported before any set-up work (something answers on it;
# the server's own bind reports any other reason it cannot have the port).
if [ "$port" != 0 ] && (: </dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
    echo "serve: port $port on 127.0.0.1 is already in use (another server?)." >&2
    echo "serve: use another one: bash scripts/serve.sh --port $((port + 1))" >&2
    exit 1
fi

ORVEX_SETUP=serve source scripts/setup.sh

# The server holds a shared lock on its environment while it runs, so that
# no set-up rebuilds it underneath (see lock_env in setup.sh).
exec 9>"$VENV.lock"
flock -s 9
exec "$ORVEX_PYTHON" -m orvex_host --port "$port" ${args[@]+"${args[@]}"}
