// Extract in chop mode: the host's Extract replaced by one question, a pick dialog whose start pad
// is pushed on the pads (previewed on their LEDs) with a mute group on K2, and writes of the
// chops onto pads of the same program or of a new drum track, each one undo step. Every step
// checks the selection taken when Extract was pressed; a change ends the flow, nothing written.
#include "sampling/extract.h"

#include "core/context.h"
#include "core/hostcall.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/records.h"
#include "core/undo.h"
#include "core/uijob.h"
#include "padmix/insert.h"
#include "padmix/padmix.h"
#include "sampling/chop.h"
#include "screen/dialog.h"
#include "screen/ktake.h"
#include "screen/padled.h"
#include "stepedit/automate.h"
#include "tracks/newtrack.h"
#include "tracks/trksel.h"
#include "tracks/undogrp.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {
using u64 = uint64_t;
namespace o = extract_off;
namespace c = chop_off;

using wrap_fn = void (*)(u64 screen);
using first_empty_fn = int32_t (*)(u64 program);
using copy_pad_fn = void (*)(u64 target, u64 from_program, u64 to_program, uint32_t from_pad,
                             uint32_t to_pad);
using set_slice_fn = void (*)(u64 target, u64 region, u64 slice, const host_string* name,
                              const host_string* detail);
using bank_fn = void (*)(u64 bank, u64 index);

// MODE_SLICE follows the Pad answer of the first question and MODE_ALL the Track answer; chops()
// turns the mode into the list that gets written.
enum { MODE_SLICE = 0, MODE_ALL = 1 };

// State of the one flow that can run at a time, shared by the wrapped Extract call, the UI jobs,
// the dialog callbacks and the pad filter. The selection is written only at the press; later steps
// compare it with what the screen shows then and do not retake it.
struct module_state {
    std::atomic<u64> base{0};
    std::atomic<wrap_fn> stock{nullptr};
    // The selection taken when Extract was pressed.
    std::atomic<u64> screen{0}, slice{0}, instr{0}, program{0};
    // The pad index is looked up once, from the instrument; -1 means that the program does not
    // hold it.
    std::atomic<int> slice_index{-1}, src_pad{-1};
    std::atomic<int> mode{MODE_SLICE};
    // A start of -1 makes pick_job choose a pad. A mute of -1 means not known yet, so pick_job
    // reads the source pad's group; 0 is a real value, Off.
    std::atomic<int> start{-1}, mute{-1};
    // shown_bank is the bank whose colours were last put on the pads, -1 for none. leds_ours
    // remembers that an override of ours is in place, so that only our own is taken back.
    std::atomic<int> pick_active{0}, shown_bank{-1}, leds_ours{0};
    // One bit for each of the 16 physical pads whose press was taken, so that its release is taken
    // too, even when the dialog has closed in between.
    std::atomic<uint32_t> swallowed{0}; // the pad filter's own
    // Set by fx_answer for "To Track" and consumed by the next track_job.
    std::atomic<int> fx_to_track{0};
    ui_once notice_job, ask_job, pick_job, update_job, led_job, pads_job, fx_job, track_job,
        select_job;
    knob_takeover grp_rec{};
    knob_phys phys{};
};
module_state g;

u64 base() { return g.base.load(std::memory_order_acquire); }
// Gives a null function until the base is stored, so callers test the result before the call.
template <typename F> F host_fn(u64 off) {
    const u64 b = base();
    return b ? reinterpret_cast<F>(b + off) : nullptr;
}
// Addresses up to 0x10000 count as null. That lets a chain of reads go on after a broken link: a
// null object plus a small field offset still falls below the limit and gives 0 again.
u64 ptr(u64 at) { return at > 0x10000 ? zov_peek_ptr(at) : 0; }
int32_t s32(u64 at, int32_t dflt) {
    return at > 0x10000 ? (int32_t)zov_peek_u32(at, (uint32_t)dflt) : dflt;
}
long long s64(u64 at) { return (long long)ptr(at); }

// Sixteen pads to a bank letter: 0 is A01, 17 is B02 (17 / 16 = 1, 17 % 16 + 1 = 2) and 127 is
// H16. Out of range gives "?".
void pad_name(int pad, char out[8]) {
    if (pad < 0 || pad > 127)
        snprintf(out, 8, "?");
    else
        snprintf(out, 8, "%c%02d", 'A' + (pad / 16) % 8, pad % 16 + 1);
}

// The program keeps its pads as an array of 8-byte pointers between a begin and an end pointer. An
// index outside that array or above 127 gives 0, the same answer as an unreadable entry, so
// callers need one test only.
u64 pad_at(u64 program, int pad) {
    const u64 b = ptr(program + c::program_pads), e = ptr(program + c::program_pads_end);
    if (!b || e < b || pad < 0 || (u64)pad >= (e - b) / 8 || pad > 127) return 0;
    return ptr(b + 8ull * pad);
}
// When the instrument sits on more than one pad the highest index wins; -1 when it is on none or
// the array cannot be read.
int pad_index(u64 program, u64 instr) {
    const u64 b = ptr(program + c::program_pads), e = ptr(program + c::program_pads_end);
    int last = -1;
    for (int i = 0; b && instr && e > b && i < 128 && (u64)i < (e - b) / 8; i++)
        if (ptr(b + 8ull * i) == instr) last = i;
    return last;
}

