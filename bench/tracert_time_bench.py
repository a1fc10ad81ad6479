"""Driver of bench/tracert_time_bench.sh: whole program runs against routed
namespace paths with many targets.

    tracert_time_bench.py PROGRAM PORT [SCENARIO...]

PROGRAM is a loopback test build of QuendalDiagTool; the local HTTPS services
run inside the client namespace on PORT and serve a network-test document that
lists the scenario's targets. Scenarios (all by default):

  silent-limited   24 IPv4 and 16 IPv6 targets behind routers r1 to r3 that
                   answer, r4 that never answers, and a destination that never
                   answers; 1 s ICMP rate limits on the routers for both
                   families (net.ipv4.icmp_ratelimit and
                   net.ipv6.icmp.ratelimit 1000)
  silent-lifted    the same without rate limits
  ping-limited     silent-limited with ICMP sockets closed in the client
                   (ping_group_range "1 0"): the ping-command driver
  answering        the 40 targets behind three routers, every hop and the
                   destination answer, no rate limits
  mixed            20 IPv4 servers 3 hops away (r1, r2, then the server)
                   beside 20 behind a 12-router path (r1 to r12, then the
                   server); routers 3-6 and 9-11 keep Linux's 1 s ICMP rate
                   limit, the others have none
  servers-64       64 IPv4 servers behind three routers, everything answers,
                   no rate limits: the recorded round trips against the
                   path's own (the median of 50 pings to each hop)
  servers-64-ping  servers-64 with ICMP sockets closed in the client: the
                   ping-command driver
  quality          a chain of 10 routers: 20 servers 3 hops away (beside
                   router 2) and 20 behind router 10; router 7 drops 15 % of
                   what it forwards toward the far servers (nftables numgen),
                   routers 2-4 keep Linux's 1 s ICMP rate limit. The program
                   with the socket driver, then with the ping driver (right
                   after it, as a player's second run), each with its
                   verdicts right and wrong and the far servers' measured
                   loss against the 15 % dropped; then `mtr -n -r -c 20` on
                   the same chain, to one far server alone and to all 40 at
                   once (one mtr each), with its loss at routers 2-4 and from
                   router 8 on
  spikes           a chain of 10 routers: 20 servers 3 hops away (beside
                   router 2) and 20 behind router 10; router 5's link toward
                   router 6 carries 10 Mbit/s through a 500 kB queue, and a
                   sender in the client's namespace sends 12 Mbit/s for 1.5 s
                   every 5 s past it (to a sink behind router 6), so the far
                   servers' round trips rise to about 300 ms a third of the
                   time, without loss; no router limits its answers. The
                   program with the socket driver, then with the ping driver,
                   each with its wall time, its verdicts right and wrong (near:
                   "ok"; far: "spikes" from hop 6) and the far servers'
                   figures; then `mtr -n -r -c 20` to one far server alone and
                   to all 40 at once, with its worst and deviation at hops 5
                   and 6 and at the far server

Each scenario gets fresh namespaces (the routers' rate-limit buckets start
full) and prints the wall time of the whole "-silent -nosend -output" run, the
collector's own time from the diagnostic log, and how many of the answering
routers (one per target and hop) were recorded; the answering scenarios also
count the destinations reached, and servers-64 prints the recorded round trips
and the destinations' echo round trips over the window beside the path's.
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

from https_services import HttpsServices
from netns_topology import Topology, in_namespace, skip_reason


IPV4 = ["10.80.0.%d" % k for k in range(1, 25)]
IPV6 = ["fd00:80::%x" % k for k in range(1, 17)]
SCENARIOS = ["silent-limited", "silent-lifted", "ping-limited", "answering", "mixed",
             "servers-64", "servers-64-ping", "quality", "spikes"]
QUALITY_DROP = 15  # percent router 7 drops toward the far servers
SPIKES_SLOW_ROUTER = 5  # its link toward router 6 is the slow one
LIMITED = (1000, 1000)
LIFTED = (0, 0)


def set_rate_limits(topo, routers, limits):
    for router in routers:
        topo.sh(router, "echo %d > /proc/sys/net/ipv4/icmp_ratelimit\n"
                        "echo %d > /proc/sys/net/ipv6/icmp/ratelimit" % limits)


def add_addresses(topo, namespace, ipv4, ipv6=()):
    topo.sh(namespace, "\n".join(["ip addr add %s/32 dev lo" % a for a in ipv4] +
                                 ["ip -6 addr add %s/128 dev lo" % a for a in ipv6]))


class Scenario:
    """A built topology, its targets and, per target, the routers that answer
    on its path (hop order) and whether the destination answers."""

    def __init__(self, topo, targets, routers_of, destination_answers):
        self.topo = topo
        self.targets = targets
        self.routers_of = routers_of
        self.destination_answers = destination_answers


def build(stack, name):
    """Builds the scenario's namespaces (entered into stack) and returns a Scenario."""
    servers_64 = name.startswith("servers-64")
    answering = name == "answering" or servers_64
    if name == "mixed":
        topo = stack(Topology(routers=12))
        limited = [topo.routers[j - 1] for j in (3, 4, 5, 6, 9, 10, 11)]
        set_rate_limits(topo, topo.routers, LIFTED)
        set_rate_limits(topo, limited, LIMITED)
        near = ["10.81.0.%d" % k for k in range(1, 21)]
        far = ["10.80.0.%d" % k for k in range(1, 21)]
        side = topo.add_side_destination(2, "10.81.0.0/24")
        add_addresses(topo, side, near)
        add_addresses(topo, topo.destination, far)
        topo.sh(topo.client, "echo '0 2147483647' > /proc/sys/net/ipv4/ping_group_range")
        # The two kinds of server alternate, as in a player's table.
        targets = [t for pair in zip(near, far) for t in pair]
        routers_of = {t: topo.hops_ipv4[:2] for t in near}
        routers_of.update({t: topo.hops_ipv4[:12] for t in far})
        return Scenario(topo, targets, routers_of, True)
    if name == "quality":
        topo = stack(Topology(routers=10))
        set_rate_limits(topo, topo.routers, LIFTED)
        set_rate_limits(topo, [topo.routers[j - 1] for j in (2, 3, 4)], LIMITED)
        near = ["10.81.0.%d" % k for k in range(1, 21)]
        far = ["10.80.0.%d" % k for k in range(1, 21)]
        side = topo.add_side_destination(2, "10.81.0.0/24")
        add_addresses(topo, side, near)
        add_addresses(topo, topo.destination, far)
        topo.set_router_loss(7, QUALITY_DROP, toward=["10.80.0.0/24"])
        targets = [t for pair in zip(near, far) for t in pair]
        routers_of = {t: topo.hops_ipv4[:2] for t in near}
        routers_of.update({t: topo.hops_ipv4[:10] for t in far})
        scenario = Scenario(topo, targets, routers_of, True)
        scenario.near, scenario.far = near, far
        return scenario
    if name == "spikes":
        topo = stack(Topology(routers=10))
        set_rate_limits(topo, topo.routers, LIFTED)
        near = ["10.81.0.%d" % k for k in range(1, 21)]
        far = ["10.80.0.%d" % k for k in range(1, 21)]
        side = topo.add_side_destination(2, "10.81.0.0/24")
        add_addresses(topo, side, near)
        add_addresses(topo, topo.destination, far)
        topo.shape_link(SPIKES_SLOW_ROUTER, 10000, 500000)
        topo.add_sink(SPIKES_SLOW_ROUTER + 1, "10.82.0.0/24")
        targets = [t for pair in zip(near, far) for t in pair]
        routers_of = {t: topo.hops_ipv4[:2] for t in near}
        routers_of.update({t: topo.hops_ipv4[:10] for t in far})
        scenario = Scenario(topo, targets, routers_of, True)
        scenario.near, scenario.far = near, far
        return scenario
    topo = stack(Topology(routers=3 if answering else 4))
    set_rate_limits(topo, topo.routers, LIMITED if name.endswith("-limited") else LIFTED)
    if not answering:
        topo.set_router_silent(4)
        topo.set_destination_silent()
    topo.sh(topo.client, "echo '%s' > /proc/sys/net/ipv4/ping_group_range"
            % ("1 0" if "ping" in name.split("-") else "0 2147483647"))
    if servers_64:
        ipv4, ipv6 = ["10.80.0.%d" % k for k in range(1, 65)], []
    else:
        ipv4, ipv6 = IPV4, IPV6
    add_addresses(topo, topo.destination, ipv4, ipv6)
    routers_of = {t: topo.hops_ipv4[:3] for t in ipv4}
    routers_of.update({t: topo.hops_ipv6[:3] for t in ipv6})
    return Scenario(topo, ipv4 + ipv6, routers_of, answering)


