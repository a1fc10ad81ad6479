#!/usr/bin/env bash
# Sets up the machine, builds the program (Release, into build/) and runs it
# with the options given. Build output goes to standard error so that standard
# output carries only what the program prints. scripts/view.sh runs the
# support staff's viewer the same way.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$ROOT/scripts/install-deps.sh" --run
# Configure when there is no build system yet, also after a configure run that failed.
if [[ ! -f "$ROOT/build/CMakeCache.txt" ||
      ( ! -f "$ROOT/build/Makefile" && ! -f "$ROOT/build/build.ninja" ) ]]; then
    cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=Release -DZUDIAG_BUILD_TESTS=OFF >&2
fi
program="${QDT_RUN_PROGRAM:-QuendalDiagTool}"
case "$program" in
    QuendalDiagTool | QuendalDiagView) ;;
    *) echo "run.sh: no program $program" >&2; exit 64 ;;
esac
cmake --build "$ROOT/build" --target "$program" -j"$(nproc)" >&2
exec "$ROOT/build/$program" "$@"
