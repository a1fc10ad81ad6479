"""Driver of bench/tracert_time_bench.sh: whole program runs against a routed
namespace path with many targets.

    tracert_time_bench.py PROGRAM PORT [SCENARIO...]

PROGRAM is a loopback test build of QuendalDiagTool; the local HTTPS services
run inside the client namespace on PORT and serve a network-test document with
24 IPv4 and 16 IPv6 targets on the destination. Path: client, routers r1 to r3
that answer, r4 that never answers, and the destination. Scenarios (all by
default):

  silent-limited   r4 and the destination silent, 1 s ICMP rate limits on the
                   routers for both families (net.ipv4.icmp_ratelimit and
                   net.ipv6.icmp.ratelimit 1000)
  silent-lifted    the same without rate limits
  ping-limited     silent-limited with ICMP sockets closed in the client
                   (ping_group_range "1 0"): the ping-command driver
  answering        every hop and the destination answer, no rate limits

Each scenario gets a fresh topology (the routers' rate-limit buckets start
full) and prints the wall time of the whole "-silent -nosend -output" run, the
collector's own time from the diagnostic log, and how many of the answering
router hops (3 per target, 120 in all) were recorded, plus the destinations
reached in the answering scenario.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

from https_services import HttpsServices
from netns_topology import Topology, in_namespace, skip_reason


IPV4 = ["10.80.0.%d" % k for k in range(1, 25)]
IPV6 = ["fd00:80::%x" % k for k in range(1, 17)]
SCENARIOS = ["silent-limited", "silent-lifted", "ping-limited", "answering"]


def run_scenario(program, port, scenario, work):
    answering = scenario == "answering"
    limited = scenario.endswith("-limited")
    with Topology(routers=3 if answering else 4) as topo:
        for router in topo.routers:
            topo.sh(router, "echo %d > /proc/sys/net/ipv4/icmp_ratelimit\n"
                            "echo %d > /proc/sys/net/ipv6/icmp/ratelimit"
                    % ((1000, 1000) if limited else (0, 0)))
        if not answering:
            topo.set_router_silent(4)
            topo.set_destination_silent()
        topo.sh(topo.client, "echo '%s' > /proc/sys/net/ipv4/ping_group_range"
                % ("1 0" if scenario.startswith("ping") else "0 2147483647"))
        topo.sh(topo.destination, "\n".join(
            ["ip addr add %s/32 dev lo" % a for a in IPV4] +
            ["ip -6 addr add %s/128 dev lo" % a for a in IPV6]))

        root = tempfile.mkdtemp(prefix="qdt-tracert-time-bench-", dir=work)
        services = HttpsServices(port=port, directory=os.path.join(root, "services"))
        in_namespace(topo.client, services.start)
        try:
            document = {"GameServers": [{"ip": a, "region": "eu"} for a in IPV4],
                        "ContentDeliveryNetwork": [{"url": a, "type": "game"} for a in IPV6]}
            services.configure({"networktest": {"body": json.dumps(document)}})
            home = os.path.join(root, "home")
            os.makedirs(home)
            output = os.path.join(root, "report.tar.gz")
            env = dict(os.environ, HOME=home, SSL_CERT_FILE=services.ca_file)
            start = time.monotonic()
            proc = topo.run(topo.client, [program, "-silent", "-nosend", "-output", output],
                            env=env, timeout=600)
            wall = time.monotonic() - start
        finally:
            services.stop()
        if not os.path.exists(output):
            raise RuntimeError("no archive: %s" % proc.stderr.decode(errors="replace"))
        with tarfile.open(output, mode="r:gz") as tar:
            tracert = json.loads(tar.extractfile("tracert.json").read())
            log = tar.extractfile("QuendalDiagTool.log").read().decode(errors="replace")
        match = re.search(r"collector \(tracert_proc\): stop, result=(-?\d+), (\d+) ms", log)
        collector_ms = int(match.group(2)) if match else -1
        result = int(match.group(1)) if match else None
        servers = tracert.get("servers", {})
        recorded = 0
        reached = 0
        missing = []
        for addresses, path in ((IPV4, topo.hops_ipv4), (IPV6, topo.hops_ipv6)):
            for address in addresses:
                hops = [h["ip"] for h in
                        servers.get(address, {}).get(address, {}).get("traceroute", [])]
                for k in range(3):
                    if k < len(hops) and hops[k] == path[k]:
                        recorded += 1
                    else:
                        missing.append("%s hop %d" % (address, k + 1))
                reached += 1 if hops and hops[-1] == address else 0
        if missing and os.environ.get("QDT_BENCH_VERBOSE"):
            print("  not recorded: " + ", ".join(missing))
            print("  " + "\n  ".join(line for line in log.splitlines() if "tracert" in line))
        shutil.rmtree(root, ignore_errors=True)
        return wall, collector_ms, result, recorded, reached


def main(argv):
    program, port = argv[1], int(argv[2])
    scenarios = argv[3:] or SCENARIOS
    reason = skip_reason()
    if reason:
        print("tracert_time_bench: cannot run: %s" % reason)
        return 1
    work = tempfile.mkdtemp(prefix="qdt-tracert-time-bench-")
    try:
        total = 3 * (len(IPV4) + len(IPV6))
        print("%-16s %10s %14s %8s %22s" % ("scenario", "wall", "collector", "result",
                                            "answering hops"))
        for scenario in scenarios:
            wall, collector_ms, result, recorded, reached = run_scenario(
                program, port, scenario, work)
            extra = ""
            if scenario == "answering":
                extra = ", %d of %d destinations reached" % (reached, len(IPV4) + len(IPV6))
            print("%-16s %8.2f s %11.3f s %8s %8d of %d (%.1f %%)%s"
                  % (scenario, wall, collector_ms / 1000.0, result, recorded, total,
                     100.0 * recorded / total, extra))
            sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