def path_round_trips(topo, hops):
    """Median round trip in ms to each of hops from the client (50 pings)."""
    medians = []
    for hop in hops:
        proc = topo.run(topo.client, ["ping", "-n", "-q", "-c", "50", "-i", "0.002", hop],
                        timeout=60)
        times = re.findall(r"= [0-9.]+/([0-9.]+)/", proc.stdout.decode())
        medians.append(float(times[0]) if times else float("nan"))
    return medians


def run_program(program, port, scenario, work):
    topo = scenario.topo
    root = tempfile.mkdtemp(prefix="qdt-tracert-time-bench-", dir=work)
    services = HttpsServices(port=port, directory=os.path.join(root, "services"))
    in_namespace(topo.client, services.start)
    try:
        document = {"GameServers": [{"ip": a, "region": "eu"} for a in scenario.targets
                                    if ":" not in a],
                    "ContentDeliveryNetwork": [{"url": a, "type": "game"}
                                               for a in scenario.targets if ":" in a]}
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
    shutil.rmtree(root, ignore_errors=True)
    return wall, tracert, log


def count_routers(scenario, servers):
    """(recorded, total, reached, missing) of the answering routers."""
    recorded = total = reached = 0
    missing = []
    for target in scenario.targets:
        hops = servers.get(target, {}).get(target, {}).get("traceroute", [])
        ips = [h["ip"] for h in hops]
        for k, router in enumerate(scenario.routers_of[target]):
            total += 1
            if k < len(ips) and ips[k] == router:
                recorded += 1
            else:
                missing.append("%s hop %d" % (target, k + 1))
        reached += 1 if ips and ips[-1] == target else 0
    return recorded, total, reached, missing


