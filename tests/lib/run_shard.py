#!/usr/bin/python3
"""Runs one shard of a Python test file, so that CTest can run the shards of a
long file at the same time:

    run_shard.py SCRIPT K N [unittest options...]

The file's tests, in the loader's order (by class, then by name), are dealt
out in turn: shard K of N (K from 1) runs the tests at positions K-1, K-1+N,
K-1+2N, ... Together the N shards run every test of the file once, whatever
tests the file gains or loses; a class's set-up runs in each shard that has
one of its tests. The file runs as `python3 SCRIPT` would run it, but under
its own name instead of __main__.
"""
import importlib.util
import os
import sys
import unittest


def _flatten(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from _flatten(item)
        else:
            yield item


class _ShardLoader(unittest.TestLoader):
    def __init__(self, k, n):
        super().__init__()
        self.k = k
        self.n = n

    def loadTestsFromModule(self, module, *args, **kwargs):
        tests = list(_flatten(super().loadTestsFromModule(module, *args, **kwargs)))
        return self.suiteClass(tests[self.k - 1::self.n])


def main(argv):
    if len(argv) < 4 or not argv[2].isdigit() or not argv[3].isdigit() or \
            not 1 <= int(argv[2]) <= int(argv[3]):
        print("usage: run_shard.py SCRIPT K N [unittest options...] (1 <= K <= N)",
              file=sys.stderr)
        return 2
    script = os.path.abspath(argv[1])
    k, n = int(argv[2]), int(argv[3])
    sys.path.insert(0, os.path.dirname(script))  # as for python3 SCRIPT
    name = os.path.splitext(os.path.basename(script))[0]
    found = importlib.util.spec_from_file_location(name, script)
    module = importlib.util.module_from_spec(found)
    sys.modules[name] = module
    found.loader.exec_module(module)
    print("run_shard.py: shard %d of %d of %s" % (k, n, script), file=sys.stderr, flush=True)
    unittest.main(module=module, argv=[script] + argv[4:], testLoader=_ShardLoader(k, n))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
