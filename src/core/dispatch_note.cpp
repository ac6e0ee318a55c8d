// The note dispatcher: every button of the control surface, offered to the modules in a fixed
// order; owner of the SHIFT and ERASE states and of replays into the host's note handler.
#include "core/dispatch.h"

#include "core/hostcall.h"
#include "core/log.h"
#include "core/start.h"
#include "core/uijob.h"
#include "core/context.h"
#include "core/undo.h"
#include "effects/eq.h"
#include "effects/knobfx.h"
#include "files/export.h"
#include "files/namegen.h"
#include "files/newfolder.h"
#include "files/savefolder.h"
#include "padmix/padmix.h"
#include "sampling/chop.h"
#include "sampling/keys.h"
#include "sampling/overdub.h"
#include "sampling/recfx.h"
#include "sampling/rsui.h"
#include "sampling/scale.h"
#include "sampling/shortcuts.h"
#include "sampling/sspads.h"
#include "sampling/stereo.h"
#include "sampling/tail.h"
#include "sampling/tseq.h"
#include "sampling/tuner.h"
#include "screen/dialog.h"
#include "screen/overlay.h"
#include "screen/setpage.h"
#include "screen/settings.h"
#include "stepedit/eraseall.h"
#include "stepedit/recq.h"
#include "stepedit/stepmap.h"
#include "stepedit/stepscr.h"
#include "tracks/clearpad.h"
#include "tracks/copyx.h"
#include "tracks/selgrid.h"
#include "tracks/songclr.h"
#include "tracks/trkmute.h"
#include "tracks/trkname.h"
#include "tracks/trksel.h"

#include <atomic>

// Handlers of modules that may not be built: null until they land, skipped meanwhile.
// SHIFT handlers, in the order they are told.
// Any other button.

thread_local int zov_to_stock;

namespace {

// Written only by the dispatchers (one input thread); other threads read them without locks.
std::atomic<uint64_t> g_parser{0};
std::atomic<int> g_shift{0};
std::atomic<int> g_erase{0};
// A consumed press whose release must not reach stock either.
std::atomic<uint8_t> g_shortcut_release{0};
std::atomic<uint8_t> g_newfolder_release{0};
std::atomic<uint8_t> g_flags_posted{0};

template <typename F> int ask(F* fn, int note, int velocity) {
    return fn ? fn(note, velocity) : 0;
}
template <typename F> int ask3(F* fn, int note, int velocity, int shift) {
    return fn ? fn(note, velocity, shift) : 0;
}
template <typename F> void tell(F* fn, int shift) {
    if (fn) fn(shift);
}

int question_shown() { return context_question_active(); }

// Runs a held-button answer: 0 the walk goes on, 1 the event is consumed.
int held(int result, uint64_t parser, int button) {
    switch (result) {
    case HELD_PASS:
        return 0;
    case HELD_TAP:
        zov_button_to_stock(parser, button, 127);
        zov_button_to_stock(parser, button, 0);
        return 1;
    case HELD_PRESS:
        zov_button_to_stock(parser, button, 127);
        return 0;
    default:
        return 1;
    }
}

void post_record_flags() {
    if (g_flags_posted.load(std::memory_order_relaxed)) return;
    if (!g_host.record_flag_set || !mute_flags_job) return;
    if (!context_setter_object()) return;
    if (g_flags_posted.exchange(1)) return;
    ui_job_post(mute_flags_job);
}

void tell_shift(int velocity, int shift) {
    if (eq_ui_note) eq_ui_note(cs::shift, velocity, shift);
    tell(scale_ui_shift, shift);
    if (namegen_note) namegen_note(cs::shift, velocity, shift);
    tell(chop_shift, shift);
    tell(trksel_shift, shift);
    tell(keys_ui_shift, shift);
    tell(stereo_ui_shift, shift);
    tell(recfx_shift, shift);
    tell(songclr_shift, shift);
    tell(rsui_shift, shift);
    tell(stepscr_shift, shift);
    tell(dialog_shift, shift);
    tell(padmix_shift, shift);
    tell(trkname_shift, shift);
    tell(newfolder_shift, shift);
    tell(sspads_shift, shift);
    tell(overlay_shift, shift);
}

// Any note other than ERASE and SHIFT.
int other_note(uint64_t parser, int note, int velocity, int shift) {
    const bool press = velocity > 0;
    if (press && g_erase.load(std::memory_order_relaxed) && stepscr_erase_combo)
        stepscr_erase_combo();
    if (trksel_note) trksel_note(note, velocity);
    if (ask(selgrid_note, note, velocity)) return 1;
    if (recq_note) recq_note(note, velocity);
    if (ask(dialog_note, note, velocity)) return 1;
    if (held(ask3(kfxpick_note, note, velocity, shift), parser, 0)) return 1;
    if (knobfx_recundo_note) knobfx_recundo_note(note, velocity, shift);
    for (auto* fn : {trkname_note, trksel_move_note, padmix_note, export_note, savefolder_note})
        if (ask3(fn, note, velocity, shift)) return 1;
    if (ask(stepscr_erase_q_note, note, velocity)) {
        zov_button_to_stock(parser, cs::b1, velocity);
        return 1;
    }
    if (note == cs::riruve && !press && g_shortcut_release.load(std::memory_order_relaxed)) {
        g_shortcut_release.store(0, std::memory_order_relaxed);
        return 1;
    }
    if (note == cs::riruve && press && shift && !question_shown() && settings_riruve_fn &&
        shortcuts_button) {
        const int fn = settings_riruve_fn();
        if (fn == 4 || fn == 5 || fn == 7) {
            g_shortcut_release.store(1, std::memory_order_relaxed);
            shortcuts_button(parser, fn);
            return 1;
        }
    }
    if (press && shift && stepscr_view &&
        (note == cs::seq ||
         (note == cs::riruve && settings_riruve_step_edit())))
        stepscr_view(note == cs::seq);
    int r = ask3(stepscr_seq_note, note, velocity, shift);
    if (!r) r = ask3(trksel_seq_note, note, velocity, shift);
    if (held(r, parser, cs::seq)) return 1;
    if (held(ask3(stepscr_riruve_note, note, velocity, shift), parser, cs::riruve)) return 1;
    if (ask(faderstep_note, note, velocity) || ask3(settings_note, note, velocity, shift) ||
        ask3(stepscr_note, note, velocity, shift) || ask3(eq_ui_note, note, velocity, shift) ||
        ask(tail_ui_note, note, velocity) || ask(rsui_note, note, velocity) ||
        ask(recfx_note, note, velocity) || ask(songclr_note, note, velocity) ||
        ask(tseq_note, note, velocity) || ask(overdub_note, note, velocity) ||
        ask(eraseall_note, note, velocity) || ask3(namegen_note, note, velocity, shift) ||
        ask3(scale_note, note, velocity, shift))
        return 1;
    if (note == cs::b3 && !press && g_newfolder_release.load(std::memory_order_relaxed)) {
        g_newfolder_release.store(0, std::memory_order_relaxed);
        return 1;
    }
    if (note == cs::b3 && press && !shift && g_hc.ui_post && zov_ss_preview_job &&
        context_riruve_select_active() && !(context_note_repeat_active()) && newfolder_shown &&
        newfolder_shown()) {
        g_newfolder_release.store(1, std::memory_order_relaxed);
        ui_job_post(zov_ss_preview_job);
        if (zov_debug) zov_log("B3 New Folder posted\n");
        return 1;
    }
    return 0;
}

} // namespace

