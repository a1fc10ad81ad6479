#!/usr/bin/env bash
# Long fuzzing run: bench/fuzz.sh [SECONDS] [RUNS] [HARNESS...]
# Builds the fuzzing build (build-fuzz, clang with libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs every harness of tests/fuzz, one
# after another, from a copy of its seed corpus, for SECONDS (default 600)
# each, or until RUNS executions when that comes first. Naming harnesses
# (e.g. echo_answer_fuzz) runs only those. Prints executions, coverage
# (libFuzzer's cov/ft) and findings per harness. Logs, grown corpora and
# reproducers stay in the results folder it names
# (build-fuzz/fuzz-bench-<date>); exits non-zero when any harness found
# something.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-600}"
runs="${2:-}"
shift $(($# < 2 ? $# : 2))
dir="${ZUDIAG_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"

"$ROOT/scripts/configure-fuzz-build.sh" "$dir" >/dev/null
cmake --build "$dir" -j2 --target fuzz >/dev/null
results="$dir/fuzz-bench-$(date -u +%Y%m%d-%H%M%S)"
echo "bench/fuzz.sh: ${seconds} s${runs:+ or $runs executions} per harness; results in $results"
start=$(date +%s)
status=0
ZUDIAG_FUZZ_RUNS="$runs" ZUDIAG_FUZZ_HARNESSES="$*" \
    "$ROOT/tests/fuzz/run_harnesses.sh" "$dir" "$seconds" "$results" || status=$?
echo "bench/fuzz.sh: $(($(date +%s) - start)) s in all; results in $results"
exit $status
