#!/usr/bin/env bash
# Builds and runs the archive benchmark: bench/archive_bench.sh [BUILD_DIR] [ROUNDS]
# Uses an optimised build in BUILD_DIR (default build-bench) and prints the
# archive writer's time beside tar -czf of the same files, as a ratio.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$ROOT/build-bench}"
rounds="${2:-3}"
if [[ ! -f "$dir/CMakeCache.txt" ]]; then
    cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DZUDIAG_BUILD_TESTS=OFF >/dev/null
else
    cmake -S "$ROOT" -B "$dir" >/dev/null # picks up newly added benchmarks
fi
cmake --build "$dir" -j2 --target archive_bench >/dev/null
"$dir/bench/archive_bench" "$rounds"
