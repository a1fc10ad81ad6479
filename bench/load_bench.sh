#!/usr/bin/env bash
# Latency under load on a busy line: bench/load_bench.sh [BUILD_DIR] [PORT]
# Builds the line of tests/netns/test_load.py (client, three routers and the
# destination in network namespaces; link 2 at 20 Mbit/s each way through tc
# htb with a bfifo queue; reno everywhere; the local HTTPS services in the
# destination) and, for a 1.5 MB and a 30 kB queue (QDT_BENCH_QUEUES, bytes),
# runs the whole program (-silent -nosend -output) and prints its figures
# beside ping while curl downloads, then uploads, the same addresses over the
# same link, and beside the queue's own figure (queue bytes over the link's
# rate); see load_bench.py. Needs root, ip, nft, tc, ping and curl; the
# namespaces are removed at the end. BUILD_DIR must be a loopback test build;
# without it a Release one is made in build-load-bench for PORT (default 47477).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$ROOT/build-load-bench}"
port="${2:-47477}"
if command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
fi
"$ROOT/bench/loopback_build.sh" load_bench.sh "$dir" "$port" QuendalDiagTool
port="$(sed -nE 's/^#define ZUDIAG_SENTRY_HOST "localhost:([0-9]+)"$/\1/p' \
    "$dir/generated/zudiag_build_config.h")"
PYTHONPATH="$ROOT/tests/lib" /usr/bin/python3 "$ROOT/bench/load_bench.py" "$dir/QuendalDiagTool" \
    "$port"
