"""Reports made by hand for the viewer's tests: archives with any member
names (bytes that are not UTF-8 included), envelopes around them, a
decompression bomb, and a hostile report with something crafted against the
reader of the page in every field it has.
"""
import gzip
import io
import json
import tarfile

HOSTILE = [
    "<script>alert(1)</script>",
    "</script><script>alert(2)</script>",
    "\"><img src=x onerror=alert(3)>",
    "javascript:alert(4)",
    "<svg onload=alert(5)>",
    "<style>*{display:none}</style>",
    "\x1b[2J\x1b]0;pwned\x07",
    "abc\u202eexe.txt",
    "bad\udcff\udcfe bytes",  # two bytes that are not UTF-8 (surrogate escapes)
    "&lt;b&gt; &amp; &#x3C;",
    "'single' \"double\" `back`",
]


def hostile(i):
    """The i-th hostile text, numbered so that each field's can be found."""
    return "%s #%d" % (HOSTILE[i % len(HOSTILE)], i)


def raw(text):
    """The bytes of a text that may hold surrogate escapes for bad bytes."""
    return text.encode("utf-8", "surrogateescape")


MARKED = set(range(0x20)) | set(range(0x7f, 0xa0)) | {0x61c, 0x180e, 0xfeff} | \
    set(range(0x200b, 0x2010)) | set(range(0x2028, 0x202f)) | set(range(0x2060, 0x2065)) | \
    set(range(0x2066, 0x2070)) | set(range(0xfff9, 0xfffc))


