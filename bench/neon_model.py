#!/usr/bin/env python3
"""The device's figure for input monitoring's S16 stereo mix, where no AArch64 machine is at hand.

Compiles src/sampling/inmon.cpp for aarch64 as the product is built, takes the eight-frame NEON
loop of the mix (the block from its label to the branch back), and has llvm-mca (Debian's llvm)
model it on several AArch64 cores against the loop glibc's memcpy runs for a 1 KiB copy (two
LDP/STP pairs of Q registers per 64 bytes). Prints cycles per 256-frame period and the ratio.
A model, not a measurement: it counts neither the call's fixed cost nor the caches.

    python3 bench/neon_model.py [--cxx aarch64-linux-gnu-g++] [--mca llvm-mca]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORES = ["cortex-a53", "cortex-a55", "cortex-a57", "cortex-a72", "cortex-a76", "neoverse-n1"]
PERIOD = 256  # frames: 1 KiB of S16 stereo
COPY_LOOP = """\
stp q0, q1, [x3, #16]
ldp q0, q1, [x1, #16]
stp q2, q3, [x3, #48]
ldp q2, q3, [x1, #48]
add x1, x1, #64
add x3, x3, #64
subs x2, x2, #64
b.hi .Lcopy
"""


def compile_asm(cxx):
    cmd = [cxx, "-S", "-o", "-", "-O2", "-g0", "-DNDEBUG", "-D_GNU_SOURCE", "-fPIC",
           "-fno-exceptions", "-std=gnu++20", "-ffp-contract=off", "-I" + os.path.join(ROOT, "src"),
           os.path.join(ROOT, "src/sampling/inmon.cpp")]
    for flags in ("freetype2", "alsa", "libdrm"):
        r = subprocess.run(["pkg-config", "--cflags", flags], capture_output=True, text=True)
        cmd[1:1] = r.stdout.split()
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.splitlines()


def loops(asm):
    """Each loop holding an LD2 of halfwords: (its function, its instructions)."""
    found, func, label_at = [], "", {}
    for i, line in enumerate(asm):
        m = re.match(r"^([.\w$]+):", line)
        if m:
            label_at[m.group(1)] = i
            if not m.group(1).startswith("."):
                func = m.group(1)
        if re.search(r"\bld2\t\{v\d+\.8h", line):
            start = max(j for j in label_at.values() if j < i)
            label = asm[start].split(":")[0]
            for end in range(i, min(i + 200, len(asm))):
                if re.search(r"\tb\.?(cs|cc|hs|lo|hi|ls|ne|eq|ge|gt|le|lt)\t" + re.escape(label) + r"$",
                             asm[end]):
                    body = [l.strip() for l in asm[start + 1:end + 1]
                            if l.startswith("\t") and not l.strip().startswith(".")]
                    found.append((func, body))
                    break
    return found


def cycles(mca, core, text):
    with tempfile.NamedTemporaryFile("w", suffix=".s", delete=False) as f:
        f.write(text)
    try:
        out = subprocess.run([mca, "-mtriple=aarch64", "-mcpu=" + core, "-iterations=1000", f.name],
                             check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(f.name)
    return int(re.search(r"Total Cycles:\s+(\d+)", out).group(1)) / 1000.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cxx", default="aarch64-linux-gnu-g++")
    ap.add_argument("--mca", default="llvm-mca")
    args = ap.parse_args()
    found = loops(compile_asm(args.cxx))
    if not found:
        sys.exit("neon_model: no eight-frame LD2 loop found in the mix")
    copy = [cycles(args.mca, c, ".Lcopy:\n" + COPY_LOOP) * PERIOD * 4 / 64 for c in CORES]
    for func, body in found:
        print(f"{func}: {len(body)} instructions per 8 frames")
        for core, cp in zip(CORES, copy):
            mix = cycles(args.mca, core, "\n".join(body) + "\n") * PERIOD / 8
            print(f"  {core:12s} mix {mix:7.0f} cycles/period  copy {cp:5.0f}  ratio {mix / cp:5.2f}")


if __name__ == "__main__":
    main()
