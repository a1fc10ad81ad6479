#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses into tests/fuzz/corpus/.

Run it again after changing a seed here; the files it writes are committed.
Each harness reads its own input layout (see the comment at the top of each
tests/fuzz/<name>_fuzz.cpp); the seeds below follow those layouts.
"""
import gzip
import hashlib
import io
import os
import shutil
import struct
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CORPUS = os.path.join(HERE, "corpus")


def write(harness, name, data):
    if isinstance(data, str):
        data = data.encode()
    folder = os.path.join(CORPUS, harness)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def echo(icmp_type, seq, ident=0x1234):
    """A 16-byte echo request or reply as the driver sends it (sequence = hop limit)."""
    body = struct.pack("!BBHHHH6x", icmp_type, 0, 0, ident, seq, seq)
    if icmp_type in (0, 8):
        body = body[:2] + struct.pack("!H", checksum(body)) + body[4:]
    return body


def ipv4_header(payload_length, src="192.0.2.1", dst="198.51.100.7", ttl=64):
    def addr(text):
        return bytes(int(part) for part in text.split("."))
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + payload_length, 0, 0, ttl, 1, 0,
                       addr(src), addr(dst))


def ipv6_header(payload_length, hop_limit=64):
    src = bytes.fromhex("20010db8000000000000000000000001")
    dst = bytes.fromhex("20010db8000000000000000000000007")
    return struct.pack("!IHBB16s16s", 0x60000000, payload_length, 58, hop_limit, src, dst)


def icmp_seeds():
    seeds = {}
    v4, v6 = b"\x00", b"\x01"
    seq = 5
    head = struct.pack("!H", seq)
    reply4 = echo(0, seq)
    seeds["ipv4-echo-reply"] = v4 + head + reply4
    seeds["ipv4-echo-reply-with-header"] = v4 + head + ipv4_header(len(reply4)) + reply4
    quoted4 = ipv4_header(16, src="10.0.0.2", dst="198.51.100.7", ttl=1) + echo(8, seq)
    exceeded4 = struct.pack("!BBHI", 11, 0, 0, 0) + quoted4
    seeds["ipv4-time-exceeded"] = v4 + head + exceeded4
    seeds["ipv4-time-exceeded-with-header"] = v4 + head + ipv4_header(len(exceeded4)) + exceeded4
    seeds["ipv4-port-unreachable"] = v4 + head + struct.pack("!BBHI", 3, 3, 0, 0) + quoted4
    seeds["ipv4-time-exceeded-short"] = v4 + head + exceeded4[:35]
    reply6 = echo(129, seq)
    seeds["ipv6-echo-reply"] = v6 + head + reply6
    seeds["ipv6-echo-reply-with-header"] = v6 + head + ipv6_header(len(reply6)) + reply6
    quoted6 = ipv6_header(16, hop_limit=1) + echo(128, seq)
    exceeded6 = struct.pack("!BBHI", 3, 0, 0, 0) + quoted6
    seeds["ipv6-time-exceeded"] = v6 + head + exceeded6
    seeds["ipv6-time-exceeded-with-header"] = v6 + head + ipv6_header(len(exceeded6)) + exceeded6
    seeds["ipv6-unreachable"] = v6 + head + struct.pack("!BBHI", 1, 4, 0, 0) + quoted6
    seeds["other-family"] = b"\x02" + head + reply4
    for name, data in seeds.items():
        write("icmp_reply_fuzz", name, data)


def errqueue_seeds():
    # FuzzedDataProvider input: arbitrary bytes; a few fixed patterns to start from.
    for i in range(8):
        data = hashlib.sha256(b"errqueue-%d" % i).digest()
        write("errqueue_fuzz", "pattern-%d" % i, data[: 16 + 2 * i])


# Real iputils output (LC_ALL=C, "ping -n -c 1 -W 1 -t TTL"), and the BSD/macOS forms.
PING_OUTPUTS = {
    # A child of the sampling window: many probes, lines of every kind.
    "stream-lines": (0, 1, """PING 192.0.2.1 (192.0.2.1) 56(84) bytes of data.
64 bytes from 192.0.2.1: icmp_seq=1 ttl=61 time=0.112 ms
From 10.77.5.2 icmp_seq=2 Time to live exceeded
64 bytes from 192.0.2.1: icmp_seq=3 ttl=61 time=301 ms
64 bytes from 192.0.2.1: icmp_seq=3 ttl=61 time=302 ms (DUP!)
From 10.77.4.1 icmp_seq=4 Destination Host Unreachable
92 bytes from 10.77.5.2: Time to live exceeded

