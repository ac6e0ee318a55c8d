// The fader in Step Edit: "Same" keeps the fader on its normal mapping there, B2 in the fader
// menu toggles it with a label, "Kit Volume" becomes "Track Volume", and queries of the fader's
// state for other modules.
#include "stepedit/stepmap.h"

#include "core/context.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/thread.h"
#include "screen/overlay.h"
#include "screen/settings.h"
#include "screen/text.h"

#include <atomic>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using setter_fn = void (*)(uint64_t object, uint32_t on);

// The atomics are shared by the init, hook, note and query paths. The shown and drawn fields
// belong to whoever runs faderstep_label_pass: the label thread, or the test itself when no_thread
// is set.
struct faderstep_state {
    std::atomic<uint64_t> handler{0};
    // Stays null until init has placed the switch hook; the hook tests it and returns 0 while it
    // is null.
    setter_fn setter = nullptr;
    std::atomic<int> inited{0};
    std::atomic<int> press_taken{0};
    uint32_t label[faderstep_off::label_w * faderstep_off::label_h];
    // label thread's memory of what it drew
    int shown = 0, drawn_follow = -1, drawn_bright = -1;
    int no_thread = 0; // tests run the passes themselves
};
faderstep_state g_fs;

constexpr int k_b2 = 13;
constexpr int k_label_row = 25;
const char k_track_volume[] = "Track Volume";

// The word at addr, or -1 (which every test below reads as "unknown").
int64_t word_or_none(uint64_t obj, uint64_t off) {
    if (obj <= k_peek_null_limit) return -1;
    uint32_t w = 0;
    if (zov_peek_mem(obj + off, &w, 4) != 0) return -1;
    // Widened without sign, so a stored 0xffffffff comes back as 4294967295 and stays distinct
    // from the -1 of a failed read.
    return w;
}

// On of a responder or a mapping: bit 24 of the word, the word not being -1.
int bit24(int64_t w) {
    // Both a failed read and an all-ones word give -1, so callers compare with 1 rather than test
    // for nonzero. 0x01000000 gives 1, 0x00ffffff gives 0.
    if (w < 0 || (uint32_t)w == 0xffffffffu) return -1;
    return ((uint32_t)w >> 24) & 1;
}

// The handler caught by the switch hook takes precedence; the context lookup serves only until the
// first switch has been seen.
uint64_t responder() {
    const uint64_t h = g_fs.handler.load();
    if (h) return zov_peek_ptr(h + faderstep_off::fader_responder);
    return context_fader_responder();
}

void* label_thread(void*) {
    for (;;) {
        faderstep_label_pass();
        usleep(30000);
    }
    return nullptr;
}

} // namespace

void faderstep_init(uint64_t base) {
    using namespace faderstep_off;
    if (g_fs.inited.load()) return;
    // The three words work only together: all of them or none, a failed write put back.
    struct word_patch {
        uint64_t at;
        uint32_t stock, ours;
    } const patches[3] = {{base + trackvol_a, 0x52802004, 0x52802024},
                          {base + trackvol_b, 0x52800023, 0x52800003},
                          {base + trackvol_c, 0x1a9f07e1, 0x52800021}};
    int words = 0;
    bool all_known = true;
    for (const word_patch& w : patches) {
        const uint32_t found = zov_peek_u32(w.at, 0);
        // All three words are checked before the first write, so an unknown value in any of them
        // leaves the code untouched. A word already holding our value counts as known.
        if (found != w.stock && found != w.ours) {
            zov_log("trackvol: 0x%lx is 0x%08x, not 0x%08x -- not patched\n", (unsigned long)w.at,
                    found, w.stock);
            all_known = false;
        }
    }
    for (int i = 0; all_known && i < 3; i++) {
        if (zov_patch_word(patches[i].at, patches[i].stock, patches[i].ours, "trackvol") == 0) {
            words++;
            continue;
        }
        // Undo by swapping the expected and new values, newest first: a failure at i = 2 restores
        // word 1, then word 0, and the log reports 0 words.
        for (int k = i - 1; k >= 0; k--)
            zov_patch_word(patches[k].at, patches[k].ours, patches[k].stock, "trackvol");
        words = 0;
        break;
    }
    zov_log("faderstep: kit volume -> strip vol, %d of %d words\n", words, 3);
    zov_hook_call_pre(base + label_site, base + label_callee,
                      reinterpret_cast<void*>(faderstep_label_hook), "faderstep-label");
    // Without this hook inited stays 0, so B2 is not taken and no label thread runs. The volume
    // words and the label hook do not depend on it and stay in place.
    if (zov_hook_entry(base + switch_fn, reinterpret_cast<void*>(faderstep_switch_hook),
                       "faderstep") != 0)
        return;
    g_fs.setter = reinterpret_cast<setter_fn>(base + setter);
    g_fs.inited.store(1);
    if (!g_fs.no_thread && zov_thread_start(label_thread, nullptr, "faderstep") != 0)
        zov_log("faderstep: thread not started\n");
    zov_log("faderstep: init (Step Edit fader = %s)\n", settings_fader_follow() ? "Follow" : "Nudge");
}

