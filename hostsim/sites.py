"""Reads the host double's site table (hostsim/sites); shared by the image generator and the runner."""
import os

HOOK_KINDS = ("entry", "bti", "call", "word")

# Bytes each kind's code begins before its site offset (the caller's prologue, the lookup set-up).
LEAD = {"entry": 0, "bti": 0, "fn": 0, "bfn": 0, "call": 12, "caller": 28, "word": 12, "fault": 8,
        "font": 0, "data": 0, "rodata": 0}


def load(path=None):
    path = path or os.path.join(os.path.dirname(os.path.abspath(__file__)), "sites")
    rows = []
    with open(path) as f:
        for n, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].split()
            if not line:
                continue
            if len(line) < 3:
                raise SystemExit(f"{path}:{n}: need name, offset and kind")
            row = {"name": line[0], "off": int(line[1], 16), "kind": line[2],
                   "extra": None, "after": None, "log": line[0], "line": n, "same": None}
            for word in line[3:]:
                if word.startswith("after="):
                    row["after"] = word[6:].split(",")
                elif word.startswith("same="):
                    row["same"] = word[5:]
                elif word.startswith("log="):
                    row["log"] = word[4:]
                elif word != "-":
                    row["extra"] = word
            if row["kind"] not in LEAD:
                raise SystemExit(f"{path}:{n}: unknown kind {row['kind']}")
            rows.append(row)
    names = {r["name"] for r in rows}
    if len(names) != len(rows):
        raise SystemExit(f"{path}: a name is used by two rows")
    earlier, by = set(), {}
    for r in rows:
        if r["kind"] in ("call", "caller") and r["extra"] not in names:
            raise SystemExit(f"{path}:{r['line']}: callee {r['extra']} is not a row")
        # The report decides a row's chain from the rows before it.
        for a in r["after"] or ():
            if a not in earlier or by[a]["kind"] not in HOOK_KINDS:
                raise SystemExit(f"{path}:{r['line']}: after={a} is not an earlier hook")
        # Two hooks on one function (two modules wrap it): the later row names the first and
        # holds no code of its own.
        if r["same"]:
            first = by.get(r["same"])
            if not first or first["off"] != r["off"] or first["kind"] != r["kind"] or first["same"]:
                raise SystemExit(f"{path}:{r['line']}: same={r['same']} is not an earlier row of this kind at this offset")
        earlier.add(r["name"])
        by[r["name"]] = r
    return rows


def by_name(rows):
    return {r["name"]: r for r in rows}


def hooks(rows):
    return [r for r in rows if r["kind"] in HOOK_KINDS]
