"""tests/lib/own_network.sh, through which every Python test runs: tests on
the build's port run side by side each in a network namespace of its own,
and take turns on the port's lock where no namespace can be made."""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import qdt

LAUNCHER = os.path.join(qdt.SOURCE_DIR, "tests", "lib", "own_network.sh")
# Listens on 127.0.0.1:PORT and [::1]:PORT, says so with the namespace's
# ping_group_range, and holds them until its standard input closes.
HOLDER = """
import socket, sys
port = int(sys.argv[1])
held = []
for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.bind((address, port))
    s.listen()
    held.append(s)
with open("/proc/sys/net/ipv4/ping_group_range") as f:
    print("listening " + " ".join(f.read().split()), flush=True)
sys.stdin.read()
"""


def line(pipe, timeout=30):
    """The next line from pipe, or b"" when none came within timeout seconds."""
    ready, _, _ = select.select([pipe], [], [], timeout)
    return pipe.readline() if ready else b""


def can_unshare():
    return shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "--net", "--", "true"], stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30).returncode == 0


class OwnNetworkTest(unittest.TestCase):
    def setUp(self):
        qdt.require_loopback_build(self)
        self.port = int(qdt.TEST_PORT)
        # The lock file of the tests that take turns goes here, not beside
        # those of the real runs on this port.
        self.tmp = tempfile.mkdtemp(prefix="qdt-own-network-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def holder(self, **env):
        proc = subprocess.Popen(
            [LAUNCHER, str(self.port), sys.executable, "-c", HOLDER, str(self.port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, TMPDIR=self.tmp, **env), start_new_session=True)
        self.addCleanup(self.end, proc)
        return proc

    def end(self, proc):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=30)
        for pipe in (proc.stdin, proc.stdout, proc.stderr):
            pipe.close()

    def test_each_holder_has_the_port_to_itself(self):
        if not can_unshare():
            self.skipTest("network namespaces need root (unshare --net)")
        with open("/proc/sys/net/ipv4/ping_group_range") as f:
            outside = "listening " + " ".join(f.read().split()) + "\n"
        first, second = self.holder(QDT_OWN_NETWORK="auto"), self.holder(QDT_OWN_NETWORK="auto")
        # Both listen on the same port at once: each in a namespace of its own
        # with both loopback addresses and the machine's ping_group_range.
        self.assertEqual(line(first.stdout).decode(), outside)
        self.assertEqual(line(second.stdout).decode(), outside)
        for proc in (first, second):
            proc.stdin.close()
            self.assertEqual(proc.wait(timeout=30), 0, proc.stderr.read())

    def test_without_namespaces_holders_take_turns(self):
        first = self.holder(QDT_OWN_NETWORK="off")
        self.assertTrue(line(first.stdout).startswith(b"listening "))
        second = self.holder(QDT_OWN_NETWORK="off")
        # The second waits for the lock before it runs anything.
        self.assertEqual(line(second.stderr),
                         b"own_network.sh: waiting for port %d, which another test holds\n"
                         % self.port)
        first.stdin.close()
        self.assertEqual(first.wait(timeout=30), 0, first.stderr.read())
        self.assertTrue(line(second.stdout).startswith(b"listening "))
        second.stdin.close()
        self.assertEqual(second.wait(timeout=30), 0, second.stderr.read())


if __name__ == "__main__":
    unittest.main()
