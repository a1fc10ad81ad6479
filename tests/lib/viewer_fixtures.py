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
    set(range(0x2066, 0x2070)) | set(range(0xfff9, 0xfffc)) | \
    {0xad, 0x6dd, 0x70f, 0x890, 0x891, 0x8e2, 0x115f, 0x1160, 0x3164, 0xffa0, 0x110bd, 0x110cd} | \
    set(range(0x600, 0x606)) | set(range(0x13430, 0x13440)) | set(range(0x1bca0, 0x1bca4)) | \
    set(range(0x1d173, 0x1d17b)) | {0xe0001} | set(range(0xe0020, 0xe0080))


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
    surrogate escapes, kind is "file", "dir", "symlink", "hardlink" (with
    the link's target), "chr" (a device) or "fifo"."""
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
            elif kind in ("symlink", "hardlink"):
                info.type = tarfile.SYMTYPE if kind == "symlink" else tarfile.LNKTYPE
                info.linkname = member[3]
                tar.addfile(info)
            elif kind in ("chr", "fifo"):
                info.type = tarfile.CHRTYPE if kind == "chr" else tarfile.FIFOTYPE
                info.devmajor, info.devminor = (1, 3) if kind == "chr" else (0, 0)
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


# ---- what is wrong with the paths ----

SPIKE_SECONDS = (3, 7, 12, 16)  # the seconds of a lagging server's series that spike


def _problem_server(ip, verdict, series):
    """One server's member: routers 10.90.1.2 to 10.90.8.2, then ip at hop 9,
    each hop with its figures, the destination's round trips and verdict."""
    hops = [{"ttl": ttl, "ip": "10.90.%d.2" % ttl, "roundtrip_millis": ttl, "sent": 20,
             "received": 20, "best_ms": ttl * 1.0, "avg_ms": ttl * 1.5, "worst_ms": ttl * 2.0,
             "stdev_ms": 0.5} for ttl in range(1, 9)]
    answered = [v for v in series if v is not None]
    hops.append({"ttl": 9, "ip": ip, "roundtrip_millis": 30, "sent": 100, "received": 100,
                 "best_ms": 28.0, "avg_ms": 31.0, "worst_ms": max(answered), "stdev_ms": 2.0})
    quality = {"sent": 100, "received": len(answered) * 5, "best_ms": min(answered),
               "p50_ms": 30.0, "p95_ms": sorted(answered)[int(len(answered) * 0.95)],
               "worst_ms": max(answered), "jitter_ms": 3.0, "series_ms": series}
    return {"addresses": [{"ip": ip, "family": "ipv4"}], ip: {
        "traceroute": hops, "quality": quality, "verdict": verdict}}


def problems_report(clean=10, spikes=15, lossy=15):
    """An archive whose tracert.json holds clean + spikes + lossy game servers
    in that order: the clean ones first, as the network-test document lists
    them; delay spikes from hop 6 (10.90.6.2) on the lagging ones (their
    series spike at SPIKE_SECONDS), 6 to 27 % loss from hop 8 (10.90.8.2) on
    the lossy ones; and a name that did not resolve, with what the document
    says of it. Returns (archive, {"clean", "spikes", "lossy"}: names in the
    order the page lists them)."""
    steady = [30.0 + (i % 3) for i in range(20)]
    servers, names = {}, {"clean": [], "spikes": [], "lossy": []}
    for i in range(1, clean + 1):
        name = "game-c%02d.example.invalid" % i
        servers[name] = _problem_server("192.0.2.%d" % i, {
            "kind": "ok", "loss_percent": 0.0, "loss_ci95": [0.0, 3.7],
            "text": "No echo probe was lost.", "problems": []}, steady)
        names["clean"].append(name)
    lagging = []
    for i in range(1, spikes + 1):
        name = "game-s%02d.example.invalid" % i
        top = 150.0 + 7 * ((i * 7) % spikes)  # each its own, not in the document's order
        series = [top if s in SPIKE_SECONDS else v for s, v in enumerate(steady)]
        problem = {"kind": "spikes", "from_hop": 6, "p50_ms": 30.0, "p95_ms": top,
                   "worst_ms": top, "slow_probes": 20, "probes": 100,
                   "text": "Delay spikes from hop 6 (10.90.6.2) on."}
        servers[name] = _problem_server("198.51.100.%d" % i, {
            "kind": "spikes", "from_hop": 6, "loss_percent": 0.0, "loss_ci95": [0.0, 3.7],
            "text": problem["text"], "problems": [problem]}, series)
        lagging.append((top, name))
    losing = []
    for i in range(1, lossy + 1):
        name = "game-l%02d.example.invalid" % i
        percent = 5.0 + (i * 7) % 23
        loss = {"kind": "loss", "from_hop": 8, "loss_percent": percent,
                "loss_ci95": [max(percent - 4, 0), percent + 6],
                "text": "About %.1f %% of the echo probes were lost, from hop 8 (10.90.8.2) on."
                        % percent}
        series = [None if s % 7 == 3 else v for s, v in enumerate(steady)]
        servers[name] = _problem_server("203.0.113.%d" % i, dict(loss, problems=[loss]), series)
        losing.append((percent, name))
    for server in servers.values():
        server.update({"list": "GameServers", "region": "eu-west", "provider": "ExampleHost"})
    names["lossy"] = [n for _, n in sorted(losing, key=lambda e: -e[0])]
    names["spikes"] = [n for _, n in sorted(lagging, key=lambda e: -e[0])]
    document = {"servers": servers, "unresolved": [
        {"host": "game-u01.example.invalid", "error": "Name or service not known",
         "list": "GameServers", "region": "eu-north", "provider": "ExampleHost North"}],
        "driver": "socket"}
    return make_archive([("tracert.json", json.dumps(document, indent=1))]), names


# ---- latency under load ----

def busy_load(grade="F", added=(510.397, 531.397), first_hop_rise=0.004):
    """tracert.json's "load" as the program writes it for a line whose queue
    adds added ms downloading and uploading; the first hop rises by
    first_hop_rise ms under load."""
    def direction(extra, rate, moved, seconds):
        return {"mbit_s": rate, "loaded_ms": round(0.063 + extra, 3), "added_ms": extra,
                "bytes": moved, "seconds": seconds, "connections": 4}
    return {"grade": grade, "rpm": int(60000 / (0.063 + max(added))), "idle_ms": 0.063,
            "download": direction(added[0], 19.02, 16617472, 7.0),
            "upload": direction(added[1], 19.09, 17836034, 7.5),
            "probes": [
                {"ip": "192.168.1.1", "role": "first_hop", "idle_ms": 0.041,
                 "download_ms": round(0.041 + first_hop_rise, 3),
                 "upload_ms": round(0.041 + first_hop_rise, 3), "sent": 161, "received": 161},
                {"ip": "192.0.2.10", "role": "server", "server": "eu1.example.invalid",
                 "idle_ms": 0.061, "download_ms": round(0.061 + added[0], 3),
                 "upload_ms": round(0.061 + added[1], 3), "sent": 160, "received": 159}]}


def load_report(load):
    """An archive whose tracert.json reaches one game server and holds load
    (a dict, or the member's JSON text as it stands)."""
    document = json.loads(tracert({"eu1.example.invalid": [
        ("192.0.2.10", "ipv4", ["192.168.1.1", "192.0.2.10"])]}))
    text = json.dumps(document)
    member = load if isinstance(load, str) else json.dumps(load, ensure_ascii=False)
    return make_archive([("tracert.json", text[:-1] + ', "load": ' + member + "}")])


# ---- reports that flood or fool a page (each class the viewer must bound) ----

def flood_logs(count=999, size=256 << 10, fill=b"\0"):
    """An archive of count game logs of size bytes each (zeros compress to
    almost nothing)."""
    return make_archive([("game_logs/%d.log" % i, fill * size) for i in range(count)])


def flood_items(archive, count=1000000):
    """A whole envelope followed by count empty items."""
    return make_envelope("0123456789abcdef0123456789abcdef", {}, archive) + b"{}\n" * count


def flood_hosts(count=85000):
    """An archive whose tracert.json names count hosts without addresses."""
    hosts = ",".join('"%d":{}' % i for i in range(count))
    return make_archive([("tracert.json", '{"servers":{%s}}' % hosts)])


def wide_facts(length=5000):
    """An archive whose system.json facts are length characters without a
    space, and runs of controls."""
    system = {"os": "x" * length, "cpu": "\x01\x02" * (length // 2),
              "options": ["-user", "A" * length], "public_ipv4": "1." * (length // 2)}
    return make_archive([("system.json", json.dumps(system)),
                         ("game_logs/Player.log", "y" * length + "\n")])


def tampered_archive():
    """A report with members the program never writes: names that climb out,
    an absolute one, links, a device and a pipe."""
    return make_archive([("tracert.json", tracert({})),
                         ("../../etc/passwd", "root:x:0:0::/root:/bin/sh\n"),
                         ("/etc/shadow", "root:*:1::::::\n"),
                         ("id_rsa", "", "symlink", "/home/support/.ssh/id_rsa"),
                         ("system.json", "{}"),
                         ("hard", "", "hardlink", "system.json"),
                         ("dev", "", "chr"),
                         ("pipe", "", "fifo")])


INVISIBLE_HOSTS = ["game\u00ad1.example.invalid", "game1.example.invalid",
                   "\u3164game.example.invalid", "\u0600x\U0001d173.example.invalid"]


def invisible_report():
    """Hosts and a router that look like plain ones but hold invisible
    characters (soft hyphen, Hangul filler, number sign, musical format)."""
    return make_archive([("tracert.json", tracert({
        host: [("192.0.2.%d" % i, "ipv4", ["10.0.0.\u00ad1", "192.0.2.%d" % i])]
        for i, host in enumerate(INVISIBLE_HOSTS, start=1)}))])


def bad_numbers_report():
    """A traceroute with a round trip of 1e300 beside a real 20 ms, a text as
    a round trip, hop numbers 1, ?, -3, 4, 5, a NaN and a repeated key."""
    hops = ('{"ttl":1,"ip":"10.0.0.1","roundtrip_millis":1e300},'
            '{"ttl":"?","ip":"10.0.0.2","roundtrip_millis":"<style>"},'
            '{"ttl":-3,"ip":"10.0.0.3","roundtrip_millis":NaN},'
            '{"ttl":4,"ip":"10.0.0.4","roundtrip_millis":20},'
            '{"ttl":5,"ip":"*","ip":"192.0.2.1","roundtrip_millis":20}')
    text = ('{"servers":{"game.example.invalid":{"addresses":[{"ip":"192.0.2.1","family":"ipv4"}],'
            '"192.0.2.1":{"traceroute":[%s]}}}}' % hops)
    return make_archive([("tracert.json", text)])
