#!/usr/bin/env bash
# What the upload's commit point costs: bench/commit_point_bench.sh [BUILD_DIR] [PORT] [ROUNDS]
# Uploads one kept report ("-resend") over a path with a set round trip (0, 20,
# 50 and 100 ms, and 50 ms behind a 2 Mbit/s and a 64 kbit/s uplink with a
# deep queue; QDT_BENCH_LINKS), for two report sizes (16 kB and 600 kB, cut
# to about 5 s of a slow uplink; QDT_BENCH_SIZES), over HTTP/1.1 and HTTP/2
# (QDT_BENCH_PROTOCOLS), with the program before the commit point (commit
# 51df25f, built in a throwaway worktree that is removed at the end) and with
# today's, taking turns, ROUNDS times each (default 3), and prints the
# medians side by side: the round trip as set and as measured, how long the
# held-back bytes waited (the diagnostic log's figure and on the wire), and
# the upload's wall time; the last columns are today's upload less the
# pre-change one, in ms and in round trips (see commit_point_bench.py).
# The path is two network namespaces joined by TUN devices, with a thread of
# the driver delaying every packet by half the round trip each way: TCP runs
# end to end, so acknowledgements come from the server. Needs root, ip and
# nft; the namespaces and the worktree are removed at the end. BUILD_DIR must
# be a loopback test build; without it a Release one is made in
# build-commit-point-bench for PORT (default 47473).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$ROOT/build-commit-point-bench}"
port="${2:-47473}"
rounds="${3:-3}"
PRE_COMMIT=51df25f
prefix="qdtcp-$$"
pre="/tmp/wt-pre27-$$"

cleanup() {
    for name in "$prefix-c" "$prefix-s"; do
        if ip netns list | grep -q "^$name\b"; then
            ip netns del "$name" || true
        fi
    done
    if [[ -d "$pre" ]]; then
        git -C "$ROOT" worktree remove --force "$pre" || rm -rf "$pre"
        git -C "$ROOT" worktree prune || true
    fi
}
trap cleanup EXIT

if command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
fi
"$ROOT/bench/loopback_build.sh" commit_point_bench.sh "$dir" "$port" QuendalDiagTool
port="$(sed -nE 's/^#define ZUDIAG_SENTRY_HOST "localhost:([0-9]+)"$/\1/p' \
    "$dir/generated/zudiag_build_config.h")"

# The program as it was before the commit point, for the same port.
git -C "$ROOT" worktree add --detach "$pre" "$PRE_COMMIT" >/dev/null 2>&1
CCACHE_BASEDIR="$pre" "$pre/bench/loopback_build.sh" commit_point_bench.sh "$pre/build" \
    "$port" QuendalDiagTool

PYTHONPATH="$ROOT/tests/lib" /usr/bin/python3 "$ROOT/bench/commit_point_bench.py" "$prefix" \
    "$port" "$rounds" "$pre/build/QuendalDiagTool=pre-change" "$dir/QuendalDiagTool=today"