void faderstep_label_hook(zov_saved_regs* regs) {
    char text[12] = {};
    // "Kit Volume" plus its terminator; a shorter readable text fails the compare
    if (zov_peek_mem(regs->x[1], text, 11) != 0) return;
    // The register keeps the pointer after this hook returns, so the replacement text must have
    // static storage.
    if (memcmp(text, "Kit Volume", 11) == 0) regs->x[1] = reinterpret_cast<uint64_t>(k_track_volume);
}

// Remembers the handler on every switch, even with follow off, because the queries below start
// from it. Returns 1 only after setting both responders itself; leaving Step Edit, Nudge, or a
// missing pointer returns 0.
int faderstep_switch_hook(uint64_t handler, uint64_t step_edit) {
    using namespace faderstep_off;
    if (handler > k_peek_null_limit) g_fs.handler.store(handler);
    // The flag arrives as a full 64-bit register, and only bit 0 is taken as its value.
    const int entering = (int)(step_edit & 1);
    const int follow = settings_fader_follow();
    const uint64_t fr = zov_peek_ptr(handler + fader_responder);
    const uint64_t sfr = zov_peek_ptr(handler + step_responder);
    zov_log("faderstep: switch stepEdit=%d follow=%d fr=%p sfr=%p tid=%ld\n", entering, follow,
            reinterpret_cast<void*>(fr), reinterpret_cast<void*>(sfr), (long)syscall(SYS_gettid));
    if (entering && follow && fr && sfr && g_fs.setter) {
        g_fs.setter(fr + resp_part, 1);
        g_fs.setter(sfr + resp_part, 0);
        return 1;
    }
    return 0;
}

int faderstep_note(int note, int velocity) {
    if (note != k_b2 || !g_fs.inited.load()) return 0;
    if (velocity > 0) {
        if (!context_fader_menu_active() || context_note_repeat_active() || context_knob_fx_active())
            return 0;
        // The switch hook reads this setting at its next call, while the label pass notices the
        // change on its next round.
        settings_set_fader_follow(!settings_fader_follow());
        g_fs.press_taken.store(1);
        return 1;
    }
    // A release is claimed only if its press was, even if the menu has closed in between; the
    // exchange clears the mark so it counts once.
    return g_fs.press_taken.exchange(0) ? 1 : 0;
}

// Needs a handler already caught by the switch hook, with no fallback to the context. An
// unreadable responder counts as not following.
int faderstep_follow() {
    const uint64_t h = g_fs.handler.load();
    if (!h || !settings_fader_follow()) return 0;
    const uint64_t fr = zov_peek_ptr(h + faderstep_off::fader_responder);
    return bit24(word_or_none(fr, faderstep_off::resp_word)) == 1;
}