// The instrument's slice array: its first entry and count (0 when unreadable).
u64 slice_array(u64 instr, int* count) {
    // Walks instrument, layer, sample and chop data, and takes the count from the begin and end
    // pointers. A non-zero return therefore means at least one slice.
    const u64 layer = ptr(instr + c::instr_layer);
    const u64 sample = layer ? ptr(layer + c::layer_sample) : 0;
    const u64 data = sample ? ptr(sample + c::sample_chop) : 0;
    const u64 b = data ? ptr(data + c::chop_slices) : 0;
    const u64 e = data ? ptr(data + c::chop_slices_end) : 0;
    *count = b && e > b ? (int)((e - b) / 8) : 0;
    return *count ? b : 0;
}

// What the screen shows now (the source pad's index is looked up once, at the press: the checks
// compare the pad's instrument).
struct selection {
    u64 screen, slice, instr, program;
    int slice_index;
};
// Reads the screen live and stores nothing; the checks call it again and compare the result with
// the values kept in g. Parts that cannot be read stay 0, and the slice index -1.
selection read_selection(u64 s) {
    selection r{s, 0, 0, 0, -1};
    if (!s) return r;
    const u64 sh = ptr(s + o::sm_slice_holder), ih = ptr(s + o::sm_index_holder);
    const u64 ph = ptr(s + o::sm_pad_holder);
    r.slice = sh ? ptr(sh + o::holder_obj) : 0;
    r.slice_index = ih ? s32(ih + o::index_word, -1) : -1;
    r.instr = ph ? ptr(ph + o::holder_obj) : 0;
    r.program = r.instr ? ptr(r.instr + c::instr_program) : 0;
    return r;
}

// An unreadable flag counts as chop mode off, which sends extract_wrap to the stock Extract and
// makes both checks below fail.
int chop_on(u64 s) {
    const u64 m = s ? ptr(s + c::sm_model) : 0;
    uint8_t v = 0;
    if (!m || zov_peek_mem(m + c::model_active, &v, 1) != 0) return 0;
    return v & 1;
}

// The lighter test that the dialogs run while they are open: same screen, chop mode still on, same
// instrument. A change of slice alone does not close a dialog; state_ok catches it when the next
// step starts.
int screen_ok() {
    const u64 s = g.screen.load();
    if (!s || !context_riruve_mode_active() || context_visible_screen(s) || !chop_on(s)) return 0;
    return read_selection(s).instr == g.instr.load();
}

// The full test before a step acts. Besides the screen and chop mode, the instrument, program,
// slice and slice index must be those of the press, and the source pad must still hold that
// instrument.
int state_ok() {
    const u64 s = g.screen.load();
    if (!s || context_smode_object() != s || !context_riruve_mode_active() || !chop_on(s)) return 0;
    const selection now = read_selection(s);
    if (now.instr != g.instr.load() || !now.instr || now.program != g.program.load() ||
        pad_at(now.program, g.src_pad.load()) != now.instr ||
        now.slice_index != g.slice_index.load() || now.slice != g.slice.load())
        return 0;
    // The slice object must also still stand at its index in the instrument's array. If the array
    // was rebuilt, the stored pointer may no longer be one of its slices, and writing it to a pad
    // would use a stale object.
    int n = 0;
    const u64 arr = slice_array(now.instr, &n);
    const int i = now.slice_index;
    return arr && i >= 0 && i < n && ptr(arr + 8ull * i) == now.slice;
}

// The chops of the mode: the selected slice, or the whole slice array (1 to 128).
int chops(u64 out[128]) {
    if (g.mode.load() == MODE_SLICE) {
        out[0] = g.slice.load();
        return out[0] ? 1 : 0;
    }
    // The array is read afresh on each call, so the count can differ between two steps. More than
    // 128 slices gives 0, because neither the callers' lists nor the pads could hold them.
    int n = 0;
    const u64 arr = slice_array(g.instr.load(), &n);
    if (!arr || n < 1 || n > 128) return 0;
    for (int i = 0; i < n; i++) out[i] = ptr(arr + 8ull * i);
    return n;
}

// Without the host's pad test a pad counts as empty, so the pick then offers "Do It!" and not
// "Replace".
int pad_used(u64 program, int pad) { return g_hc.pad_test && g_hc.pad_test(program, pad) ? 1 : 0; }

// Gives -1 when the pad bank object is not there; callers accept only banks 0 to 7.
int current_bank() {
    const u64 pb = context_padbank_object();
    const u64 bank = pb ? ptr(pb + c::padbank_bank) : 0;
    return bank ? s32(bank + c::bank_current, -1) : -1;
}


void another_dialog() { zov_log("extract: another dialog is open -- nothing done\n"); }

// The flow is a chain of jobs. The first question posts pick_job; the pick posts pads_job, or
// fx_job and then track_job for a new track, and any other answer posts ask_job. A write that does
// not fit and a cancelled effects question lead back to pick_job.
void pick_job(void*);
void update_job(void*);
void led_job(void*);
void pads_job(void*);
void fx_job(void*);
void track_job(void*);
void ask_job(void*);

void post(ui_once& flag, void (*job)(void*)) { ui_once_post(flag, job); }

