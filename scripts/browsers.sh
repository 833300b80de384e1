#!/usr/bin/env bash
# Chromium for Playwright without downloading a browser build.
#
#   bash scripts/browsers.sh [PYTHON]
#
# Installs Debian's `chromium` when it is missing, then lays out, under
# $PLAYWRIGHT_BROWSERS_PATH (default: .playwright-browsers in the project),
# the browser folders that the playwright package installed for PYTHON
# expects, each pointing at Debian's binary.  PYTHON defaults to the test
# environment's .venv/bin/python, else the serving one's
# .venv-serve/bin/python (serve.sh), whichever exists first.
# A plain `chromium.launch()` then starts it with no executable path and no
# network.  Run it again after upgrading playwright: the folder names carry
# the browser revisions of that playwright version.
#
# A host with network access may use `playwright install chromium` instead.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
say() { echo "browsers.sh: $*" >&2; }

PY=
for arg in "$@"; do
    case $arg in
    -h|--help)
        cat <<'USAGE'
Usage: bash scripts/browsers.sh [PYTHON]

Lays out, under $PLAYWRIGHT_BROWSERS_PATH (default: .playwright-browsers in
the project), the Chromium folders that the playwright package of PYTHON
expects, each a link to Debian's chromium, so that playwright starts it
without downloading a browser.  Installs Debian's chromium first when it is
missing (as root; otherwise it prints the line that does).

  PYTHON       the interpreter of the environment that has playwright
               (default: .venv/bin/python, else .venv-serve/bin/python)
  -h, --help   show this help and do nothing else

Run it again after upgrading playwright.
USAGE
        exit 0 ;;
    -*) echo "browsers.sh: unknown option '$arg'" >&2
        echo "Usage: bash scripts/browsers.sh [PYTHON]   (--help explains)" >&2
        exit 2 ;;
    *) [ -z "$PY" ] || { echo "Usage: bash scripts/browsers.sh [PYTHON]   (one interpreter)" >&2; exit 2; }
       PY=$arg ;;
    esac
done
if [ -z "$PY" ]; then
    if [ -x .venv/bin/python ]; then
        PY=.venv/bin/python
    elif [ -x .venv-serve/bin/python ]; then
        PY=.venv-serve/bin/python
    else
        echo "browsers.sh: neither .venv nor .venv-serve exists; name the Python that has playwright:" >&2
        echo "    bash scripts/browsers.sh path/to/bin/python" >&2
        exit 1
    fi
fi
export PLAYWRIGHT_BROWSERS_PATH=${PLAYWRIGHT_BROWSERS_PATH:-$PWD/.playwright-browsers}

# Debian's real executable; /usr/bin/chromium is a shell wrapper that adds
# flags of its own.
CHROME=${ORVEX_CHROMIUM:-/usr/lib/chromium/chromium}
[ -x "$CHROME" ] || need_packages chromium

# The revisions that this playwright version names in its browsers.json.
revisions=$("$PY" - <<'EOF'
import json, pathlib, playwright
data = json.loads((pathlib.Path(playwright.__file__).parent
                   / "driver" / "package" / "browsers.json").read_text())
for b in data["browsers"]:
    if b["name"] in ("chromium", "chromium-headless-shell"):
        print(b["name"], b["revision"])
EOF
)
[ -n "$revisions" ] || { echo "browsers.sh: no chromium revision in playwright's browsers.json" >&2; exit 1; }

# Where Playwright looks inside a revision folder has moved between
# versions; every known place gets a link, so any installed version finds it.
link() { mkdir -p "$(dirname "$1")"; ln -sfn "$CHROME" "$1"; }
while read -r name rev; do
    case $name in
    chromium)
        dir=$PLAYWRIGHT_BROWSERS_PATH/chromium-$rev
        link "$dir/chrome-linux/chrome"
        link "$dir/chrome-linux64/chrome" ;;
    chromium-headless-shell)
        dir=$PLAYWRIGHT_BROWSERS_PATH/chromium_headless_shell-$rev
        link "$dir/chrome-linux/headless_shell"
        link "$dir/chrome-headless-shell-linux64/chrome-headless-shell" ;;
    esac
done <<<"$revisions"
