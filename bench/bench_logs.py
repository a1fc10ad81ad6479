#!/usr/bin/env python3
"""Writes COUNT log files into DIR for the benchmarks:
    bench/bench_logs.py DIR COUNT KIND
KIND "plain": log-like text (time stamps, levels, components, varying
numbers) that compresses roughly as real logs do, 20 MiB a file ("logN.log");
"hard": text that hardly compresses (64-bit ids and base64 tokens, gzip
ratio about 1.7), 30 MiB a file ("hardN.log"); "planted": "plain" with one
line in 40 holding a made-up player's values (PLANTED: login zquill, full
name Zoe Quill, home /Users/zoe.quill, computer zoes-macbook, an e-mail
address, tokens, a Wi-Fi name, a MAC address) beside a game server's
address (KEPT), 20 MiB a file ("plantedN.log"). The same every time.
"""
import base64, os, random, sys
levels = ["INFO", "DEBUG", "WARN", "ERROR"]
parts = ["net", "render", "audio", "launcher", "patcher", "ui", "physics", "matchmaking"]
words = ("connected session region latency frame packet retry shader cache asset "
         "loaded queue player server timeout update chunk").split()
# What the scrubber benchmark looks for afterwards (bench/scrub_bench.sh):
# each planted value (the player's own, then those found by their shape),
# and the game server's address that must stay.
PLANTED_IDENTITY = ["zquill", "Zoe Quill", "zoe.quill", "zoes-macbook"]
PLANTED_SHAPES = ["zoe.quill@example.com", "kid.quill@example.net", "3f9a1c7e5b2d4f60aa11",
                  "eyJhbGciOiJIUzI1NiJ9", "QuillNet-5G", "e7:12:34:56"]
PLANTED = PLANTED_IDENTITY + PLANTED_SHAPES
KEPT = "203.0.113.45"
PLANTED_LINES = [
    "[INFO] net: Host: zoes-macbook.local, Wi-Fi SSID \"QuillNet-5G\", ether a4:83:e7:12:34:56, "
    "server 203.0.113.45:7777",
    "[DEBUG] auth: GET https://api.quendal.example/v2/me?access_token=3f9a1c7e5b2d4f60aa11 200",
    "[INFO] launcher: Signing in as zoe.quill@example.com (Zoe Quill)",
    "[INFO] patcher: data in /Users/zoe.quill/Library/Application Support/Tarrowind, login zquill",
    "[DEBUG] auth: Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJmYWtlIn0.ZmFrZS1zaWc",
    "[INFO] friends: invite sent to kid.quill@example.net",
]

def plain_line(rng, t):
    return "%.3f [%s] %s: %s id=%08x value=%d\n" % (
        t, rng.choice(levels), rng.choice(parts),
        " ".join(rng.choice(words) for _ in range(rng.randint(3, 9))),
        rng.getrandbits(32), rng.randint(0, 100000))

def hard_line(rng, t):
    return "%.3f [%s] %s: id=%016x token=%s\n" % (
        t, rng.choice(levels), rng.choice(parts), rng.getrandbits(64),
        base64.b64encode(rng.randbytes(rng.randint(24, 72))).decode())

def planted_line(rng, t):
    if rng.randrange(40) == 0:
        return "%.3f %s\n" % (t, rng.choice(PLANTED_LINES))
    return plain_line(rng, t)

def main(directory, count, kind):
    size = (30 if kind == "hard" else 20) * 1024 * 1024
    make_line = {"plain": plain_line, "hard": hard_line, "planted": planted_line}[kind]
    for n in range(count):
        rng = random.Random(1000 + n if kind == "hard" else n)
        lines, total, t = [], 0, 1700000000.0
        while total < size:
            t += rng.random()
            line = make_line(rng, t)
            lines.append(line)
            total += len(line)
        data = "".join(lines).encode()[:size]
        path = os.path.join(directory, "%s%d.log" % ("log" if kind == "plain" else kind, n))
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (1700000000 + n, 1700000000 + n))

if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3])
