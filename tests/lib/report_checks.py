"""Independent checks of an uploaded report envelope and of the report archive.

The envelope is read twice: once with the Sentry SDK's own envelope reader and
once byte by byte, so that a fault in either reading shows up.
"""
import calendar
import io
import json
import re
import tarfile
import time

from sentry_sdk.envelope import Envelope

REPORT_ID = re.compile(rb"^[0-9a-f]{32}$")
LOG_MEMBER = "QuendalDiagTool.log"
LAST_LOG_LINE = "zudiag_fetch_public_ips(): stop"

EVENT_MEMBERS = ["level", "release", "message", "user", "contexts", "timestamp", "tags",
                 "fingerprint"]
# The server's ingestion (Relay) drops a tag whose key or value breaks these.
TAG_KEY = re.compile(r"^[a-zA-Z0-9_.:-]{1,32}$")
RESERVED_TAG_KEYS = {"release", "dist", "user", "filename", "function"}
KIND_ORDER = ["unreachable", "silent", "loss", "not_measured", "ok"]
FACTS_MEMBER = "system.json"
FACTS_MEMBERS = ["started", "version", "options", "os", "cpu", "architecture", "memory_bytes",
                 "disk_total_bytes", "disk_free_bytes", "public_ipv4", "public_ipv6",
                 "network_test"]
# The members the program writes itself carry the run's start as their time.
OWN_MEMBERS = ("tracert.json", "quendaldiagtool_errors.json", FACTS_MEMBER, LOG_MEMBER)
USER_MEMBERS = ["id", "username", "ip_address", "IPv4", "IPv6"]
DEVICE_MEMBERS = ["arch", "memory_size", "free_memory", "usable_memory", "storage_size",
                  "free_storage", "processor_count", "cpu_description"]
ATTACHMENT_MEMBERS = ["type", "filename", "content_type", "length"]


def _ordered(line):
    """Parses one JSON line keeping member order (objects become lists of pairs)."""
    return json.loads(line, object_pairs_hook=list)


def _keys(pairs):
    return [k for k, _ in pairs]


def _compact(line):
    """The line as a compact JSON printer writes it."""
    return json.dumps(json.loads(line), separators=(",", ":"), ensure_ascii=False).encode()


def split_envelope(test, body):
    """Splits the body into the four head lines and the archive bytes."""
    parts = body.split(b"\n", 4)
    test.assertEqual(len(parts), 5, "the body must have four head lines before the archive")
    return parts[:4], parts[4]


def check_envelope(test, body, report_id):
    """Checks the envelope layout and returns (event dict, archive bytes)."""
    lines, archive = split_envelope(test, body)
    for line in lines:
        test.assertEqual(line, _compact(line), "head lines are compact JSON")

    header, item, event_line, attachment = (_ordered(line) for line in lines)
    test.assertEqual(header, [("event_id", report_id.decode())])
    test.assertEqual(item, [("type", "event")])
    test.assertEqual(_keys(event_line), EVENT_MEMBERS)
    event = json.loads(lines[2])
    test.assertEqual(_keys(dict(event_line)["user"]), USER_MEMBERS)
    contexts = dict(event_line)["contexts"]
    test.assertEqual(_keys(contexts), ["device", "os"])
    test.assertEqual(_keys(dict(contexts)["device"]), DEVICE_MEMBERS)
    test.assertEqual(_keys(dict(contexts)["os"]), ["name"])
    test.assertEqual(_keys(attachment), ATTACHMENT_MEMBERS)
    attachment = dict(attachment)
    test.assertEqual(attachment["type"], "attachment")
    test.assertEqual(attachment["filename"], report_id.decode() + ".tar.gz")
    test.assertEqual(attachment["content_type"], "application/x-gzip")
    test.assertEqual(attachment["length"], len(archive),
                     "the attachment length is exactly the bytes after the head")
    test.assertGreater(len(archive), 0)
    test.assertEqual(body[-1], archive[-1])
    test.assertEqual(archive[:2], b"\x1f\x8b", "the body ends with a gzip stream")
    test.assertLessEqual(len(body) - len(archive), 4095)

    # The Sentry SDK's reader must see the same event and attachment.
    envelope = Envelope.deserialize(body)
    test.assertEqual(envelope.headers, {"event_id": report_id.decode()})
    test.assertEqual(len(envelope.items), 2)
    test.assertEqual(envelope.items[0].headers.get("type"), "event")
    test.assertEqual(envelope.items[0].payload.json, event)
    test.assertEqual(envelope.items[1].headers.get("type"), "attachment")
    test.assertEqual(envelope.items[1].headers.get("filename"), attachment["filename"])
    test.assertEqual(envelope.items[1].payload.get_bytes(), archive)
    check_tags(test, event, archive)
    return event, archive


def address_kind(record, ip):
    """An address's verdict kind: the document's, else what its hops show."""
    verdict = record.get("verdict")
    if isinstance(verdict, dict) and verdict.get("kind") in KIND_ORDER:
        return verdict["kind"]
    hops = record.get("traceroute")
    if not isinstance(hops, list) or not hops:
        return "not_measured"
    last = hops[-1]
    if last.get("ip") == ip:
        return "ok"
    # A list ends at a router (below the last hop limit, 30) only when that
    # router reported the server unreachable; otherwise the path went silent.
    if last.get("ip") not in (None, "*") and last.get("ttl") != 30:
        return "unreachable"
    return "silent"