--- 192.0.2.1 ping statistics ---
100 packets transmitted, 98 received, +2 errors, 2% packet loss, time 19800ms
"""),
    "ipv4-reply": (0, 4, """PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.
64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.212 ms

--- 127.0.0.1 ping statistics ---
1 packets transmitted, 1 received, 0% packet loss, time 0ms
rtt min/avg/max/mdev = 0.212/0.212/0.212/0.000 ms
"""),
    "ipv6-reply": (0, 5, """PING ::1(::1) 56 data bytes
64 bytes from ::1: icmp_seq=1 ttl=64 time=0.037 ms

--- ::1 ping statistics ---
1 packets transmitted, 1 received, 0% packet loss, time 0ms
rtt min/avg/max/mdev = 0.037/0.037/0.037/0.000 ms
"""),
    "ipv4-time-exceeded": (1, 0, """PING 198.51.100.7 (198.51.100.7) 56(84) bytes of data.
From 192.0.2.1 icmp_seq=1 Time to live exceeded

--- 198.51.100.7 ping statistics ---
1 packets transmitted, 0 received, +1 errors, 100% packet loss, time 0ms

"""),
    "ipv6-time-exceeded": (1, 2, """PING 2001:db8::1(2001:db8::1) 56 data bytes
From 2001:db8:ffff::1 icmp_seq=1 Time exceeded: Hop limit

--- 2001:db8::1 ping statistics ---
1 packets transmitted, 0 received, +1 errors, 100% packet loss, time 0ms

"""),
    "no-answer": (1, 0, """PING 198.51.100.7 (198.51.100.7) 56(84) bytes of data.

--- 198.51.100.7 ping statistics ---
1 packets transmitted, 0 received, 100% packet loss, time 0ms

"""),
    "unreachable": (1, 0, """PING 198.51.100.7 (198.51.100.7) 56(84) bytes of data.
From 198.51.100.7 icmp_seq=1 Destination Host Unreachable

--- 198.51.100.7 ping statistics ---
1 packets transmitted, 0 received, +1 errors, 100% packet loss, time 0ms

"""),
    "bsd-time-exceeded": (2, 0, """PING 198.51.100.7 (198.51.100.7): 56 data bytes
92 bytes from 192.0.2.1: Time to live exceeded
Vr HL TOS  Len   ID Flg  off TTL Pro  cks      Src      Dst
 4  5  00 5400 2a1b   0 0000  01  01 8c2f 10.0.0.2  198.51.100.7

--- 198.51.100.7 ping statistics ---
1 packets transmitted, 0 packets received, 100.0% packet loss
"""),
    "bsd-ipv6-reply": (0, 2, """PING6(56=40+8+8 bytes) 2001:db8::9 --> 2001:db8::1
16 bytes from 2001:db8::1, icmp_seq=0 hlim=57 time=0.9 ms

--- 2001:db8::1 ping6 statistics ---
1 packets transmitted, 1 packets received, 0.0% packet loss
"""),
    "zone-and-time-below-1ms": (0, 3, """PING fe80::1%eth0(fe80::1%eth0) 56 data bytes
64 bytes from fe80::1%eth0: icmp_seq=1 ttl=64 time<1ms
"""),
    "usage": (2, 0, """ping: invalid option -- 'm'

Usage
  ping [options] <destination>
