// Who hears a button note, in the order they are asked: first the tuner and track mute (with
// SHIFT as it was), then ERASE's and SHIFT's own listeners, then every other button's handlers.
#include "core/context.h"
#include "core/dispatch.h"
#include "core/dispatch_list.h"
#include "core/hostcall.h"
#include "core/log.h"
#include "core/start.h"
#include "core/uijob.h"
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

namespace {

int erase_told(const note_event& e) {
    const int down = e.velocity > 0;
    if (stepscr_erase) stepscr_erase(down);
    if (zov_debug) zov_log("mute: ERASE %s\n", down ? "held" : "released");
    return 0;
}

int erase_combo(const note_event& e) {
    if (e.velocity > 0 && e.erase && stepscr_erase_combo) stepscr_erase_combo();
    return 0;
}

// The step screen's ERASE question answers B1 through the host's own B1.
int erase_question(const note_event& e) {
    if (!stepscr_erase_q_note || !stepscr_erase_q_note(e.note, e.velocity)) return 0;
    zov_button_to_stock(e.parser, cs::b1, e.velocity);
    return 1;
}

// SHIFT+RIRUVE runs the shortcut the settings give it (4, 5 and 7 are the library's own).
int riruve_shortcut(const note_event& e) {
    if (e.note != cs::riruve || e.velocity == 0 || !e.shift || context_question_active() ||
        !settings_riruve_fn || !shortcuts_button)
        return 0;
    const int fn = settings_riruve_fn();
    if (fn != 4 && fn != 5 && fn != 7) return 0;
    shortcuts_button(e.parser, fn);
    return NOTE_TAKEN_WITH_RELEASE;
}

// SHIFT+SEQ (and SHIFT+RIRUVE when set so) opens the step screen's views; the note goes on.
int step_views(const note_event& e) {
    if (e.velocity > 0 && e.shift && stepscr_view &&
        (e.note == cs::seq || (e.note == cs::riruve && settings_riruve_step_edit())))
        stepscr_view(e.note == cs::seq);
    return 0;
}

// SEQ belongs to the step screen first; track selection hears it only when it passes.
int seq_note(const note_event& e) {
    const int r = stepscr_seq_note ? stepscr_seq_note(e.note, e.velocity, e.shift) : 0;
    if (r) return r;
    return trksel_seq_note ? trksel_seq_note(e.note, e.velocity, e.shift) : 0;
}

// B3 in Riruve Select with New Folder showing opens New Folder through the preview job.
int new_folder(const note_event& e) {
    if (e.note != cs::b3 || e.velocity == 0 || e.shift || !g_hc.ui_post || !zov_ss_preview_job ||
        !context_riruve_select_active() || context_note_repeat_active() || !newfolder_shown ||
        !newfolder_shown())
        return 0;
    ui_job_post(zov_ss_preview_job);
    if (zov_debug) zov_log("B3 New Folder posted\n");
    return NOTE_TAKEN_WITH_RELEASE;
}

constinit const note_entry k_first[] = {
    tuner_note,
    trkmute_note,
};

constinit const note_entry k_erase[] = {
    erase_told,
    note_tell(copyx_note),
    dialog_note,
};

constinit const note_entry k_shift[] = {
    note_tell(eq_ui_note),
    scale_ui_shift,
    note_tell(namegen_note),
    chop_shift,
    trksel_shift,
    keys_ui_shift,
    stereo_ui_shift,
    recfx_shift,
    songclr_shift,
    rsui_shift,
    stepscr_shift,
    dialog_shift,
    padmix_shift,
    trkname_shift,
    newfolder_shift,
    sspads_shift,
    overlay_shift,
};

constinit const note_entry k_other[] = {
    erase_combo,
    note_tell(trksel_note),
    selgrid_note,
    note_tell(recq_note),
    dialog_note,
    note_held(kfxpick_note, 0),
    note_tell(knobfx_recundo_note),
    trkname_note,
    trksel_move_note,
    padmix_note,
    export_note,
    savefolder_note,
    erase_question,
    note_swallow_release(cs::riruve),
    riruve_shortcut,
    step_views,
    note_held(seq_note, cs::seq),
    note_held(stepscr_riruve_note, cs::riruve),
    faderstep_note,
    settings_note,
    stepscr_note,
    eq_ui_note,
    tail_ui_note,
    rsui_note,
    recfx_note,
    songclr_note,
    tseq_note,
    overdub_note,
    eraseall_note,
    namegen_note,
    scale_note,
    note_swallow_release(cs::b3),
    new_folder,
};

} // namespace

constinit const handler_list<note_entry> note_first_handlers = make_list(k_first);
constinit const handler_list<note_entry> note_erase_handlers = make_list(k_erase);
constinit const handler_list<note_entry> note_shift_handlers = make_list(k_shift);
constinit const handler_list<note_entry> note_handlers = make_list(k_other);
using ui_job_fn = void (*)(void*);
constinit const ui_job_fn note_record_flags_job = mute_flags_job;
