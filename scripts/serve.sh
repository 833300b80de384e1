#!/usr/bin/env bash
# Serve the Orvex host on 127.0.0.1: the chat page at http://127.0.0.1:8765/.
#
#   bash scripts/serve.sh [--port N] [--log-level debug|info|warning|error] [--open]
#   bash scripts/serve.sh --help   # the options and every setting's value and source
#
# The port: --port, else ORVEX_PORT, else "port" in ~/.orvex/host.json, else
# 8765 (the host's own order).
#
# Sets up its own environment (.venv-serve) on the first run, showing each
# step, and then only what changed.  Ctrl-C stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."

USAGE="Usage: bash scripts/serve.sh [--port N] [--log-level debug|info|warning|error] [--open]"
PY=${PYTHON:-python3}

serve_help() {
    cat <<EOF
$USAGE

Serves the Orvex host's chat page on http://127.0.0.1 (port below).  The
first run sets up its own environment (.venv-serve: Debian packages as root,
Python packages, the native modules compiled), showing each step; later runs
redo only what changed.  Ctrl-C stops the server.

  --port N           port on 127.0.0.1, 1-65535 (0 picks a free one); wins
                     over ORVEX_PORT and host.json
  --log-level LEVEL  debug, info (the default), warning or error
  --open             open the page in the default browser once the host
                     listens (through a file only you can read: the token
                     never appears on a command line)
  -h, --help         show this help and do nothing else

EOF
    if command -v "$PY" >/dev/null; then
        "$PY" -B scripts/settings.py list 2>&1
    else
        echo "Settings: shown once $PY is installed (the first run installs it as root)."
    fi
}

refuse() {
    echo "serve: $*" >&2
    echo "$USAGE   (--help explains)" >&2
    exit 2
}

port=
flag=
args=()
opens=()
while [ $# -gt 0 ]; do
    case $1 in
    -h|--help) serve_help; exit 0 ;;
    --port) [ $# -ge 2 ] || { echo "serve: --port needs a port number from 1 to 65535" >&2; exit 2; }
        port=$2; flag=1; shift 2 ;;
    --port=*) port=${1#--port=}; flag=1; shift ;;
    --log-level) [ $# -ge 2 ] || refuse "--log-level needs one of debug, info, warning, error"
        args+=("$1" "$2"); shift 2 ;;
    --log-level=*) args+=("$1"); shift ;;
    --open) opens=(--open); shift ;;
    *) refuse "unknown option '$1'" ;;
    esac
done
for level in ${args[@]+"${args[@]}"}; do
    case ${level#--log-level=} in
    --log-level|debug|info|warning|error) ;;
    *) refuse "--log-level needs one of debug, info, warning, error, not '${level#--log-level=}'" ;;
    esac
done

# Digits only, at most five of them (a longer number would wrap in bash).
valid_port() {
    case $1 in ''|*[!0-9]*) return 1 ;; esac
    [ ${#1} -le 5 ] && [ $((10#$1)) -le 65535 ]
}

# A bare Debian has no python3: it is set up like the other packages (as
# root), or the script stops with the line that installs it.
command -v "$PY" >/dev/null || ORVEX_SETUP=serve bash scripts/setup.sh --packages

if [ -n "$flag" ]; then
    if ! valid_port "$port"; then
        echo "serve: --port needs a port number from 1 to 65535 (0 picks a free one), not '$port'" >&2
        exit 2
    fi
    port=$((10#$port))
else
    # ORVEX_PORT, else the "port" of ~/.orvex/host.json, else 8765, in the
    # host's own order; a value that is no port is reported and skipped.
    port=$("$PY" -B scripts/settings.py port) || { echo "serve: could not read the port setting" >&2; exit 1; }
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
exec "$ORVEX_PYTHON" -m orvex_host --port "$port" ${args[@]+"${args[@]}"} ${opens[@]+"${opens[@]}"}
