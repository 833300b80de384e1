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

# The host ships on these; the default python3 always runs.
SHIPPED_VERSIONS="3.11 3.12 3.13"

# The interpreter of one version: on PATH, else installed by pyenv (whose
# shims answer only for the selected version).  Nothing if absent.
find_python() {
    local v=$1 c root
    root=$(pyenv root 2>/dev/null || true)
    for c in "python$v" ${root:+"$root"/versions/"$v"*/bin/python"$v"}; do
        if "$c" -c 'import sys' >/dev/null 2>&1; then
            command -v "$c"
            return 0
        fi
    done
    return 1
}

# python3 first, then every other shipped version found.
interpreters() {
    local v seen py
    seen=" $(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])') "
    echo python3
    for v in $SHIPPED_VERSIONS; do
        case $seen in *" $v "*) continue ;; esac
        py=$(find_python "$v") || continue
        seen="$seen$v "
        echo "$py"
    done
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
    echo "test.sh: failed on: ${failed[*]}" >&2
    exit 1
fi
