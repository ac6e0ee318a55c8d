#!/usr/bin/env python3
"""Start-up cost of the library inside the host double: the time from starting the host to its
first page flip, with and without the library preloaded, as a ratio (medians of interleaved
runs, each in its own private /tmp). Usage: bench_startup.py --host H --lib L [--runs N]."""
import argparse
import os
import re
import statistics
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402


def first_flip_ms(host, lib, out):
    rc, files = run.run(host, lib, None, out)
    m = re.search(r"^flip n=1 .* t=(\d+)$", files["hostsim-drm.txt"], re.M)
    if rc != 0 or not m:
        raise SystemExit("run failed (status %d): %s" % (rc, files["host.out"]))
    return (int(m.group(1)) - files["t0"]) / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--lib", required=True)
    ap.add_argument("--runs", type=int, default=15)
    a = ap.parse_args()
    with_lib, without = [], []
    with tempfile.TemporaryDirectory(dir=os.getcwd()) as tmp:
        for i in range(a.runs):
            without.append(first_flip_ms(a.host, None, os.path.join(tmp, "a%d" % i)))
            with_lib.append(first_flip_ms(a.host, a.lib, os.path.join(tmp, "b%d" % i)))
    m0, m1 = statistics.median(without), statistics.median(with_lib)
    print("time to first flip, median of %d runs (qemu-aarch64, includes namespace set-up):" % a.runs)
    print("  without the library %8.2f ms (min %.2f)" % (m0, min(without)))
    print("  with the library    %8.2f ms (min %.2f)" % (m1, min(with_lib)))
    print("  ratio               %8.3f" % (m1 / m0))


if __name__ == "__main__":
    main()