// The name of an undo group or message: "A01" or "A01-A08" behind a prefix.
void range_name(char* out, size_t size, const char* prefix, int start, int n) {
    char a[8], b[8];
    pad_name(start, a);
    pad_name(start + n - 1, b);
    if (n <= 1)
        snprintf(out, size, "%s%s", prefix, a);
    else
        snprintf(out, size, "%s%s-%s", prefix, a, b);
}

// One undo group named "Extract A01 / to T02 A01-A08"; the drum-track groups' own open and close,
// so a new track made inside it gets its redo fix-up.
undo_group_guard group_open(u64 target, const char* prefix, int start, int n) {
    char first[16], second[40], range[32];
    char src[8];
    pad_name(g.src_pad.load(), src);
    snprintf(first, sizeof first, "Extract %s", src);
    range_name(range, sizeof range, prefix, start, n);
    snprintf(second, sizeof second, "to %s", range);
    return newtrack_group_open(ptr(target + o::target_history), first, second);
}

// The first question, or why it is not asked.
void answer_first(int answer);
// Runs straight from extract_wrap and again through ask_job when the pick is left. The selection
// is not retaken on the way back, so it is checked here each time.
void ask_first() {
    if (!state_ok()) {
        zov_log("extract: the pad or slice changed (src %d) -- nothing done\n", g.src_pad.load());
        return;
    }
    dialog_request r{};
    r.title = "Extract";
    r.line1 = "Selected slice";
    r.line2 = "to pad or all chops";
    r.line3 = "to track?";
    r.b2_label = "Pad";
    r.b3_label = "Track";
    r.check = screen_ok;
    r.answer = answer_first;
    if (dialog_ask(&r) != 0) another_dialog();
}
void ask_job(void*) {
    ui_once_begin(g.ask_job);
    ask_first();
}

void answer_first(int answer) {
    zov_log("extract: answer %s\n", answer == 2 ? "Pad" : answer == 3 ? "Track" : "Cancel");
    if (answer != 2 && answer != 3) return;
    g.mode.store(answer == 2 ? MODE_SLICE : MODE_ALL);
    // The start is dropped because a good pad for one chop may not suit a whole run. The mute
    // group is kept, so a value chosen on K2 survives going back and picking the other mode.
    g.start.store(-1);
    ktake_reset(&g.grp_rec, k_param_mute_group);
    post(g.pick_job, pick_job);
}

void notice_answer(int) {}
// Shown in place of the first question when the slice index is k_extract_one_chop. It has a single
// button, and its answer handler does nothing, so the flow ends here.
void notice_job(void*) {
    ui_once_begin(g.notice_job);
    dialog_request r{};
    r.title = "Extract: 1 chop";
    r.line1 = "This pad plays one chop.";
    r.line2 = "UNDO gives all chops back.";
    r.line3 = "";
    r.b3_label = "OK";
    r.no_cancel = 1;
    r.check = screen_ok;
    r.answer = notice_answer;
    const int shown = dialog_ask(&r);
    zov_log("extract: pad %d plays its own chop -- notice %d, nothing done\n", g.src_pad.load(),
            shown);
}

// Suggests the first pad. For a run it takes the lowest place with n empty pads in a row: with n =
// 4 and pads 0, 1, 2 and 5 used, place 3 fails at pad 5 and the result is 6.
int start_for(int n) {
    const u64 program = g.program.load();
    if (g.mode.load() == MODE_ALL) {
        for (int s = 0; s + n <= 128; s++) {
            int k = 0;
            while (k < n && !pad_used(program, s + k)) k++;
            if (k == n) return s;
        }
        // No run is free, so it starts at the first empty pad, moved back until the run fits:
        // first empty 120 and n = 16 would end at 136, so the start is 112. With no empty pad it
        // begins at 0. The n from chops() is at most 128, so 128 - n is not negative.
        int f = 0;
        while (f < 128 && pad_used(program, f)) f++;
        if (f >= 128) f = 0;
        return f + n <= 128 ? f : 128 - n;
    }
    // A single chop leaves the choice to the host; an answer outside 0 to 127 becomes pad 0.
    const first_empty_fn first = host_fn<first_empty_fn>(o::first_empty);
    const int f = first ? first(program) : -1;
    return f >= 0 && f < 128 ? f : 0;
}

// The source pad is tested first, so it keeps its own colour even inside the target range. Within
// the range used and empty pads differ, which shows what a write would replace.
uint32_t led_colour(int pad, int start, int n, u64 program) {
    if (pad == g.src_pad.load()) return 0xffffff;
    const int used = pad_used(program, pad);
    if (pad >= start && pad < start + n) return used ? 0xff0000 : 0xff7600;
    return used ? 0x061e28 : 0;
}

