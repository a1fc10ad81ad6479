"""Driver of bench/commit_point_bench.sh: what the upload's commit point costs.

    commit_point_bench.py NAME_PREFIX PORT ROUNDS PROGRAM[=LABEL]...

Two network namespaces, NAME_PREFIX-c (the program) and NAME_PREFIX-s (the
local HTTPS services on 10.79.0.2:PORT, sending without Nagle's wait as web
servers do), joined by a path this process makes: each namespace has a TUN
device (10.79.0.1 and 10.79.0.2), and a thread here reads every packet from
one and writes it into the other RTT/2 later, in order, in both directions.
TCP runs end to end over it: what the program's socket sees acknowledged is
what the server acknowledged, a round trip later, as on a real path (a relay
that ended the TCP connection itself would acknowledge at once). No loss; a
link "RTT@KBIT" also sends what the client sends at KBIT kbit/s through a
queue without bound (a slow uplink with a deep buffer), and cuts the sizes
to what it carries in about 5 s. In the client namespace nftables sends
loopback connections to PORT (the test build's "localhost:PORT") on to
10.79.0.2. Links, sizes and protocols: QDT_BENCH_LINKS (default "0 20 50 100
50@2000 50@64", ms), QDT_BENCH_SIZES (bytes, default "16000 600000"),
QDT_BENCH_PROTOCOLS ("http/1.1 h2"); QDT_BENCH_TRACE_DIR keeps every run's
packet trace there.

Each run is "-resend -silent -verbose" with one kept report of a given size
(random bytes, so TLS and gzip leave it as large): the program then does
nothing but that upload, through the same read callback and commit point as
a new report's. The thread notes the time of every packet of PORT as the
client sees it (when it left the client, when it reached it). Printed per
link, report size, protocol and program (the median of ROUNDS runs,
programs taking turns; the first program is the baseline):

  ping/syn        the path's round trip: ping's average of 5, and the TCP
                  handshake of the upload's connection
  due->went       the diagnostic log's "N ms after they were due" (from the
                  read callback's first call for the held-back bytes until
                  they went; it includes the time the socket's queue took to
                  leave, which the upload waits for with or without a commit
                  point); programs without a commit point print "-"
  rest->held      on the wire: from the last full-sized segment of the
                  request leaving the client to its last one leaving (the
                  held-back bytes); 0 when the last segment is a full one
  ack->held       the part of rest->held after the server's acknowledgement
                  of that segment reached the client (the program's own delay)
  upload          from the upload connection's SYN to the first byte of the
                  server's answer at the client
  run             the program's wall time (start to exit)
  extra, RTTs     upload less the baseline's, in ms and in handshake RTTs

Everything is removed at the end (the namespaces also by the calling script's
trap, under NAME_PREFIX).
"""
import fcntl
import os
import re
import select
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from collections import deque

from https_services import HttpsServices
from netns_topology import in_namespace, send_loopback_port_to

CLIENT_ADDRESS = "10.79.0.1"
SERVER_ADDRESS = "10.79.0.2"
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
SYN, ACK, FIN, RST = 0x02, 0x10, 0x01, 0x04
# Body segments larger than this are the bulk; the held-back bytes travel in
# one TLS record of 16 bytes and its overhead (under 64 bytes).
BULK = 100
# Parts of one answer of the server reach the client closer together than this.
BURST_GAP = 0.005
DUE = re.compile(rb"last 16 bytes went once the server acknowledged the rest, (\d+) ms after "
                 rb"they were due")
CLIENT_TO_SERVER, SERVER_TO_CLIENT = 0, 1


def sh(namespace, script):
    subprocess.run(["ip", "netns", "exec", namespace, "/bin/sh", "-ec", script], check=True,
                   stdin=subprocess.DEVNULL, timeout=30)


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