"""),
}


def ping_seeds():
    for name, (exit_index, address_index, text) in PING_OUTPUTS.items():
        write("ping_output_fuzz", name, bytes([exit_index, address_index]) + text.encode())


def networktest_seeds():
    shutil.copyfile(os.path.join(ROOT, "data", "NetworkTest.json"),
                    os.path.join(CORPUS, "networktest_fuzz", "NetworkTest.json"))
    shutil.copyfile(os.path.join(ROOT, "tests", "data", "NetworkTest.loopback.json"),
                    os.path.join(CORPUS, "networktest_fuzz", "NetworkTest.loopback.json"))
    write("networktest_fuzz", "mixed-families", """{
  "GameServers": [
    {"ip": "192.0.2.10", "region": "eu", "provider": "x", "metadata": {}},
    {"IP": "2001:db8::10", "region": "na1"},
    {"ip": "192.0.2.10"}, {"ip": ""}, {"ip": 7}, "not an object"
  ],
  "contentdeliverynetwork": [{"url": "::ffff:192.0.2.11", "type": "game"}, {"url": "Cdn.Example.Invalid"}],
  "WebDomains": [{"url": "198.51.100.20"}, {"url": "::A"}, {"url": "::a"}]
}
""")
    write("networktest_fuzz", "wrong-type", '{"GameServers":[{"ip":"192.0.2.1"}],"WebDomains":"x"}')
    write("networktest_fuzz", "array", '[{"ip":"192.0.2.1"}]')
    # More literals than the 64 entries of the target table.
    servers = ",".join('{"ip":"192.0.2.%d"}' % i for i in range(1, 71))
    write("networktest_fuzz", "table-overflow", '{"GameServers":[%s]}' % servers)


def load_test_seeds():
    document = b'{"GameServers": [{"ip": "192.0.2.10"}], "LoadTest": ' \
               b'{"download": "https://cdn.example.invalid/big.bin", ' \
               b'"upload": "https://cdn.example.invalid:8443/sink?x=1"}}'
    write("load_test_fuzz", "document", b"\0" + document)
    write("load_test_fuzz", "document-other-scheme",
          b'\0{"loadtest": {"Download": "http://cdn.example.invalid/big.bin"}}')
    write("load_test_fuzz", "document-bracketed",
          b'\0{"LoadTest": {"upload": "https://[2001:db8::1]/sink"}}')
    tracert = b"""{"servers": {
  "eu1.example": {"addresses": [{"ip": "203.0.113.10"}], "list": "GameServers",
    "203.0.113.10": {"traceroute": [{"ttl": 1, "ip": "192.168.1.1"}, {"ttl": 2, "ip": "203.0.113.10"}],
                     "quality": {"sent": 40, "received": 40, "p50_ms": 30.5}}},
  "eu2.example": {"addresses": [{"ip": "2001:db8::11"}], "list": "GameServers",
    "2001:db8::11": {"traceroute": [{"ttl": 1, "ip": "fe80::1%eth0"}],
                     "quality": {"sent": 40, "received": 3, "p50_ms": 9}}}},
 "driver": "socket", "load": {"grade": "A+", "rpm": 3000}}"""
    write("load_test_fuzz", "tracert", b"\1" + tracert)
    write("load_test_fuzz", "ping-lines", b"\2" + b"""PING 10.77.3.2 (10.77.3.2) 56(84) bytes of data.
64 bytes from 10.77.3.2: icmp_seq=1 ttl=61 time=0.123 ms
64 bytes from 10.77.3.2: icmp_seq=2 ttl=61 time=612 ms
64 bytes from 10.77.3.2: icmp_seq=2 ttl=61 time=612 ms (DUP!)
From 10.77.1.2 icmp_seq=3 Destination Host Unreachable
64 bytes from fd00:77:3::2: icmp_seq=65535 ttl=61 time=0.045 ms
""")


SYSTEM_FILES = {
    "meminfo": """MemTotal:       24683536 kB
MemFree:        23135324 kB
MemAvailable:   24236700 kB
Buffers:            9272 kB
Cached:          1272116 kB
SwapCached:            0 kB
Active:           385576 kB
Inactive:         932312 kB
Active(anon):       4524 kB
Inactive(anon):    52100 kB
Active(file):     381052 kB
Inactive(file):   880212 kB
Unevictable:           0 kB
SwapTotal:             0 kB
SwapFree:              0 kB
Dirty:               384 kB
HugePages_Total:       0
Hugepagesize:       2048 kB
""",
    "cpuinfo": """processor\t: 0
vendor_id\t: GenuineIntel
cpu family\t: 6
model\t\t: 167
model name\t: Intel(R) Xeon(R) Processor
stepping\t: 1
cpu MHz\t\t: 2599.998
cache size\t: 491520 KB
flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep mtrr
bogomips\t: 5199.99

processor\t: 1
vendor_id\t: GenuineIntel
model name\t: Intel(R) Xeon(R) Processor
""",
    "cpuinfo-arm": """processor\t: 0
BogoMIPS\t: 48.00
Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 cpuid
CPU implementer\t: 0x41
CPU part\t: 0xd0c
""",
    "os-release-debian": """PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION="12 (bookworm)"
VERSION_CODENAME=bookworm
ID=debian
HOME_URL="https://www.debian.org/"
""",
    "os-release-arch": """NAME="Arch Linux"
