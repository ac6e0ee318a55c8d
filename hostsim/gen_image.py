#!/usr/bin/env python3
"""Generates the host image from the site table: an assembly file that puts every site at its
offset, a linker-script fragment that places each cluster of sites, and the C++ side (the
table of sites and weak stock bodies that record their calls)."""
import sys

import sites

GAP = 0x2000  # sites closer than this share one section (a wider gap costs more padding than a segment)


def mark_stacked(rows):
    """Return places laid as whole callers: a call row marked `ret` with no other call row close
    enough to share its caller passes four stack arguments on, like a host caller of twelve."""
    calls = sorted((r for r in rows if r["kind"] == "call"), key=lambda r: r["off"])
    for i, r in enumerate(calls):
        near = [c for c in calls[max(i - 1, 0):i + 2] if c is not r and abs(c["off"] - r["off"]) < 2 * FULL]
        r["stacked"] = bool(r.get("ret")) and not near


def lead_of(r):
    return sites.LEAD["caller"] if r.get("stacked") else sites.LEAD[r["kind"]]


def clusters(rows):
    out = []
    for r in sorted((r for r in rows if not r["same"]), key=lambda r: r["off"]):
        start = r["off"] - lead_of(r)
        if out and start - out[-1]["end"] < GAP:
            out[-1]["rows"].append(r)
        else:
            out.append({"start": start & ~0xF, "rows": [r]})
        # a data row's bytes hold the rows inside it (a vtable's slots)
        end = r["off"] + (int(r["extra"], 0) if r["kind"] == "data" else 0x40)
        out[-1]["end"] = max(out[-1].get("end", 0), end)
    for c in out:
        c["section"] = ".hs_%07x" % c["start"]
    return out


def starts_function(r):
    """A stock word that begins a function (a run of the host's own code laid word for word)."""
    return r["kind"] == "word" and int(r["extra"], 16) in (0xd503245f, 0xd503233f)


FULL = 32  # bytes of a function body that keeps a frame


def body(r, by, room):
    n, off, k = r["name"], r["off"], r["kind"]
    sym = "hs_site_" + n
    inner = by.get("_inner_" + n)
    if k == "entry" and inner:
        # A word row two instructions into the function: it is the body's third word.
        return [f"{sym}:", "  paciasp", "  stp x29, x30, [sp, #-16]!", f"  .word {inner['extra']}",
                "  mov x29, sp", f"  bl hs_stock_{n}", "  ldp x29, x30, [sp], #16", "  autiasp", "  ret"]
    if k in ("entry", "fn", "bti", "bfn") and room < FULL:
        # A function whose neighbour begins close behind it: the same first word, then straight
        # into its stock body.
        first = "  paciasp" if k in ("entry", "fn") else "  bti c"
        return [f"{sym}:", first] + (["  autiasp"] if k in ("entry", "fn") else []) + [f"  b hs_stock_{n}"]
    if k in ("entry", "fn"):
        return [f"{sym}:", "  paciasp", "  stp x29, x30, [sp, #-16]!", "  mov x29, sp",
                f"  bl hs_stock_{n}", "  ldp x29, x30, [sp], #16", "  autiasp", "  ret"]
    if k in ("bti", "bfn"):
        return [f"{sym}:", "  bti c", "  stp x29, x30, [sp, #-16]!", "  mov x29, sp",
                f"  bl hs_stock_{n}", "  ldp x29, x30, [sp], #16", "  ret"]
    if k == "caller" or (k == "call" and r.get("stacked")):
        # A host function that calls another site with up to eight register arguments and four on
        # the stack: the BL at the site offset goes to the callee, so the return address is the
        # host's; the library leaves it alone.
        return [f"{sym}:", "  paciasp", "  stp x29, x30, [sp, #-16]!", "  mov x29, sp",
                "  ldp x9, x10, [x29, #16]", "  ldp x11, x12, [x29, #32]",
                "  stp x11, x12, [sp, #-16]!", "  stp x9, x10, [sp, #-16]!",
                f"  bl hs_site_{r['extra']}", "  mov sp, x29", "  ldp x29, x30, [sp], #16",
                "  autiasp", "  ret"]
    if k == "call":
        # A caller that passes its arguments on: the BL at the site offset goes to the callee.
        return [f"{sym}:", "  paciasp", "  stp x29, x30, [sp, #-16]!", "  mov x29, sp",
                f"  bl hs_site_{r['extra']}", "  ldp x29, x30, [sp], #16", "  autiasp", "  ret"]
    if k == "word" and r.get("rodata"):
        return ["  .word 0", "  .word 0", "  .word 0", f"{sym}:", f"  .word {r['extra']}"]
    if k == "word" and room < 0x120:
        # A word whose neighbour follows within the lookup table's size: the word alone.
        return [f"{sym}:", "  bti c", "  mov w1, w0", "  nop", f"  .word {r['extra']}",
                "  mov w0, w1", "  ret"]
    if k == "word":
        # w0 = index; the stock word looks it up in the table that follows.
        return [f"{sym}:", "  bti c", "  mov w1, w0", f"  adr x2, {sym}_table",
                f"  .word {r['extra']}", "  mov w0, w1", "  ret", "  .p2align 3",
                f"{sym}_table:"] + ["  .word %d" % (100 + i) for i in range(64)]
    if k == "text":
        # a host text, NUL-terminated (\040 for a space in the table)
        return [f"{sym}:", f'  .asciz "{r["extra"]}"']
    if k == "fault":
        return [f"{sym}:", "  bti c", "  mov x9, #0", "  str wzr, [x9]", "  ret"]
    if k == "data":
        # its bytes run to the end of the cluster's zero fill (the rows inside it lie between)
        return [f"{sym}:"]
    if k == "slot":
        # a data word holding a host function's address (a vtable slot): relocated at load
        return [f"{sym}:", f"  .quad hs_site_{r['extra']}"]
    if k == "font":
        return [f"{sym}:", f'  .incbin "{r["extra"]}"', f"  .global {sym}_end", f"{sym}_end:"]
    raise SystemExit("kind " + k)