// Anything unknown counts as on, the opposite of faderstep_track_volume. The bit is read directly
// rather than through bit24, so an all-ones word also gives 1 here.
int faderstep_fader_on() {
    const uint64_t fr = responder();
    if (!fr) return 1;
    const uint64_t map = zov_peek_ptr(fr + faderstep_off::resp_mapping);
    if (!map) return 1;
    const int64_t w = word_or_none(map, faderstep_off::map_word);
    if (w < 0) return 1;
    return ((uint32_t)w >> 24) & 1;
}

int faderstep_track_volume() {
    const uint64_t fr = responder();
    const uint64_t map = fr ? zov_peek_ptr(fr + faderstep_off::resp_mapping) : 0;
    // A null map reads as -1 in both tests, so a missing responder or mapping answers 0.
    return bit24(word_or_none(map, faderstep_off::map_word)) == 1 &&
           word_or_none(map, faderstep_off::map_id) == 6;
}

void faderstep_log_state(int value) {
    using namespace faderstep_off;
    const uint64_t h = g_fs.handler.load();
    const uint64_t fr = responder();
    const uint64_t sfr = h ? zov_peek_ptr(h + step_responder) : 0;
    const uint64_t other = fr ? zov_peek_ptr(fr + resp_other) : 0;
    const uint64_t map = fr ? zov_peek_ptr(fr + resp_mapping) : 0;
    // Tested for a failed read before it is narrowed to 32 bits for the log; unknown values print
    // as -1.
    const int64_t id = word_or_none(map, map_id);
    zov_log("faderstep: FADER %d fr on %d g110 %d menu-on %d sfr on %d map %d\n", value,
            bit24(word_or_none(fr, resp_word)), bit24(word_or_none(other, map_word)),
            bit24(word_or_none(map, map_word)), bit24(word_or_none(sfr, resp_word)),
            id < 0 ? -1 : (int)(int32_t)id);
}

void faderstep_label_pass() {
    using namespace faderstep_off;
    if (!context_fader_menu_active() || context_note_repeat_active()) {
        // The row is hidden once, on the first pass after the menu goes away. Clearing shown also
        // forces a redraw at the next opening, even if text and brightness are the same.
        if (g_fs.shown) {
            overlay_update(k_label_row, nullptr, 0);
            g_fs.shown = 0;
        }
        return;
    }
    const int64_t px = overlay_peek(19, 18);
    // Bit 7 of the pixel's lowest byte decides: 0xffffff is bright, 0x333333 is dim. A failed peek
    // counts as bright.
    const int bright = px < 0 || (px & 0x80) ? 1 : 0;
    const int follow = settings_fader_follow() ? 1 : 0;
    if (g_fs.shown && follow == g_fs.drawn_follow && bright == g_fs.drawn_bright) return;
    // The two texts differ in width, so the old pixels must go before the new text is drawn.
    memset(g_fs.label, 0, sizeof g_fs.label);
    const char* text = follow ? "Step: Same" : "Step: Nudge";
    int x = (label_w - text_width(text, 768)) / 2;
    // A text wider than the label would give a negative start; it begins at the left edge instead.
    if (x < 0) x = 0;
    text_draw(g_fs.label, label_w, label_h, x, 15, text, bright ? 0xffffff : 0x333333, 768);
    overlay_update(k_label_row, g_fs.label, 1);
    g_fs.shown = 1;
    g_fs.drawn_follow = follow;
    g_fs.drawn_bright = bright;
}

// Clears the state only: patched words and placed hooks remain. no_thread stays set, so a later
// init starts no label thread.
void faderstep_reset_for_test() {
    g_fs.handler.store(0);
    g_fs.inited.store(0);
    g_fs.press_taken.store(0);
    g_fs.setter = nullptr;
    g_fs.shown = 0;
    g_fs.drawn_follow = g_fs.drawn_bright = -1;
    g_fs.no_thread = 1;
}
