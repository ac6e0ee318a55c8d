// A file the host keeps open on a drive, as a player or a copy would: `sdhold PATH` opens a file
// below /media and keeps it open (the drive is busy for an unmount), `sdhold off` closes it.
#include "host/lines.h"
#include "host/record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_held = -1;

int sdhold_line(char* line, int lineno) {
    char path[256] = "";
    if (sscanf(line, "%*s %255s", path) != 1 ||
        (strcmp(path, "off") != 0 && strncmp(path, "/media/", 7) != 0)) {
        hs_record("scenario: line %d: sdhold PATH|off (a file below /media)", lineno);
        return -1;
    }
    if (!strcmp(path, "off")) {
        const int r = g_held >= 0 ? close(g_held) : -1;
        hs_record("sdhold off result=%d", r);
        g_held = -1;
        return 0;
    }
    if (g_held >= 0) close(g_held);
    g_held = open(path, O_RDONLY | O_CLOEXEC);
    hs_record("sdhold %s open=%d errno=%d", path, g_held >= 0 ? 1 : 0, g_held >= 0 ? 0 : errno);
    return g_held >= 0 ? 0 : -1;
}

} // namespace

HS_LINE("sdhold", sdhold_line);