PRETTY_NAME="Arch Linux"
ID=arch
BUILD_ID=rolling
""",
    "os-release-single-quotes": "NAME='Fedora Linux'\nVERSION_ID=40\r\nID=fedora\n",
    "os-release-version-only": "VERSION_ID=\"3.19.1\"\n",
}


def system_seeds():
    for name, text in SYSTEM_FILES.items():
        write("system_probes_fuzz", name, text)


OPTION_VECTORS = {
    "flags": ["-silent", "-nosend", "-verbose"],
    "output-and-identity": ["-Output", "report.tar.gz", "-id", "p123", "-user", "Ann"],
    "value-looks-like-option": ["-output", "-silent", "-id", "-nosend"],
    "error-exit": ["-silent", "-error", "7", "-verbose"],
    "error-skipped": ["-error", "12x", "-error", " 12"],
    "error-empty": ["-error", ""],
    "valued-option-last": ["-silent", "-output"],
    "double-dash": ["-silent", "--nosend"],
    "stray-word": ["-nosend", "report.tar.gz"],
    "help-where-it-stands": ["-silent", "--help", "-error", "3"],
    "version": ["--VERSION"],
    "send-a-file": ["-send", "report.tar.gz", "-silent", "-id", "p123"],
    "send-beside-nosend": ["-nosend", "-send", "-output", "-resend"],
    "cut-inside-a-character": ["-user", "a" * 126 + "\u00e9z", "-id", "b" * 125 + "\u20acx"],
}


def option_seeds():
    for name, args in OPTION_VECTORS.items():
        write("options_fuzz", name, "\0".join(args))
    write("options_fuzz", "none", b"")


ECHO_ANSWERS = {
    "plain": (16, "203.0.113.7\n", "2001:db8::7\n"),
    "no-ipv6": (255, "203.0.113.7", ""),
    "both-empty": (0, "", ""),
    "error-page": (63, "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
                       "<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>\r\n",
                   "2001:db8::7"),
    "escapes": (1, "\"203.0.113.7\"\t\\", "\x01\x7f\xc3\xa9"),
}


def echo_seeds():
    for name, (piece, ipv4, ipv6) in ECHO_ANSWERS.items():
        write("echo_answer_fuzz", name, bytes([piece]) + ipv4.encode("latin-1") + b"\0"
              + ipv6.encode("latin-1"))
    write("echo_answer_fuzz", "long-answer", bytes([200]) + b"a" * 3000 + b"\0" + b"b" * 900)


ARCHIVE_PATHS = [
    "tracert.json", "quendaldiagtool_errors.json", "QuendalDiagTool.log",
    "game_logs/Player.log", "launcher_logs/launcher 2024-05-01.log", "a\\b\\c", "//a///b",
    "\\\\a\\\\b", "/", "..", "../x", "a/../b", "a\\..\\b", "...", "..a", "a/..b", "./a",
    "a/./b", "a/",
]


def archive_seeds():
    for index, path in enumerate(ARCHIVE_PATHS):
        write("archive_path_fuzz", "path-%02d" % index, path)


UTF8_TEXTS = {
    "ascii": b"DiagReport Linux AMD64 anonymous host",
    "valid": "J\u00f6rg \u2713 \U0001F600".encode(),
    "not-utf8-user": b"\xff\xfeAnn",
    "cut-short": b"a\xc3(b\xe2\x82",
    "overlong-surrogate-beyond": b"\xc0\xaf\xe0\x80\xaf\xed\xa0\x80\xf4\x90\x80\x80",
    "zero-byte": b"a\x00b\xc3\xa9",
}


def utf8_seeds():
    for name, data in UTF8_TEXTS.items():
        write("utf8_text_fuzz", name, data)


def tar_member(name, data, kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    info.type = kind
    info.linkname = link
    info.mtime = 1700000000
    return info, io.BytesIO(data) if kind == tarfile.REGTYPE else None


def tar_bytes(members, compress=False):
    """A tar (gzip-compressed when asked) of (name, data[, kind, link]) members;
    names may hold bytes that are not UTF-8 (surrogate escapes)."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT, encoding="utf-8",
                      errors="surrogateescape") as tar:
        for member in members:
            tar.addfile(*tar_member(*member))
    # gzip with a fixed time stamp, so that the seed is the same every time.
    return gzip.compress(buffer.getvalue(), mtime=0) if compress else buffer.getvalue()


