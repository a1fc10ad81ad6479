#!/usr/bin/env bash
# Runs clang-tidy (Debian's clang-tidy 14, with the checks of .clang-tidy) on
# every source under src/ in a configured build's compile_commands.json, one
# process per core; fails on any finding and prints it.
#   scripts/check-tidy.sh [BUILD_DIR]     (default: build-test)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build-test}" && pwd)"
if [[ ! -f "$BUILD/compile_commands.json" ]]; then
    echo "check-tidy: $BUILD/compile_commands.json is missing: configure that build first" >&2
    exit 2
fi
TIDY="$(command -v clang-tidy-14 || command -v clang-tidy || true)"
if [[ -z "$TIDY" ]]; then
    echo "check-tidy: clang-tidy is not installed (scripts/install-deps.sh --test)" >&2
    exit 2
fi

# The sources of src/ that this build compiles (the platform's own layers);
# tests, benchmarks and generated files are not checked.
mapfile -t files < <(python3 - "$BUILD/compile_commands.json" "$ROOT/src" <<'PY'
import json, os, sys
src = os.path.realpath(sys.argv[2]) + os.sep
with open(sys.argv[1], encoding="utf-8") as f:
    entries = json.load(f)
names = {os.path.realpath(os.path.join(e["directory"], e["file"])) for e in entries}
print("\n".join(sorted(n for n in names if n.startswith(src))))
PY
)
if [[ ${#files[@]} -eq 0 ]]; then
    echo "check-tidy: no source of src/ in $BUILD/compile_commands.json" >&2
    exit 2
fi

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
export TIDY BUILD logs
# Each file's findings go to a log of their own, printed whole below, so that
# the output of two processes never interleaves.
status=0
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$(nproc)" bash -c '
    log="$logs/$(printf "%s" "$1" | tr "/" "_")"
    "$TIDY" -p "$BUILD" --quiet "$1" >"$log" 2>&1 || { mv "$log" "$log.failed"; exit 1; }' _ ||
    status=1

if [[ $status -ne 0 ]]; then
    for log in "$logs"/*.failed; do
        [[ -f "$log" ]] && grep -v ' warnings\? generated\.$' "$log" >&2
    done
    echo "check-tidy: clang-tidy found something (above); fix it, or see .clang-tidy" >&2
    exit 1
fi
echo "check-tidy: ${#files[@]} files of src/ pass .clang-tidy"