class DelayPath:
    """Packets read from one TUN device go into the other after `delay`
    seconds, in order; with `rate` (bits a second), what the client sends
    first leaves one packet after the other at that rate, from a queue
    without bound (a slow uplink with a deep buffer). TCP packets of `port`
    are noted as (client time, direction, client port, flags, seq, ack,
    payload length)."""

    def __init__(self, client_fd, server_fd, port):
        self.fds = (client_fd, server_fd)
        self.port = port
        self.delay = 0.0
        self.rate = 0
        self.uplink_free = 0.0
        self.queues = (deque(), deque())
        self.trace = []
        self.lock = threading.Lock()
        self.wake_r, self.wake_w = os.pipe()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def note(self, now, direction, packet):
        if len(packet) < 40 or packet[0] >> 4 != 4 or packet[9] != 6:
            return
        ihl = (packet[0] & 0x0F) * 4
        total = struct.unpack_from("!H", packet, 2)[0]
        sport, dport, seq, ack, offset, flags = struct.unpack_from("!HHIIBB", packet, ihl)
        if self.port not in (sport, dport):
            return
        client_port = sport if direction == CLIENT_TO_SERVER else dport
        length = total - ihl - (offset >> 4) * 4
        with self.lock:
            self.trace.append((now, direction, client_port, flags, seq, ack, length))

    def take_trace(self):
        with self.lock:
            trace, self.trace = self.trace, []
        return trace

    def run(self):
        while True:
            now = time.monotonic()
            for direction in (CLIENT_TO_SERVER, SERVER_TO_CLIENT):
                queue = self.queues[direction]
                while queue and queue[0][0] <= now:
                    _, packet = queue.popleft()
                    try:
                        os.write(self.fds[1 - direction], packet)
                    except OSError:
                        pass  # a full device queue drops it, as a link would
                    if direction == SERVER_TO_CLIENT:
                        self.note(now, direction, packet)
            dues = [q[0][0] for q in self.queues if q]
            timeout = max(0.0, min(dues) - time.monotonic()) if dues else None
            ready, _, _ = select.select([self.fds[0], self.fds[1], self.wake_r], [], [], timeout)
            for fd in ready:
                if fd == self.wake_r:
                    return
                direction = CLIENT_TO_SERVER if fd == self.fds[0] else SERVER_TO_CLIENT
                while True:
                    try:
                        packet = os.read(fd, 65536)
                    except BlockingIOError:
                        break
                    now = time.monotonic()
                    leaves = now
                    if direction == CLIENT_TO_SERVER:
                        self.note(now, direction, packet)
                        if self.rate:
                            leaves = max(now, self.uplink_free) + len(packet) * 8.0 / self.rate
                            self.uplink_free = leaves
                    self.queues[direction].append((leaves + self.delay, packet))

    def stop(self):
        os.write(self.wake_w, b"x")
        self.thread.join(timeout=5)


def ping_rtt(client):
    out = subprocess.run(["ip", "netns", "exec", client, "ping", "-n", "-q", "-c", "5", "-i",
                          "0.2", SERVER_ADDRESS], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, text=True, timeout=30).stdout
    match = re.search(r"= [\d.]+/([\d.]+)/", out)
    return float(match.group(1)) if match else float("nan")


