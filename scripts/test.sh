#!/usr/bin/env bash
# Run every test (the C++ unit tests and the Python suite) on each shipped
# interpreter that is present, each in its own environment and build
# directory (see setup.sh), and a short fuzz run once.  Arguments go to
# pytest.
#
#   bash scripts/test.sh                 # every interpreter found
#   ORVEX_PYTHONS=python3 bash scripts/test.sh -k gateway   # just one
set -euo pipefail
cd "$(dirname "$0")/.."

case " $* " in
*" -h "*|*" --help "*)
    cat <<'EOF'
Usage: bash scripts/test.sh [PYTEST ARGUMENTS]

Runs every test on each shipped interpreter present (python3, and 3.11,
3.12, 3.13 on PATH or installed by pyenv), each in its own environment:
the set-up (scripts/setup.sh: Debian packages as root, the environment, the
native modules built with the tests), the C++ unit tests, a short fuzz run
(once, on python3), then pytest with the arguments given (e.g. -k gateway,
tests/test_docs.py).  Skipped tests are listed with the reason.

  -h, --help   show this help and do nothing else (pytest's own options:
               .venv/bin/python -m pytest --help)

Environment:
  ORVEX_PYTHONS        the interpreters to run, e.g. python3 (default: all found)
  ORVEX_FUZZ_SECONDS   seconds per fuzz harness (default 10; 0 skips the run)
EOF
    exit 0 ;;
esac

# A bare Debian has no python3: it is installed like the other packages (as
# root), or the run stops at once with the line that installs it.
command -v python3 >/dev/null || bash scripts/setup.sh --packages

# python3 first, then every other shipped version found (the same discovery
# as scripts/wheels.py's).
interpreters() {
    python3 scripts/interpreters.py || echo python3
}

# Set-up, C++ tests and pytest for one interpreter, in a subshell of its own.
run_suite() (
    set -euo pipefail
    export PYTHON=$1
    shift
    echo "=== $("$PYTHON" --version) ($PYTHON)"
    source scripts/setup.sh
    ctest --test-dir "$ORVEX_BUILD_DIR" --output-on-failure
    # The fuzz harnesses, once, with the default interpreter embedded.
    if [ "$PYTHON" = python3 ] && [ "${ORVEX_FUZZ_SECONDS:-10}" != 0 ]; then
        bash scripts/fuzz.sh "${ORVEX_FUZZ_SECONDS:-10}"
    fi
    "$ORVEX_PYTHON" -m pytest -q "$@"
)

# Every interpreter runs even after one failed; errexit stays on inside each
# run (it would be off in a `run_suite || ...` list).
failed=()
for py in ${ORVEX_PYTHONS:-$(interpreters)}; do
    set +e
    run_suite "$py" "$@"
    rc=$?
    set -e
    [ $rc -eq 0 ] || failed+=("$py")
done
# The modules cross-built for Windows and checked under Wine, once for all
# interpreters (scripts/windows.py; ORVEX_WINDOWS=0 skips it).
if [ "${ORVEX_WINDOWS:-1}" != 0 ]; then
    python3 scripts/windows.py ${ORVEX_PYTHONS:-$(interpreters)} || failed+=(windows)
fi
if [ ${#failed[@]} -gt 0 ]; then
    echo "test.sh: the set-up or the tests failed on: ${failed[*]} (the reasons are above)" >&2
    exit 1
fi