void dispatch_remember_parser(uint64_t parser) {
    if (parser) g_parser.store(parser, std::memory_order_relaxed);
}

uint64_t zov_parser() { return g_parser.load(std::memory_order_relaxed); }
int zov_shift_held() { return g_shift.load(std::memory_order_relaxed); }
int zov_erase_held() { return g_erase.load(std::memory_order_relaxed); }

void zov_button_to_stock(uint64_t parser, int note, int velocity) {
    if (!parser || !g_host.stock_note) return;
    const int was = zov_to_stock;
    zov_to_stock = 1;
    reinterpret_cast<host_note_fn>(g_host.stock_note)(parser, (uint64_t)note, (uint64_t)velocity);
    zov_to_stock = was;
}

int zov_note_hook(uint64_t parser, uint64_t note_in, uint64_t velocity_in) {
    if (zov_to_stock) return 0;
    const input_turn turn;
    dispatch_remember_parser(parser);
    const int note = (int)(note_in & 0x7f);
    const int velocity = (int)(velocity_in & 0x7f);
    if (zov_debug)
        zov_log("note: 0x%02lx vel=%lu shift=%d\n", (unsigned long)note, (unsigned long)velocity,
                g_shift.load(std::memory_order_relaxed));
    // The two states follow every press and release, even one the tuner or track mute takes;
    // those two still see SHIFT as it was before this event.
    const int shift_before = g_shift.load(std::memory_order_relaxed);
    if (note == cs::erase) g_erase.store(velocity > 0, std::memory_order_relaxed);
    if (note == cs::shift) g_shift.store(velocity > 0, std::memory_order_relaxed);
    const int shift = g_shift.load(std::memory_order_relaxed);
    post_record_flags();
    if (ask(tuner_note, note, velocity)) return 1;
    if (ask3(trkmute_note, note, velocity, shift_before)) return 1;
    if (note == cs::erase) {
        const int erase = velocity > 0;
        if (stepscr_erase) stepscr_erase(erase);
        if (zov_debug) zov_log("mute: ERASE %s\n", erase ? "held" : "released");
        if (copyx_note) copyx_note(cs::erase, velocity, shift);
        return ask(dialog_note, cs::erase, velocity) ? 1 : 0;
    }
    if (note == cs::shift) {
        tell_shift(velocity, shift);
        return 0;
    }
    return other_note(parser, note, velocity, shift);
}

void dispatch_reset_for_test() {
    g_parser.store(0);
    g_shift.store(0);
    g_erase.store(0);
    g_shortcut_release.store(0);
    g_newfolder_release.store(0);
    g_flags_posted.store(0);
}
