#!/usr/bin/env bash
# Sets up the machine, checks the format, builds and runs every test (what CI
# runs, through .ci/run), and prints each stage's wall time and the total:
#
#   format        the repository's .clang-format
#   build-test    the test build (loopback build settings, port ZUDIAG_TEST_PORT)
#   then at the same time:
#     ctest-test  every CTest test of build-test, in parallel, and once it
#                 and build-asan have ended:
#     ctest-asan  labels unit and process of build-asan, in parallel
#   and beside them, at the lowest priority (they take the processor time
#   that the tests leave while they wait on timers and links):
#     build-asan, tidy, build-fuzz
#                 the AddressSanitizer + UndefinedBehaviorSanitizer build,
#                 clang-tidy on src/ as build-test compiles it, the fuzzing build
#     packages    tests/package/test_packages.py
#   fuzz          every fuzz harness for 15 s, one per core at a time
#
# A failing check or test fails the run and the other stages still run; a
# build that fails fails the run and skips the stages that need it. Stages
# that run at the same time write to logs of their own, printed whole when
# they end. ZUDIAG_TEST_JOBS sets CTest's parallel level (default: three
# tests per core, as most of them wait far more than they compute).
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PORT="${ZUDIAG_TEST_PORT:-47443}"
JOBS="$(nproc)" # the cores this run may use (taskset and cgroups count)
TEST_JOBS="${ZUDIAG_TEST_JOBS:-$((JOBS * 3))}"
LOGS="$(mktemp -d)"
TIMES="$LOGS/times"
: >"$TIMES"
started=$SECONDS
lanes=()
group="" # the process group of the foreground stage while it runs

# running PGID: whether a process of group PGID still runs (an ended one may
# stay a zombie until init reaps it).
running() {
    ps -eo pgid=,stat= | awk -v g="$1" '$1 == g && $2 !~ /^Z/ { n++ } END { exit !n }'
}

# stop STATUS: ends the lanes and the foreground stage, waits until all they
# started has ended (the packages stage purges what it installed when it is
# told to stop, after the lane's shell has gone) or a minute has passed, and
# exits with STATUS.
stop() {
    local pid groups=("${lanes[@]}" ${group:+"$group"})
    for pid in "${groups[@]}"; do
        kill -TERM -- "-$pid" 2>/dev/null
    done
    wait
    # A stage gets a minute to end what it started; what is left then is killed.
    local tries=300
    for pid in "${groups[@]}"; do
        while running "$pid"; do
            if ((tries-- <= 0)); then
                kill -KILL -- "-$pid" 2>/dev/null
                break
            fi
            sleep 0.2
        done
    done
    exit "$1"
}
trap 'stop 130' INT
trap 'stop 143' TERM
trap 'rm -rf "$LOGS"' EXIT

# stage NAME COMMAND...: runs one stage, timed; its status is noted in TIMES.
stage() {
    local name="$1" begin=$SECONDS rc
    shift
    echo "=== $name"
    "$@"
    rc=$?
    echo "--- $name: $((SECONDS - begin)) s, $([[ $rc -eq 0 ]] && echo passed || echo "FAILED ($rc)")"
    echo "$name $((begin - started)) $((SECONDS - begin)) $rc" >>"$TIMES"
    return $rc
}

# passed NAME: whether stage NAME ran and passed.
passed() {
    grep -q "^$1 [0-9]* [0-9]* 0$" "$TIMES"
}

# wait_for NAME LANE_PID: waits until stage NAME has ended or its lane has.
wait_for() {
    while ! grep -q "^$1 " "$TIMES" && kill -0 "$2" 2>/dev/null; do
        sleep 1
    done
}

# lane NAME COMMAND...: runs COMMAND in the background at low priority (what
# it starts inherits that), in a process group of its own that stop() can
# end, its output in a log.
lane() {
    local name="$1"
    shift
    set -m
    (renice -n 19 -p "$BASHPID" >/dev/null && "$@") </dev/null >"$LOGS/$name.log" 2>&1 &
    lanes+=($!)
    set +m
    echo "    (lane $name started at low priority: its output follows when it ends)"
}