// Puts the pick's colours on the pads or takes them back, depending on whether the pick is still
// active and the selection holds. While padmix holds the LEDs it does neither, and leds_ours stays
// set so that a later call can still restore them.
void pick_leds() {
    const int bank = current_bank();
    const int held = padmix_leds_on();
    u64 list[128];
    const int n = g.pick_active.load() && bank >= 0 && bank <= 7 && state_ok() ? chops(list) : 0;
    if (n > 0 && !held) {
        uint32_t colours[16];
        const int start = g.start.load();
        const u64 program = g.program.load();
        // The colours are for the bank on show: in bank 2 the fourth LED (i = 3) stands for pad
        // 35, C04.
        for (int i = 0; i < 16; i++) colours[i] = led_colour(bank * 16 + i, start, n, program);
        // The bank is noted only when the override was accepted. After a bank change a refused one
        // leaves the old number, and pick_check posts the job again.
        if (padled_override(colours)) {
            g.leds_ours.store(1);
            g.shown_bank.store(bank);
        }
        return;
    }
    if (g.leds_ours.load() && !held) {
        padled_override(nullptr);
        g.leds_ours.store(0);
    }
    // With -1 here pick_check sees a difference from any valid bank, so while the pick stays open
    // the colours are tried again once padmix lets go.
    g.shown_bank.store(-1);
}
void led_job(void*) {
    ui_once_begin(g.led_job);
    pick_leds();
}

// The dialog's check doubles as the watch on the pad bank: the bank may change while the pick is
// open, and the LEDs must then be repainted for the other 16 pads.
int pick_check() {
    const int ok = screen_ok();
    const int bank = current_bank();
    if (ok && bank >= 0 && bank <= 7 && bank != g.shown_bank.load()) post(g.led_job, led_job);
    return ok;
}

void pick_answer(int answer) {
    // Must be cleared before led_job runs, since pick_leds restores the pads only when it finds
    // the pick inactive.
    g.pick_active.store(0);
    post(g.led_job, led_job);
    zov_log("extract: pick answer %d, start %d\n", answer, g.start.load());
    if (answer == 2)
        post(g.fx_job, fx_job);
    else if (answer == 3)
        post(g.pads_job, pads_job);
    else
        post(g.ask_job, ask_job);
}

void pick_job(void*) {
    ui_once_begin(g.pick_job);
    u64 list[128];
    const int n = chops(list);
    if (n < 1 || !state_ok()) {
        zov_log("extract: pick: %d chops or the pad changed -- nothing done\n", n);
        return;
    }
    // Both values are filled in only when unset, so a return from pads_job or from the effects
    // question shows the pad and group already chosen.
    if (g.start.load() < 0) g.start.store(start_for(n));
    if (g.mute.load() < 0) g.mute.store(hostcall_mute_group(g.program.load(), g.src_pad.load()));
    extract_texts t{};
    extract_pick_texts(g.start.load(), n, &t);
    const int all = g.mode.load() == MODE_ALL;
    dialog_request r{};
    r.title = all ? "Extract Track" : "Extract Pad";
    r.line1 = t.line1;
    r.line2 = t.line2;
    r.line3 = t.line3;
    r.b2_label = all ? "New Track" : nullptr;
    r.b3_label = t.b3;
    // The button is highlighted only when nothing would be overwritten. An empty label, which a
    // single chop aimed at its own source pad gets, disables it.
    r.b3_highlight = t.code == 0;
    r.b3_disabled = !t.b3[0];
    // Index 1 is K2, the same number that extract_mute_knob accepts.
    r.knob_label[1] = "Mute Grp";
    r.knob_fn = extract_mute_knob;
    r.knob_style = 2;
    r.pad_bank_passes = 1;
    r.wheel_adjusts_knob = 1;
    r.back = 1;
    r.check = pick_check;
    r.answer = pick_answer;
    if (dialog_ask(&r) != 0) {
        another_dialog();
        return;
    }
    // Set only after the dialog is really up; from here on extract_pick_pad takes the pad presses.
    g.pick_active.store(1);
    pick_leds();
}

void update_job(void*) {
    ui_once_begin(g.update_job);
    // The pick may have been answered between the pad press that posted this job and its run.
    if (!g.pick_active.load()) return;
    u64 list[128];
    const int n = chops(list);
    extract_texts t{};
    extract_pick_texts(g.start.load(), n, &t);
    zov_log("extract: pick start %d: %s / %s\n", g.start.load(), t.line1, t.line3);
    dialog_set_lines(t.line1, t.line2, t.line3);
    if (dialog_set) dialog_set(nullptr, t.b3, t.code == 0);
    pick_leds();
}

// The command target when the selection still holds and no sequence plays.
u64 cmd_target(const char* action) {
    // A return of 0 means that the refusal has been logged, so callers simply stop. Both kinds of
    // write pass through here right before they start, because the selection, playback or an open
    // question may have changed since the dialog was shown.
    const u64 setter = context_setter_object();
    const u64 target = setter ? ptr(setter + o::setter_target) : 0;
    if (!target || !state_ok() || context_question_active()) {
        zov_log("extract: %s, but the pad or slice changed -- nothing done\n", action);
        return 0;
    }
    if (automate_plays(base(), target)) {
        context_popup("Extract Failed", "Disabled During Playback");
        zov_log("extract: %s, but the sequence plays -- nothing done\n", action);
        return 0;
    }
    // Every write goes into one undo group; without the target's history there would be none,
    // and pads rewritten without a group could not be taken back.
    if (!ptr(target + o::target_history)) {
        context_popup("Extract Failed", "No Undo History");
        zov_log("extract: %s, but the command target has no undo history -- nothing done\n",
                action);
        return 0;
    }
    zov_log("extract: %s from pad %d (sliceIndex %d)\n", action, g.src_pad.load(),
            g.slice_index.load());
    return target;
}

