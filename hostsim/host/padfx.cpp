// The host's Pad FX screen: its handler reaches the per-pad performance effects through +0x40,
// +0x88 (an object of the class at image 0x6ec15c8) and +0xd0 (one of the class at 0x6eac3f8),
// whose +0x1d0 holds the sixteen per-pad effects; an effect's float at +0x14 is its intensity,
// above 0 while it plays. The stock press, pressure, release and leave act on that intensity.
#include "host/padfx.h"

#include "host/bytes.h"
#include "host/record.h"

#include <cstdint>
#include <cstring>

extern "C" {
uint64_t hs_site_padfxfix_press(uint64_t handler, int pad, float value);
uint64_t hs_site_padfxfix_release(uint64_t handler, int pad);
uint64_t hs_site_padfxfix_pressure(uint64_t handler, int pad, float value);
uint64_t hs_site_padfxfix_leave(uint64_t handler);
uint64_t hs_site_padfxfix_process(uint64_t a, uint64_t b, uint64_t c, uint64_t d);
}

namespace {

struct pad_effect {
    uint8_t head[0x10];
    uint8_t flags;
    uint8_t pad[3];
    float intensity;
};

alignas(16) uint8_t g_handler[0x48];
alignas(16) uint8_t g_outer[0x90];
alignas(16) uint8_t g_screen[0xd8];
alignas(16) uint8_t g_effects_obj[0x1d0 + 8 * 16];
pad_effect g_fx[16];

pad_effect* effect(int pad) { return pad >= 0 && pad < 16 ? &g_fx[pad] : nullptr; }

uint64_t handler() {
    const uint64_t base = hs_base();
    put(g_handler, 0x40, (uint64_t)g_outer);
    put(g_outer, 0x88, (uint64_t)g_screen);
    put(g_screen, 0, base + 0x6ec15c8);
    put(g_screen, 0xd0, (uint64_t)g_effects_obj);
    put(g_effects_obj, 0, base + 0x6eac3f8);
    for (int p = 0; p < 16; p++) put(g_effects_obj, 0x1d0 + 8 * (size_t)p, (uint64_t)&g_fx[p]);
    return (uint64_t)g_handler;
}

} // namespace

extern "C" uint64_t hs_stock_padfxfix_press(uint64_t, int pad, float value) {
    if (pad_effect* e = effect(pad)) e->intensity = value;
    hs_record("stock padfx press pad=%d value=%.3f", pad, (double)value);
    return 0;
}

extern "C" uint64_t hs_stock_padfxfix_pressure(uint64_t, int pad, float value) {
    if (pad_effect* e = effect(pad)) e->intensity = value;
    hs_record("stock padfx pressure pad=%d value=%.3f", pad, (double)value);
    return 0;
}

extern "C" uint64_t hs_stock_padfxfix_release(uint64_t, int pad) {
    if (pad_effect* e = effect(pad)) e->intensity = 0;
    hs_record("stock padfx release pad=%d", pad);
    return 0;
}

extern "C" uint64_t hs_stock_padfxfix_leave(uint64_t) {
    for (pad_effect& e : g_fx) e.intensity = 0;
    hs_record("stock padfx leave");
    return 0;
}

extern "C" uint64_t hs_stock_padfxfix_process(uint64_t, uint64_t, uint64_t, uint64_t) { return 0; }

void padfx_line(const char* what, int pad, float value) {
    const uint64_t h = handler();
    if (!strcmp(what, "press")) hs_site_padfxfix_press(h, pad, value);
    else if (!strcmp(what, "release")) hs_site_padfxfix_release(h, pad);
    else if (!strcmp(what, "pressure")) hs_site_padfxfix_pressure(h, pad, value);
    else if (!strcmp(what, "leave")) hs_site_padfxfix_leave(h);
    else if (!strcmp(what, "process"))
        for (int i = 0; i < 33; i++) hs_site_padfxfix_process(1, 2, 3, 4);
    int playing = 0;
    for (int p = 0; p < 16; p++) playing |= (g_fx[p].intensity > 0) << p;
    hs_record("padfx %s pad=%d playing=0x%04x", what, pad, playing);
}
