#!/usr/bin/env bash
# Traceroute within the promised time: bench/tracert_time_bench.sh [BUILD_DIR] [PORT] [SCENARIO...]
# Runs the whole program ("-silent -nosend -output") in the client namespace of
# routed namespace paths against the local HTTPS services and prints the wall
# time and the recorded answering routers of six scenarios: 24 IPv4 and 16 IPv6
# targets behind three answering routers and a silent node, with 1 s ICMP rate
# limits, without them, with the ping-command driver, and where every hop
# answers; 20 servers 3 hops away beside 20 behind a 12-router path with rate
# limits on routers 3-6 and 9-11; and 64 servers on an answering path with the
# recorded round trips beside the path's; "quality": verdicts and measured
# loss on a chain with real loss and rate-limited routers, beside mtr; and
# "spikes": verdicts of delay spikes behind a shaped link with bursts of cross
# traffic, beside mtr (see tracert_time_bench.py). The sampling window is 20 s (QDT_BENCH_WINDOW).
# Needs root, ip and nft; every namespace is removed at the end. The build
# must be a loopback test build; without BUILD_DIR a Release one is made in
# build-tracert-time-bench for PORT (default 47471).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$ROOT/build-tracert-time-bench}"
port="${2:-47471}"
shift $(($# > 2 ? 2 : $#))
if [[ ! -f "$dir/CMakeCache.txt" ]]; then
    "$ROOT/scripts/configure-test-build.sh" "$dir" "$port" -DCMAKE_BUILD_TYPE=Release \
        -DZUDIAG_BUILD_TESTS=OFF >/dev/null
fi
# The traceroute's sampling window as a release has it (test builds have a
# short one), unless QDT_BENCH_WINDOW says otherwise.
cmake "$dir" -DZUDIAG_QUALITY_WINDOW_SECONDS="${QDT_BENCH_WINDOW:-20}" >/dev/null
cmake --build "$dir" -j2 --target QuendalDiagTool >/dev/null
config="$dir/generated/zudiag_build_config.h"
if grep -E '^#define ZUDIAG_(SENTRY|PATCH|IPV4_ECHO|IPV6_ECHO)_HOST ' "$config" |
    grep -vqE '"(localhost|127\.0\.0\.1|\[::1\]):[0-9]+"$'; then
    echo "tracert_time_bench.sh: $dir is not a loopback test build" >&2
    exit 1
fi
port="$(sed -nE 's/^#define ZUDIAG_PATCH_HOST "localhost:([0-9]+)"$/\1/p' "$config")"
echo "sampling window: $(sed -nE 's/^#define ZUDIAG_QUALITY_WINDOW_SECONDS ([0-9]+)$/\1/p' "$config") s"
PYTHONPATH="$ROOT/tests/lib" /usr/bin/python3 "$ROOT/bench/tracert_time_bench.py" \
    "$dir/QuendalDiagTool" "$port" "$@"