void pads_job(void*) {
    ui_once_begin(g.pads_job);
    const u64 target = cmd_target("Do It");
    if (!target) return;
    u64 list[128];
    const int n = chops(list);
    const int start = g.start.load(), src = g.src_pad.load();
    const bool fits = n >= 1 && start >= 0 && start + n <= 128;
    // A run of all chops may cover the source pad, and extract_write then does that pad last. A
    // single chop may not land on its own source. That case and a run past pad 127 go back to the
    // pick.
    if (fits && (src < start || src >= start + n || g.mode.load() == MODE_ALL)) {
        extract_write(target, g.program.load(), "", start, list, n);
        return;
    }
    post(g.pick_job, pick_job);
}

void fx_answer(int answer) {
    zov_log("extract: FX answer %d\n", answer);
    if (answer == 2 || answer == 3) {
        // Only the third button sets the flag. Both buttons go on to the new track; with "Copy FX"
        // the chop pads keep what the pad copy gave them.
        g.fx_to_track.store(answer == 3);
        post(g.track_job, track_job);
    } else {
        post(g.pick_job, pick_job);
    }
}

void fx_job(void*) {
    ui_once_begin(g.fx_job);
    // A changed selection counts as no effects: the new-track job's own check then refuses it.
    const uint32_t mask = state_ok() ? hostcall_inserts_used(ptr(g.instr.load() + o::instr_chain)) : 0;
    u64 list[128];
    const int n = chops(list);
    // With no insert in use there is nothing to ask, and the flag is cleared so that track_job
    // leaves effects alone.
    if (!mask || n < 1) {
        g.fx_to_track.store(0);
        post(g.track_job, track_job);
        return;
    }
    char title[32], line1[40], src[8];
    pad_name(g.src_pad.load(), src);
    // Each set bit is one used slot, so a mask of 0x05 reads "HAS 2 FX".
    snprintf(title, sizeof title, "PAD %s HAS %d FX", src, __builtin_popcount(mask));
    snprintf(line1, sizeof line1, "%d chop%s: %d x the FX.", n, n == 1 ? "" : "s", n);
    dialog_request r{};
    r.title = title;
    r.line1 = line1;
    r.line2 = "To Track: FX once on the";
    r.line3 = "new track.";
    r.b2_label = "Copy FX";
    r.b3_label = "To Track";
    r.b3_highlight = 1;
    r.check = screen_ok;
    r.answer = fx_answer;
    if (dialog_ask(&r) != 0) {
        another_dialog();
        return;
    }
    zov_log("extract: FX question: pad %d slots 0x%x, %d chops\n", g.src_pad.load(), mask, n);
}

// The chops on a new track start at pad 0, so that pad and bank 0 are brought up. It is a job of
// its own, posted by track_job only when the track was made.
void select_job(void*) {
    ui_once_begin(g.select_job);
    const u64 setter = context_setter_object();
    const u64 ctx = setter ? ptr(setter + o::setter_context) : 0;
    if (ctx && g_hc.select_pad) g_hc.select_pad(ctx, 0);
    const u64 pb = context_padbank_object();
    const u64 bank = pb ? ptr(pb + c::padbank_bank) : 0;
    const bank_fn set = host_fn<bank_fn>(c::set_bank);
    if (bank && set) set(bank, 0);
    padled_riruve_repaint();
}

int drum_program(const u64* tracks, int count, int i) {
    return i >= 0 && i < count && ptr(tracks[i] + c::track_program) ? 1 : 0;
}

