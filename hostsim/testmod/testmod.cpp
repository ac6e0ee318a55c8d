// A test module preloaded after the library: it uses only the library's exported calls (the
// dialog, the overlay rows, a side-file setter), as a feature module would, so that scenarios can
// open a dialog, show rows and set a side-file value from outside. The host's scenario lines
// "mod ..." reach it through hostsim_mod_command, found with dlsym; what it is told back goes to
// the host's record.
#include "files/sidecar.h"
#include "screen/dialog.h"
#include "screen/overlay.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using record_fn = void (*)(const char* fmt, ...);
int standin_command(const char* cmd, const char* rest);

namespace {

record_fn g_rec;
std::atomic<int> g_still{1};
char g_title[64];

int check() { return g_still.load(); }

void answer(int a) {
    if (g_rec) g_rec("mod answer %d", a);
}

void knob(int k, int value, char* text, int size, int* count) {
    snprintf(text, (size_t)size, "%d", value < 0 ? 64 : value);
    *count = (value < 0 ? 64 : value) * 100 / 127;
    if (g_rec) g_rec("mod knob %d value %d", k, value);
}

struct rect {
    int row, x, y, w, h;
};
// The rectangles of the rows the scenarios show.
constexpr rect k_rows[] = {{0, 0, 0, 320, 13}, {15, 0, 4, 320, 236}, {48, 6, 200, 300, 40}};
uint32_t g_pixels[320 * 240];

} // namespace

extern "C" __attribute__((visibility("default"))) int hostsim_mod_command(const char* line,
                                                                          record_fn rec) {
    g_rec = rec;
    char cmd[16] = "";
    if (sscanf(line, "%15s", cmd) != 1) return -1;
    const char* rest = line + strlen(cmd);
    while (*rest == ' ') rest++;
    if (!strcmp(cmd, "ask")) {
        snprintf(g_title, sizeof g_title, "%s", rest);
        g_still.store(1);
        dialog_request r{};
        r.title = g_title;
        r.line1 = "Asked by the test module";
        r.line2 = "B2 keeps it, B3 drops it";
        r.b2_label = "Keep";
        r.b3_label = "Drop";
        r.check = check;
        r.answer = answer;
        r.knob_label[0] = "Level";
        r.knob_fn = knob;
        int got = dialog_ask(&r);
        rec("mod ask result=%d", got);
        return 0;
    }
    if (!strcmp(cmd, "gone")) {
        g_still.store(0); // the situation asked about is over: the check closes the dialog
        rec("mod gone");
        return 0;
    }
    if (!strcmp(cmd, "row")) {
        int row = -1;
        unsigned colour = 0;
        char what[8] = "";
        if (sscanf(rest, "%d %x %7s", &row, &colour, what) != 3) return -1;
        for (const rect& r : k_rows) {
            if (r.row != row) continue;
            for (int i = 0; i < r.w * r.h; i++) g_pixels[i] = colour;
            overlay_update(row, g_pixels, !strcmp(what, "show"));
            rec("mod row %d %06x %s", row, colour, what);
            return 0;
        }
        return -1;
    }
    if (!strcmp(cmd, "submixgrp")) {
        // a setter of the side file, as Pad Mix's knob calls it
        int n = 0, g = 0;
        if (sscanf(rest, "%d %d", &n, &g) != 2) return -1;
        rec("mod submixgrp %d = %d stored=%d", n, g, sidecar_set_submixgrp(n, g));
        return 0;
    }
    return standin_command(cmd, rest);
}