VIEWER_TRACERT = b"""{"servers": {"game.example.invalid": {
    "addresses": [{"ip": "192.0.2.1", "family": "ipv4"}, {"ip": "2001:db8::1", "family": "ipv6"}],
    "192.0.2.1": {"traceroute": [{"ttl": 1, "ip": "10.0.0.1", "roundtrip_millis": 2},
        {"ttl": 2, "ip": "*", "roundtrip_millis": 0},
        {"ttl": 3, "ip": "192.0.2.1", "roundtrip_millis": 9}]},
    "2001:db8::1": {"traceroute": []}}}}"""
VIEWER_MEMBERS = [
    ("tracert.json", VIEWER_TRACERT),
    ("game_logs/Player.log", b"line one\n\x1b[31mred\x1b[0m <b>\n"),
    ("launcher_logs/launcher.log", b"launcher\r\n"),
    ("quendaldiagtool_errors.json",
     b'[{"name": "launcher_logs", "result": "00000002"},'
     b' {"name": "game_logs/Player.log", "bytes_left_out": 10, "bytes_kept": 20}]'),
    ("system.json", b'{"started": "2024-03-05T14:07:09Z", "version": "1.16.0", '
                    b'"options": ["-silent"], "public_ipv4": "203.0.113.5", "x": [1]}'),
    ("QuendalDiagTool.log", b"tracert_proc: time budget spent, 2001:db8::1 not measured\n"),
]


# With the path-quality members: statistics per hop, the destination's round
# trips and the verdict.
VIEWER_QUALITY_TRACERT = b"""{"servers": {"eu1.example.invalid": {"region": "eu-west",
    "addresses": [{"ip": "192.0.2.1", "family": "ipv4"}, {"ip": "192.0.2.2", "family": "ipv4"}],
    "192.0.2.1": {"traceroute": [
        {"ttl": 1, "ip": "10.0.0.1", "roundtrip_millis": 2, "sent": 20, "received": 20,
         "best_ms": 1.5, "avg_ms": 2.25, "worst_ms": 3, "stdev_ms": 0.5},
        {"ttl": 2, "ip": "10.0.8.2", "roundtrip_millis": 5, "sent": 20, "received": 10,
         "best_ms": 4, "avg_ms": 5, "worst_ms": 7, "stdev_ms": 1, "limits_answers": true},
        {"ttl": 3, "ip": "192.0.2.1", "roundtrip_millis": 9, "sent": 20, "received": 17,
         "best_ms": 8, "avg_ms": 9, "worst_ms": 30, "stdev_ms": 2}],
      "quality": {"sent": 6, "received": 4, "best_ms": 8, "p50_ms": 9, "p95_ms": 28,
                  "worst_ms": 30, "jitter_ms": 1.5, "series_ms": [9.5, null, 8, 30, null, 1e300]},
      "verdict": {"kind": "loss", "from_hop": 3, "loss_percent": 15, "loss_ci95": [5.5, 35],
                  "text": "Loss from hop 3."}},
    "192.0.2.2": {"traceroute": [], "verdict": {"kind": "not_measured", "text": "Left out."}}}}}"""


# Verdicts with their problems as the program writes them: delay spikes from
# hop 2, loss and spikes at once, a clean one, one of a program before the
# list; a name that did not resolve with what the document says of it.
def viewer_problems_server(name, ip, verdict):
    return (b'"%s": {"addresses": [{"ip": "%s", "family": "ipv4"}], "list": "GameServers", '
            b'"region": "eu", "%s": {"traceroute": [{"ttl": 1, "ip": "10.0.0.1", "sent": 20, '
            b'"received": 20, "worst_ms": 3}, {"ttl": 2, "ip": "10.0.6.2", "sent": 20, '
            b'"received": 20, "worst_ms": 190}, {"ttl": 3, "ip": "%s", "sent": 100, '
            b'"received": 95, "worst_ms": 210}], "quality": {"sent": 100, "received": 95, '
            b'"p50_ms": 31, "p95_ms": 180, "worst_ms": 210, '
            b'"series_ms": [31, 30, 190, 31, null, 205, 32]}, "verdict": %s}}'
            % (name, ip, ip, ip, verdict))


SPIKES_PROBLEM = (b'{"kind": "spikes", "from_hop": 2, "p50_ms": 31, "p95_ms": 180, '
                  b'"worst_ms": 210, "slow_probes": 9, "probes": 95, "text": "Delay spikes."}')
