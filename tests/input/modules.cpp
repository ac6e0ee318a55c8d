// The later modules' handlers as this test binary sees them: each records its call.
#include "recorder.h"

#include <cstdint>

// The stringised name is both the text in the call log and the key into rec().answers, so a test
// that sets an answer for tuner_cc decides what that handler returns. C linkage keeps the symbol
// equal to that name.
#define CC2(name)                                                                                  \
    extern "C" int name(int c, int v) { return record(#name, {c, v}); }
// The third argument is recorded along with the event, so a test can check the state the
// dispatcher passed on as well as the order of the calls.
#define CC3(name)                                                                                  \
    extern "C" int name(int c, int v, int x) { return record(#name, {c, v, x}); }
#define CC4(name)                                                                                  \
    extern "C" int name(int c, int v, int x, int y) { return record(#name, {c, v, x, y}); }
// For handlers that are told about an event and return nothing: they show up in the log but cannot
// consume it, whatever answer is set.
#define TELL1(name)                                                                                \
    extern "C" void name(int x) { record(#name, {x}); }
#define TELL0(name)                                                                                \
    extern "C" void name() { record(#name, {}); }
// For questions the dispatcher asks. The log shows that the question was put, and the answer comes
// from the test.
#define ASK0(name)                                                                                 \
    extern "C" int name() { return record(#name, {}); }

// Controller changes: every handler the dispatcher offers to.
TELL1(knobval_turned)
TELL1(ktake_cc)
TELL1(faderstep_log_state)
TELL0(trkmute_fader_erase)
CC2(tuner_cc)
CC2(padfxfix_cc)
TELL1(chop_k3_raw)
CC3(dialog_cc)
CC2(kfxpick_cc)
CC2(trkname_cc)
CC2(copyx_cc)
CC2(trksel_cc)
CC2(padmix_cc)
CC2(export_cc)
CC2(savefolder_cc)
CC2(settings_cc)
CC2(rsui_cc)
CC3(stepscr_cc)
CC4(recq_cc)
CC4(eq_ui_cc)
CC3(tail_ui_cc)
CC2(chop_cc)
CC3(scale_ui_cc)
CC3(keys_ui_cc)
CC3(stereo_ui_cc)
CC3(browse_cc)
CC2(sspads_cc)
TELL1(overlay_note_k3)
ASK0(context_riruve_select_active)
ASK0(context_selected_is_audio)
extern "C" uint64_t context_fsel_object() { return 0x4242; }
extern "C" int context_other_screen_active(uint64_t o) {
    // The object arrives as an integer and is logged in decimal, so a test can tell which screen
    // was asked about.
    return record("context_other_screen_active", {(long)o});
}

// Notes.
CC2(tuner_note)
CC3(trkmute_note)
TELL1(stepscr_erase)
CC3(copyx_note)
CC2(dialog_note)
CC3(eq_ui_note)
TELL1(scale_ui_shift)
CC3(namegen_note)
TELL1(chop_shift)
TELL1(trksel_shift)
TELL1(keys_ui_shift)
TELL1(stereo_ui_shift)
TELL1(recfx_shift)
TELL1(songclr_shift)
TELL1(rsui_shift)
TELL1(stepscr_shift)
TELL1(dialog_shift)
TELL1(padmix_shift)
TELL1(trkname_shift)
TELL1(newfolder_shift)
TELL1(sspads_shift)
TELL1(overlay_shift)
TELL0(stepscr_erase_combo)
CC2(trksel_note)
CC2(selgrid_note)
CC2(recq_note)
CC3(kfxpick_note)
CC3(knobfx_recundo_note)
CC3(trkname_note)
CC3(trksel_move_note)
CC3(padmix_note)
CC3(export_note)
CC3(savefolder_note)
CC2(stepscr_erase_q_note)
ASK0(context_question_active)
ASK0(settings_riruve_fn)
extern "C" void shortcuts_button(uint64_t parser, int fn) {
    // The parser is logged as well, so k_parser, 0x7000, would appear as 28672.
    record("shortcuts_button", {(long)parser, fn});
}
ASK0(settings_riruve_step_edit)
TELL1(stepscr_view)
CC3(stepscr_seq_note)
CC3(trksel_seq_note)
CC3(stepscr_riruve_note)
CC2(faderstep_note)
CC3(settings_note)
CC3(stepscr_note)
CC2(tail_ui_note)
CC2(rsui_note)
CC2(recfx_note)
CC2(songclr_note)
CC2(tseq_note)
CC2(overdub_note)
CC2(eraseall_note)
CC3(scale_note)
ASK0(context_note_repeat_active)
ASK0(newfolder_shown)
extern "C" uint64_t context_setter_object() {
    // The recorder's int answer is widened to an object address. Without an answer it is 0,
    // meaning no object; a nonzero one is a bare number with no object behind it.
    return (uint64_t)record("context_setter_object", {});
}
// A job's data pointer is ignored, so the log proves that the job ran and says nothing about what
// it was given.
extern "C" void mute_flags_job(void*) { record("mute_flags_job", {}); }
extern "C" void zov_ss_preview_job(void*) { record("zov_ss_preview_job", {}); }

// Pads.
ASK0(shortcuts_relaying)
ASK0(songclr_relaying)
CC3(zov_clear_pad_block)
CC3(padmix_pad)
CC3(trkmute_pad)
extern "C" void trksel_seq_pad_job(void*) { record("trksel_seq_pad_job", {}); }
ASK0(trksel_pick_armed)
TELL0(trksel_pick_post)
extern "C" int shortcuts_pad(uint64_t, int pad, uint64_t, uint64_t bytes, int shift) {
    // bytes is an address carried as an integer, and its first byte is read during the call, so a
    // test must pass readable memory. The two unnamed arguments are not logged, and a comparison
    // cannot catch a wrong value in them.
    return record("shortcuts_pad", {pad, *reinterpret_cast<const unsigned char*>(bytes), shift});
}
extern "C" int songclr_pad(uint64_t, int pad, uint64_t, int pressed, int shift) {
    // Unlike shortcuts_pad, the press state comes as a plain value here, so nothing is
    // dereferenced.
    return record("songclr_pad", {pad, pressed, shift});
}
CC2(stepscr_pad)
CC3(extract_pick_pad)
CC3(zov_ss_pad_press)