def expected_tags(tracert):
    """net.verdict, net.reached and net.bufferbloat as read from tracert.json."""
    if not isinstance(tracert, dict) or not isinstance(tracert.get("servers"), dict):
        return {"net.verdict": "none"}
    kinds = []
    for server in tracert["servers"].values():
        if isinstance(server, dict):
            kinds += [address_kind(record, ip) for ip, record in server.items()
                      if ip != "addresses" and isinstance(record, dict)]
    measured = [k for k in kinds if k != "not_measured"]
    reached = [k for k in kinds if k in ("ok", "loss")]
    worst = min(kinds, key=KIND_ORDER.index) if kinds else "none"
    # The grade of latency under load, when the run graded it (None: no tag).
    load = tracert.get("load")
    grade = load.get("grade") if isinstance(load, dict) else None
    return {"net.verdict": worst, "net.reached": "%d/%d" % (len(reached), len(measured)),
            "net.bufferbloat": grade if grade in ("A+", "A", "B", "C", "D", "F") else None}


def check_tags(test, event, archive):
    """The event's tags keep the server's rules, say what tracert.json says,
    and the fingerprint groups by the verdict."""
    tags = event["tags"]
    test.assertIsInstance(tags, dict)
    for key, value in tags.items():
        test.assertRegex(key, TAG_KEY)
        test.assertNotIn(key, RESERVED_TAG_KEYS)
        test.assertIsInstance(value, str, key)
        test.assertTrue(1 <= len(value) <= 200, (key, value))
        test.assertNotIn("\n", value, key)
        test.assertFalse(any(ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f for c in value), key)
    members = {m[0]: m[1] for m in read_archive(test, archive)}
    tracert = json.loads(members["tracert.json"]) if "tracert.json" in members else None
    for key, value in expected_tags(tracert).items():
        test.assertEqual(tags.get(key), value, key)
    # The driver that measured, as tracert.json names it.
    if tracert is not None:
        test.assertIn(tracert.get("driver"), ("socket", "ping"))
        test.assertEqual(tags.get("net.driver"), tracert["driver"])
    else:
        test.assertNotIn("net.driver", tags)
    test.assertEqual(event["fingerprint"], ["diagreport", "net.verdict:" + tags["net.verdict"]])


def read_archive(test, data):
    """Reads a gzip tar; returns [(name, bytes, mtime)] in archive order."""
    members = []
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
        for info in tar:
            test.assertTrue(info.isfile(), info.name)
            test.assertEqual(info.mode, 0o644, info.name)
            members.append((info.name, tar.extractfile(info).read(), info.mtime))
    return members


def collector_results(log_text):
    """{collector name: result} from the registry's stop lines in the log."""
    return {m.group(1): int(m.group(2)) for m in
            re.finditer(r"^collector \(([^)]+)\): stop, result=(-?\d+),", log_text, re.M)}


def check_archive(test, data, game_logs=(), launcher_logs=()):
    """Checks members and their order; game_logs / launcher_logs list the
    expected (file name, contents, mtime) newest first. Returns the log text."""
    members = read_archive(test, data)
    names = [m[0] for m in members]
    test.assertTrue(names, "the archive has members")
    test.assertEqual(names[-1], LOG_MEMBER, "the diagnostic log is the last member")
    log_text = members[-1][1].decode("utf-8", "replace")
    test.assertTrue(log_text.endswith(LAST_LOG_LINE + "\n"), log_text[-300:])

    results = collector_results(log_text)
    expected = []
    if results.get("tracert_proc") == 0:
        expected.append("tracert.json")
    if results.get("tarrowind_logs") == 0:
        expected += ["game_logs/" + name for name, _, _ in game_logs]
    if results.get("launcher_logs") == 0:
        expected += ["launcher_logs/" + name for name, _, _ in launcher_logs]
    failed = [name for name, result in results.items() if result != 0]
    if failed:
        expected.append("quendaldiagtool_errors.json")
    expected += [FACTS_MEMBER, LOG_MEMBER]
    test.assertEqual(names, expected)

    by_name = {m[0]: m for m in members}
    for prefix, files in (("game_logs/", game_logs), ("launcher_logs/", launcher_logs)):
        for name, contents, mtime in files:
            member = by_name.get(prefix + name)
            if member is not None:
                test.assertEqual(member[1], contents)
                test.assertEqual(member[2], mtime)
    if failed:
        errors = json.loads(by_name["quendaldiagtool_errors.json"][1])
        test.assertEqual(sorted(e["name"] for e in errors), sorted(failed))
    if "tracert.json" in by_name:
        test.assertIsInstance(json.loads(by_name["tracert.json"][1]), dict)
    facts = read_facts(test, data)
    started = calendar.timegm(time.strptime(facts["started"], "%Y-%m-%dT%H:%M:%SZ"))
    for name in OWN_MEMBERS:
        if name in by_name:
            test.assertEqual(by_name[name][2], started, name)
    return log_text


def read_facts(test, data):
    """The archive's "system.json", its members checked for name and order."""
    members = {m[0]: m[1] for m in read_archive(test, data)}
    test.assertIn(FACTS_MEMBER, members)
    facts = json.loads(members[FACTS_MEMBER], object_pairs_hook=list)
    test.assertEqual(_keys(facts), FACTS_MEMBERS)
    return dict(facts)