VIEWER_PROBLEMS_TRACERT = (
    b'{"servers": {' + b", ".join([
        viewer_problems_server(b"a.example.invalid", b"192.0.2.1",
                               b'{"kind": "spikes", "from_hop": 2, "text": "Spikes.", '
                               b'"problems": [' + SPIKES_PROBLEM + b']}'),
        viewer_problems_server(b"b.example.invalid", b"192.0.2.2",
                               b'{"kind": "loss", "from_hop": 3, "loss_percent": 5, '
                               b'"loss_ci95": [2.1, 11.2], "text": "Loss. Spikes.", "problems": '
                               b'[{"kind": "loss", "from_hop": 3, "loss_percent": 5, '
                               b'"loss_ci95": [2.1, 11.2], "text": "Loss."}, '
                               + SPIKES_PROBLEM + b']}'),
        viewer_problems_server(b"c.example.invalid", b"192.0.2.3",
                               b'{"kind": "ok", "text": "No loss.", "problems": []}'),
        viewer_problems_server(b"d.example.invalid", b"192.0.2.4",
                               b'{"kind": "loss", "from_hop": 3, "loss_percent": 12}'),
    ]) + b'}, "unresolved": [{"host": "e.example.invalid", "error": "Name or service not known", '
    b'"list": "GameServers", "region": "eu", "provider": "ExampleHost EU"}]}')
# The same list, hostile: wrong types, more problems than the cap, script in a text.
VIEWER_HOSTILE_PROBLEMS = (
    b'{"servers": {"h.example.invalid": {"192.0.2.9": {"traceroute": [{"ttl": 1, "ip": '
    b'"192.0.2.9"}], "verdict": {"kind": "ok", "problems": [' +
    b", ".join([b'{"kind": "spikes", "from_hop": 1e300, "p95_ms": "<b>", '
                b'"text": "<script>alert(1)</script>\u202e"}', b'7', b'"x"', b'[]'] * 12) +
    b']}}}, "x.example.invalid": {"192.0.2.8": {"traceroute": [], "verdict": '
    b'{"kind": "loss", "problems": {"kind": "loss"}}}}}, "unresolved": [{"host": 7, '
    b'"region": ["\u001b"], "list": {}}]}')


# With latency under load: graded, both directions, the first hop and a
# server; and one hostile in every way the member can be.
VIEWER_LOAD_TRACERT = VIEWER_TRACERT[:-1] + b""", "load": {"grade": "F", "rpm": 113,
    "idle_ms": 0.063,
    "download": {"mbit_s": 19.02, "loaded_ms": 510.46, "added_ms": 510.397, "bytes": 16617472,
                 "seconds": 7.0, "connections": 4},
    "upload": {"bytes": 0, "error": "The upload failed: Couldn't connect to server."},
    "error": "The upload failed: Couldn't connect to server.",
    "probes": [{"ip": "10.0.0.1", "role": "first_hop", "idle_ms": 0.041, "download_ms": 0.045,
                "sent": 161, "received": 161},
               {"ip": "192.0.2.1", "role": "server", "server": "game.example.invalid",
                "idle_ms": 0.061, "download_ms": 510.1, "upload_ms": 531.2, "sent": 160,
                "received": 159}]}}"""
VIEWER_HOSTILE_LOAD = b"""{"servers": {}, "load": {"grade": "<b>A+</b>", "rpm": 1e308,
    "idle_ms": NaN, "download": [1], "upload": {"added_ms": -1, "error": ["\u202e"]},
    "error": "<script>\u001b[2J", "probes": [7, {"ip": "<i>", "role": {}, "sent": "x"}]}}"""