void track_job(void*) {
    ui_once_begin(g.track_job);
    // Taken and cleared in one step, so a run that is refused below does not leave the choice
    // behind for a later one.
    const int fx = g.fx_to_track.exchange(0);
    const u64 target = cmd_target("New Track");
    if (!target) return;
    u64 list[128];
    const int n = chops(list);
    if (n < 1) return;
    // Tested before the track is made, so a refusal here leaves the project untouched.
    if (fx && !padmix_klink_ok(target)) {
        context_popup("Extract Failed", "Not Done");
        return;
    }
    u64 tracks[k_drum_tracks_max];
    const int count = padroute_drum_tracks(tracks);
    const u64 src_program = g.program.load();
    // Finds the source's drum track by its program, since the new one goes directly after it. No
    // match, or 16 tracks already, ends the job before the undo group is opened.
    int pos = -1;
    for (int i = 0; i < count && i < k_drum_tracks_max; i++)
        if (ptr(tracks[i] + c::track_program) == src_program) pos = i;
    if (count <= 0 || count >= 16 || pos < 0) {
        context_popup("Extract Failed", count >= 16 ? "16 Tracks Max" : "No Track");
        zov_log("extract: new track: source track %d of %d -- nothing done\n",
                count <= 0 ? 0 : pos + 1, count);
        return;
    }
    char prefix[16];
    // pos counts from 0 and the new track follows it, so a source on the first track (pos 0) gives
    // "T02 ".
    snprintf(prefix, sizeof prefix, "T%02d ", pos + 2);
    // Opened before the insert and closed on both paths below, so that the new track and the pad
    // writes fall in one group; extract_write opens its own inside it.
    undo_group_guard outer = group_open(target, prefix, 0, n);
    const int made = newtrack_insert_after(pos);
    // The list is read again because the insert changes it; the new index is used only if that
    // track exists and has a program.
    const int count2 = padroute_drum_tracks(tracks);
    if (made < 0 || made >= count2 || made >= k_drum_tracks_max ||
        !drum_program(tracks, count2, made)) {
        zov_log("extract: new track failed (%d)\n", made);
        context_popup("Extract Failed", "No New Track");
    } else {
        const u64 program = ptr(tracks[made] + c::track_program);
        extract_write(target, program, prefix, 0, list, n);
        if (fx) {
            // For "To Track" the inserts in use on the new chop pads are set to 0 first, then the
            // source's used slots are copied to the track. The effects then run once and not once
            // per chop.
            const u64 src_chain = ptr(g.instr.load() + o::instr_chain);
            const uint32_t mask = hostcall_inserts_used(src_chain);
            for (int p = 0; p < n && p < 128; p++) {
                const u64 pad = pad_at(program, p);
                const uint32_t m = hostcall_inserts_used(pad ? ptr(pad + o::instr_chain) : 0);
                for (int s = 0; s < 8; s++)
                    if ((m >> s) & 1 && g_hc.set_param)
                        g_hc.set_param(target, program, (uint32_t)p, k_extract_param_fx + s, 0.0f);
            }
            bool refused = false;
            // Stops at the first slot that fails, with one popup; slots copied before it stay.
            for (int s = 0; s < 8 && !refused; s++)
                if ((mask >> s) & 1 && padmix_slot_copy(src_chain, s, program, 1) != 0) {
                    context_popup("Extract", "FX Copy Failed");
                    refused = true;
                }
            if (!refused)
                zov_log("extract: To Track: %d chop pads cleared, slots 0x%x on the track\n", n,
                        mask);
        }
        post(g.select_job, select_job);
    }
    newtrack_group_close(&outer);
}

void* as_ptr(u64 v) { return reinterpret_cast<void*>(v); }

} // namespace

// Works out the texts and a code for a start pad: 1 the run does not fit, 2 it covers the source
// pad, 3 it would replace used pads, 0 all are empty. The fit is tested first, which also keeps
// the used list within its 128 entries.
int extract_pick_texts(int start, int n, extract_texts* t) {
    const u64 program = g.program.load();
    const int src = g.src_pad.load();
    const int all = g.mode.load() == MODE_ALL;
    int used[128], nused = 0;
    int code;
    if (start < 0 || n < 1 || start + n > 128) {
        code = 1;
    } else if (src >= start && src < start + n) {
        code = 2;
    } else {
        for (int p = start; p < start + n; p++)
            if (p != src && pad_used(program, p)) used[nused++] = p;
        code = nused ? 3 : 0;
    }
    char a[8], b[8];
    pad_name(start, a);
    pad_name(start + n - 1, b);
    snprintf(t->line2, sizeof t->line2, "%s",
             n > 1 ? "Push the pad for chop 1." : "Push the pad for the chop.");
    if (code == 1) {
        snprintf(t->line1, sizeof t->line1, "%d chops from %s:", n, a);
        snprintf(t->line3, sizeof t->line3, "they do not fit.");
    } else {
        if (n == 1)
            snprintf(t->line1, sizeof t->line1, "Chop to %s", a);
        else
            snprintf(t->line1, sizeof t->line1, "%d chops to %s-%s", n, a, b);
        if (code == 2)
            snprintf(t->line3, sizeof t->line3, "%s",
                     n == 1 ? "That is the source pad." : "The source pad is in it.");
        else if (code == 0)
            snprintf(t->line3, sizeof t->line3, "%s",
                     n == 1 ? "The pad is empty." : "All pads are empty.");
        else {
            char name[8];
            pad_name(used[0], name);
            int len = snprintf(t->line3, sizeof t->line3, "Used: %s", name);
            int listed = 1;
            // Names at most three pads and counts the rest: with A01 to A05 used the line reads
            // "Used: A01, A02, A03 +2". The length test keeps room for another ", A01" in the
            // line.
            while (listed < nused && listed < 3 && len + 5 <= 39) {
                pad_name(used[listed++], name);
                len += snprintf(t->line3 + len, sizeof t->line3 - len, ", %s", name);
            }
            if (listed < nused)
                snprintf(t->line3 + len, sizeof t->line3 - len, " +%d", nused - listed);
        }
    }
    // Indexed by the code. Code 2 offers "Replace" only for all chops; for a single chop the label
    // is emptied, in line with the refusal in pads_job.
    static const char* const labels[4] = {"Do It!", "", "Replace", "Replace"};
    t->b3 = code == 2 && !all ? "" : labels[code];
    t->code = code;
    return code;
}