def judge_verdicts(scenario, servers):
    """Verdicts right and wrong: a near server is "ok"; a far one "loss" from
    a hop behind router 7 (8 to 11). Returns (right, wrong texts, far losses,
    intervals that hold the dropped loss)."""
    right = 0
    wrong = []
    losses = []
    held = 0
    for target in scenario.targets:
        verdict = servers.get(target, {}).get(target, {}).get("verdict", {})
        kind, hop = verdict.get("kind"), verdict.get("from_hop")
        if target in scenario.near:
            good = kind == "ok"
        else:
            good = kind == "loss" and 8 <= (hop or 0) <= 11
            if "loss_percent" in verdict:
                losses.append(verdict["loss_percent"])
                low, high = verdict["loss_ci95"]
                held += 1 if low <= QUALITY_DROP <= high else 0
        if good:
            right += 1
        else:
            wrong.append("%s: %s from %s" % (target, kind, hop))
    return right, wrong, losses, held


MTR_LINE = re.compile(r"^\s*(\d+)\.\|--\s+(\S+)\s+([0-9.]+)%")


def mtr_losses(text):
    """{hop: loss percent} of one `mtr -r` report."""
    losses = {}
    for line in text.splitlines():
        match = MTR_LINE.match(line)
        if match:
            losses[int(match.group(1))] = float(match.group(3))
    return losses