def viewer_seeds():
    write("viewer_fuzz", "archive-load", tar_bytes([("tracert.json", VIEWER_LOAD_TRACERT)]))
    write("viewer_fuzz", "tracert-load", VIEWER_LOAD_TRACERT)
    write("viewer_fuzz", "archive-load-hostile",
          tar_bytes([("tracert.json", VIEWER_HOSTILE_LOAD)]))
    write("viewer_fuzz", "archive-quality",
          tar_bytes([("tracert.json", VIEWER_QUALITY_TRACERT)] + VIEWER_MEMBERS[1:]))
    write("viewer_fuzz", "tracert-quality", VIEWER_QUALITY_TRACERT)
    write("viewer_fuzz", "tracert-problems", VIEWER_PROBLEMS_TRACERT)
    write("viewer_fuzz", "archive-problems", tar_bytes([("tracert.json", VIEWER_PROBLEMS_TRACERT)]))
    write("viewer_fuzz", "tracert-problems-hostile", VIEWER_HOSTILE_PROBLEMS)
    write("viewer_fuzz", "archive-plain", tar_bytes(VIEWER_MEMBERS))
    write("viewer_fuzz", "archive-gzip", tar_bytes(VIEWER_MEMBERS, compress=True))
    odd = [("link", b"", tarfile.SYMTYPE, "/etc/passwd"), ("game_logs/", b"", tarfile.DIRTYPE),
           ("../x\udcff\u202e", b"x"), ("tracert.json", b'{"servers": {"a": 1}}'),
           ("tracert.json", b"[")]
    write("viewer_fuzz", "archive-odd-members", tar_bytes(odd))
    archive = tar_bytes(VIEWER_MEMBERS[:2])
    event = (b'{"timestamp":1714557600,"release":"diagtool@1.15.3.2","user":{"id":"a",'
             b'"IPv4":"203.0.113.5"},"contexts":{"os":{"name":"macOS 14"}}}')
    envelope = (b'{"event_id":"0123456789abcdef0123456789abcdef"}\n{"type":"event"}\n' + event +
                b'\n{"type":"attachment","filename":"0123456789abcdef0123456789abcdef.tar.gz",'
                b'"length":%d}\n' % len(archive) + archive)
    write("viewer_fuzz", "envelope", envelope)
    write("viewer_fuzz", "not-a-report", b"PK\x03\x04")
    # The classes that flooded or fooled the page: many logs of zeros, empty
    # envelope items, many hosts, values JSON does not know with repeated
    # keys, invisible characters, names that did not resolve, tampering.
    write("viewer_fuzz", "flood-logs",
          tar_bytes([("game_logs/%d.log" % i, b"\0" * 512) for i in range(14)], compress=True))
    write("viewer_fuzz", "flood-items", envelope + b"{}\n" * 80)
    write("viewer_fuzz", "flood-hosts", tar_bytes(
        [("tracert.json", b'{"servers":{' + b",".join(b'"%d":{}' % i for i in range(300)) +
          b'}}')], compress=True))
    write("viewer_fuzz", "numbers-keys-unresolved", tar_bytes([(
        "tracert.json",
        b'{"servers":{"g\xc2\xad1":{"addresses":[{"ip":"192.0.2.1","family":"ipv4"}],'
        b'"list":"GameServers","region":"eu","provider":"P","type":"t",'
        b'"192.0.2.1":{"traceroute":[{"ttl":1,"ip":"10.0.0.1","roundtrip_millis":1e300},'
        b'{"ttl":"?","ip":"\xe3\x85\xa4","roundtrip_millis":NaN},'
        b'{"ttl":3,"ip":"*","ip":"192.0.2.1","roundtrip_millis":-Infinity}]}}},'
        b'"unresolved":[{"host":"cdn.invalid","error":"Name or service not known"}]}'),
        ("system.json", b'{"options":["-id","player42","-user","Aria"]}'),
        ("game_logs/Player.log", b"[ERROR] one\nFATAL two\n"),
        ("quendaldiagtool_errors.json", b'[{"name":"launcher_logs","result":"00000002"}]'),
        ("QuendalDiagTool.log",
         b"tracert_proc: getaddrinfo(x.invalid) failed: Name or service not known\n")]))
    write("viewer_fuzz", "tampered", tar_bytes(
        [("../../etc/passwd", b"x"), ("/etc/shadow", b"x"),
         ("id_rsa", b"", tarfile.SYMTYPE, "/home/support/.ssh/id_rsa"),
         ("hard", b"", tarfile.LNKTYPE, "system.json"), ("dev", b"", tarfile.CHRTYPE),
         ("pipe", b"", tarfile.FIFOTYPE)]))


REPORT_FILE_FACTS = (b'{"started": "2026-12-16T18:17:19Z", "version": "1.15.3.2", '
                     b'"options": ["-silent", "-nosend", "-output", "report.tar.gz", "-id", '
                     b'"p-test-1", "-user", "Test Player"], "os": "Test OS 1", "cpu": "Test CPU", '
                     b'"architecture": "x86_64", "memory_bytes": 8589934592, '
                     b'"disk_total_bytes": 1000, "disk_free_bytes": 10, '
                     b'"public_ipv4": "192.0.2.7", "public_ipv6": "2001:db8::7", '
                     b'"network_test": "built in"}')