def main():
    table, out_s, out_ld, out_cpp = sys.argv[1:5]
    rows = sites.load(table)
    by = sites.by_name(rows)
    # Word rows that are the third word of an entry row's function live in that body.
    entries = {r["off"]: r for r in rows if r["kind"] == "entry" and not r["same"]}
    embedded = set()
    for r in rows:
        if r["kind"] == "word" and r["off"] - 8 in entries:
            by["_inner_" + entries[r["off"] - 8]["name"]] = r
            embedded.add(r["name"])
    mark_stacked(rows)
    cl = clusters([r for r in rows if r["name"] not in embedded])
    with open(out_s, "w") as s:
        s.write("// Generated from the site table: every site at its offset.\n")
        for c in cl:
            code = any(r["kind"] not in ("font", "data", "text", "slot") and not r.get("rodata")
                       for r in c["rows"])
            data = any(r["kind"] in ("data", "slot") for r in c["rows"])
            s.write('\n  .section %s, "%s"\n' % (c["section"], "ax" if code else "aw" if data else "a"))
            inside = False  # this call site continues the caller of the call site before it
            for i, r in enumerate(c["rows"]):
                nxt = c["rows"][i + 1] if i + 1 < len(c["rows"]) else None
                room = nxt["off"] - lead_of(nxt) - r["off"] if nxt else 1 << 20
                # Call sites too close for a caller each share one caller: BL, NOPs, BL.
                joined = (r["kind"] == "call" and nxt and nxt["kind"] == "call"
                          and 4 <= nxt["off"] - r["off"] < FULL - 4 + sites.LEAD["call"])
                lead = 0 if inside or starts_function(r) else lead_of(r)
                s.write("  .org 0x%x\n" % (r["off"] - lead - c["start"]))
                s.write("  .global hs_site_%s\n  .type hs_site_%s, %%function\n" % (r["name"], r["name"]))
                if r["kind"] == "call" and (inside or joined):
                    lines = [] if inside else ["hs_site_%s:" % r["name"], "  paciasp",
                                               "  stp x29, x30, [sp, #-16]!", "  mov x29, sp"]
                    if inside:
                        lines.append("hs_site_%s:" % r["name"])
                    lines.append("  bl hs_site_%s" % r["extra"])
                    if joined:
                        lines += ["  nop"] * ((nxt["off"] - r["off"] - 4) // 4)
                    else:
                        lines += ["  ldp x29, x30, [sp], #16", "  autiasp", "  ret"]
                    s.write("\n".join(lines) + "\n")
                    inside = joined
                    continue
                # Words at adjacent offsets are one run: laid one after the other in one function
                # (a run that begins with BTI c or PACIASP is itself the function).
                # Words closer than a lookup function's size share one, NOPs between them.
                wjoined = (r["kind"] == "word" and nxt and nxt["kind"] == "word"
                           and 4 <= nxt["off"] - r["off"] < 24)
                if r["kind"] == "word" and (inside or wjoined):
                    lines = [] if inside else ["hs_site_%s:" % r["name"]] + (
                        [] if starts_function(r) else ["  bti c", "  mov w1, w0", "  nop"])
                    if inside:
                        lines.append("hs_site_%s:" % r["name"])
                    lines.append("  .word %s" % r["extra"])
                    if wjoined:
                        lines += ["  nop"] * ((nxt["off"] - r["off"] - 4) // 4)
                    else:
                        lines += ["  mov w0, w1", "  ret"]
                    s.write("\n".join(lines) + "\n")
                    inside = wjoined
                    continue
                inside = False
                s.write("\n".join(body(r, by, room)) + "\n")
            ends = [r["off"] + int(r["extra"], 0) for r in c["rows"] if r["kind"] == "data"]
            if ends:
                s.write("  .org 0x%x\n" % (max(ends) - c["start"]))
        for r in rows:
            if r["same"]:
                s.write("\n  .global hs_site_%s\n  .set hs_site_%s, hs_site_%s\n" % (r["name"], r["name"], r["same"]))
        s.write('\n  .section .note.GNU-stack, "", %progbits\n')
    with open(out_ld, "w") as ld:
        ld.write("/* Generated: each cluster of sites at its place in the image. */\nSECTIONS\n{\n")
        for c in cl:
            ld.write("  %s 0x%x : { KEEP(*(%s)) }\n" % (c["section"], c["start"], c["section"]))
        ld.write("}\nINSERT AFTER .bss;\n")
    with open(out_cpp, "w") as cpp:
        cpp.write('// Generated from the site table.\n#include "host/record.h"\n\n')
        cpp.write("const hs_site_row hs_sites[] = {\n")
        for r in rows:
            cpp.write('    {"%s", 0x%x, "%s", %d},\n' % (r["name"], r["off"], r["kind"], lead_of(r)))
        cpp.write("};\nconst int hs_site_count = %d;\n\n" % len(rows))
        for r in rows:
            if r["kind"] in ("entry", "fn", "bti", "bfn") and not r["same"]:
                n = r["name"]
                cpp.write('extern "C" __attribute__((weak)) uint64_t hs_stock_%s(uint64_t a, uint64_t b,'
                          ' uint64_t c) {\n    hs_record("stock %s 0x%%lx 0x%%lx 0x%%lx", a, b, c);\n'
                          '    return 0;\n}\n' % (n, n))


if __name__ == "__main__":
    main()