def upload_figures(trace):
    """Figures of the upload in one run's trace (milliseconds), or None.

    The upload is the connection that carried the most; sequence numbers are
    taken from its SYNs, and only first sendings count. The program closes
    the connection as soon as the answer came: the answer is the last burst
    of the server's data before the client's FIN (the server sends without
    waiting, so the parts of its answer arrive together), the request ends
    with the last byte the client sent before that burst, and the answer
    begins with the first data of the server that acknowledges that end
    (the server's session tickets come earlier)."""
    sent = {}
    for packet in trace:
        if packet[1] == CLIENT_TO_SERVER:
            sent[packet[2]] = sent.get(packet[2], 0) + packet[6]
    if not sent:
        return None
    port = max(sent, key=sent.get)
    packets = [p for p in trace if p[2] == port]
    syn = next((p for p in packets if p[1] == CLIENT_TO_SERVER and p[3] & SYN), None)
    syn_ack = next((p for p in packets if p[1] == SERVER_TO_CLIENT and p[3] & SYN), None)
    if syn is None or syn_ack is None:
        return None
    close = next((p[0] for p in packets if p[1] == CLIENT_TO_SERVER and p[3] & (FIN | RST)),
                 float("inf"))

    def relative(number, start):
        return (number - start) & 0xFFFFFFFF

    def first_sendings(direction, own, other):
        kept = []  # (time, start, end, what it acknowledged)
        highest = 0
        for p in packets:
            if p[1] == direction and p[6] > 0:
                start = relative(p[4], own[4])
                if start + p[6] > highest:
                    kept.append((p[0], start, start + p[6], relative(p[5], other[4])))
                    highest = start + p[6]
        return kept

    data = first_sendings(CLIENT_TO_SERVER, syn, syn_ack)
    answers = [a for a in first_sendings(SERVER_TO_CLIENT, syn_ack, syn) if a[0] < close]
    if not data or not answers:
        return None
    burst = len(answers) - 1
    while burst > 0 and answers[burst][0] - answers[burst - 1][0] < BURST_GAP:
        burst -= 1
    before = [d for d in data if d[0] < answers[burst][0]]
    if not before:
        return None
    request_end = before[-1][2]
    answer = next((a[0] for a in answers if a[3] >= request_end), answers[burst][0])
    # The segment that ended the request, and the last full one before it.
    final = before[-1]
    bulk = [d for d in data if d[2] - d[1] > BULK and d[0] <= final[0]]
    figures = {"syn": (syn_ack[0] - syn[0]) * 1000.0, "upload": (answer - syn[0]) * 1000.0,
               "rest_held": 0.0, "ack_held": None}
    if final[2] - final[1] <= BULK and bulk:
        rest = bulk[-1]
        figures["rest_held"] = (final[0] - rest[0]) * 1000.0
        acked = next((p[0] for p in packets if p[1] == SERVER_TO_CLIENT and p[0] >= rest[0] and
                      relative(p[5], syn[4]) >= rest[2]), None)
        if acked is not None and acked <= final[0]:
            figures["ack_held"] = (final[0] - acked) * 1000.0
    return figures


def plant(state, size):
    report_id = os.urandom(16).hex()
    folder = os.path.join(state, "QuendalDiagTool", "unsent")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, report_id + ".envelope")
    with open(path, "wb") as f:
        f.write(b'{"event_id":"%s"}\n' % report_id.encode() + os.urandom(size))
    os.chmod(path, 0o600)
    return report_id


