#!/usr/bin/env bash
# Peak resident memory and wall time of a whole report run:
#   bench/report_bench.sh [BUILD_DIR] [PORT]
# Runs "QuendalDiagTool -silent -nosend -output FILE" with a temporary HOME
# whose two log directories are empty, hold five 20 MiB game logs, hold
# five 20 MiB game logs and five 20 MiB launcher logs, or hold five 30 MiB
# game logs of hard-to-compress text (ids and base64, gzip ratio about 1.7)
# that overflow the 64 MiB report region, and prints the four runs side by
# side (GNU time's maximum resident set size and elapsed time, and how many
# times the archive was built: 1, or more when it was packed again with the
# logs cut).
#
# The build must be a loopback test build (scripts/configure-test-build.sh),
# so that the address lookups and the traceroute stay on this machine; without
# BUILD_DIR a Release loopback build is made in build-report-bench. Nothing
# needs to listen on PORT: the lookups then fail at once.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$ROOT/build-report-bench}"
port="${2:-47469}"
TIME=/usr/bin/time
PYTHON=/usr/bin/python3

"$ROOT/bench/loopback_build.sh" report_bench.sh "$dir" "$port" QuendalDiagTool
program="$dir/QuendalDiagTool"
[[ -x "$TIME" ]] || { echo "report_bench.sh: needs GNU time ($TIME)" >&2; exit 1; }

work="$(mktemp -d /tmp/qdt-report-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT

# Log-like text ("plain", 20 MiB a file) or text that hardly compresses
# ("hard", 30 MiB a file): bench/bench_logs.py.
make_logs() { # DIR COUNT KIND
    "$PYTHON" "$ROOT/bench/bench_logs.py" "$1" "$2" "$3"
}

make_home() { # NAME SOURCE GAME_FILES LAUNCHER_FILES
    local home="$work/$1"
    mkdir -p "$home/Library/Logs/Tarrowind" "$home/Library/Logs/quendal-games-launcher/logs"
    if [[ $3 -gt 0 ]]; then
        cp "$work/$2"/* "$home/Library/Logs/Tarrowind/"
    fi
    if [[ $4 -gt 0 ]]; then
        cp "$work/$2"/* "$home/Library/Logs/quendal-games-launcher/logs/"
    fi
}

mkdir -p "$work/logs" "$work/hard"
make_logs "$work/logs" 5 plain
make_logs "$work/hard" 5 hard
make_home empty logs 0 0
make_home game logs 5 0
make_home both logs 5 5
make_home overflow hard 5 0

declare -A rss wall size status builds
for name in empty game both overflow; do
    out="$work/$name.tar.gz"
    set +e
    HOME="$work/$name" "$TIME" -f '%M %e' -o "$work/$name.time" \
        "$program" -silent -nosend -output "$out" >/dev/null 2>"$work/$name.err"
    status[$name]=$?
    set -e
    read -r kb secs <"$work/$name.time"
    rss[$name]="$((kb / 1024)) MiB"
    wall[$name]="$secs s"
    size[$name]="$(stat -c %s "$out" 2>/dev/null || echo 0) B"
    # One build, one more when it was packed again, one per smaller budget.
    builds[$name]="$("$PYTHON" - "$out" <<'EOF'
import sys, tarfile
try:
    with tarfile.open(sys.argv[1], "r:gz") as t:
        log = t.extractfile("QuendalDiagTool.log").read().decode("utf-8", "replace")
    print(1 + log.count("packing it again") + log.count("still does not fit"))
except Exception as e:
    print("unreadable (%s)" % type(e).__name__)
EOF
)"
done

row() {
    printf '%-22s %14s %18s %26s %26s\n' "$@"
}
row "" "empty log dirs" "5 x 20 MiB game" "5+5 x 20 MiB game+launcher" "5 x 30 MiB hard (overflow)"
row "peak resident memory" "${rss[empty]}" "${rss[game]}" "${rss[both]}" "${rss[overflow]}"
row "wall time" "${wall[empty]}" "${wall[game]}" "${wall[both]}" "${wall[overflow]}"
row "archive size" "${size[empty]}" "${size[game]}" "${size[both]}" "${size[overflow]}"
row "archive builds" "${builds[empty]}" "${builds[game]}" "${builds[both]}" "${builds[overflow]}"
row "exit status" "${status[empty]}" "${status[game]}" "${status[both]}" "${status[overflow]}"
