// Scenario lines an area of the host model understands, registered from its own file so that a
// new area adds its lines without touching the runner's loop.
#pragma once

// handler(line, lineno): the whole line (its first word is the name); 0 when done, -1 when the
// line is malformed.
using hs_line_fn = int (*)(char* line, int lineno);

struct hs_line_reg {
    hs_line_reg(const char* name, hs_line_fn fn);
};

// The handler registered for name, or null.
hs_line_fn hs_line_find(const char* name);

// HS_LINE(name, fn) at namespace scope registers fn for lines whose first word is name.
#define HS_LINE_CAT2(a, b) a##b
#define HS_LINE_CAT(a, b) HS_LINE_CAT2(a, b)
#define HS_LINE(name, fn) static hs_line_reg HS_LINE_CAT(hs_line_, __LINE__)(name, fn)
