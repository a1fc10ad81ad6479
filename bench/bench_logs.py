#!/usr/bin/env python3
"""Writes COUNT log files into DIR for the benchmarks:
    bench/bench_logs.py DIR COUNT KIND
KIND "plain": log-like text (time stamps, levels, components, varying
numbers) that compresses roughly as real logs do, 20 MiB a file ("logN.log");
"hard": text that hardly compresses (64-bit ids and base64 tokens, gzip
ratio about 1.7), 30 MiB a file ("hardN.log"). The same every time.
"""
import base64, os, random, sys
directory, count, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
size = (20 if kind == "plain" else 30) * 1024 * 1024
levels = ["INFO", "DEBUG", "WARN", "ERROR"]
parts = ["net", "render", "audio", "launcher", "patcher", "ui", "physics", "matchmaking"]
words = ("connected session region latency frame packet retry shader cache asset "
         "loaded queue player server timeout update chunk").split()

def plain_line(rng, t):
    return "%.3f [%s] %s: %s id=%08x value=%d\n" % (
        t, rng.choice(levels), rng.choice(parts),
        " ".join(rng.choice(words) for _ in range(rng.randint(3, 9))),
        rng.getrandbits(32), rng.randint(0, 100000))

def hard_line(rng, t):
    return "%.3f [%s] %s: id=%016x token=%s\n" % (
        t, rng.choice(levels), rng.choice(parts), rng.getrandbits(64),
        base64.b64encode(rng.randbytes(rng.randint(24, 72))).decode())

make_line = plain_line if kind == "plain" else hard_line
for n in range(count):
    rng = random.Random(n if kind == "plain" else 1000 + n)
    lines, total, t = [], 0, 1700000000.0
    while total < size:
        t += rng.random()
        line = make_line(rng, t)
        lines.append(line)
        total += len(line)
    data = "".join(lines).encode()[:size]
    path = os.path.join(directory, "%s%d.log" % ("log" if kind == "plain" else "hard", n))
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (1700000000 + n, 1700000000 + n))
