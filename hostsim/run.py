#!/usr/bin/env python3
"""Runs the host double under qemu-aarch64 with the library preloaded, in a private mount
namespace with its own root, whose tmpfs /tmp and /data keep the library's fixed files apart from
every other run and from the machine; collects the log, the host's record, the crash report and
screenshots; prints the site report; checks the scenario's expectations. Exit 0 all good, 1 a
check failed, 77 cannot run here (skip)."""
import argparse
import os
import re
import shutil
import struct
import subprocess
import tempfile
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sites  # noqa: E402

QEMU = ["qemu-aarch64", "-L", "/", "-cpu", "max,pauth-impdef=on"]
NOP = 0xd503201f
SUCCESS = ("capture installed", "wrap installed", "call hook installed", "insn veneer installed")


def is_b(w):
    return w >> 26 == 0b000101


def is_bl(w):
    return w >> 26 == 0b100101


def file_offset(image, vaddr):
    """File offset of a virtual address of the image (ELF64 little-endian program headers)."""
    phoff, = struct.unpack_from("<Q", image, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", image, 0x36)
    for i in range(phnum):
        p_type, _, off, va, _, filesz = struct.unpack_from("<IIQQQQ", image, phoff + i * phentsize)
        if p_type == 1 and va <= vaddr < va + filesz:
            return off + vaddr - va
    raise SystemExit("0x%x is not in a loaded segment of the image" % vaddr)


def image_words(host, rows):
    data = open(host, "rb").read()
    return {r["name"]: struct.unpack_from("<I", data, file_offset(data, r["off"]))[0]
            for r in rows if r["kind"] not in ("font", "data")}


def perturbed_word(row, word):
    if row["kind"] in ("entry", "bti"):
        return NOP
    if row["kind"] == "call":
        return (word & 0xfc000000) | ((word + 1) & 0x03ffffff)
    return word ^ 1


def relocations(image):
    """File offsets of the addends of the image's R_AARCH64_RELATIVE relocations, by address."""
    shoff, = struct.unpack_from("<Q", image, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", image, 0x3a)
    out = {}
    for i in range(shnum):
        _, sh_type, _, _, off, size, _, _, _, entsize = struct.unpack_from(
            "<IIQQQQIIQQ", image, shoff + i * shentsize)
        if sh_type != 4 or not entsize:  # SHT_RELA
            continue
        for at in range(off, off + size, entsize):
            r_offset, r_info = struct.unpack_from("<QQ", image, at)
            if r_info & 0xffffffff == 1027:  # R_AARCH64_RELATIVE
                out[r_offset] = at + 16
    return out


def make_perturbed(host, rows, names, dest_dir):
    """A copy of the executable with one word changed per named site (same file name)."""
    os.makedirs(dest_dir, exist_ok=True)
    dest = os.path.join(dest_dir, os.path.basename(host))
    data = bytearray(open(host, "rb").read())
    by = sites.by_name(rows)
    changed = {}
    for n in names:
        at = file_offset(data, by[n]["off"])
        old, = struct.unpack_from("<I", data, at)
        new = perturbed_word(by[n], old)
        struct.pack_into("<I", data, at, new)
        if by[n]["kind"] == "slot":
            # the loader writes the slot from its relocation: change the address there too
            add = relocations(data).get(by[n]["off"])
            if add is None:
                raise SystemExit("%s: no relocation writes the slot" % n)
            v, = struct.unpack_from("<Q", data, add)
            struct.pack_into("<Q", data, add, v ^ 1)
        # every hook on that word sees the change (two modules' wraps on one function)
        for r in rows:
            if r["off"] == by[n]["off"] and r["kind"] == by[n]["kind"]:
                changed[r["name"]] = new
    open(dest, "wb").write(data)
    os.chmod(dest, 0o755)
    return dest, changed


def exports(lib, name):
    """Whether the library's dynamic symbol table defines name."""
    for nm in ("aarch64-linux-gnu-nm", "nm"):
        if shutil.which(nm):
            p = subprocess.run([nm, "-D", "--defined-only", lib], capture_output=True, text=True)
            if p.returncode == 0:
                return any(l.split()[-1] == name for l in p.stdout.splitlines() if l.split())
    return (b"\0" + name.encode() + b"\0") in open(lib, "rb").read()


def scenario_setup(scenario):
    """The runner's own lines of a scenario: `env K=V` for the host's environment, `sd FILE LINE`
    for lines of a file on the SD card and `data FILE LINE` for lines of a file on /data (in place
    before the host starts; FILE may name folders below the root, never one above it)."""
    env, sd, data = [], {}, {}
    for raw in open(scenario) if scenario else []:
        w = raw.split(None, 2)
        if len(w) >= 2 and w[0] == "env":
            env.append(w[1])
        elif len(w) >= 2 and w[0] in ("sd", "data"):
            parts = w[1].split("/")
            if w[1].startswith("/") or any(p in ("", ".", "..") for p in parts):
                raise SystemExit("%s: a path below the root, not %s" % (w[0], w[1]))
            (sd if w[0] == "sd" else data).setdefault(w[1], []).append(
                w[2].rstrip("\n") if len(w) > 2 else "")
    return env, sd, data


def card_setup(scenario):
    """The runner's lines for a hostile card: `sdfifo FILE` (a FIFO on the card), `sdlink FILE
    TARGET` (a symbolic link on the card to TARGET, which may lie off it) and `card ro|none|SIZE`
    (the card mounted read-only, no card at all, or a card of SIZE bytes, as tmpfs takes it); and
    for a full machine `tmp SIZE` (a /tmp of SIZE bytes), `frames off` (no copy of each flipped
    frame in /tmp) and `nofile N` (the host's limit of open descriptors)."""
    fifos, links, card, tmp, frames, nofile = [], [], "", "", True, ""
    for raw in open(scenario) if scenario else []:
        w = raw.split()
        if len(w) == 2 and w[0] == "sdfifo":
            fifos.append(w[1])
        elif len(w) == 3 and w[0] == "sdlink":
            links.append((w[1], w[2]))
        elif len(w) == 2 and w[0] == "card":
            card = w[1]
        elif len(w) == 2 and w[0] == "tmp":
            tmp = w[1]
        elif w == ["frames", "off"]:
            frames = False
        elif len(w) == 2 and w[0] == "nofile":
            nofile = w[1]
    for name in fifos + [l[0] for l in links]:
        if name.startswith("/") or any(p in ("", ".", "..") for p in name.split("/")):
            raise SystemExit("a path below the card's root, not %s" % name)
    return fifos, links, card, tmp, frames, nofile


def expanded(scenario, out):
    """The scenario the host runs: each `repeat N` ... `end` block written out N times (blocks may
    nest); the scenario itself when it has none."""
    lines = open(scenario).read().splitlines()
    if not any(l.split()[:1] == ["repeat"] for l in lines):
        return scenario

    def block(i, depth):
        body = []
        while i < len(lines):
            w = lines[i].split()
            if w[:1] == ["repeat"]:
                inner, i = block(i + 1, depth + 1)
                body += inner * int(w[1])
                continue
            if w[:1] == ["end"]:
                if depth == 0:
                    raise SystemExit("%s: `end` without `repeat`" % scenario)
                return body, i + 1
            body.append(lines[i])
            i += 1
        if depth:
            raise SystemExit("%s: `repeat` without `end`" % scenario)
        return body, i

    body, _ = block(0, 0)
    path = os.path.join(out, "expanded.scn")
    with open(path, "w") as f:
        f.write("".join(l + "\n" for l in body))
    return path


def planted(root, files):
    """The files of `sd` or `data` lines below root, as the run will find them."""
    os.makedirs(root, exist_ok=True)
    for name, lines in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        with open(os.path.join(root, name), "w") as f:
            f.write("".join(l + "\n" for l in lines))
    return root


# The run's own root: a tmpfs holding a bind of every top-level folder of the machine's root but
# /tmp, /run, /media and /data, which are its own tmpfs, entered with chroot. Nothing of the
# machine's root is changed, and /data is there whether or not the machine has one.
ROOT_SCRIPT = r"""mount -t tmpfs hostsim-root "$ROOT" || exit 90
for e in /*; do n=${e#/}
  case "$n" in tmp|run|media|data) continue;; esac
  if [ -L "$e" ]; then ln -s "$(readlink "$e")" "$ROOT/$n" || exit 90
  elif [ -d "$e" ]; then mkdir "$ROOT/$n" && mount --rbind "$e" "$ROOT/$n" || exit 90; fi
done
for n in tmp run media data; do mkdir "$ROOT/$n" && mount -t tmpfs "hostsim-$n" "$ROOT/$n" || exit 90; done
if [ -n "$TMP_SIZE" ]; then mount -o remount,size="$TMP_SIZE" "$ROOT/tmp" || exit 90; fi
chmod 1777 "$ROOT/tmp"
# whatever of ours lives under /tmp (a build tree, this checkout) is bound back in, at its path
for d in $KEEP; do if [ -d "/tmp/$d" ]; then mkdir -p "$ROOT/tmp/$d"; else : >"$ROOT/tmp/$d"; fi
  mount --bind "/tmp/$d" "$ROOT/tmp/$d" || exit 90; done
cp -a "$DATA_IN"/. "$ROOT/data/" || exit 90
exec chroot "$ROOT" /bin/sh -c "$RUN_SCRIPT" sh "$@"
"""
RUN_SCRIPT = r"""cd / || exit 90
mkdir -p /tmp/frames
# the kernel's memory figures, from a file the scenario rewrites ("meminfo KB")
if [ -n "$MEMINFO" ]; then printf "MemTotal:        2048000 kB\nMemAvailable:    1536000 kB\n" \
  >/tmp/hostsim-meminfo && mount --bind /tmp/hostsim-meminfo /proc/meminfo || exit 90; fi
# the MIDI surface's device node, a file of /tmp seen at its device path, in a /dev of the run's
# own (an overlay: the machine's /dev is left as it is)
if [ -n "$SURFACE" ]; then mkdir -p /tmp/.hostsim-dev/u /tmp/.hostsim-dev/w &&
  mount -t overlay hostsim-dev -o lowerdir=/dev,upperdir=/tmp/.hostsim-dev/u,workdir=/tmp/.hostsim-dev/w /dev &&
  mkdir -p /dev/snd && : >/dev/snd/midiC0D0 &&
  : >/tmp/surface.raw && mount --bind /tmp/surface.raw /dev/snd/midiC0D0 || exit 90; fi
# the card as the scenario wants it: none, of a given size, or mounted read-only once filled
if [ "$CARD" != none ]; then
  mkdir /media/sd && mount -t tmpfs ${CARD_SIZE:+-o size=$CARD_SIZE} /dev/mmcblk1p1 /media/sd &&
    cp -a "$SD_IN"/. /media/sd/ || echo "no SD card: /media/sd cannot be mounted" >/tmp/sd.txt
  if [ "$CARD" = ro ]; then mount -o remount,ro /media/sd || exit 90; fi
fi
# the status goes straight to the output folder: a run may leave /tmp full
( if [ -n "$NOFILE" ]; then ulimit -n "$NOFILE" || exit 90; fi; exec "$@" ) >/tmp/host.out 2>&1
echo $? >"$OUT_DIR"/rc
for f in /tmp/* /tmp/.[!.]*; do [ -e "$f" ] || continue
  case " $KEEP " in *" ${f#/tmp/} "*) continue;; esac; cp -a "$f" "$OUT_DIR"/; done
[ -d /media/sd ] && mkdir -p "$OUT_DIR"/sd && cp -a /media/sd/. "$OUT_DIR"/sd/
mkdir -p "$OUT_DIR"/data && cp -a /data/. "$OUT_DIR"/data/
exit 0
"""


def run(host, lib, scenario, out, env=(), frames=False, mod=None):
    """One run in its own mount namespace and root; returns (exit status, files dict). The run
    has its own /tmp, /data and an SD card: a tmpfs named /dev/mmcblk1p1 on /media/sd, over a
    tmpfs /media, so that it is the first card entry in /proc/mounts, as on the device."""
    if os.geteuid() != 0:
        print("skip: the end-to-end runs need root for a private /tmp (unshare -m)")
        sys.exit(77)
    # the run starts in its root's /, so every path it is given is absolute
    host, out = os.path.abspath(host), os.path.abspath(out)
    lib, mod = (os.path.abspath(p) if p else p for p in (lib, mod))
    for p in (lib, mod):
        if p and (" " in p or "," in p or ":" in p):
            raise SystemExit("a preload path must not contain a space, comma or colon: " + p)
    for p in (host, lib, mod, scenario, out, __file__):
        if p and os.path.abspath(p).split("/")[1] in ("run", "media", "data"):
            raise SystemExit("the run has its own /run, /media and /data: %s is not seen there" % p)
    os.makedirs(out, exist_ok=True)
    senv, sd, data = scenario_setup(scenario)
    sd_in = planted(os.path.join(out, "sd-in"), sd)
    fifos, links, card, tmp_size, keep_frames, nofile = card_setup(scenario)
    for name in fifos:
        os.makedirs(os.path.dirname(os.path.join(sd_in, name)), exist_ok=True)
        os.mkfifo(os.path.join(sd_in, name))
    for name, target in links:
        os.makedirs(os.path.dirname(os.path.join(sd_in, name)), exist_ok=True)
        os.symlink(target, os.path.join(sd_in, name))
    data_in = planted(os.path.join(out, "data-in"), data)
    preload = ":".join(p for p in (lib, mod) if p)
    genv = (["LD_PRELOAD=" + preload] if preload else []) + ["HOSTSIM_RECORD=/tmp/hostsim.rec",
            "HOSTSIM_DRM_RECORD=/tmp/hostsim-drm.txt", "HOSTSIM_WIRE_RECORD=/tmp/hostsim-wire.txt"] + list(env) + senv
    if keep_frames:
        genv.append("HOSTSIM_FRAMES=/tmp/frames")
    keep = sorted({q.split("/")[2] for q in (os.path.abspath(x) for x in
                   (host, lib, mod, scenario, out, __file__) if x)
                   if q.startswith("/tmp/") and len(q.split("/")) > 2})
    root = tempfile.mkdtemp(prefix="hostsim-root.", dir="/run" if os.path.isdir("/run") else "/var/tmp")
    cmd = ["unshare", "-m", "sh", "-c", ROOT_SCRIPT, "sh"] + QEMU + ["-E", ",".join(genv), host]
    if scenario:
        cmd.append(os.path.abspath(expanded(scenario, out)))
    t0 = time.time_ns()
    meminfo = "1" if scenario and any(l.split()[:1] == ["meminfo"] for l in open(scenario)) else ""
    p = subprocess.run(cmd, env=dict(os.environ, OUT_DIR=out, SD_IN=sd_in, DATA_IN=data_in,
                                     KEEP=" ".join(keep), ROOT=root, MEMINFO=meminfo,
                                     SURFACE="1" if "HOSTSIM_SURFACE=1" in senv else "",
                                     RUN_SCRIPT=RUN_SCRIPT,
                                     CARD="none" if card == "none" else "ro" if card == "ro" else "",
                                     CARD_SIZE=card if card not in ("", "ro", "none") else "",
                                     TMP_SIZE=tmp_size, NOFILE=nofile))
    os.rmdir(root)
    if p.returncode == 90 or not os.path.exists(os.path.join(out, "rc")):
        # As root this is a broken machine, not a reason to skip: say so and fail.
        print("error: cannot set up the private root, /tmp, /data and SD card for the run")
        sys.exit(1)
    return collected(out, t0)


def collected(out, t0=0):
    """(exit status, files dict) of a run whose files are in out."""
    files = {"t0": t0}
    for name in ("brinzo.log", "hostsim.rec", "brinzo-crash.txt", "hostsim-drm.txt", "host.out",
                 "sd.txt", "hostsim-wire.txt", "brinzo.log.1"):
        path = os.path.join(out, name)
        files[name] = open(path, errors="replace").read() if os.path.exists(path) else ""
    # a long run's checks read the generation the log rotated away too
    files["brinzo.log"] = files.pop("brinzo.log.1") + files["brinzo.log"]
    return int(open(os.path.join(out, "rc")).read().strip() or 0), files


def recorded_words(rec):
    return {m.group(1): int(m.group(3), 16)
            for m in re.finditer(r"^word (\S+) 0x([0-9a-f]+) 0x([0-9a-f]{8})$", rec, re.M)}


NOT_BUILT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "not_built.txt")


def not_built_sites():
    """The sites that only features listed as not built yet place."""
    out = {}
    feature = None
    for line in open(NOT_BUILT):
        m = re.match(r"^feature (.+)$", line)
        if m:
            feature = m.group(1)
        m = re.match(r"^  site (\S+)$", line)
        if m:
            out[m.group(1)] = feature
    return out


# The engine's refusal lines: the name, then the address where it has one.
ENGINE_REFUSAL = re.compile(
    r"^([\w-]+): (?:0x([0-9a-f]+) (?:not PACIASP|not the expected BL|is 0x[0-9a-f]{8}, not 0x|"
    r"already wrapped)|alloc_near failed|veneer out of branch range|mprotect (?:veneer|target|site"
    r"|0x[0-9a-f]+) failed)")
# What a module's own line says when it leaves a feature of a site off.
MODULE_REFUSAL = re.compile(r"not stock|-- (?:[\w ]+ )?off\b|not patched|stays? (?:stock|refused)|"
                            r"differs|not all in|failed --")
# Lines of that form about a feature's own work, not about a site.
NOT_ABOUT_SITES = re.compile(r"^export: render \d+/\d+ failed -- chain stopped$")
SETTLED = ("placed", "checked")


def log_base(log):
    m = re.search(r"^init: base=0x([0-9a-f]+)$", log, re.M)
    return int(m.group(1), 16) if m else 0


def refusal_lines(rows, groups, log):
    """Every line of the log that says a site is off, with what it is about: a row's name, "group
    NAME", or None when it is about no site of the table."""
    base = log_base(log)
    hooks = sites.hooks(rows)
    at = {(r["log"], base + r["off"]): r["name"] for r in hooks}
    by_log = {}
    for r in hooks:
        by_log.setdefault(r["log"], []).append(r["name"])
    out = []
    for l in log.splitlines():
        m = ENGINE_REFUSAL.match(l)
        if m:
            if m.group(2):
                who = at.get((m.group(1), int(m.group(2), 16)))
            else:
                named = by_log.get(m.group(1), [])
                who = named[0] if len(named) == 1 else None
            out.append((l, who))
            continue
        g = next((g for g in groups.values() if re.search(g["text"], l)), None)
        if g:
            out.append((l, "group " + g["name"]))
        elif MODULE_REFUSAL.search(l) and not NOT_ABOUT_SITES.match(l):
            out.append((l, None))
    return out


def site_report(rows, groups, files, img_words, debug=False):
    """Per hook: placed, checked (a word the library only compares, found stock), refused (the
    engine's or the module's own line), off (its group went off with another member), not tried
    (its chain's earlier link is not placed, or its module stopped before it), debug only, not
    built (a feature of the not-built list places it) or silent (nothing said about it: a fault)."""
    unbuilt = not_built_sites()
    log = files["brinzo.log"]
    loglines = log.splitlines()
    words = recorded_words(files["hostsim.rec"])
    base = log_base(log)
    shared = {}
    for r in sites.hooks(rows):
        shared[r["log"]] = shared.get(r["log"], 0) + 1
    said = {g: [l for l in loglines if re.search(groups[g]["text"], l)] for g in groups}
    status = {}
    for r in sites.hooks(rows):
        n = r["name"]
        lines = [l for l in loglines if l.startswith(r["log"] + ": ")]
        if shared[r["log"]] > 1:
            # several sites under one name: each line names its site's address
            lines = [l for l in lines if ("0x%x" % (base + r["off"])) in l]
        now = words.get(n)
        g = groups.get(r["group"]) if r["group"] else None
        gl = said[g["name"]] if g else []
        engine = [l for l in lines if ENGINE_REFUSAL.match(l)]
        placed = any(s in l for l in lines for s in SUCCESS)
        if engine:
            st, why = "refused", engine[-1]
        elif gl and g["how"] == "own":
            st, why = "refused", gl[-1]
        elif gl and g["how"] in ("check", "all"):
            st, why = "off", "(%s: %s)" % ("not tried" if g["how"] == "check" else "put back", gl[-1])
        elif gl and g["how"] == "stop" and not placed:
            st, why = "not tried", "(the module stopped: %s)" % gl[-1]
        elif placed:
            st, why = "placed", lines[-1]
        elif r["kind"] in ("word", "slot") and not r["checked"] and now is not None and now != img_words[n]:
            st, why = "placed", "(word patch: 0x%08x -> 0x%08x)" % (img_words[n], now)
        elif r["debug"] and not debug:
            st, why = "debug only", "(placed in debug mode%s)" % (
                "" if r["debug"] == "-" else " with " + r["debug"])
        elif r["after"] and any(status[a][0] != "placed" for a in r["after"]):
            off = [a for a in r["after"] if status[a][0] != "placed"]
            st, why = "not tried", "(after %s, which %s not placed)" % (
                ", ".join(off), "is" if len(off) == 1 else "are")
        elif r["ret"]:
            st, why = "checked", "(a return place: its handler compares the return address 0x%x)" % (r["off"] + 4)
        elif r["checked"]:
            st, why = "checked", "(compared by the library; no line says it differs)"
        elif n in unbuilt:
            st, why = "not built", "(%s)" % unbuilt[n].rstrip(".")
        else:
            st, why = "silent", "(no line about it, and no feature of the not-built list places it)"
        status[n] = (st, why, now)
    return status


def expected_status(rows, groups, baseline, names):
    """What the report must say when the words of the sites in names are perturbed: each refused
    with what goes off with it (its group, the hooks chained after it), every other hook as in the
    baseline. Also the groups whose module's line must be in the log."""
    by = sites.by_name(rows)
    want = {n: s[0] for n, s in baseline.items()}
    lines = set()
    for n in names:
        # every hook on that word sees the change (two modules' wraps on one function)
        for r in rows:
            if r["off"] != by[n]["off"] or r["kind"] != by[n]["kind"] or baseline[r["name"]][0] not in SETTLED:
                continue
            g = groups.get(r["group"]) if r["group"] else None
            want[r["name"]] = "refused"
            if not g:
                continue
            lines.add(g["name"])
            members = g["members"]
            for i, m in enumerate(members):
                if m == r["name"] or baseline[m][0] not in SETTLED:
                    continue
                if g["how"] == "check":
                    want[m] = "off"
                elif g["how"] == "all":
                    want[m] = "off"
                elif g["how"] == "stop" and i > members.index(r["name"]):
                    want[m] = "not tried"
            if g["how"] == "check":
                want[r["name"]] = "off"
    for r in sites.hooks(rows):
        if r["after"] and want[r["name"]] == "placed" and any(want[a] != "placed" for a in r["after"]):
            want[r["name"]] = "not tried"
    return want, lines


def print_report(rows, status):
    by = sites.by_name(rows)
    placed = sum(1 for s in status.values() if s[0] == "placed")
    print("site report: %d of %d hooks placed" % (placed, len(status)))
    for n, (st, line, _) in status.items():
        print("  %-16s 0x%07x %-6s %-10s %s" % (n, by[n]["off"], by[n]["kind"], st, line))


class Checks:
    """Counts failed checks; prints each one, or with quiet keeps the failed ones in lines."""
    def __init__(self, quiet=False):
        self.failed = 0
        self.quiet = quiet
        self.lines = []

    def ok(self, cond, what):
        if not cond:
            self.failed += 1
            self.lines.append("FAIL " + what)
        if not self.quiet:
            print("  %s %s" % ("ok  " if cond else "FAIL", what))


def check_bytes(ck, rows, status, img_words, perturbed):
    """Placed sites hold a branch; every other site holds exactly the image's word."""
    by = sites.by_name(rows)
    # a function two modules wrap: one placed hook patches the word both rows see
    placed_by = {}
    for n, (st, _, _) in status.items():
        if st == "placed":
            placed_by.setdefault(by[n]["off"], n)
    for n, (st, _, now) in status.items():
        want = perturbed.get(n, img_words[n])
        kind = by[n]["kind"]
        other = placed_by.get(by[n]["off"])
        if now is None:
            ck.ok(False, "%s: the host recorded no word" % n)
        elif st != "placed" and other and other != n:
            ck.ok(is_b(now) if kind in ("entry", "bti") else now != want,
                  "%s %s: the word holds %s's hook (0x%08x)" % (n, st, other, now))
        elif st == "placed" and kind in ("entry", "bti"):
            ck.ok(is_b(now), "%s placed: its first word is a B (0x%08x)" % (n, now))
        elif st == "placed" and kind == "call":
            ck.ok(is_bl(now) and now != want, "%s placed: the site holds a new BL (0x%08x)" % (n, now))
        elif st == "placed":
            ck.ok(now != want, "%s placed: the word changed (0x%08x)" % (n, now))
        else:
            ck.ok(now == want, "%s %s: bytes untouched (0x%08x)" % (n, st, now))


W = 320


def picture(out, src, height):
    """(pixels, the host's own pixels) of `shot:NAME` (a screenshot through the library) or
    `frame:N` (the stub's copy of flip N); None for a missing file or a wrong size."""
    kind, _, name = src.partition(":")
    if kind == "shot":
        paths = [os.path.join(out, "shots", name + ".raw"), os.path.join(out, "shots", name + ".host.raw")]
    elif kind == "frame" and (name.isdigit() or name == "last"):
        if name == "last":
            d = os.path.join(out, "frames")
            nums = [int(f[5:8]) for f in os.listdir(d) if re.match(r"flip-\d{3}\.raw$", f)] if os.path.isdir(d) else []
            if not nums:
                return None
            name = str(max(nums))
        paths = [os.path.join(out, "frames", "%s-%03d.raw" % (k, int(name))) for k in ("flip", "drawn")]
    else:
        return None
    pics = []
    for path in paths:
        if not os.path.exists(path) or os.path.getsize(path) != W * height * 4:
            return None
        data = open(path, "rb").read()
        pics.append([struct.unpack_from("<%dI" % W, data, y * W * 4) for y in range(height)])
    return pics


def differing_rows(pic, ref):
    return [y for y in range(len(pic)) if pic[y] != ref[y]]


def check_picture(ck, out, rest, height):
    """expect pic SRC rows A-B same|differ; expect pic SRC pixel X Y RRGGBB; expect pic SRC host."""
    w = rest.split()
    pics = picture(out, w[0], height) if w else None
    if pics is None:
        ck.ok(False, "picture %s: missing or not %dx%d" % (rest, W, height))
        return
    pic, ref = pics
    diff = differing_rows(pic, ref)
    where = "rows %d-%d differ from the host's picture" % (diff[0], diff[-1]) if diff else "no row differs"
    if len(w) == 2 and w[1] == "host":
        ck.ok(not diff, "%s is exactly the host's own picture (%s)" % (w[0], where))
    elif len(w) == 4 and w[1] == "rows" and w[3] in ("same", "differ"):
        a, b = (int(v) for v in w[2].split("-"))
        rows = range(a, min(b, height - 1) + 1)
        if w[3] == "same":
            ck.ok(all(y not in diff for y in rows), "%s rows %d-%d are the host's own (%s)" % (w[0], a, b, where))
        else:
            ck.ok(all(y in diff for y in rows), "%s rows %d-%d all differ from the host's (%s)" % (w[0], a, b, where))
    elif len(w) == 5 and w[1] == "pixel":
        x, y, want = int(w[2]), int(w[3]), int(w[4], 16)
        got = pic[y][x] & 0xffffff if 0 <= y < height and 0 <= x < W else -1
        ck.ok(got == want, "%s pixel %d,%d is %06x (got %06x)" % (w[0], x, y, want, got))
    else:
        ck.ok(False, "unknown picture expectation: " + rest)


def refusal_ok(row, line, base, word):
    addr = "0x%x" % (base + row["off"])
    if not line.startswith("%s: %s " % (row["log"], addr)):
        return False
    if row["kind"] == "entry" and "not PACIASP/BTI c -- wrap off" in line:
        return True
    return ("0x%08x" % word) in line


def normal(line):
    """A log line with its addresses and process numbers blanked: what two runs share."""
    return re.sub(r"0x[0-9a-f]+|\(nil\)", "0x_", re.sub(r"\b(pid=|tid )\d+", r"\1_", line))


def debug_env(rows):
    """BRINZO_DEBUG=1 and the settings the debug-only hooks ask for."""
    env = ["BRINZO_DEBUG=1"]
    for r in rows:
        if r["debug"] and r["debug"] != "-" and r["debug"] not in env:
            env.append(r["debug"])
    return env


def check_run(ck, rows, groups, files, img, status, perturbed=None, baseline=None, bfiles=None,
              names=()):
    """The checks of every run: the banner and base, every hook the log names and every line that
    says a site is off accounted for by the table, no silent hook, the bytes of every site; with a
    perturbation, exactly the perturbed sites' features off and every other hook as before."""
    by = sites.by_name(rows)
    log = files["brinzo.log"]
    base = log_base(log)
    ck.ok("=== brinzo " in log and " loaded pid=" in log, "the library logged its banner")
    ck.ok(base != 0, "the library found the host base (init: base=0x%x)" % base)
    rm = re.search(r"^host start pid=\d+ base=0x([0-9a-f]+)$", files["hostsim.rec"], re.M)
    ck.ok(rm and int(rm.group(1), 16) == base, "the base is where the host image was loaded")
    # Every hook the engine placed or refused must be a row of the table, or the report misses it.
    named = set()
    for l in log.splitlines():
        m = re.match(r"^([\w-]+): (?:\S+ )*?(?:capture|wrap|call hook|insn veneer) installed", l) or \
            ENGINE_REFUSAL.match(l)
        if m:
            named.add(m.group(1))
    unknown = sorted(named - {r["log"] for r in rows})
    ck.ok(not unknown, "every hook the log names is in the site table %s" % (unknown or ""))
    refusals = refusal_lines(rows, groups, log)
    for l, who in refusals:
        ck.ok(who is not None, "a line that says a site is off is about a site of the table%s" % (
            "" if who else ": " + l))
    silent = [n for n, s in status.items() if s[0] == "silent"]
    ck.ok(not silent, "every hook is accounted for (placed, refused, not tried, debug only or not "
          "built) %s" % (silent or ""))
    check_bytes(ck, rows, status, img, perturbed or {})
    if not names:
        # the double lays every site as the library expects it: without a perturbation none is off
        off = [n for n, s in status.items() if s[0] in ("refused", "off")]
        ck.ok(not refusals and not off, "no site refused or off %s" % (off or [l for l, _ in refusals] or ""))
        return
    want, need = expected_status(rows, groups, baseline, names)
    for n, w in perturbed.items():
        st, line, _ = status[n]
        g = groups.get(by[n]["group"]) if by[n]["group"] else None
        if baseline[n][0] not in SETTLED:
            ck.ok(st == baseline[n][0], "%s perturbed: %s as without the change, nothing placed"
                  % (n, baseline[n][0]))
        elif g and g["how"] in ("check", "own"):
            ck.ok(st == want[n] and any(re.search(g["text"], l) for l in log.splitlines()),
                  "%s perturbed to 0x%08x: %s with the module's own line: %s" % (n, w, want[n], line))
        else:
            ck.ok(st == "refused" and refusal_ok(by[n], line, base, w),
                  "%s perturbed to 0x%08x: refused with the engine's line: %s" % (n, w, line))
    for n, (st, why, _) in status.items():
        if n not in perturbed:
            ck.ok(st == want[n], "%s %s%s" % (n, want[n], "" if st == want[n] else " (got %s: %s)" % (st, why)))
    for g in sorted(need):
        ck.ok(any(re.search(groups[g]["text"], l) for l in log.splitlines()),
              "the module's line for group %s: %s" % (g, groups[g]["text"]))
    # Exactly those lines are new: nothing else said a site went off.
    before = {normal(l) for l, _ in refusal_lines(rows, groups, bfiles["brinzo.log"])}
    expected = {n for n, w in want.items() if w in ("refused", "off")} | {"group " + g for g in need}
    for l, who in refusals:
        if normal(l) not in before:
            ck.ok(who in expected, "the new line is about a site that went off: %s" % l)


def sweep_sites(rows, baseline):
    """The sites a sweep perturbs: every placed or checked hook, one per word."""
    # a checked word outside a group is compared only when its feature is used, not at start-up
    return [r["name"] for r in sites.hooks(rows) if not r["same"] and baseline[r["name"]][0] in SETTLED
            and (r["group"] or not r["checked"])]


def sweep(a, rows, groups):
    """Perturbs every site of the shard, one at a time, against one baseline."""
    env = debug_env(rows)
    img = image_words(a.host, rows)
    ck = Checks()
    bout = os.path.join(a.out, "baseline")
    rc, bfiles = run(a.host, a.lib, None, bout, env, mod=a.mod)
    baseline = site_report(rows, groups, bfiles, img, debug=True)
    print("baseline (debug mode):")
    check_run(ck, rows, groups, bfiles, img, baseline)
    i, n = (int(v) for v in a.sweep.split("/"))
    todo = sweep_sites(rows, baseline)[i - 1::n]
    print("sweep %d/%d: %d sites: %s" % (i, n, len(todo), " ".join(todo)))
    for name in todo:
        out = os.path.join(a.out, name)
        host, perturbed = make_perturbed(a.host, rows, [name], os.path.join(os.path.abspath(out), "image copy"))
        pimg = image_words(host, rows)
        rc, files = run(host, a.lib, None, os.path.join(out, "run"), env, mod=a.mod)
        status = site_report(rows, groups, files, pimg, debug=True)
        one = Checks(quiet=True)
        check_run(one, rows, groups, files, pimg, status, perturbed, baseline, bfiles, [name])
        one.ok(rc == 0, "host exit status 0 (got %d)" % rc)
        print("%s %s perturbed (%s)" % ("ok  " if not one.failed else "FAIL", name, status[name][1]))
        for line in one.lines:
            print("    " + line)
        ck.failed += one.failed
        if not one.failed:
            shutil.rmtree(out, ignore_errors=True)
    print("%d checks failed" % ck.failed if ck.failed else "all checks passed")
    return 1 if ck.failed else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--lib", required=True)
    ap.add_argument("--mod", help="the test module, preloaded after the library")
    ap.add_argument("--scenario")
    ap.add_argument("--out", required=True)
    ap.add_argument("--sites")
    ap.add_argument("--perturb", help="site names, comma-separated")
    ap.add_argument("--sweep", metavar="I/N",
                    help="perturb every I-th of each N sites, one at a time (debug mode, start-up only)")
    ap.add_argument("--png", help="the raw -> PNG converter: screenshots become PNG files")
    ap.add_argument("--debug", action="store_true", help="BRINZO_DEBUG=1 (and the debug-only hooks' settings)")
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("--recheck", action="store_true",
                    help="check the scenario's expectations against the run already in --out")
    a = ap.parse_args()
    for raw in open(a.scenario) if a.scenario else []:
        w = raw.split()
        if len(w) == 2 and w[0] == "require" and not exports(a.lib, w[1]):
            print("skip: the library does not define %s yet (its module is not in this build)" % w[1])
            return 77
    rows, groups = sites.load_table(a.sites)
    by = sites.by_name(rows)
    if a.recheck and (a.perturb or a.sweep):
        raise SystemExit("--recheck takes a plain run, not --perturb or --sweep")
    if not a.recheck:
        shutil.rmtree(a.out, ignore_errors=True)
    if a.sweep:
        if a.scenario or a.perturb:
            raise SystemExit("--sweep runs the start-up alone")
        return sweep(a, rows, groups)
    ck = Checks()
    env = debug_env(rows) if a.debug else []
    img = image_words(a.host, rows)
    host = a.host
    perturbed = {}
    baseline = bfiles = None
    names = a.perturb.split(",") if a.perturb else []
    if names:
        unknown = [n for n in names if n not in by]
        if unknown:
            raise SystemExit("--perturb: not sites of the table: " + ",".join(unknown))
        rc, bfiles = run(a.host, a.lib, None, os.path.join(a.out, "baseline"), env, mod=a.mod)
        baseline = site_report(rows, groups, bfiles, img, debug=a.debug)
        host, perturbed = make_perturbed(a.host, rows, names, os.path.join(os.path.abspath(a.out), "image copy"))
        img = image_words(host, rows)
    if a.recheck:
        rc, files = collected(a.out)
    else:
        rc, files = run(host, a.lib, a.scenario, a.out, env, frames=bool(a.png), mod=a.mod)
    log = files["brinzo.log"]
    if not a.quiet:
        print("--- log (%s)" % os.path.join(a.out, "brinzo.log"))
        sys.stdout.write(log)
    status = site_report(rows, groups, files, img, debug=a.debug)
    print_report(rows, status)
    print("checks:")
    check_run(ck, rows, groups, files, img, status, perturbed, baseline, bfiles, names)
    senv = dict(e.split("=", 1) for e in scenario_setup(a.scenario)[0])
    height = int(senv.get("HOSTSIM_FB_HEIGHT", "240"))
    for no, raw in enumerate(open(a.scenario) if a.scenario else [], 1):
        w = raw.split()
        if len(w) < 2 or w[0] != "expect":
            continue
        what, rest = w[1], raw.split(None, 2)[2].strip() if len(w) > 2 else ""
        if what == "log":
            ck.ok(rest in log, "log has: " + rest)
        elif what == "logre":
            ck.ok(re.search(rest, log, re.M) is not None, "log has a line matching: " + rest)
        elif what == "flat":
            # expect flat KB: between the first and the last procstat of the run, no more threads,
            # no more descriptors other than pipes, at most a pipe pair per thread (each thread's
            # safe-read pipe is made at its first read, whenever that comes), and resident memory
            # grown by at most KB.
            stats = [dict(kv.split("=") for kv in l.split()[1:]) for l in files["hostsim.rec"].splitlines()
                     if l.startswith("procstat ")]
            ok = len(stats) >= 2
            if ok:
                a0, a1 = ({k: int(v) for k, v in st.items()} for st in (stats[0], stats[-1]))
                ok = a1["threads"] <= a0["threads"] and \
                    a1["fds"] - a1["pipes"] <= a0["fds"] - a0["pipes"] and \
                    a1["pipes"] <= 2 * a1["threads"] and a1["rss_kb"] <= a0["rss_kb"] + int(rest)
            ck.ok(ok, "threads, descriptors and memory flat (within %s KB): %s" % (
                rest, " -> ".join(" ".join(l.split()[1:]) for l in files["hostsim.rec"].splitlines()
                                  if l.startswith("procstat ")) or "no procstat"))
        elif what == "nologre":
            hit = re.search(rest, log, re.M)
            ck.ok(hit is None, "log has no line matching: %s%s" % (rest, "" if hit is None else
                                                                    " (has: %s)" % hit.group(0)))
        elif what == "recre":
            ck.ok(re.search(rest, files["hostsim.rec"], re.M) is not None,
                  "host record has a line matching: " + rest)
        elif what == "nolog":
            ck.ok(rest not in log, "log lacks: " + rest)
        elif what == "rec":
            ck.ok(rest in files["hostsim.rec"], "host record has: " + rest)
        elif what in ("reccount", "wirecount", "logcount"):
            src, name = {"reccount": (files["hostsim.rec"], "host record"),
                         "wirecount": (files["hostsim-wire.txt"], "wire"),
                         "logcount": (log, "log")}[what]
            cnt, text = rest.split(None, 1)
            got = sum(1 for l in src.splitlines() if text in l)
            ck.ok(got == int(cnt), "%s has %s line(s) with: %s (got %d)" % (name, cnt, text, got))
        elif what == "norec":
            ck.ok(rest not in files["hostsim.rec"], "host record lacks: " + rest)
        elif what == "wire":
            ck.ok(any(l == rest for l in files["hostsim-wire.txt"].splitlines()),
                  "wire has the line: " + rest)
        elif what == "order":
            # Lines with these texts, in this order; each found after the one before.
            lines, at, missing = files["hostsim.rec"].splitlines(), 0, None
            for text in (t.strip() for t in rest.split("|")):
                hit = next((i for i in range(at, len(lines)) if text in lines[i]), None)
                if hit is None:
                    missing = text
                    break
                at = hit + 1
            ck.ok(missing is None, "host record has, in order: %s%s" % (
                rest, "" if missing is None else " (no '%s' after the earlier ones)" % missing))
        elif what in ("file", "nofile"):
            # expect file PATH [LINE]: the run left PATH (below the output folder, the SD card's
            # files under sd/, /data's under data/) holding LINE; expect nofile PATH: it left no
            # such file.
            name, _, line = rest.partition(" ")
            path = os.path.join(a.out, name)
            lines = open(path, errors="replace").read().splitlines() if os.path.isfile(path) else None
            if what == "nofile":
                ck.ok(lines is None, "the run left no file %s" % name)
            else:
                ck.ok(lines is not None and (not line or line in lines),
                      "%s holds the line: %s" % (name, line) if line else "the run left %s" % name)
        elif what == "same":
            f1, f2 = (os.path.join(a.out, f) for f in rest.split())
            b1 = open(f1, "rb").read() if os.path.exists(f1) else b""
            b2 = open(f2, "rb").read() if os.path.exists(f2) else b""
            ck.ok(b1 and b1 == b2, "%s holds exactly %s (%d and %d bytes)" % (
                os.path.basename(f1), os.path.basename(f2), len(b1), len(b2)))
        elif what == "placed":
            for n in rest.split():
                ck.ok(status[n][0] == "placed", "%s placed" % n)
        elif what == "no-refused":
            bad = [n for n, s in status.items() if s[0] == "refused"]
            ck.ok(not bad, "no hook refused %s" % (bad or ""))
        elif what == "exit":
            ck.ok(rc == int(rest), "host exit status %s (got %d)" % (rest, rc))
        elif what == "crashpc":
            want = "  pc stock 0x%x" % by[rest]["off"]
            lines = files["brinzo-crash.txt"].splitlines()
            ck.ok(want in lines, "crash report pc line is '%s'" % want.strip())
        elif what == "wanted-log":
            wants = [l[9:] for l in files["hostsim.rec"].splitlines() if l.startswith("want log ")]
            ck.ok(bool(wants), "the host recorded the log lines it expects")
            for wl in wants:
                ck.ok(any(l == wl for l in log.splitlines()), "log has the host's: " + wl)
        elif what == "pic":
            check_picture(ck, a.out, rest, height)
        elif what == "crash":
            ck.ok(rest in files["brinzo-crash.txt"], "crash report has: " + rest)
        else:
            ck.ok(False, "scenario line %d: unknown expectation %s" % (no, what))
    if files["brinzo-crash.txt"]:
        print("--- crash report\n" + files["brinzo-crash.txt"], end="")
    if a.png:
        shots = []
        for sub in ("frames", "shots"):
            d = os.path.join(a.out, sub)
            for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
                if name.endswith(".raw") and not name.startswith("drawn-") and not name.endswith(".host.raw"):
                    src = os.path.join(d, name)
                    dst = os.path.splitext(src)[0] + ".png"
                    subprocess.run([a.png, src, "320", str(height), dst], check=True)
                    shots.append(dst)
        print("screenshots: " + (" ".join(shots) if shots else "none"))
    print("%d checks failed" % ck.failed if ck.failed else "all checks passed")
    return 1 if ck.failed else 0


if __name__ == "__main__":
    sys.exit(main())
