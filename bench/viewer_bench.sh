#!/usr/bin/env bash
# Wall time, peak resident memory and page size of QuendalDiagView:
#   bench/viewer_bench.sh [BUILD_DIR] [PORT] [ROUNDS]
# on reports the program itself makes with "-silent -nosend -output":
#   full:   five game and five launcher logs of hard-to-compress text (30 MiB
#           each, bench/bench_logs.py), which overflow the 64 MiB report
#           region: the program packs them cut to fill it;
#   plain:  five game and five launcher logs of log-like text (20 MiB each):
#           an archive of some 50 MiB that unpacks to over 200 MiB;
#   1000:   one small report (a few log lines) given 1,000 times at once;
# and beside them the worst of the reports crafted to flood a page
# (tests/lib/viewer_fixtures.py), each alone:
#   nul-logs:   999 logs of 256 KiB of zero bytes (an archive of some 300 KB);
#   text-logs:  999 logs of 256 KiB of "<" (each an entity on the page);
#   items:      a whole envelope followed by five million empty items (20 MB);
#   hosts:      tracert.json naming 85,000 hosts without addresses.
# Each viewer run is timed ROUNDS times (default 3) with GNU time; the best
# wall time and the largest peak memory are printed, with the page's size,
# beside the targets (full report: 2 s, 300 MiB, page 8 MiB; 1,000 reports:
# 20 s).
#
# The build must be a loopback test build (scripts/configure-test-build.sh),
# so that the program's lookups and traceroute stay on this machine; without
# BUILD_DIR a Release loopback build is made in build-viewer-bench. Nothing
# needs to listen on PORT.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$ROOT/build-viewer-bench}"
port="${2:-47469}"
rounds="${3:-3}"
TIME=/usr/bin/time
PYTHON=/usr/bin/python3

"$ROOT/bench/loopback_build.sh" viewer_bench.sh "$dir" "$port" QuendalDiagTool QuendalDiagView
program="$dir/QuendalDiagTool"
viewer="$dir/QuendalDiagView"
[[ -x "$TIME" ]] || { echo "viewer_bench.sh: needs GNU time ($TIME)" >&2; exit 1; }

work="$(mktemp -d /tmp/qdt-viewer-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT

make_report() { # NAME KIND COUNT: a report of COUNT game and COUNT launcher logs
    local home="$work/$1-home"
    mkdir -p "$home/Library/Logs/Tarrowind" "$home/Library/Logs/quendal-games-launcher/logs"
    if [[ $3 -gt 0 ]]; then
        "$PYTHON" "$ROOT/bench/bench_logs.py" "$home/Library/Logs/Tarrowind" "$3" "$2"
        cp "$home/Library/Logs/Tarrowind"/* "$home/Library/Logs/quendal-games-launcher/logs/"
    else
        printf 'one line\ntwo lines\n' >"$home/Library/Logs/Tarrowind/Player.log"
    fi
    HOME="$home" XDG_STATE_HOME="$work/state" "$program" -silent -nosend \
        -output "$work/$1.tar.gz" >/dev/null 2>&1
    rm -rf "$home"
}

make_report full hard 5
make_report plain plain 5
make_report small plain 0
mkdir -p "$work/many"
for i in $(seq 1 1000); do
    cp "$work/small.tar.gz" "$work/many/report-$i.tar.gz"
done

# The crafted reports, from the tests' own fixtures.
PYTHONPATH="$ROOT/tests/lib" "$PYTHON" - "$work" <<'PY'
import os
import sys
import viewer_fixtures as f
work = sys.argv[1]
small = f.make_archive([("system.json", "{}"), ("game_logs/Player.log", "hello\n")])
for name, data in (("nul-logs", f.flood_logs()), ("text-logs", f.flood_logs(fill=b"<")),
                   ("items", f.flood_items(small, 5000000)), ("hosts", f.flood_hosts())):
    with open(os.path.join(work, name + ".report"), "wb") as out:
        out.write(data)
PY

declare -A wall rss page input
measure() { # NAME ARGS...: best wall time and largest peak of ROUNDS runs
    local name="$1"
    shift
    local best="" most=0
    for _ in $(seq 1 "$rounds"); do
        "$TIME" -f '%M %e' -o "$work/$name.time" "$viewer" -o "$work/$name.html" "$@" \
            >/dev/null 2>"$work/$name.err" || true
        # GNU time puts "Command exited with non-zero status N" first when it does.
        read -r kb secs < <(tail -n 1 "$work/$name.time")
        if [[ -z "$best" ]] || awk "BEGIN{exit !($secs < $best)}"; then best="$secs"; fi
        if [[ $kb -gt $most ]]; then most=$kb; fi
    done
    wall[$name]="$best s"
    rss[$name]="$((most / 1024)) MiB"
    page[$name]="$(awk "BEGIN{printf \"%.2f MiB\", $(stat -c %s "$work/$name.html") / 1048576}")"
}

measure full "$work/full.tar.gz"
measure plain "$work/plain.tar.gz"
measure many "$work"/many/report-*.tar.gz
for flood in nul-logs text-logs items hosts; do
    measure "$flood" "$work/$flood.report"
    input[$flood]="$(awk "BEGIN{printf \"%.1f MiB\", $(stat -c %s "$work/$flood.report") / 1048576}")"
done
input[full]="$(awk "BEGIN{printf \"%.1f MiB\", $(stat -c %s "$work/full.tar.gz") / 1048576}")"
input[plain]="$(awk "BEGIN{printf \"%.1f MiB\", $(stat -c %s "$work/plain.tar.gz") / 1048576}")"
input[many]="1000 x $(stat -c %s "$work/small.tar.gz") B"
unpacked_full="$("$PYTHON" -c 'import sys,tarfile; print("%.0f MiB" % (sum(m.size for m in tarfile.open(sys.argv[1])) / 1048576))' "$work/full.tar.gz")"
unpacked_plain="$("$PYTHON" -c 'import sys,tarfile; print("%.0f MiB" % (sum(m.size for m in tarfile.open(sys.argv[1])) / 1048576))' "$work/plain.tar.gz")"

row() {
    printf '%-22s %24s %24s %24s\n' "$@"
}
row "" "full 64 MiB region" "plain logs" "1,000 small reports"
row "report" "${input[full]} ($unpacked_full)" "${input[plain]} ($unpacked_plain)" "${input[many]}"
row "wall time (best)" "${wall[full]}" "${wall[plain]}" "${wall[many]}"
row "peak resident memory" "${rss[full]}" "${rss[plain]}" "${rss[many]}"
row "page size" "${page[full]}" "${page[plain]}" "${page[many]}"
row "target" "2 s, 300 MiB, 8 MiB" "-" "20 s"
echo
row "" "999 logs of zeros" "999 logs of \"<\"" "5,000,000 items"
row "report" "${input[nul-logs]}" "${input[text-logs]}" "${input[items]}"
row "wall time (best)" "${wall[nul-logs]}" "${wall[text-logs]}" "${wall[items]}"
row "peak resident memory" "${rss[nul-logs]}" "${rss[text-logs]}" "${rss[items]}"
row "page size" "${page[nul-logs]}" "${page[text-logs]}" "${page[items]}"
echo
row "" "85,000 hosts" "" ""
row "report" "${input[hosts]}" "" ""
row "wall time (best)" "${wall[hosts]}" "" ""
row "peak resident memory" "${rss[hosts]}" "" ""
row "page size" "${page[hosts]}" "" ""