// Handles K2 only. 200 and 201 step the group up and down, 0 to 127 is a knob position, and any
// other value changes nothing and just returns the text and percentage.
void extract_mute_knob(int knob, int value, char* text, int size, int* percent) {
    if (knob != 1) return;
    int m = g.mute.load();
    if (m < 0) m = 0;
    if (value == 200 || value == 201) {
        m = value == 200 ? (m < 32 ? m + 1 : 32) : (m > 0 ? m - 1 : 0);
        g.mute.store(m);
        // The takeover is told of the stepped value in the parameter's own 0 to 1 scale (group 8
        // is 0.25), so that a later knob turn is measured against it.
        ktake_wrote(&g.grp_rec, (float)m / 32.0f);
    } else if (value >= 0 && value <= 127) {
        kphys_cc(&g.phys, 1);
        // 33 is the number of positions, Off and groups 1 to 32. A result outside 0 to 32 leaves
        // the group as it is.
        const int next = ktake_index(&g.grp_rec, context_param_takeover(), &g.phys, value, m, 33);
        if (next >= 0 && next <= 32) {
            m = next;
            g.mute.store(m);
        }
    }
    if (text && size > 0) {
        if (m == 0)
            snprintf(text, (size_t)size, "Off");
        else
            snprintf(text, (size_t)size, "%d", m);
    }
    if (percent) *percent = m * 100 / 32;
}

// Writes the chops to the pads from start on and returns how many were done. Pads out of range or
// without a layer are skipped and not counted. Callers check the selection first through
// cmd_target; this function does not.
int extract_write(uint64_t target, uint64_t program, const char* prefix, int start,
                  const uint64_t* list, int n) {
    const int count = n < 128 ? n : 128;
    const u64 src_program = g.program.load();
    const int src = g.src_pad.load();
    const int m = g.mute.load();
    const copy_pad_fn copy = host_fn<copy_pad_fn>(o::copy_pad);
    const set_slice_fn set_slice = host_fn<set_slice_fn>(o::set_slice);
    undo_group_guard scope = group_open(target, prefix, start, n);
    host_string name{}, empty{};
    hostcall_string_make(&name, "Set Pad Slice");
    hostcall_string_make(&empty, "");
    u64 done_pads[128];
    int done = 0;
    // Two passes, so that the source pad comes last. The other pads are copied from it, and if its
    // own slice were written first they would be copies of the changed pad. With source 5 and
    // eight chops from 0, the order is 0 to 4, 6, 7, then 5.
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < count; i++) {
            const int p = start + i;
            if (p < 0 || p > 127) continue;
            const bool is_src = program == src_program && p == src;
            if (is_src != (pass == 1)) continue;
            if (!is_src && copy) copy(target, src_program, program, (uint32_t)src, (uint32_t)p);
            // Looked up after the copy, so that the writes go to the instrument that is on the pad
            // now.
            const u64 instr = pad_at(program, p);
            const u64 layer = instr ? ptr(instr + c::instr_layer) : 0;
            if (!layer) continue;
            if (g_hc.set_param)
                g_hc.set_param(target, program, (uint32_t)p, k_extract_param_reset, 0.0f);
            if (set_slice) set_slice(target, layer + o::layer_region, list[i], &name, &empty);
            // A group of -1 was never chosen or read, so the pad keeps its own. The parameter is
            // written only when it differs, as group / 32: group 8 becomes 0.25.
            if (m >= 0) {
                const int had = hostcall_mute_group(program, p);
                if (had != m && g_hc.set_param)
                    g_hc.set_param(target, program, (uint32_t)p, k_param_mute_group,
                                   (float)m / 32.0f);
                zov_log("extract:   mute grp %d -> %d\n", had, m);
            }
            zov_log("extract:   slice [%lld..%lld] -> pad %d own [%lld..%lld] sliceIndex %d\n",
                    s64(list[i] + o::slice_start), s64(list[i] + o::slice_end), p,
                    s64(layer + o::layer_own_start), s64(layer + o::layer_own_end),
                    s32(layer + o::layer_slice_index, -1));
            done_pads[done++] = instr;
        }
    hostcall_string_free(&name);
    hostcall_string_free(&empty);
    newtrack_group_close(&scope);
    // Manual is set once this function's undo group is closed, and only on the pads that were
    // written. The function is weak, hence the test for null.
    for (int i = 0; i < done; i++)
        if (chop_set_manual) chop_set_manual(done_pads[i], "extract");
    char range[32], message[48];
    range_name(range, sizeof range, "", start, n);
    snprintf(message, sizeof message, "%s%s %s", prefix, n == 1 ? "Pad" : "Pads", range);
    zov_log("extract: %d of %d chops done (%s)\n", done, n, message);
    if (done) context_popup("Extracted to:", message);
    return done;
}

// The pad filter: 1 means the event is taken and must not reach the host, 0 lets it through. A
// taken press only stores the new start; the texts and LEDs follow in update_job.
int extract_pick_pad(int pad, int pressed, int released) {
    if (pad < 0 || pad > 15) return 0;
    const uint32_t bit = 1u << pad;
    if (g.pick_active.load() && dialog_open()) {
        // Only a release whose press was taken is kept back. A pad already held when the pick
        // opened gets its release through, so its note can end.
        if (released) return (g.swallowed.fetch_and(~bit) & bit) ? 1 : 0;
        if (!pressed) return 1;
        if (trksel_held && trksel_held()) return 0;
        // Marked before the bank is read, so that the release is taken as well when the bank turns
        // out to be unreadable.
        g.swallowed.fetch_or(bit);
        const int bank = current_bank();
        if (bank < 0 || bank > 7) return 1;
        // The fourth pad (3) in bank 2 gives 3 + 32 = 35, C04.
        g.start.store(pad + 16 * bank);
        post(g.update_job, update_job);
        return 1;
    }
    // The pick has closed since the press, but the host never saw that press, so it must not see
    // the release either.
    if (released && (g.swallowed.fetch_and(~bit) & bit)) return 1;
    return 0;
}

