#!/usr/bin/env bash
# Build the modules with AddressSanitizer and UndefinedBehaviorSanitizer and
# run the C++ unit tests and the whole Python suite under them, on the
# default interpreter (or $PYTHON).  Arguments go to pytest.
#
#   bash scripts/sanitize.sh
#
# The interpreter itself is not instrumented: the sanitizer runtime is
# preloaded into it (before libstdc++, so that its operator new/delete are
# the ones in use), Python's own allocator is switched off so that every
# object allocation goes through the checked malloc, and leak detection is
# off, since the interpreter keeps much of what it allocates until exit.
# Any report ends the run with a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
-h|--help)
    cat <<'EOF'
Usage: bash scripts/sanitize.sh [PYTEST ARGUMENTS]

Builds the modules with AddressSanitizer and UndefinedBehaviorSanitizer (in
build/sanitize-<tag>) and runs the C++ unit tests and the Python suite under
them, on python3 (or $PYTHON).  Arguments go to pytest (e.g. -k gateway);
any report ends the run with a failure.

  -h, --help   show this help and do nothing else
EOF
    exit 0 ;;
esac
source scripts/setup.sh   # the environment: test dependencies, cmake, ninja
PATH=$(dirname "$ORVEX_PYTHON"):$PATH

SAN_BUILD=build/sanitize-$(basename "$ORVEX_BUILD_DIR")
SAN_STAGE=$SAN_BUILD/stage

build_sanitized() {
    cmake -S . -B "$SAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DORVEX_SANITIZE=ON -DORVEX_BUILD_TESTS=ON -DPython_EXECUTABLE="$ORVEX_PYTHON" >/dev/null
    cmake --build "$SAN_BUILD"
    # Laid out as installed; put first on sys.path, these shadow the
    # uninstrumented modules of the environment.
    cmake --install "$SAN_BUILD" --prefix "$SAN_STAGE" >/dev/null
}

# Browsers are not instrumented and must not run with the sanitizer runtime
# preloaded (Chromium spins under it): playwright finds, in a browser folder
# of this build's own, a wrapper that drops it before starting Chromium.
browsers_without_sanitizer() {
    local real=${ORVEX_CHROMIUM:-/usr/lib/chromium/chromium}
    local wrapper=$PWD/$SAN_BUILD/chromium-unsanitized
    printf '#!/bin/sh\nunset LD_PRELOAD\nexec "%s" "$@"\n' "$real" >"$wrapper"
    chmod +x "$wrapper"
    export PLAYWRIGHT_BROWSERS_PATH=$PWD/$SAN_BUILD/browsers
    ORVEX_CHROMIUM=$wrapper bash scripts/browsers.sh "$ORVEX_PYTHON"
}

sanitizer_env() {
    export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
    export PYTHONMALLOC=malloc
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1:detect_stack_use_after_return=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export PYTHONPATH=$PWD/$SAN_STAGE${PYTHONPATH:+:$PYTHONPATH}
}

run_sanitized() {
    ctest --test-dir "$SAN_BUILD" --output-on-failure
    # The modules must come from the instrumented build, not the environment.
    "$ORVEX_PYTHON" -c 'import sys, orvex.gateway.sockhub as m; sys.exit(0 if m.__file__.startswith(sys.argv[1]) else "uninstrumented module: " + m.__file__)' "$PWD/$SAN_STAGE"
    # Instrumented frames are several times larger than shipped ones: the
    # check that a 1 MiB thread stack holds a native await chain up to the
    # recursion limit is about the shipped build and is left out here.
    "$ORVEX_PYTHON" -m pytest -q -p no:cacheprovider \
        --deselect tests/test_foundation_protocol.py::test_deep_native_chain_in_a_small_thread_stack_raises_instead_of_crashing \
        "$@"
}

build_sanitized
browsers_without_sanitizer
sanitizer_env
run_sanitized "$@"
