#!/usr/bin/env bash
# The scrubber beside Debian's sos clean, and what it adds to a whole run:
#   bench/scrub_bench.sh [BUILD_DIR] [PORT] [ROUNDS]
# Five 20 MiB game logs with a made-up player's values planted in one line
# in 40 (bench/bench_logs.py planted) are
# - scrubbed by the scrubber (bench/scrub_bench.cpp: one thread, one set of
#   pseudonyms, best of ROUNDS, default 3), and
# - cleaned by "sos clean" (Debian's sosreport) as the folder it takes: a
#   copy holding sos_logs/, the computer's name in sos_commands/host/hostname
#   and the logs, with the player's names as its keywords, its map and
#   temporary files kept in the bench's folder;
# and the script prints each one's time and bytes per second side by side,
# the planted values each left and whether the game server's address
# stayed. Then the whole "QuendalDiagTool -silent -nosend -output FILE" run
# on a HOME holding the five logs, with the scrubber and without it (a second
# loopback build with ZUDIAG_BENCH_UNSCRUBBED=ON, in BUILD_DIR-unscrubbed),
# ROUNDS times each in turn, the median of each and what the scrubber adds.
#
# The builds are Release loopback test builds (scripts/configure-test-build.sh),
# made when missing (default build-scrub-bench); nothing needs to listen on
# PORT: the address lookups then fail at once. Everything else lives in a
# temporary folder that is removed at the end.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$ROOT/build-scrub-bench}"
port="${2:-47471}"
rounds="${3:-3}"
bare="$dir-unscrubbed"
TIME=/usr/bin/time
PYTHON=/usr/bin/python3
[[ -x "$TIME" ]] || { echo "scrub_bench.sh: needs GNU time ($TIME)" >&2; exit 1; }
command -v sos >/dev/null ||
    { echo "scrub_bench.sh: needs sos (Debian's sosreport: scripts/install-deps.sh --test)" >&2; exit 1; }

if [[ -f "$dir/CMakeCache.txt" ]]; then
    cmake -S "$ROOT" -B "$dir" >/dev/null # picks up a newly added benchmark
fi
"$ROOT/bench/loopback_build.sh" scrub_bench.sh "$dir" "$port" QuendalDiagTool scrub_bench
if [[ ! -f "$bare/CMakeCache.txt" ]]; then
    "$ROOT/scripts/configure-test-build.sh" "$bare" "$port" -DCMAKE_BUILD_TYPE=Release \
        -DZUDIAG_BUILD_TESTS=OFF -DZUDIAG_BENCH_UNSCRUBBED=ON >/dev/null
fi
"$ROOT/bench/loopback_build.sh" scrub_bench.sh "$bare" "$port" QuendalDiagTool

work="$(mktemp -d /tmp/qdt-scrub-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/logs" "$work/ours" "$work/sos-tmp"
"$PYTHON" "$ROOT/bench/bench_logs.py" "$work/logs" 5 planted
logs=("$work"/logs/planted*.log)
bytes="$(cat "${logs[@]}" | wc -c)"

# --- the scrubber ----------------------------------------------------------
read -r _ our_secs our_rate _ < <("$dir/bench/scrub_bench" "$rounds" "$work/ours" "${logs[@]}")

# --- sos clean, on a copy of an sos folder holding the same logs ------------
report="$work/sosreport-zoes-macbook-bench"
# Not under a folder named like "tarrowind": sos clean skips every path that
# matches ".*.tar.*".
mkdir -p "$report/sos_logs" "$report/sos_commands/host" "$report/var/log/game"
echo "zoes-macbook.local" >"$report/sos_commands/host/hostname"
cp "${logs[@]}" "$report/var/log/game/"
cp -a "$report" "$work/cleaned"
set +e
"$TIME" -f '%e' -o "$work/sos.time" sos clean --batch --keywords "zquill,zoe.quill,Zoe Quill" \
    --map "$work/sos-map.json" --no-update --tmp-dir "$work/sos-tmp" "$work/cleaned" \
    >"$work/sos.out" 2>&1
