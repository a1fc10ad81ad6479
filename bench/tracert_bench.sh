#!/usr/bin/env bash
# Traceroute benchmark: bench/tracert_bench.sh [BUILD_DIR] [ROUNDS]
# On a path of six hops built from network namespaces (client, five routers,
# destination), times the socket traceroute collector tracing ten destination
# addresses beside Debian's "traceroute -n -q 1 -N 16" and "mtr -n -r -c 1" on
# the same addresses, once with every hop answering and once with the last two
# hops silent, and prints the times as ratios. Needs root, ip, nft,
# traceroute and mtr; every namespace is removed at the end.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$ROOT/build-bench}"
rounds="${2:-1}"
if [[ ! -f "$dir/CMakeCache.txt" ]]; then
    cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DZUDIAG_BUILD_TESTS=OFF >/dev/null
else
    cmake -S "$ROOT" -B "$dir" >/dev/null # picks up newly added benchmarks
fi
cmake --build "$dir" -j2 --target tracert_bench >/dev/null
PYTHONPATH="$ROOT/tests/lib" /usr/bin/python3 "$ROOT/bench/tracert_bench.py" \
    "$dir/bench/tracert_bench" "$rounds"