# foreground COMMAND...: runs COMMAND in a process group of its own that stop()
# can end, its output on ours, and waits for it; bash runs a trap during a
# wait at once, where it would wait for a command in the foreground to end.
foreground() {
    local rc
    set -m
    "$@" </dev/null &
    group=$!
    set +m
    wait "$group"
    rc=$?
    group=""
    return $rc
}

# join NAME...: waits for the lanes started and prints their logs in order.
join() {
    wait "${lanes[@]}"
    lanes=()
    for name in "$@"; do
        echo "=== lane $name: output"
        cat "$LOGS/$name.log"
    done
}

configure_and_build() { # DIR PORT [cmake args...]
    local dir="$1"
    shift
    "$ROOT/scripts/configure-test-build.sh" "$dir" "$@" && cmake --build "$dir" -j"$JOBS"
}

build_fuzz() {
    "$ROOT/scripts/configure-fuzz-build.sh" "$ROOT/build-fuzz" &&
        cmake --build "$ROOT/build-fuzz" -j"$JOBS" --target fuzz
}

ctest_in() { # DIR [ctest args...]
    local dir="$1"
    shift
    (cd "$dir" && ctest --output-on-failure --timeout 900 -j"$TEST_JOBS" "$@")
}

other_builds() {
    stage build-asan configure_and_build "$ROOT/build-asan" "$PORT" -DCMAKE_BUILD_TYPE=Debug \
        -DZUDIAG_SANITIZE=ON
    stage tidy "$ROOT/scripts/check-tidy.sh" "$ROOT/build-test"
    stage build-fuzz build_fuzz
}

echo "scripts/test.sh: $JOBS cores, CTest runs $TEST_JOBS tests at a time, port $PORT"
"$ROOT/scripts/install-deps.sh" --test || exit 1

stage format "$ROOT/scripts/check-format.sh"
stage build-test configure_and_build "$ROOT/build-test" "$PORT" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZUDIAG_WERROR=ON

if passed build-test; then
    lane builds other_builds
    builds="${lanes[-1]}"
    lane packages stage packages /usr/bin/python3 "$ROOT/tests/package/test_packages.py"
    foreground stage ctest-test ctest_in "$ROOT/build-test"
    wait_for build-asan "$builds"
    if passed build-asan; then
        ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1" \
            UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
            foreground stage ctest-asan ctest_in "$ROOT/build-asan" -L 'unit|process'
    fi
    join builds packages
fi

if passed build-fuzz; then
    # A crash or a broken property fails the run; the reproducer's path is printed.
    ZUDIAG_FUZZ_JOBS="$JOBS" foreground stage fuzz "$ROOT/tests/fuzz/run_harnesses.sh" \
        "$ROOT/build-fuzz" 15 "$ROOT/build-fuzz/fuzz-results"
fi

echo "=== stage times (wall clock; stages that start at the same time ran side by side)"
printf '%-12s %8s %8s  %s\n' stage start seconds result
status=0
for name in format build-test ctest-test build-asan tidy build-fuzz packages ctest-asan fuzz; do
    line="$(grep "^$name " "$TIMES")"
    if [[ -z "$line" ]]; then
        printf '%-12s %8s %8s  %s\n' "$name" - - "not run"
        status=1
        continue
    fi
    read -r _ begin seconds rc <<<"$line"
    printf '%-12s %7ss %7ss  %s\n' "$name" "+$begin" "$seconds" \
        "$([[ $rc -eq 0 ]] && echo passed || echo "FAILED ($rc)")"
    [[ $rc -eq 0 ]] || status=1
done
printf '%-12s %8s %7ss\n' total "" "$((SECONDS - started))"
if [[ $status -ne 0 ]]; then
    echo "scripts/test.sh: some stages failed or did not run" >&2
fi
exit $status
