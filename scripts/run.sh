#!/usr/bin/env bash
# Sets up the machine, builds the program (Release, into build/) and runs it
# with the options given. Build output goes to standard error so that standard
# output carries only what the program prints.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$ROOT/scripts/install-deps.sh"
if [[ ! -f "$ROOT/build/CMakeCache.txt" ]]; then
    cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=Release -DZUDIAG_BUILD_TESTS=OFF >&2
fi
cmake --build "$ROOT/build" --target QuendalDiagTool -j"$(nproc)" >&2
exec "$ROOT/build/QuendalDiagTool" "$@"