REPORT_FILE_MEMBERS = [
    ("tracert.json", VIEWER_QUALITY_TRACERT),
    ("game_logs/Player.log", b"line one\n"),
    ("game_logs/Player-\u00e9.log", b"line two\n"),
    ("launcher_logs/launcher \udcff.log", b"launcher\r\n"),
    ("quendaldiagtool_errors.json", b'[{"name": "launcher_logs", "result": "00000002"}]'),
    ("system.json", REPORT_FILE_FACTS),
    ("QuendalDiagTool.log", b"collector (tracert_proc): start\n"),
]


def report_file_seeds():
    # 0: the file as it is; any other first byte: a tar the harness compresses.
    write("report_file_fuzz", "report", b"\0" + tar_bytes(REPORT_FILE_MEMBERS, compress=True))
    write("report_file_fuzz", "report-tar", b"\1" + tar_bytes(REPORT_FILE_MEMBERS))
    write("report_file_fuzz", "facts-only", b"\1" + tar_bytes([("system.json", b"{}")]))
    write("report_file_fuzz", "odd-facts", b"\1" + tar_bytes([(
        "system.json", b'{"started": "2026-02-30T10:00:00Z", "options": ["-output", "-id", 7], '
                       b'"os": 7, "memory_bytes": -1, "public_ipv4": "2001:db8::7"}')]))
    write("report_file_fuzz", "refused-members", b"\1" + tar_bytes(
        [("system.json", b"{}"), ("game_logs/../x", b"x"),
         ("link", b"", tarfile.SYMTYPE, "/etc/passwd"), ("launcher_logs/a/b", b"x")]))
    write("report_file_fuzz", "not-gzip", b"\0plain text\n")


def search_seeds():
    link = ('<https://sentry.example.invalid/api/0/organizations/org/events/?cursor=0:0:1>; '
            'rel="previous"; results="false"; cursor="0:0:1", '
            '<https://sentry.example.invalid/api/0/organizations/org/events/?cursor=0:1:0>; '
            'rel="next"; results="true"; cursor="0:1:0"')
    body = ('{"data": [{"id": "0123456789abcdef0123456789abcdef", '
            '"timestamp": "2026-12-18T09:00:00+00:00"}, {"id": null}], "meta": {}}')
    write("search_answer_fuzz", "page", link + "\0" + body)
    write("search_answer_fuzz", "last-page", 'rel="next"; results="false"; cursor="0:2:0"\0{"data": []}')


def scrubber_seeds():
    """Log lines like real ones around the planted values (scrubber_fuzz plants
    its own between them)."""
    write("scrubber_fuzz", "empty", b"")
    write("scrubber_fuzz", "game-log",
          "[2026-03-12 10:11:12.345] Tarrowind 1.15.3 starting (Darwin 23.4.0)\n"
          "[2026-03-12 10:11:13.200] net: connected to 203.0.113.45:7777 in 48 ms\n"
          "[2026-03-12 10:11:14.002] auth: GET /v2/me?user=ZoeTheBrave&access_token=abc 200\n"
          "ERROR render: shader cache miss for pak 17 (4096 bytes)\r\n")
    write("scrubber_fuzz", "launcher-json",
          '{"account":{"displayName":"A B","email":"a@b.example","token":"x"},"k":null}\n'
          '{\\"session\\":\\"y\\"} Set-Cookie: sid=1; Path=/\n')
    write("scrubber_fuzz", "paths-and-addresses",
          "/home/kid/x C:\\\\Users\\\\Public file:///Users/Shared ~other/.steam\n"
          "ether 00:11:22:33:44:55 fe80::a483:e7ff:fe12:3456 2001:db8:12:34:56:78:9a:bc\n"
          "SSID 'Home' ESSID:\"x\" ssid=y bearer abcdefghijkl "
          "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln\n")
    write("scrubber_fuzz", "binary", bytes(range(256)) * 4)


def main():
    if os.path.isdir(CORPUS):
        shutil.rmtree(CORPUS)
    icmp_seeds()
    errqueue_seeds()
    ping_seeds()
    os.makedirs(os.path.join(CORPUS, "networktest_fuzz"), exist_ok=True)
    networktest_seeds()
    system_seeds()
    option_seeds()
    echo_seeds()
    archive_seeds()
    utf8_seeds()
    viewer_seeds()
    report_file_seeds()
    search_seeds()
    scrubber_seeds()
    load_test_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())