CONTROL_NAMES = ["NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "TAB", "LF",
                 "VT", "FF", "CR", "SO", "SI", "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                 "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"]


def visible(text):
    """The text as the page shows it: controls by their names (ESC), other
    marked characters as U+XXXX, bad bytes as \\xHH."""
    shown = []
    for c in text:
        code = ord(c)
        if 0xdc80 <= code <= 0xdcff:
            shown.append("\\x%02X" % (code - 0xdc00))
        elif code < 0x20:
            shown.append(CONTROL_NAMES[code])
        elif code == 0x7f:
            shown.append("DEL")
        elif code in MARKED:
            shown.append("U+%04X" % code)
        else:
            shown.append(c)
    return "".join(shown)


def make_archive(members):
    """A gzip tar of (name, data[, kind, link]) members; names may hold
    surrogate escapes, kind is "file", "dir" or "symlink"."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.GNU_FORMAT,
                      encoding="utf-8", errors="surrogateescape") as tar:
        for member in members:
            name, data = member[0], member[1]
            kind = member[2] if len(member) > 2 else "file"
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            info.mode = 0o644
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = member[3]
                tar.addfile(info)
            else:
                data = data if isinstance(data, bytes) else raw(data)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def make_envelope(event_id, event, archive, filename=None):
    """An envelope as the program sends it: head lines, then the archive."""
    header = json.dumps({"event_id": event_id}, separators=(",", ":"), ensure_ascii=False)
    attachment = json.dumps({"type": "attachment",
                             "filename": filename if filename is not None else event_id + ".tar.gz",
                             "content_type": "application/x-gzip", "length": len(archive)},
                            separators=(",", ":"), ensure_ascii=False)
    lines = [header, '{"type":"event"}',
             json.dumps(event, separators=(",", ":"), ensure_ascii=False), attachment]
    return b"".join(raw(line) + b"\n" for line in lines) + archive


def make_bomb(claimed=4 << 30, name="game_logs/Player.log"):
    """A few MB of gzip that claim a log of claimed bytes of zeros (gzip
    members one after another: cheap to make)."""
    info = tarfile.TarInfo(name)
    info.size = claimed
    piece = gzip.compress(b"\0" * (64 << 20), 9)
    return gzip.compress(info.tobuf(format=tarfile.USTAR_FORMAT)) + piece * (claimed // (64 << 20))


def tracert(servers):
    """tracert.json from {host: [(ip, family, [hop address or "*", ...])]}."""
    document = {"servers": {}}
    for host, routes in servers.items():
        member = {"addresses": [{"ip": ip, "family": family} for ip, family, _ in routes]}
        for ip, _, hops in routes:
            member[ip] = {"traceroute": [{"ttl": i + 1, "ip": hop,
                                          "roundtrip_millis": 0 if hop == "*" else 5 * (i + 1)}
                                         for i, hop in enumerate(hops)]}
        document["servers"][host] = member
    return json.dumps(document, indent=4, ensure_ascii=False)


def hostile_report():
    """(envelope bytes, [hostile texts it holds]): something hostile in every
    field of the event, the traceroute, the errors, the facts member, the
    logs' names and lines, the diagnostic log and the members' names."""
    used = []

    def h():
        text = hostile(len(used))
        used.append(text)
        return text

    event_id = h()
    event = {"timestamp": h(), "level": "warning", "release": h(), "message": h(),
             "user": {"id": h(), "username": h(), "ip_address": "{{auto}}", "IPv4": h(),
                      "IPv6": h()},
             "contexts": {"device": {"arch": h(), "memory_size": h(), "storage_size": h(),
                                     "free_storage": h(), "cpu_description": h()},
                          "os": {"name": h()}}}
    host, ip4, ip6, hop = h(), h(), h(), h()
    tracert_json = json.dumps({"servers": {host: {
        "addresses": [{"ip": ip4, "family": "ipv4"}, {"ip": ip6, "family": "ipv6"}],
        ip4: {"traceroute": [{"ttl": 1, "ip": hop, "roundtrip_millis": 3},
                             {"ttl": 2, "ip": "*", "roundtrip_millis": 0},
                             {"ttl": 3, "ip": ip4, "roundtrip_millis": 9}]},
        ip6: {"traceroute": [{"ttl": 1, "ip": h(), "roundtrip_millis": 7}]}}}},
        ensure_ascii=False)
    game_log = "game_logs/" + h()
    errors = json.dumps([{"name": h(), "result": h()},
                         {"name": game_log, "bytes_left_out": 5, "bytes_kept": 6},
                         {"note": "<b>an entry of another shape</b>"}], ensure_ascii=False)
    system = json.dumps({"started": h(), "version": h(), "options": [h(), h()], "os": h(),
                         "cpu": h(), "architecture": h(), "memory_bytes": h(),
                         "disk_total_bytes": h(), "disk_free_bytes": h(), "public_ipv4": h(),
                         "public_ipv6": h(), "network_test": h(), h(): h()},
                        ensure_ascii=False)
    members = [("tracert.json", tracert_json),
               (game_log, h() + "\n" + h() + "\r\n" + h() + "\n"),
               ("launcher_logs/" + h(), h()),
               ("quendaldiagtool_errors.json", errors),
               ("system.json", system),
               (h(), "an extra member"),
               ("link", "", "symlink", h()),
               ("QuendalDiagTool.log", h() + "\n")]
    archive = make_archive(members)
    return make_envelope(event_id, event, archive, filename=h()), used


def quality_tracert(host, ip, hops, verdict=None, series=None, region=None):
    """tracert.json with the path-quality members: hops are (address or "*",
    sent, received[, limits_answers]); verdict the "verdict" object (left
    out when None); series the destination's round trips (None for a loss)."""
    route = []
    for i, hop in enumerate(hops):
        address, sent, received = hop[0], hop[1], hop[2]
        entry = {"ttl": i + 1, "ip": address, "roundtrip_millis": 0 if address == "*" else 4 * (i + 1),
                 "sent": sent, "received": received}
        if received:
            entry.update({"best_ms": 2.0 * (i + 1), "avg_ms": 4.0 * (i + 1),
                          "worst_ms": 9.5 * (i + 1), "stdev_ms": 0.75})
        if len(hop) > 3 and hop[3]:
            entry["limits_answers"] = True
        route.append(entry)
    record = {"traceroute": route}
    if series is not None:
        answered = [v for v in series if isinstance(v, (int, float)) and 0 <= v <= 60000]
        record["quality"] = {"sent": len(series), "received": len(answered),
                             "best_ms": min(answered or [0]), "p50_ms": 20.0, "p95_ms": 40.0,
                             "worst_ms": max(answered or [0]), "jitter_ms": 1.5,
                             "series_ms": series}
    if verdict is not None:
        record["verdict"] = verdict
    server = {"addresses": [{"ip": ip, "family": "ipv6" if ":" in ip else "ipv4"}], ip: record}
    if region is not None:
        server["region"] = region
    return json.dumps({"servers": {host: server}}, indent=4)
