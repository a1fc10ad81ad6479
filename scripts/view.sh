#!/usr/bin/env bash
# Sets up the machine, builds the viewer (Release, into build/) and runs it:
#   scripts/view.sh [-o PAGE.html] REPORT...
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QDT_RUN_PROGRAM=QuendalDiagView exec "$ROOT/scripts/run.sh" "$@"
