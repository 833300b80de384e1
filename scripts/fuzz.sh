#!/usr/bin/env bash
# Build the fuzz harnesses (tests/fuzz) with clang's libFuzzer, ASan and
# UBSan, and run each for a bounded time over the committed corpus.  Each
# harness embeds the interpreter to run its oracle (tests/fuzz/oracle.py).
#
#   bash scripts/fuzz.sh            # 10 s per harness (the test command's run)
#   bash scripts/fuzz.sh 600        # longer
#
# New inputs that reach new code go to build/fuzz/found-<harness>; to keep
# them, merge them into the corpus:
#   build/fuzz/fuzz_<harness> -merge=1 tests/fuzz/corpus/<harness> build/fuzz/found-<harness>
# A failing input is written to build/fuzz/ and reproduced with
#   build/fuzz/fuzz_<harness> <file>
set -euo pipefail
cd "$(dirname "$0")/.."

USAGE="Usage: bash scripts/fuzz.sh [SECONDS]"
case ${1:-} in
-h|--help)
    cat <<EOF
$USAGE

Builds the fuzz harnesses (tests/fuzz) with clang's libFuzzer, ASan and
UBSan and runs each for SECONDS (default 10) over the committed corpus.
New inputs go to build/fuzz/found-<harness>, a failing one to build/fuzz/.

  SECONDS      how long each harness runs, in seconds (1 to 9999999)
  -h, --help   show this help and do nothing else

Environment: ORVEX_PYTHON (the interpreter embedded; default python3),
FUZZ_CXX (default clang++).
EOF
    exit 0 ;;
esac
if [ $# -gt 1 ] || ! [[ ${1:-10} =~ ^[1-9][0-9]{0,6}$ ]]; then
    echo "fuzz.sh: expected the number of seconds per harness (a whole number from 1 to 9999999), not '$*'" >&2
    echo "$USAGE   (--help explains)" >&2
    exit 2
fi
seconds=${1:-10}
PY=${ORVEX_PYTHON:-python3}   # the interpreter whose library is embedded
CXX=${FUZZ_CXX:-clang++}
out=build/fuzz

if ! command -v "$CXX" >/dev/null; then
    echo "fuzz.sh: $CXX not found (scripts/setup.sh installs Debian's clang)" >&2
    exit 1
fi

pyconf() { "$PY" -c "import sysconfig; print(sysconfig.get_config_var('$1') or '')"; }
include=$("$PY" -c 'import sysconfig; print(sysconfig.get_path("include"))')
libdir=$(pyconf LIBDIR)
if [ "$(pyconf Py_ENABLE_SHARED)" = 1 ]; then
    pylib=(-L"$libdir" -lpython"$(pyconf LDVERSION)" -Wl,-rpath,"$libdir")
else
    pylib=("$(pyconf LIBPL)/$(pyconf LIBRARY)" $(pyconf LIBS) $(pyconf SYSLIBS))
fi

mkdir -p "$out"
for harness in editor_text origin_rule; do
    "$CXX" -std=c++20 -g -O1 -Wall -Wextra -Wpedantic -Werror \
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
        -I. -isystem "$include" -DORVEX_FUZZ_DIR="\"$PWD/tests/fuzz\"" \
        "tests/fuzz/fuzz_$harness.cpp" "${pylib[@]}" -o "$out/fuzz_$harness"
    mkdir -p "$out/found-$harness"
    echo "fuzz: $harness for $seconds s"
    "$out/fuzz_$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$out/" -print_final_stats=1 \
        "$out/found-$harness" "tests/fuzz/corpus/$harness" 2>"$out/$harness.log" ||
        { tail -40 "$out/$harness.log" >&2; echo "fuzz: $harness FAILED" >&2; exit 1; }
    grep -E "^stat::number_of_executed_units|^Done" "$out/$harness.log" | sed "s/^/fuzz: $harness: /"
done
