// Erase All Automation: B2 in the pad's automation erase dialog switches "All"; with All on, the
// host's erase runs with our filter, which asks the stock filter about each event under the
// event's own parameter, so every automation lane of the pad passes and notes never do.
#include "stepedit/eraseall.h"

#include "core/context.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/thread.h"
#include "screen/overlay.h"
#include "screen/settings.h"
#include "screen/text.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

using filter_fn = uint64_t (*)(const void* storage, const void* event);

struct eraseall_state {
    std::atomic<int> placed{0};
    std::atomic<int> all{0};
    std::atomic<int> seen{0};
    std::atomic<int> press_taken{0};
    std::atomic<uint64_t> stock{0};
    int debug = 0;
    int drawn = -1; // dialog thread: All as last drawn, -1 forces a redraw
    int no_thread = 0; // tests run the passes themselves
};
eraseall_state g_ea;

constexpr int k_b2 = 13;
constexpr int k_row_b2 = 9, k_row_msg = 10;

int dialog_shown() {
    const uint64_t eraser = context_eraser_object();
    const uint64_t dlg = eraser ? zov_peek_ptr(eraser + eraseall_off::eraser_dialog) : 0;
    return dlg && zov_peek_u32(dlg + eraseall_off::dialog_shown, 0) != 0;
}

// The first sighting of a shown dialog: All from the setting. Both sides store the same start
// value, so the dialog thread and an erase may both take it.
void sight() {
    if (!dialog_shown() || g_ea.seen.load()) return;
    g_ea.all.store(settings_erase_all_start() ? 1 : 0);
    g_ea.seen.store(1);
}

void* dialog_thread(void*) {
    for (;;) {
        eraseall_dialog_pass();
        usleep(30000);
    }
    return nullptr;
}

} // namespace

void eraseall_init(uint64_t base) {
    if (g_ea.placed.load()) return;
    g_ea.stock.store(base + eraseall_off::stock_filter);
    const char* d = getenv("BRINZO_DEBUG");
    g_ea.debug = d && d[0] == '1';
    if (zov_hook_call_pre(base + eraseall_off::site, base + eraseall_off::callee,
                          reinterpret_cast<void*>(eraseall_pre), "eraseall") != 0)
        return;
    g_ea.placed.store(1);
    if (!g_ea.no_thread && zov_thread_start(dialog_thread, nullptr, "eraseall") != 0)
        zov_log("eraseall: thread not started\n");
    zov_log("eraseall: init\n");
}

void eraseall_pre(zov_saved_regs* regs) {
    // All belongs to the dialog on screen: an erase from anywhere else stays stock. The dialog
    // thread looks only every pass: a dialog opened since (the last one closed just before)
    // takes its start value here, from the dialog's own shown word.
    sight();
    if (!g_ea.all.load() || !g_ea.seen.load()) return;
    const uint64_t fnobj = regs->x[2];
    if (fnobj <= k_peek_null_limit) return;
    const uint64_t invoker = zov_peek_ptr(fnobj + eraseall_off::fnobj_invoker);
    if (invoker != g_ea.stock.load()) {
        zov_log("eraseall: unexpected filter -- stock erase\n");
        return;
    }
    *reinterpret_cast<uint64_t*>(fnobj + eraseall_off::fnobj_invoker) =
        reinterpret_cast<uint64_t>(&eraseall_filter);
    zov_log("eraseall: erase ALL automation of the pad\n");
}

bool eraseall_filter(void* storage, const void* event) {
    const uint64_t rec_addr = zov_peek_ptr(reinterpret_cast<uint64_t>(storage));
    eraseall_capture rec{};
    if (!rec_addr || zov_peek_mem(rec_addr, &rec, sizeof rec) != 0) return false;
    const uint64_t ev = reinterpret_cast<uint64_t>(event);
    uint8_t kind = 0;
    int32_t note = -1, param = 0;
    if (zov_peek_mem(ev + 8, &kind, 1) != 0 || kind > 2) return false;
    if (zov_peek_mem(ev + 16, &note, 4) != 0 || note < 0 || note > 127) return false;
    if (!rec.program) return false;
    int32_t pad = -1;
    if (zov_peek_mem(rec.program + eraseall_off::program_note_to_pad + 4 * (uint64_t)note, &pad, 4) != 0 ||
        pad != rec.pad)
        return false;
    if (zov_peek_mem(ev + 24, &param, 4) != 0) return false;
    const uint64_t stock = g_ea.stock.load();
    if (!stock) return false;
    eraseall_capture mine{param, 0, rec.program, rec.pad, 0};
    uint64_t fake_storage[4] = {reinterpret_cast<uint64_t>(&mine), 0, 0, 0};
    const bool yes = reinterpret_cast<filter_fn>(stock)(fake_storage, event) & 1;
    if (yes && g_ea.debug)
        zov_log("eraseall: erase type=%u note=%d param=%d\n", (unsigned)kind, note, param);
    return yes;
}

int eraseall_note(int note, int velocity) {
    if (note != k_b2 || !g_ea.placed.load()) return 0;
    if (velocity > 0) {
        if (!g_ea.seen.load() || !dialog_shown()) return 0;
        const int now = !g_ea.all.load();
        g_ea.all.store(now);
        settings_set_erase_all_last(now);
        g_ea.press_taken.store(1);
        return 1;
    }
    return g_ea.press_taken.exchange(0) ? 1 : 0;
}

void eraseall_dialog_pass() {
    if (dialog_shown()) {
        if (!g_ea.seen.load()) g_ea.drawn = -1;
        sight();
        const int all = g_ea.all.load();
        if (all != g_ea.drawn) {
            overlay_update(k_row_b2, nullptr, 1);
            overlay_update(k_row_msg, nullptr, all);
            g_ea.drawn = all;
        }
    } else if (g_ea.seen.exchange(0)) {
        g_ea.all.store(0);
        overlay_update(k_row_msg, nullptr, 0);
        overlay_update(k_row_b2, nullptr, 0);
        g_ea.drawn = -1;
    }
}

void eraseall_b2_paint(uint32_t* pixels, int stride, int rows) {
    if (!pixels) return;
    const int all = g_ea.all.load();
    if (all) {
        const int y_end = rows < 33 ? rows : 33, x_end = stride < 203 ? stride : 203;
        for (int y = 15; y < y_end; y++)
            for (int x = 115; x < x_end; x++) pixels[(size_t)y * stride + x] = 0xffffff;
    }
    const int x = 115 + (88 - text_width("All", 768)) / 2;
    text_draw(pixels, stride, rows, x, 28, "All", all ? 0 : 0xffffff, 768);
}

void eraseall_msg_paint(uint32_t* pixels, int stride, int rows) {
    if (!pixels || rows <= 136) return;
    const int y_end = rows < 186 ? rows : 186, x_end = stride < 310 ? stride : 310;
    for (int y = 136; y < y_end; y++)
        for (int x = 20; x < x_end; x++) pixels[(size_t)y * stride + x] = 0;
    text_draw(pixels, stride, rows, 31, 153, "ALL automation of this pad", 0xffffff, 1056);
    text_draw(pixels, stride, rows, 31, 175, "Mute, Filter, EQ, Level...", 0xffffff, 1056);
}

int eraseall_all() { return g_ea.all.load(); }
void eraseall_reset_for_test() {
    g_ea.placed.store(0);
    g_ea.all.store(0);
    g_ea.seen.store(0);
    g_ea.press_taken.store(0);
    g_ea.drawn = -1;
    g_ea.no_thread = 1;
}
