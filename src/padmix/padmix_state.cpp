// Pad Mix's shared state and the small queries every part of the module asks.
#include "padmix/padmix_ext.h"
#include "padmix/padmix_state.h"

#include "core/context.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "screen/dialog.h"
#include "screen/padled.h"

#include <cstring>
#include <ctime>

pm_state g_pm;
pm_host g_ph;
pm_jobs g_pj;

namespace {
// The monotonic clock does not jump when the time of day is set, so differences stay usable. 2 s
// and 345678901 ns give 2345.
int64_t real_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
// Filled by position: the order must follow the fields of padmix_services.
const padmix_services k_real = {
    context_question_active, context_other_screen_active, context_note_repeat_active,
    context_knob_fx_active,  context_riruve_mode_active,  context_setter_object,
    context_smode_object,    context_padbank_object,      context_param_takeover,
    dialog_ask,              dialog_open,                 padled_override,
    real_now_ms,
};
} // namespace

padmix_services g_psvc = k_real;

// The table is copied, so the caller's need not live on; null brings the real services back.
void padmix_set_services_for_test(const padmix_services* s) { g_psvc = s ? *s : k_real; }

const char* pm_level_name(int level) {
    static const char* const names[6] = {"Pad", "Track", "Submix", "Master", "Ch. Mixer",
                                         "Pad Mixer"};
    return level >= 0 && level < 6 ? names[level] : "?";
}

int64_t pm_now_ms() { return g_psvc.now_ms(); }

// Without a manager the answer is 0xffffffff, which equals none of the host modes, so comparisons
// simply fail.
uint32_t pm_base_mode(uint64_t m) { return m ? zov_peek_u32(m + 128, 0xffffffffu) : 0xffffffffu; }
uint32_t pm_top_mode(uint64_t m) { return m ? zov_peek_u32(m + 216, 0xffffffffu) : 0xffffffffu; }
uint32_t pm_current_screen(uint64_t m) {
    const uint32_t top = pm_top_mode(m);
    // A plain top means nothing lies over the base mode; any other top is the screen in view.
    return top == k_top_plain ? pm_base_mode(m) : top;
}

int pm_screen_kind() {
    if (!g_psvc.other_screen(g_psvc.riruve_screen())) return 0;
    // Note Repeat is asked before Knob FX, so it wins if both are active.
    if (g_psvc.note_repeat()) return 1;
    if (g_psvc.knob_fx()) return 2;
    return 3;
}

// A question gives 3, the same as an unnamed other screen; callers can rely on 0 meaning free.
int pm_screen_gate() { return g_psvc.question() ? 3 : pm_screen_kind(); }

// Answers 1 for Flex Beat, 2 for Pad FX with nothing on top, 3 for Color Comp. and 0 otherwise.
// Color Comp. is asked first and needs no mode manager.
int pm_padfx_state() {
    if (g_psvc.question() || g_psvc.note_repeat()) return 0;
    if (colorcomp_gate && colorcomp_gate()) return 3;
    const uint64_t m = g_pm.mode_manager.load();
    if (!m) return 0;
    const uint32_t top = pm_top_mode(m);
    if (top == k_top_flexbeat) return 1;
    if (pm_base_mode(m) == k_mode_padfx && top == k_top_plain) return 2;
    return 0;
}

int pm_pick_ok() {
    // Levels 0 to 2 are pad, track and submix; the master and the mixers take no pick.
    return g_pm.hold.load() && g_pm.open.load() && g_pm.level.load() <= 2 && !g_psvc.question() &&
           pm_screen_kind() == 0;
}

uint64_t pm_cmd_target() {
    const uint64_t base = g_pm.base.load();
    const uint64_t setter = g_psvc.setter();
    // The setter counts only when its first word is the expected table at the host's base;
    // otherwise its fields would be read from an unknown object.
    if (!base || !setter || zov_peek_ptr(setter) != base + pm_off::setter_vt) return 0;
    const uint64_t t = zov_peek_ptr(setter + 32), p = zov_peek_ptr(setter + 40);
    // The target must point back to the same object the setter holds, or there is no target and
    // callers get 0.
    if (!t || !p || zov_peek_ptr(t + 96) != p) return 0;
    return t;
}

uint64_t padmix_cmd_target() { return pm_cmd_target(); }

int pm_drum_program(uint64_t program) {
    const uint64_t base = g_pm.base.load();
    // A drum program is known by its first word, the table address at the host's base.
    return base && program && zov_peek_ptr(program) == base + pm_off::drum_vt;
}

int pm_slot_count(uint64_t chain) {
    if (!chain || !g_ph.insert_count) return 0;
    const int n = (int)g_ph.insert_count(chain);
    // A count of 6 becomes 4, and one too large for an int turns negative and becomes 0.
    return n < 0 ? 0 : (n > 4 ? 4 : n);
}

uint32_t pm_effect_uid(uint64_t effect) {
    if (!effect) return 0;
    return knobfx_uid(effect);
}

uint64_t pm_program_context() {
    const uint64_t setter = g_psvc.setter();
    return setter ? zov_peek_ptr(setter + 24) : 0;
}

uint64_t pm_current_track() {
    const uint64_t project = padroute_project();
    return project ? zov_peek_ptr(project + 320) : 0;
}

// With track 0 only the count is filled in and the position is 0.
int pm_track_position(uint64_t track, int* count) {
    uint64_t tracks[k_drum_tracks_max];
    const int n = padroute_drum_tracks(tracks);
    if (count) *count = n;
    for (int i = 0; track && i < n; i++)
        if (tracks[i] == track) return i + 1;
    return 0;
}

void pm_track_name(uint64_t track, char* out, int size) {
    if (size <= 0) return;
    out[0] = 0;
    const uint64_t text = track ? zov_peek_ptr(track + 2080) : 0;
    if (!text) return;
    char buf[64] = {};
    // Reads 63 bytes at once; the last byte of the buffer stays free for the terminator.
    if (zov_peek_mem(text, buf, 63) != 0) {
        // The name may end just before an unreadable page: take what can be read.
        for (int i = 0; i < 63; i++)
            if (zov_peek_mem(text + i, buf + i, 1) != 0 || !buf[i]) {
                // Ends the text at its own zero or at the first unreadable byte, keeping what came
                // before.
                buf[i] = 0;
                break;
            }
    }
    buf[63] = 0;
    snprintf(out, size, "%s", buf);
}

void padmix_shift(int shift) { g_pm.shift.store(shift ? 1 : 0); }
// Needs on as well, so other modules see Pad Mix as closed while it is switched off.
int padmix_open() { return g_pm.on.load() && g_pm.open.load(); }
int padmix_editing() { return g_pm.editing.load(); }
int padmix_padfx_shown() { return pm_padfx_state() == 2; }
int padmix_leds_on() { return g_pm.leds_on.load(); }
