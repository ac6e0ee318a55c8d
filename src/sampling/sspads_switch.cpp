// The Preview / Own Riruve switch of Riruve Select: SHIFT+K2 picks, and while SHIFT is held a
// small two-part bar in row 48 shows the choice.
#include "core/log.h"
#include "core/thread.h"
#include "sampling/sspads.h"
#include "core/context.h"
#include "screen/dialog.h"
#include "screen/overlay.h"
#include "screen/settings.h"
#include "screen/text.h"

#include <atomic>
#include <cstring>
#include <unistd.h>


namespace {

constexpr uint32_t k_white = 0xFFFFFF, k_off = 0x45454D;
constexpr int k_text_size = 704;

uint32_t g_pixels[k_sspads_w * k_sspads_h];
int g_drawn = -1; // the choice the shown row holds, -1 hidden
std::atomic<int> g_thread{0};

// Riruve Select is the visible screen and no other stock screen covers it.
bool screen_free() {
    if (!context_riruve_select_active()) return false;
    const uint64_t fsel = context_fsel_object();
    return !(context_other_screen_active(fsel));
}

void bar(int x0, int x1, uint32_t colour) {
    for (int y = 30; y <= 33; y++)
        for (int x = x0; x <= x1; x++) g_pixels[y * k_sspads_w + x] = colour;
}

void draw(int own) {
    memset(g_pixels, 0, sizeof g_pixels);
    text_draw(g_pixels, k_sspads_w, k_sspads_h, 117, 21, own ? "Own Riruve" : "Preview", k_white,
              k_text_size);
    bar(115, 150, own ? k_off : k_white);
    bar(151, 186, own ? k_white : k_off);
}

void* switch_thread(void*) {
    for (;;) {
        sspads_switch_pass();
        usleep(30 * 1000);
    }
    return nullptr;
}

} // namespace

void sspads_init() {
    if (g_thread.exchange(1)) return;
    if (zov_thread_start(switch_thread, nullptr, "sspads") != 0) {
        g_thread.store(0);
        zov_log("sspads: thread create failed\n");
    }
}

int sspads_cc(int controller, int value) {
    if (controller != 17 || !sspads_shift_held() || !screen_free()) return 0;
    const int own = value > 63;
    if (settings_ss_own && settings_set_ss_own && settings_ss_own() != own) {
        settings_set_ss_own(own);
        zov_log("sspads: %s\n", own ? "Own Riruve" : "Preview");
    }
    return 1;
}

void sspads_switch_pass() {
    const bool on =
        sspads_shift_held() && screen_free() && !(dialog_open());
    if (on) {
        const int own = settings_ss_own && settings_ss_own() ? 1 : 0;
        if (own == g_drawn) return;
        draw(own);
        overlay_update(k_sspads_row, g_pixels, 1);
        g_drawn = own;
    } else if (g_drawn >= 0) {
        overlay_update(k_sspads_row, g_pixels, 0);
        g_drawn = -1;
    }
}

void sspads_switch_forget() { g_drawn = -1; }
