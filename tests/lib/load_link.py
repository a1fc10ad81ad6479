"""A busy-line bench for the measurement of latency under load, shared by
tests/netns/test_load.py and bench/load_bench.py.

    client -- r1 -- r2 -- r3 -- destination

Link 2 (r2 - r3) runs at RATE each way through tc htb, with a bfifo queue of
`queue_bytes` on r2's side towards the destination (the upload's queue) and
on r3's side towards the client (the download's). Every namespace uses reno,
the loss-based congestion control of a player's computer (the machine's
default, bbr, keeps queues short by itself), and no device builds packets
larger than one segment (GSO), so that the queue holds packets as a modem's
does. The local HTTPS services listen on the destination's address; in the
client namespace, nftables sends loopback connections to their port on to
it, so the test build's "localhost:PORT" hosts (the patch server, the echo
services) and the load routes all cross the shaped link.

    link = LoadLink(self.addCleanup, port, root, queue_bytes=1500000)
    link.serve_document(load=True)
    status, out, err, seconds, tracert, log = link.run_program(PROGRAM, ["-silent", "-nosend"])

Needs root, ip, nft and tc; skip_reason() of netns_topology says why not.
"""
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import time

from https_services import HttpsServices
from netns_topology import entered_topology, in_namespace, send_loopback_port_to

RATE_MBIT = 20
SHAPED_LINK = 2


def load_test_member(port):
    """The network-test document's "LoadTest" for the services on port."""
    return {"download": "https://localhost:%d/load/download" % port,
            "upload": "https://localhost:%d/load/upload" % port}


class LoadLink:
    def __init__(self, add_cleanup, port, root, queue_bytes, rate_mbit=RATE_MBIT,
                 driver="socket"):
        self.port = port
        self.root = root
        self.queue_bytes = queue_bytes
        self.rate_mbit = rate_mbit
        # The busy link's two queues, as (router number, device): the upload's
        # on the router before it, the download's on the router after it.
        self.shaped = ((SHAPED_LINK, "right"), (SHAPED_LINK + 1, "left"))
        self.topo = entered_topology(add_cleanup, routers=3)
        topo = self.topo
        for namespace in topo.namespaces:
            devices = ([] if namespace == topo.client else ["left"]) + \
                      ([] if namespace == topo.destination else ["right"])
            topo.sh(namespace, "\n".join(
                ["echo reno > /proc/sys/net/ipv4/tcp_congestion_control"] +
                ["ip link set dev %s gso_max_segs 1" % d for d in devices]))
        topo.set_driver(topo.client, driver)
        for j, device in self.shaped:
            topo.shape_link(j, int(rate_mbit * 1000), queue_bytes, device)
        send_loopback_port_to(topo.client, port, topo.destination_ipv4)
        self.services = HttpsServices(port=port, directory=os.path.join(root, "services"),
                                      bind=topo.destination_ipv4)
        in_namespace(topo.destination, self.services.start)
        add_cleanup(self.services.stop)

    def queue_ms(self):
        """What a full queue adds: its bytes over the link's rate."""
        return self.queue_bytes * 8 / (self.rate_mbit * 1e6) * 1000

    def document(self, load=True):
        """Game servers: the destination's two addresses; the load routes when load."""
        doc = {"GameServers": [{"ip": self.topo.destination_ipv4, "region": "eu"},
                               {"ip": self.topo.destination_ipv6, "region": "eu"}]}
        if load:
            doc["LoadTest"] = load_test_member(self.port)
        return doc

    def serve_document(self, doc=None, **config):
        """The patch server answers with doc (default: document()); config
        adds the services' other keys (load_download, ...)."""
        config["networktest"] = {"body": json.dumps(doc if doc is not None else self.document())}
        self.services.configure(config)

    def env(self, extra=None):
        home = tempfile.mkdtemp(dir=self.root)
        env = dict(os.environ, HOME=home, XDG_STATE_HOME=os.path.join(home, "state"))
        env.update(self.services.client_env())
        env.update(extra or {})
        return env

    def start_program(self, program, args, env):
        """The program in the client namespace, in a session of its own."""
        return subprocess.Popen(self.topo.exec_prefix(self.topo.client) + [program] + args,
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)

    def run_program(self, program, args, env=None, timeout=120):
        """Runs the program with -output into a file of its own; returns
        (status, stdout, stderr, seconds, tracert.json or None, the diagnostic log)."""
        output = os.path.join(tempfile.mkdtemp(dir=self.root), "report.tar.gz")
        start = time.monotonic()
        proc = self.start_program(program, args + ["-output", output], env or self.env())
        try:
            out, err = proc.communicate(timeout=timeout)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, 9)
                proc.wait()
        seconds = time.monotonic() - start
        tracert, log = read_report(output)
        return proc.returncode, out, err, seconds, tracert, log

    def load_requests(self):
        return [r for r in self.services.requests() if r["path"].startswith("/load/")]


def read_report(path):
    """(tracert.json, the diagnostic log) of a report archive; (None, "") without one."""
    if not os.path.exists(path):
        return None, ""
    with tarfile.open(path) as tar:
        names = tar.getnames()
        tracert = json.load(tar.extractfile("tracert.json")) if "tracert.json" in names else None
        log = tar.extractfile("QuendalDiagTool.log").read().decode("utf-8", "replace")
    shutil.rmtree(os.path.dirname(path), ignore_errors=True)
    return tracert, log
