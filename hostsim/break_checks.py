#!/usr/bin/env python3
"""Shows that each expectation of a scenario can fail: after one real run (run.py --out DIR),
every expect line in turn is replaced by a broken copy (a changed text, count or file, an order
with two items swapped, a negative check given a text the run did produce) and the run's files
are checked again with --recheck; each broken copy must fail. Exit 0 when every one did."""
import argparse
import os
import subprocess
import sys


def broken(line, rec):
    w = line.split(None, 2)
    kind, rest = w[1], (w[2].rstrip("\n") if len(w) > 2 else "")
    if kind in ("rec", "log", "wire", "crash"):
        return ["expect %s %s#" % (kind, rest)]
    if kind in ("reccount", "wirecount", "logcount"):
        n, text = rest.split(None, 1)
        return ["expect %s %d %s" % (kind, int(n) + 1, text)]
    if kind == "exit":
        return ["expect exit %d" % (int(rest) + 1)]
    if kind == "order":
        items = [t.strip() for t in rest.split("|")]
        out = ["expect order " + " | ".join(items[:-1] + [items[-1] + "#"])]
        if len(items) > 1:
            out.append("expect order " + " | ".join([items[1], items[0]] + items[2:]))
        return out
    if kind == "norec":
        # the longest start of the text that the record does hold
        for k in range(len(rest) - 1, 2, -1):
            if rest[:k] in rec:
                return ["expect norec " + rest[:k]]
        return []
    if kind == "nologre":
        return ["expect nologre ."]  # every log has a line
    if kind == "flat":
        return ["expect flat -1000000"]  # memory shrunk by a gigabyte: never
    if kind == "logre":
        return ["expect logre %s#" % rest]
    if kind == "placed":
        return ["expect placed %s rs_done" % rest]
    if kind == "same":
        a, _ = rest.split()
        return ["expect same %s hostsim.rec" % a]
    return []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run", required=True, help="run.py with its --host --lib [--mod] arguments")
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--out", required=True, help="the out directory of a finished run")
    a, rest = ap.parse_known_args()
    lines = open(a.scenario).readlines()
    rec = open(os.path.join(a.out, "hostsim.rec"), errors="replace").read()
    tmp = os.path.join(a.out, "broken.scn")
    base = subprocess.run(a.run.split() + rest + ["--scenario", a.scenario, "--out", a.out,
                          "--recheck", "--quiet"], capture_output=True, text=True)
    if base.returncode != 0:
        print("the scenario itself does not pass on this run; nothing to break")
        return 2
    bad = tried = 0
    for i, line in enumerate(lines):
        if not line.startswith("expect "):
            continue
        variants = broken(line, rec)
        if not variants:
            print("  no broken form for: " + line.strip())
            continue
        for v in variants:
            keep = [l for j, l in enumerate(lines) if j == i or not l.startswith("expect ")]
            keep[keep.index(line)] = v + "\n"
            open(tmp, "w").writelines(keep)
            p = subprocess.run(a.run.split() + rest + ["--scenario", tmp, "--out", a.out,
                               "--recheck", "--quiet"], capture_output=True, text=True)
            tried += 1
            fails = [l for l in p.stdout.splitlines() if l.startswith("  FAIL")]
            if p.returncode == 1 and fails:
                continue
            bad += 1
            print("  did not fail: %s (line %d)" % (v, i + 1))
    os.unlink(tmp)
    print("%d broken expectations, %d did not fail" % (tried, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
