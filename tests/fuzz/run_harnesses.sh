#!/usr/bin/env bash
# Runs every fuzz harness of a fuzzing build, ZUDIAG_FUZZ_JOBS at a time
# (default 1, one after another; each harness is one process on one core):
#   tests/fuzz/run_harnesses.sh BUILD_DIR SECONDS RESULTS_DIR
# Each harness starts from a copy of its seed corpus in RESULTS_DIR/<harness>/
# (the repository is left alone), uses its dictionary when there is one, runs
# SECONDS with a fixed seed (ZUDIAG_FUZZ_SEED, default 1), or until
# ZUDIAG_FUZZ_RUNS executions when that is set, and keeps its log and
# any reproducer (crash-*, leak-*, timeout-*, oom-*) in RESULTS_DIR/<harness>/.
# ZUDIAG_FUZZ_HARNESSES (names separated by spaces) limits the run to those.
# Prints executions, coverage and findings per harness. Exits 1 when a harness
# found something or could not run, 0 otherwise.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [[ $# -ne 3 ]]; then
    echo "usage: $0 BUILD_DIR SECONDS RESULTS_DIR" >&2
    exit 2
fi
build="$1"
seconds="$2"
results="$3"
seed="${ZUDIAG_FUZZ_SEED:-1}"
jobs="${ZUDIAG_FUZZ_JOBS:-1}"
if [[ ! "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "run_harnesses.sh: ZUDIAG_FUZZ_JOBS is a number of harnesses at a time, not '$jobs'" >&2
    exit 2
fi

shopt -s nullglob
harnesses=()
if [[ -n "${ZUDIAG_FUZZ_HARNESSES:-}" ]]; then
    for name in $ZUDIAG_FUZZ_HARNESSES; do
        if [[ ! -x "$build/tests/fuzz/$name" ]]; then
            echo "run_harnesses.sh: no harness $name in $build/tests/fuzz" >&2
            exit 1
        fi
        harnesses+=("$build/tests/fuzz/$name")
    done
else
    harnesses=("$build"/tests/fuzz/*_fuzz)
fi
if [[ ${#harnesses[@]} -eq 0 ]]; then
    echo "run_harnesses.sh: no harnesses in $build/tests/fuzz (build the fuzz target first)" >&2
    exit 1
fi
mkdir -p "$results"

# Fuzzes one harness; its exit status goes to RESULTS_DIR/<harness>/rc.
fuzz_one() {
    local harness="$1" name out
    name="$(basename "$harness")"
    out="$results/$name"
    rm -rf "$out"
    mkdir -p "$out/corpus"
    if [[ -d "$ROOT/tests/fuzz/corpus/$name" ]]; then
        cp -R "$ROOT/tests/fuzz/corpus/$name/." "$out/corpus/"
    fi
    local args=(-max_total_time="$seconds" -seed="$seed" -print_final_stats=1 -timeout=10
                -rss_limit_mb=2048 -artifact_prefix="$out/")
    if [[ -n "${ZUDIAG_FUZZ_RUNS:-}" ]]; then
        args+=(-runs="$ZUDIAG_FUZZ_RUNS")
    fi
    if [[ -f "$ROOT/tests/fuzz/$name.dict" ]]; then
        args+=(-dict="$ROOT/tests/fuzz/$name.dict")
    fi
    "$harness" "${args[@]}" "$out/corpus" >"$out/log" 2>&1
    echo $? >"$out/rc"
}

# A stop signal ends the harnesses still running with the script.
trap 'kill $(jobs -p) 2>/dev/null; exit 130' INT TERM
running=0
for harness in "${harnesses[@]}"; do
    if [[ $running -ge $jobs ]]; then
        wait -n
        running=$((running - 1))
    fi
    fuzz_one "$harness" &
    running=$((running + 1))
done
wait
trap - INT TERM

status=0
findings_total=0
report=()
printf '%-20s %12s %6s %7s %9s %8s\n' harness executions cov ft exec/s findings
for harness in "${harnesses[@]}"; do
    name="$(basename "$harness")"
    out="$results/$name"
    rc="$(cat "$out/rc" 2>/dev/null || echo 1)"

    executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -1)"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/log" | tail -1)"
    coverage="$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$out/log" | tail -1)"
    cov="$(echo "$coverage" | awk '{print $2}')"
    ft="$(echo "$coverage" | awk '{print $4}')"
    artifacts=("$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-*)
    findings=${#artifacts[@]}
    if [[ $rc -ne 0 && $findings -eq 0 ]]; then
        findings=1 # ended badly without writing a reproducer
    fi
    printf '%-20s %12s %6s %7s %9s %8s\n' "$name" "${executions:-?}" "${cov:-?}" "${ft:-?}" \
        "${rate:-?}" "$findings"
    if [[ $findings -ne 0 ]]; then
        status=1
        findings_total=$((findings_total + findings))
        report+=("$name (exit status $rc), log: $out/log")
        for artifact in "${artifacts[@]}"; do
            report+=("  reproducer: $artifact  (re-run: $harness $artifact)")
        done
    fi
done

if [[ $status -ne 0 ]]; then
    echo "run_harnesses.sh: $findings_total finding(s):" >&2
    printf '%s\n' "${report[@]}" >&2
    grep -h -m1 -E 'property broken|ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer)|runtime error' \
        "$results"/*/log >&2 || true
fi
exit $status
