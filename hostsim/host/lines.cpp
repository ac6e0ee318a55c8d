// The registry of scenario lines: filled by static constructors before main runs.
#include "host/lines.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct entry {
    // Only the pointer is kept, so the text must outlive the registry.
    const char* name;
    hs_line_fn fn;
};
// Zeroed before any constructor runs, so files may register in whatever order they are
// initialized.
entry g_lines[64];
int g_count;

} // namespace

hs_line_reg::hs_line_reg(const char* name, hs_line_fn fn) {
    for (int i = 0; i < g_count; i++) {
        if (!strcmp(g_lines[i].name, name)) {
            fprintf(stderr, "hostsim: scenario line %s registered twice\n", name);
            abort();
        }
    }
    // The 65th name aborts here, before the write below could pass the array's end.
    if (g_count == (int)(sizeof g_lines / sizeof g_lines[0])) {
        fprintf(stderr, "hostsim: too many scenario lines\n");
        abort();
    }
    g_lines[g_count++] = {name, fn};
}

// run_line asks here last, so a line its own commands take never reaches a handler.
hs_line_fn hs_line_find(const char* name) {
    for (int i = 0; i < g_count; i++)
        if (!strcmp(g_lines[i].name, name)) return g_lines[i].fn;
    return nullptr;
}