int extract_chop_active(uint64_t screen) { return chop_on(screen); }

// Stands in for the host's Extract. Outside chop mode the stock function runs as before; in chop
// mode it is not called, and the flow starts with the selection of this moment.
void extract_wrap(uint64_t s) {
    if (!chop_on(s)) {
        const wrap_fn stock = g.stock.load();
        if (stock) stock(s);
        return;
    }
    const selection sel = read_selection(s);
    const u64 layer = sel.instr ? ptr(sel.instr + c::instr_layer) : 0;
    const u64 sample = layer ? ptr(layer + c::layer_sample) : 0;
    const u64 meta = sample ? ptr(sample + c::sample_chop) : 0;
    int nslices = 0;
    const u64 arr = sel.instr ? slice_array(sel.instr, &nslices) : 0;
    const u64 pvt = sel.program ? ptr(sel.program) : 0;
    const u64 setter = context_setter_object();
    const u64 target = setter ? ptr(setter + o::setter_target) : 0;
    // The layer keeps no loop point the flow needs: -1 stands for it in the line. The first empty
    // pad is the pick's business and asked of the host there, once.
    zov_log("extract: instr %p prog %p (vt +%lx) layer0 %p sample %p meta %p slices %d sel idx %d "
            "obj %p [%lld..%lld] own [%lld..%lld] loop %lld sliceIndex %d\n",
            as_ptr(sel.instr), as_ptr(sel.program), (unsigned long)(pvt ? pvt - base() : 0),
            as_ptr(layer), as_ptr(sample), as_ptr(meta), nslices, sel.slice_index,
            as_ptr(sel.slice), sel.slice ? s64(sel.slice + o::slice_start) : 0,
            sel.slice ? s64(sel.slice + o::slice_end) : 0,
            layer ? s64(layer + o::layer_own_start) : 0, layer ? s64(layer + o::layer_own_end) : 0,
            -1ll, layer ? s32(layer + o::layer_slice_index, -1) : -1);
    zov_log("extract: play gate %d\n", target ? automate_plays(base(), target) : 1);
    // The log lists the first eight slices at most; the flow itself uses the full array.
    for (int i = 0; i < nslices && i < 8; i++) {
        const u64 sl = ptr(arr + 8ull * i);
        zov_log("extract:   slice %d %p [%lld..%lld]\n", i, as_ptr(sl),
                sl ? s64(sl + o::slice_start) : 0, sl ? s64(sl + o::slice_end) : 0);
    }
    // Must come before the stores below: the open dialog may belong to a running flow, whose
    // selection would otherwise be swapped under it.
    if (dialog_open()) {
        another_dialog();
        return;
    }
    g.screen.store(s);
    g.slice.store(sel.slice);
    g.slice_index.store(sel.slice_index);
    g.instr.store(sel.instr);
    g.program.store(sel.program);
    g.src_pad.store(sel.program ? pad_index(sel.program, sel.instr) : -1);
    // Forgets the group of an earlier flow, so the pick starts from this source pad's own.
    g.mute.store(-1);
    if (sel.slice_index == k_extract_one_chop) {
        post(g.notice_job, notice_job);
        return;
    }
    ask_first();
}

void extract_attach_for_test(uint64_t b) { g.base.store(b); }

// Only the first call has an effect. The base is stored before the hook goes in, because
// extract_wrap needs it as soon as it can be called.
void extract_init(uint64_t b) {
    static std::atomic<int> once{0};
    if (once.exchange(1) || !b) return;
    g.base.store(b);
    void* stock = zov_hook_wrap(b + o::wrap, reinterpret_cast<void*>(&extract_wrap), "extract");
    g.stock.store(reinterpret_cast<wrap_fn>(stock));
    zov_log("extract: init (%s)\n", stock ? "wrapped" : "hook off -- stock Extract");
}

int extract_pick_active() { return g.pick_active.load(); }
int extract_start_pad() { return g.start.load(); }
int extract_mute_group() { return g.mute.load(); }

// The base stays as it was set, so a test that needs another one attaches again.
void extract_reset_for_test() {
    g.stock.store(nullptr);
    g.screen.store(0), g.slice.store(0), g.instr.store(0), g.program.store(0);
    g.slice_index.store(-1), g.src_pad.store(-1), g.mode.store(MODE_SLICE);
    g.start.store(-1), g.mute.store(-1), g.pick_active.store(0), g.shown_bank.store(-1);
    g.leds_ours.store(0), g.swallowed.store(0), g.fx_to_track.store(0);
    // Clears the posted marks, so that a job posted but never run in one test does not carry over
    // to the next.
    for (ui_once* j : {&g.notice_job, &g.ask_job, &g.pick_job, &g.update_job, &g.led_job,
                       &g.pads_job, &g.fx_job, &g.track_job, &g.select_job})
        j->posted.store(0);
    g.grp_rec = knob_takeover{};
}