def run_mtr(topo, targets):
    """Runs `mtr -n -r -c 20` to every target at once in the client
    namespace; returns (wall seconds, [per-hop losses of each report])."""
    start = time.monotonic()
    procs = [subprocess.Popen(topo.exec_prefix(topo.client) +
                              ["mtr", "-n", "-r", "-c", "20", target],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
             for target in targets]
    reports = [mtr_losses(proc.communicate(timeout=300)[0].decode(errors="replace"))
               for proc in procs]
    return time.monotonic() - start, reports


def mean(values):
    return sum(values) / len(values) if values else float("nan")


def print_mtr(label, wall, reports):
    near = [r for r in reports if len(r) <= 3]
    far = [r for r in reports if len(r) > 3]
    routers_2_4 = [r[h] for r in reports for h in (2, 3, 4) if h in r and (h < 3 or r in far)]
    behind = [r[h] for r in far for h in range(8, 12) if h in r]
    print("  %-24s %7.2f s: loss at routers 2-4 %.1f %% (max %.0f %%), from hop 8 on %.1f %% "
          "(%d near, %d far reports)"
          % (label, wall, mean(routers_2_4), max(routers_2_4 or [float("nan")]), mean(behind),
             len(near), len(far)))


def run_quality(program, port, scenario, work):
    topo = scenario.topo
    for driver, ping_range in (("socket", "0 2147483647"), ("ping", "1 0")):
        topo.sh(topo.client, "echo '%s' > /proc/sys/net/ipv4/ping_group_range" % ping_range)
        wall, tracert, log = run_program(program, port, scenario, work)
        servers = tracert.get("servers", {})
        recorded, total, reached, missing = count_routers(scenario, servers)
        right, wrong, losses, held = judge_verdicts(scenario, servers)
        match = re.search(r"collector \(tracert_proc\): stop, result=(-?\d+), (\d+) ms", log)
        collector_ms = int(match.group(2)) if match else -1
        print("%-16s %8.2f s %11.3f s %8s %8d of %d (%.1f %%), %d of %d destinations reached"
              % ("quality-" + driver, wall, collector_ms / 1000.0,
                 match.group(1) if match else None, recorded, total, 100.0 * recorded / total,
                 reached, len(scenario.targets)))
        print("  verdicts right: %d of %d%s" % (right, len(scenario.targets),
                                                 "; wrong: " + ", ".join(wrong) if wrong else ""))
        print("  far servers' loss: mean %.1f %% (min %.1f, max %.1f) against %d %% dropped; "
              "95 %% interval holds it for %d of %d"
              % (mean(losses), min(losses or [float("nan")]), max(losses or [float("nan")]),
                 QUALITY_DROP, held, len(losses)))
        if missing and os.environ.get("QDT_BENCH_VERBOSE"):
            print("  not recorded: " + ", ".join(missing))
    topo.sh(topo.client, "echo '0 2147483647' > /proc/sys/net/ipv4/ping_group_range")
    wall, reports = run_mtr(topo, scenario.far[:1])
    print_mtr("mtr -r -c 20, one far", wall, reports)
    wall, reports = run_mtr(topo, scenario.targets)
    print_mtr("mtr -r -c 20, forty", wall, reports)
    sys.stdout.flush()


def judge_spikes(scenario, servers):
    """Verdicts right and wrong: a near server "ok"; a far one "spikes" from
    hop 6. Returns (right, wrong texts, the far servers' quality figures)."""
    right = 0
    wrong = []
    figures = []
    for target in scenario.targets:
        per_address = servers.get(target, {}).get(target, {})
        verdict = per_address.get("verdict", {})
        kind, hop = verdict.get("kind"), verdict.get("from_hop")
        if target in scenario.near:
            good = kind == "ok"
        else:
            good = kind == "spikes" and hop == SPIKES_SLOW_ROUTER + 1
            figures.append(per_address.get("quality", {}))
        if good:
            right += 1
        else:
            wrong.append("%s: %s from %s" % (target, kind, hop))
    return right, wrong, figures


MTR_SPREAD_LINE = re.compile(r"^\s*(\d+)\.\|--\s+(\S+)\s+([0-9.]+)%\s+(\d+)"
                             r"\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)")


def run_mtr_spread(topo, targets):
    """Runs `mtr -n -r -c 20` to every target at once in the client
    namespace; returns (wall seconds, [{hop: (worst, stdev)} of each report])."""
    start = time.monotonic()
    procs = [subprocess.Popen(topo.exec_prefix(topo.client) +
                              ["mtr", "-n", "-r", "-c", "20", target],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
             for target in targets]
    reports = []
    for proc in procs:
        text = proc.communicate(timeout=300)[0].decode(errors="replace")
        spread = {}
        for line in text.splitlines():
            match = MTR_SPREAD_LINE.match(line)
            if match:
                spread[int(match.group(1))] = (float(match.group(8)), float(match.group(9)))
        reports.append(spread)
    return time.monotonic() - start, reports


def print_mtr_spread(label, wall, reports, far_hop):
    far = [r for r in reports if len(r) > 3]
    parts = []
    for hop, name in ((SPIKES_SLOW_ROUTER, "hop 5"), (SPIKES_SLOW_ROUTER + 1, "hop 6"),
                      (far_hop, "far server")):
        worst = [r[hop][0] for r in far if hop in r]
        stdev = [r[hop][1] for r in far if hop in r]
        parts.append("%s Wrst %.0f ms StDev %.0f ms" % (name, mean(worst), mean(stdev)))
    print("  %-24s %7.2f s: %s (means of %d far reports)"
          % (label, wall, "; ".join(parts), len(far)))


def run_spikes(program, port, scenario, work):
    topo = scenario.topo
    for driver, ping_range in (("socket", "0 2147483647"), ("ping", "1 0")):
        topo.sh(topo.client, "echo '%s' > /proc/sys/net/ipv4/ping_group_range" % ping_range)
        drops = topo.link_drops(SPIKES_SLOW_ROUTER)
        burst = topo.start_burst_source(topo.client, "10.82.0.1", 12000000, 1.5, 5.0)
        try:
            wall, tracert, log = run_program(program, port, scenario, work)
        finally:
            burst.stop()
        servers = tracert.get("servers", {})
        recorded, total, reached, _ = count_routers(scenario, servers)
        right, wrong, figures = judge_spikes(scenario, servers)
        match = re.search(r"collector \(tracert_proc\): stop, result=(-?\d+), (\d+) ms", log)
        collector_ms = int(match.group(2)) if match else -1
        print("%-16s %8.2f s %11.3f s %8s %8d of %d (%.1f %%), %d of %d destinations reached"
              % ("spikes-" + driver, wall, collector_ms / 1000.0,
                 match.group(1) if match else None, recorded, total, 100.0 * recorded / total,
                 reached, len(scenario.targets)))
        print("  verdicts right: %d of %d%s" % (right, len(scenario.targets),
                                                 "; wrong: " + ", ".join(wrong) if wrong else ""))
        print("  far servers: p50 %.1f ms, p95 %.1f ms, worst %.1f ms (means); %d echo probes "
              "each at least; slow link dropped %d packets"
              % (mean([q.get("p50_ms", 0) for q in figures]),
                 mean([q.get("p95_ms", 0) for q in figures]),
                 mean([q.get("worst_ms", 0) for q in figures]),
                 min([q.get("sent", 0) for q in figures] or [0]),
                 topo.link_drops(SPIKES_SLOW_ROUTER) - drops))
    topo.sh(topo.client, "echo '0 2147483647' > /proc/sys/net/ipv4/ping_group_range")
    burst = topo.start_burst_source(topo.client, "10.82.0.1", 12000000, 1.5, 5.0)
    try:
        wall, reports = run_mtr_spread(topo, scenario.far[:1])
        print_mtr_spread("mtr -r -c 20, one far", wall, reports, 11)
        wall, reports = run_mtr_spread(topo, scenario.targets)
        print_mtr_spread("mtr -r -c 20, forty", wall, reports, 11)
    finally:
        burst.stop()
    sys.stdout.flush()


def run_scenario(program, port, name, work):
    entered = []

    def stack(topo):
        topo.__enter__()
        entered.append(topo)
        return topo

    try:
        scenario = build(stack, name)
        if name == "quality":
            run_quality(program, port, scenario, work)
            return
        if name == "spikes":
            run_spikes(program, port, scenario, work)
            return
        wall, tracert, log = run_program(program, port, scenario, work)
        path_ms = (path_round_trips(scenario.topo, scenario.topo.hops_ipv4)
                   if name.startswith("servers-64") else None)
    finally:
        for topo in reversed(entered):
            topo.__exit__(None, None, None)

    match = re.search(r"collector \(tracert_proc\): stop, result=(-?\d+), (\d+) ms", log)
    collector_ms = int(match.group(2)) if match else -1
    result = int(match.group(1)) if match else None
    servers = tracert.get("servers", {})
    recorded = 0
    total = 0
    reached = 0
    missing = []
    round_trips = {}  # hop limit: recorded times
    for target in scenario.targets:
        hops = servers.get(target, {}).get(target, {}).get("traceroute", [])
        ips = [h["ip"] for h in hops]
        for k, router in enumerate(scenario.routers_of[target]):
            total += 1
            if k < len(ips) and ips[k] == router:
                recorded += 1
            else:
                missing.append("%s hop %d" % (target, k + 1))
        reached += 1 if ips and ips[-1] == target else 0
        for hop in hops:
            if hop["ip"] != "*":
                round_trips.setdefault(hop["ttl"], []).append(hop["roundtrip_millis"])
    if missing and os.environ.get("QDT_BENCH_VERBOSE"):
        print("  not recorded: " + ", ".join(missing))
        print("  " + "\n  ".join(line for line in log.splitlines() if "tracert" in line))
    line = "%-16s %8.2f s %11.3f s %8s %8d of %d (%.1f %%)" % (
        name, wall, collector_ms / 1000.0, result, recorded, total, 100.0 * recorded / total)
    if scenario.destination_answers:
        line += ", %d of %d destinations reached" % (reached, len(scenario.targets))
    print(line)
    if path_ms is not None:
        for ttl in sorted(round_trips):
            times = round_trips[ttl]
            path = path_ms[min(ttl, len(path_ms)) - 1]
            over = sum(1 for t in times if t > path + 1.0)
            print("    hop %d: path %.3f ms; recorded median %g ms, max %d ms, "
                  "%d of %d more than 1 ms above the path's"
                  % (ttl, path, statistics.median(times), max(times), over, len(times)))
        # The destinations' echo round trips over the sampling window.
        qualities = [servers.get(t, {}).get(t, {}).get("quality", {}) for t in scenario.targets]
        p95s = [q["p95_ms"] for q in qualities if "p95_ms" in q]
        if p95s:
            path = path_ms[-1]
            print("    window: %d of %d destinations measured, %d echo probes; p95 median %.3f "
                  "ms, max %.3f ms; worst max %.3f ms; %d with p95 more than 1 ms above the "
                  "path's"
                  % (len(p95s), len(scenario.targets), sum(q.get("sent", 0) for q in qualities),
                     statistics.median(p95s), max(p95s),
                     max(q.get("worst_ms", 0) for q in qualities),
                     sum(1 for p in p95s if p > path + 1.0)))
    sys.stdout.flush()


def main(argv):
    program, port = argv[1], int(argv[2])
    scenarios = argv[3:] or SCENARIOS
    unknown = [s for s in scenarios if s not in SCENARIOS]
    if unknown:
        print("tracert_time_bench: unknown scenario: %s (known: %s)"
              % (" ".join(unknown), " ".join(SCENARIOS)))
        return 2
    reason = skip_reason()
    if reason:
        print("tracert_time_bench: cannot run: %s" % reason)
        return 1
    work = tempfile.mkdtemp(prefix="qdt-tracert-time-bench-")
    try:
        print("%-16s %10s %14s %8s %22s" % ("scenario", "wall", "collector", "result",
                                            "answering routers"))
        for name in scenarios:
            run_scenario(program, port, name, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