sos_status=$?
set -e
sos_secs="$(tail -1 "$work/sos.time")"
# It moves the folder it cleaned into its temporary folder, under a new name.
sos_logs="$(find "$work/sos-tmp" "$work" -maxdepth 5 -path '*var/log/game' -type d \
            -not -path "$report/*" | head -1)"

# --- the whole run, with and without the scrubber ---------------------------
home="$work/home"
mkdir -p "$home/Library/Logs/Tarrowind" "$home/Library/Logs/quendal-games-launcher/logs"
cp -p "${logs[@]}" "$home/Library/Logs/Tarrowind/"
declare -a with without
for ((i = 0; i < rounds; i++)); do
    for build in with without; do
        program="$dir/QuendalDiagTool"
        [[ $build == without ]] && program="$bare/QuendalDiagTool"
        HOME="$home" XDG_STATE_HOME="$work/state" "$TIME" -f '%e' -o "$work/run.time" \
            "$program" -silent -nosend -output "$work/$build.tar.gz" >/dev/null 2>&1
        if [[ $build == with ]]; then with+=("$(tail -1 "$work/run.time")"); else
            without+=("$(tail -1 "$work/run.time")"); fi
    done
done

"$PYTHON" - "$ROOT/bench" "$bytes" "$our_secs" "$our_rate" "$sos_status" "$sos_secs" \
    "$work/ours" "${sos_logs:-}" "$work/with.tar.gz" "${with[*]}" "${without[*]}" <<'EOF'
import os, statistics, sys, tarfile
sys.path.insert(0, sys.argv[1])
from bench_logs import KEPT, PLANTED, PLANTED_SHAPES
(_, _, size, our_secs, our_rate, sos_status, sos_secs, ours, sos_dir, report,
 with_times, without_times) = sys.argv
size = int(size)

def left(folder):
    """The planted values left in a folder's files (letter case aside), and
    whether the kept address is there."""
    if not folder or not os.path.isdir(folder):
        return None, None
    text = b"".join(open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder)))
    folded = text.lower()
    return [v for v in PLANTED if v.lower().encode() in folded], KEPT.encode() in text

ours_left, ours_kept = left(ours)
sos_left, sos_kept = left(sos_dir)
sos_rate = size / float(sos_secs) / 1e6 if sos_status == "0" else 0
print("%-34s %22s %22s" % ("", "QuendalDiagTool scrubber", "sos clean"))
print("%-34s %22s %22s" % ("time for %.0f MiB of logs" % (size / 1048576),
                           "%s s" % our_secs, "%s s" % sos_secs))
print("%-34s %22s %22s" % ("bytes per second", "%s MB/s" % our_rate,
                           "%.1f MB/s" % sos_rate if sos_rate else "failed (%s)" % sos_status))
print("%-34s %22s %22s" % ("faster than sos clean", "%.0f times" % (float(our_rate) / sos_rate)
                           if sos_rate else "-", ""))
for value in PLANTED:
    row = ["left" if found is not None and value in found else
           "replaced" if found is not None else "?" for found in (ours_left, sos_left)]
    print("%-34s %22s %22s" % ("planted %s" % value, row[0], row[1]))
print("%-34s %22s %22s" % ("game server %s" % KEPT, *[
    "kept" if kept else "masked" if kept is not None else "?" for kept in (ours_kept, sos_kept)]))

with_times = [float(t) for t in with_times.split()]
without_times = [float(t) for t in without_times.split()]
w, wo = statistics.median(with_times), statistics.median(without_times)
print()
print("whole run (-silent -nosend -output), 5 x 20 MiB game logs, median of %d:" % len(with_times))
print("  with the scrubber    %.2f s   (%s)" % (w, " ".join("%.2f" % t for t in with_times)))
print("  without it           %.2f s   (%s)" % (wo, " ".join("%.2f" % t for t in without_times)))
print("  the scrubber adds    %.2f s = %.1f %% (at most 10 %%)" % (w - wo, 100 * (w - wo) / wo))
# The run scrubs for this computer's own user and name, not the made-up
# player's: of what was planted, only the values found by their shape go.
with tarfile.open(report) as t:
    logs = b"".join(t.extractfile(m).read() for m in t if m.name.startswith("game_logs/"))
left_in_run = [v for v in PLANTED_SHAPES if v.lower().encode() in logs.lower()]
print("  the report holds     %s" % (", ".join(left_in_run) if left_in_run else
                                    "none of the e-mail addresses, tokens, Wi-Fi names and MACs"))
EOF
