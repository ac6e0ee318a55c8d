// The MIDI surface's device node as the host holds it: with `env HOSTSIM_SURFACE=1` the runner
// gives the run a /dev/snd/midiC0D0 of its own (a file of /tmp, /tmp/surface.raw, seen at the
// device's path). Lines: `surface open` (the host opens it for writing, as it does its surface),
// `surface` (what reached the device so far, into the record: "surface n=N HEX...").
#include "host/lines.h"
#include "host/record.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_fd = -1;

int surface_line(char* line, int lineno) {
    char what[16] = "";
    const int n = sscanf(line, "%*s %15s", what);
    if (n == 1 && !strcmp(what, "open")) {
        if (g_fd < 0) g_fd = open("/dev/snd/midiC0D0", O_WRONLY | O_CLOEXEC);
        hs_record("surface open %s", g_fd >= 0 ? "ok" : "failed");
        return 0;
    }
    if (n <= 0) {
        unsigned char bytes[64];
        FILE* f = fopen("/tmp/surface.raw", "re");
        const size_t got = f ? fread(bytes, 1, sizeof bytes, f) : 0;
        if (f) fclose(f);
        char text[64 * 3 + 1] = "";
        for (size_t i = 0; i < got; i++) snprintf(text + 3 * i, 4, " %02x", bytes[i]);
        hs_record("surface n=%zu%s", got, text);
        return 0;
    }
    hs_record("scenario: line %d: surface [open]", lineno);
    return -1;
}

} // namespace

HS_LINE("surface", surface_line);
