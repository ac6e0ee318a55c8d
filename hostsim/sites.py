"""Reads the host double's site table (hostsim/sites); shared by the image generator and the runner."""
import glob
import os
import re

HOOK_KINDS = ("entry", "bti", "call", "word", "text", "slot")

# Bytes each kind's code begins before its site offset (the caller's prologue, the lookup set-up).
LEAD = {"entry": 0, "bti": 0, "fn": 0, "bfn": 0, "call": 12, "caller": 28, "word": 12, "fault": 8,
        "font": 0, "data": 0, "text": 0, "slot": 0}



# How a group of sites goes off when one of them is refused (the `group` lines of the table):
#   check  the module compares the members' words itself first: its own line, none of them tried
#   all    all or nothing: the engine's line for the refused one, then the module's line, and the
#          members already placed are put back
#   stop   the module stops its chain at the refused one: the engine's line, the module's line,
#          the members after it not tried
#   each   only the refused one is off: the engine's line, then the module's line
#   own    the module patches the word itself: its own line instead of the engine's
GROUP_HOWS = ("check", "all", "stop", "each", "own")


def load(path=None):
    return load_table(path)[0]


def table_files(path):
    """The table and, after it, each area's own file in sites.d beside it (in name order)."""
    extra = path + ".d"
    more = sorted(glob.glob(os.path.join(extra, "*.sites"))) if os.path.isdir(extra) else []
    return [path] + more


def table_lines(path):
    for p in table_files(path):
        with open(p) as f:
            for n, raw in enumerate(f, 1):
                yield p, n, raw


def load_table(path=None):
    """(rows, groups): the sites in table order, and the refusal groups by name (how, the text of
    the module's line, the member names in table order)."""
    table = path or os.path.join(os.path.dirname(os.path.abspath(__file__)), "sites")
    rows = []
    groups = {}
    for path, n, raw in table_lines(table):
        line = raw.split("#", 1)[0].split()
        if not line:
            continue
        if line[0] == "group":
            # group NAME HOW TEXT...: the text is what the module's line holds
            if len(line) < 4 or line[2] not in GROUP_HOWS:
                raise SystemExit(f"{path}:{n}: group NAME {'|'.join(GROUP_HOWS)} TEXT")
            # the text is a regular expression the module's line matches
            text = raw.split("#", 1)[0].split(None, 3)[3].strip()
            try:
                re.compile(text)
            except re.error as e:
                raise SystemExit(f"{path}:{n}: group text: {e}")
            groups[line[1]] = {"name": line[1], "how": line[2], "text": text, "members": [], "line": n,
                             "file": path}
            continue
        if len(line) < 3:
            raise SystemExit(f"{path}:{n}: need name, offset and kind")
        row = {"name": line[0], "off": int(line[1], 16), "kind": line[2],
               "extra": None, "after": None, "log": line[0], "line": n, "same": None,
               "group": None, "debug": None, "checked": False, "ret": False, "rodata": False,
               "file": path}
        for word in line[3:]:
            if word.startswith("group="):
                row["group"] = word[6:]
            elif word == "debug" or word.startswith("debug="):
                # placed only in debug mode (with this setting too, when given)
                row["debug"] = word[6:] or "-"
            elif word == "checked":
                # the library compares this word and hooks nothing here
                row["checked"] = True
            elif word == "ret":
                # a return place: the library compares a caller's return address with site+4
                row["checked"] = row["ret"] = True
            elif word == "rodata":
                # a word row that is read-only data, not code: the word alone, after three zero
                # words (the low half of a double), in a section that is neither writable nor code
                row["rodata"] = True
            elif word.startswith("after="):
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
        dup = sorted({r["name"] for r in rows if sum(x["name"] == r["name"] for x in rows) > 1})
        raise SystemExit(f"{table}: a name is used by two rows: {' '.join(dup)}")
    earlier, by = set(), {}
    for r in rows:
        if r["kind"] in ("call", "caller", "slot") and r["extra"] not in names:
            raise SystemExit(f"{r['file']}:{r['line']}: callee {r['extra']} is not a row")
        # The report decides a row's chain from the rows before it.
        for a in r["after"] or ():
            if a not in earlier or by[a]["kind"] not in HOOK_KINDS:
                raise SystemExit(f"{r['file']}:{r['line']}: after={a} is not an earlier hook")
        # Two hooks on one function (two modules wrap it): the later row names the first and
        # holds no code of its own.
        if r["same"]:
            first = by.get(r["same"])
            if not first or first["off"] != r["off"] or first["kind"] != r["kind"] or first["same"]:
                raise SystemExit(f"{r['file']}:{r['line']}: same={r['same']} is not an earlier row of this kind at this offset")
        if r["group"]:
            if r["group"] not in groups:
                raise SystemExit(f"{r['file']}:{r['line']}: group {r['group']} has no group line before it")
            groups[r["group"]]["members"].append(r["name"])
        if r["checked"] and r["kind"] not in HOOK_KINDS:
            raise SystemExit(f"{r['file']}:{r['line']}: only a hook kind's word can be checked")
        if r["ret"] and r["kind"] != "call":
            raise SystemExit(f"{r['file']}:{r['line']}: a return place is a call row")
        earlier.add(r["name"])
        by[r["name"]] = r
    for g in groups.values():
        if not g["members"]:
            raise SystemExit(f"{g['file']}:{g['line']}: group {g['name']} has no member")
    return rows, groups


def by_name(rows):
    return {r["name"]: r for r in rows}


def hooks(rows):
    return [r for r in rows if r["kind"] in HOOK_KINDS]
