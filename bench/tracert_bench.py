"""Driver of bench/tracert_bench.sh: builds the namespace path and times the tools.

    tracert_bench.py TRACERT_BENCH_PROGRAM [ROUNDS]
"""
import json
import shutil
import subprocess
import sys
import time

from netns_topology import Topology, skip_reason

ROUTERS = 5  # six hops: five routers and the destination
ADDRESSES = ["10.78.0.%d" % k for k in range(1, 11)]


def timed(topo, args, timeout=600):
    start = time.monotonic()
    proc = topo.run(topo.client, args, timeout=timeout)
    return time.monotonic() - start, proc


def measure(topo, program):
    """Returns {tool: seconds} for the ten addresses, and our hop counts."""
    seconds, proc = timed(topo, [program] + ADDRESSES)
    report = json.loads(proc.stdout)
    if report["rc"] != 0:
        raise RuntimeError("collector failed: %s" % report)
    times = {"tracert_bench": seconds}
    for name, args in (("traceroute", ["traceroute", "-n", "-q", "1", "-N", "16"]),
                       ("mtr", ["mtr", "-n", "-r", "-c", "1"])):
        total = 0.0
        for address in ADDRESSES:
            elapsed, proc = timed(topo, args + [address])
            if proc.returncode != 0:
                raise RuntimeError("%s %s failed: %s" % (name, address, proc.stderr))
            total += elapsed
        times[name] = total
    return times, report["hops"]


def main(argv):
    program = argv[1]
    rounds = int(argv[2]) if len(argv) > 2 else 1
    reason = skip_reason()
    for tool in ("traceroute", "mtr"):
        if not shutil.which(tool):
            reason = reason or "%s is not installed" % tool
    if reason:
        print("tracert_bench: cannot run: %s" % reason)
        return 1
    with Topology(routers=ROUTERS) as topo:
        topo.run(topo.client, ["/bin/sh", "-c",
                               "echo '0 2147483647' > /proc/sys/net/ipv4/ping_group_range"])
        for address in ADDRESSES:
            topo.run(topo.destination, ["ip", "addr", "add", address + "/32", "dev", "lo"])
        scenarios = [("every hop answering", 6), ("last two hops silent", 8)]
        for index, (scenario, expected_hops) in enumerate(scenarios):
            if index == 1:
                topo.set_router_silent(ROUTERS)
                # The destination drops everything: no echo reply, no port
                # unreachable for traceroute's UDP probes.
                subprocess.run(topo.exec_prefix(topo.destination) + ["nft", "-f", "-"],
                               input=b"table inet bench_silent {\n"
                                     b"  chain c { type filter hook input priority 0; "
                                     b"policy drop; }\n}\n", check=True)
            for round_number in range(1, rounds + 1):
                times, hops = measure(topo, program)
                if any(h != expected_hops for h in hops):
                    raise RuntimeError("unexpected hop counts %s" % hops)
                ours = times["tracert_bench"]
                print("%s (round %d), ten addresses, %d hop objects each:"
                      % (scenario, round_number, expected_hops))
                print("  %-26s %7.2f s" % ("socket driver", ours))
                for tool, label in (("traceroute", "traceroute -n -q 1 -N 16"),
                                    ("mtr", "mtr -n -r -c 1")):
                    print("  %-26s %7.2f s   ratio to the socket driver %.2f"
                          % (label, times[tool], times[tool] / ours))
                sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