def one_run(client, program, services, path, root, size):
    state = tempfile.mkdtemp(dir=root)
    home = tempfile.mkdtemp(dir=root)
    report_id = plant(state, size)
    env = dict(os.environ, HOME=home, XDG_STATE_HOME=state)
    env.update(services.client_env())
    path.take_trace()
    start = time.monotonic()
    proc = subprocess.run(["ip", "netns", "exec", client, program, "-resend", "-silent",
                           "-verbose"], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    run = (time.monotonic() - start) * 1000.0
    time.sleep(0.05 + 2 * path.delay)  # the last packets through the path
    trace = path.take_trace()
    if proc.returncode != 0 or report_id.encode() + b"\n" not in proc.stdout:
        raise RuntimeError("%s: exit %d, not delivered: %s" % (program, proc.returncode,
                                                               proc.stderr.decode()[-300:]))
    if os.environ.get("QDT_BENCH_TRACE_DIR"):
        name = "%s-%dms-%d-%s.trace" % (os.path.basename(os.path.dirname(program)),
                                        round(path.delay * 2000), size, report_id[:8])
        with open(os.path.join(os.environ["QDT_BENCH_TRACE_DIR"], name), "w") as f:
            base = trace[0][0] if trace else 0
            for t, direction, port, flags, seq, ack, length in trace:
                f.write("%9.3f %s %5d %02x seq %10d ack %10d len %d\n" % (
                    (t - base) * 1000, "->" if direction == CLIENT_TO_SERVER else "<-", port,
                    flags, seq, ack, length))
    figures = upload_figures(trace)
    if figures is None:
        raise RuntimeError("no upload seen on the path")
    figures["run"] = run
    due = DUE.search(proc.stdout)
    figures["due"] = float(due.group(1)) if due else None
    return figures


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def cell(value):
    return "-" if value is None else "%.0f" % value


def main(argv):
    prefix, port, rounds = argv[1], int(argv[2]), int(argv[3])
    programs = []
    for arg in argv[4:]:
        program, _, label = arg.partition("=")
        programs.append((program, label or os.path.basename(program)))
    links = []  # (round trip in ms, uplink rate in kbit/s, 0: none)
    for text in os.environ.get("QDT_BENCH_LINKS", "0 20 50 100 50@2000 50@64").split():
        rtt, _, rate = text.partition("@")
        links.append((int(rtt), int(rate or 0)))
    sizes = [int(v) for v in os.environ.get("QDT_BENCH_SIZES", "16000 600000").split()]
    protocols = os.environ.get("QDT_BENCH_PROTOCOLS", "http/1.1 h2").split()
    client, server = prefix + "-c", prefix + "-s"
    root = tempfile.mkdtemp(prefix="qdt-commit-bench-")
    made = []
    fds = []
    path = None
    services = None
    try:
        for name in (client, server):
            subprocess.run(["ip", "netns", "add", name], check=True, timeout=30)
            made.append(name)
        fds.append(in_namespace(client, lambda: open_tun("cpb0")))
        fds.append(in_namespace(server, lambda: open_tun("cpb0")))
        sh(client, "ip link set lo up\n"
                   "ip addr add %s/32 dev cpb0\nip link set cpb0 up\n"
                   "ip route add %s/32 dev cpb0" % (CLIENT_ADDRESS, SERVER_ADDRESS))
        sh(server, "ip link set lo up\n"
                   "ip addr add %s/32 dev cpb0\nip link set cpb0 up\n"
                   "ip route add %s/32 dev cpb0" % (SERVER_ADDRESS, CLIENT_ADDRESS))
        send_loopback_port_to(client, port, SERVER_ADDRESS)
        path = DelayPath(fds[0], fds[1], port)
        path.thread.start()

        row = "%-19s %-7s %-8s %-9s | %-10s %9s %10s %9s %8s %8s %6s %5s"
        header = row % ("path", "size", "protocol", "ping/syn", "program", "due->went",
                        "rest->held", "ack->held", "upload", "run", "extra", "RTTs")
        print(header)
        print("-" * len(header))
        for protocol in protocols:
            services = HttpsServices(port=port, directory=os.path.join(root, "services"),
                                     bind=SERVER_ADDRESS, http2=protocol == "h2", no_delay=True)
            in_namespace(server, services.start)
            for rtt, rate in links:
                path.delay = rtt / 2000.0
                path.rate = rate * 1000
                pinged = ping_rtt(client)
                # On a slow uplink, no size takes more than about 5 s.
                cut = sorted({min(size, rate * 1000 * 5 // 8) if rate else size
                              for size in sizes})
                for size in cut:
                    results = {label: [] for _, label in programs}
                    for _ in range(rounds):
                        for program, label in programs:
                            results[label].append(one_run(client, program, services, path, root,
                                                          size))
                    base = median([f["upload"] for f in results[programs[0][1]]])
                    for index, (_, label) in enumerate(programs):
                        runs = results[label]
                        upload = median([f["upload"] for f in runs])
                        syn = median([f["syn"] for f in runs])
                        extra = rtts = ""
                        if index > 0:
                            extra = "%+.0f" % (upload - base)
                            rtts = "%.1f" % ((upload - base) / syn) if syn >= 1 else ""
                        link = "%d ms" % rtt + (", %d kbit/s" % rate if rate else "")
                        print(row % (
                            link if index == 0 else "",
                            "%d kB" % (size // 1000) if index == 0 else "",
                            protocol if index == 0 else "",
                            "%.1f/%.0f" % (pinged, syn),
                            label, cell(median([f["due"] for f in runs])),
                            cell(median([f["rest_held"] for f in runs])),
                            cell(median([f["ack_held"] for f in runs])), cell(upload),
                            cell(median([f["run"] for f in runs])), extra, rtts), flush=True)
            services.stop()
            services = None
    finally:
        if services is not None:
            services.stop()
        if path is not None:
            path.stop()
        for fd in fds:
            os.close(fd)
        for name in made:
            subprocess.run(["ip", "netns", "del", name], timeout=30)
        subprocess.run(["rm", "-rf", root], timeout=60)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
