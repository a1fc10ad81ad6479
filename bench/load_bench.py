"""Driver of bench/load_bench.sh: latency under load on a busy line.

    load_bench.py PROGRAM PORT

For each queue (QDT_BENCH_QUEUES, bytes; default "1500000 30000") on the line
of tests/lib/load_link.py (20 Mbit/s each way, reno), prints:

  queue      the queue's own figure: its bytes over the link's rate
  program    the whole run's wall time, the grade, and per direction the
             added delay, the rate held, the bytes moved and the seconds
  ping+curl  what a player would measure by hand: ping -i 0.1 to the game
             server (the destination) for 2 s idle, then while one curl
             downloads (or uploads) the same address for 8 s: the mean, the
             median and the range of ping's round trips from the first
             second of the transfer on less the idle mean, and curl's rate
             (its own figure: for an upload, what it handed to the socket)

Everything is removed at the end.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from load_link import LoadLink

TIME = re.compile(r"icmp_seq=\d+ .*time=([0-9.]+) ms")
CURL_SECONDS = 8


def ping_times(text):
    return [float(m.group(1)) for m in TIME.finditer(text)]


def by_hand(link, way, upload_file):
    """ping while one curl loads the line: (idle mean, loaded times less it, curl's Mbit/s)."""
    topo = link.topo
    target = topo.destination_ipv4
    time.sleep(2)  # what the last transfer left in the queue drains first
    idle = topo.run(topo.client, ["ping", "-n", "-i", "0.1", "-c", "20", target], timeout=30)
    idle_mean = statistics.mean(ping_times(idle.stdout.decode()))
    url = "https://localhost:%d/load/%s" % (link.port, way)
    curl = ["curl", "-s", "-o", "/dev/null", "--cacert", link.services.ca_file, "--max-time",
            str(CURL_SECONDS), "-w", "%{speed_download} %{speed_upload}", url]
    if way == "upload":
        curl[1:1] = ["-X", "POST", "-H", "Expect:", "-H", "Content-Type: application/octet-stream",
                     "-T", upload_file]
    ping = subprocess.Popen(topo.exec_prefix(topo.client) +
                            ["ping", "-n", "-D", "-i", "0.1", "-w", str(CURL_SECONDS), target],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    started = time.time()
    done = topo.run(topo.client, curl, timeout=CURL_SECONDS + 20)
    out, _ = ping.communicate(timeout=CURL_SECONDS + 20)
    loaded = []
    for line in out.decode().splitlines():
        stamp = re.match(r"\[([0-9.]+)\]", line)
        times = ping_times(line)
        if stamp and times and float(stamp.group(1)) - times[0] / 1000 >= started + 1:
            loaded.append(times[0] - idle_mean)
    fields = done.stdout.decode().split()
    speed = float(fields[0 if way == "download" else 1]) if len(fields) == 2 else 0
    return idle_mean, loaded, speed * 8 / 1e6


def print_queue(link, program, seconds, load, hand):
    print("queue %d bytes: %.1f ms at %d Mbit/s when full" % (link.queue_bytes, link.queue_ms(),
                                                              link.rate_mbit))
    if load is None or "download" not in load:
        print("  program: no load member (%.1f s)" % seconds)
        return
    print("  program    run %.1f s, grade %s, idle %.3f ms, rpm %s%s" % (
        seconds, load.get("grade", "-"), load.get("idle_ms", -1), load.get("rpm", "-"),
        ("  error: " + load["error"]) if "error" in load else ""))
    for way in ("download", "upload"):
        figures = load[way]
        if "error" in figures:
            print("    %-8s error: %s" % (way, figures["error"]))
            continue
        print("    %-8s added %7.1f ms   %6.2f Mbit/s   %5.1f MB in %.1f s" % (
            way, figures["added_ms"], figures["mbit_s"], figures["bytes"] / 1e6,
            figures["seconds"]))
    for way, (idle, loaded, mbit) in hand.items():
        if not loaded:
            print("  ping+curl %-8s no answers under load" % way)
            continue
        print("  ping+curl %-8s added %7.1f ms mean, %7.1f median, %6.1f-%6.1f   curl %6.2f "
              "Mbit/s   (idle %.3f ms, %d pings)" % (
                  way, statistics.mean(loaded), statistics.median(loaded), min(loaded),
                  max(loaded), mbit, idle, len(loaded)))


def main(argv):
    program, port = argv[1], int(argv[2])
    queues = [int(q) for q in os.environ.get("QDT_BENCH_QUEUES", "1500000 30000").split()]
    print("load average %s" % open("/proc/loadavg").read().split()[0])
    for queue in queues:
        cleanups = []
        root = tempfile.mkdtemp(prefix="qdt-load-bench-")
        try:
            link = LoadLink(lambda f, *a: cleanups.append((f, a)), port, root, queue)
            link.serve_document()
            _, _, _, seconds, tracert, _ = link.run_program(program, ["-silent", "-nosend"],
                                                            timeout=180)
            load = tracert.get("load") if tracert else None
            upload_file = os.path.join(root, "upload.bin")
            with open(upload_file, "wb") as f:
                f.write(os.urandom(64 * 1024 * 1024))
            hand = {way: by_hand(link, way, upload_file) for way in ("download", "upload")}
            print_queue(link, program, seconds, load, hand)
        finally:
            for f, a in reversed(cleanups):
                f(*a)
            shutil.rmtree(root, ignore_errors=True)
    print("load average %s" % open("/proc/loadavg").read().split()[0])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
