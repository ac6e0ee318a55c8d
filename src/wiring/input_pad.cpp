// Who hears a pad event, in the order they are asked.
#include "core/dispatch_list.h"
#include "padmix/padmix.h"
#include "sampling/extract.h"
#include "sampling/shortcuts.h"
#include "sampling/sspads.h"
#include "stepedit/stepscr.h"
#include "tracks/clearpad.h"
#include "tracks/songclr.h"
#include "tracks/trkmute.h"
#include "tracks/trksel.h"

namespace {

int shortcut_pads(const pad_event& e) {
    return shortcuts_pad && shortcuts_pad(e.input, e.pad, e.message, e.bytes, e.shift);
}

// PAD BANK+pad is the bank gesture, not the Song screen's.
int song_pads(const pad_event& e) {
    return !e.padbank && songclr_pad && songclr_pad(e.input, e.pad, e.message, e.pressed, e.shift);
}

int step_pads(const pad_event& e) {
    if (e.pressed && e.padbank) return 0;
    return stepscr_pad && stepscr_pad(e.pad, e.velocity);
}

// Riruve Select pads, unless the press belongs to PAD BANK or to RIRUVE held alone.
int select_pads(const pad_event& e) {
    if (e.pressed && (e.padbank || e.riruve_no_shift)) return 0;
    return zov_ss_pad_press && zov_ss_pad_press(e.pad, e.pressed, e.released);
}

using relay_check = int (*)();
constinit const relay_check k_relays[] = {
    shortcuts_relaying,
    songclr_relaying,
};

constinit const pad_entry k_pads[] = {
    zov_clear_pad_block,
    extract_pick_pad,
    padmix_pad,
    trkmute_pad,
    pad_gestures(),
    shortcut_pads,
    song_pads,
    step_pads,
    select_pads,
};

} // namespace

constinit const handler_list<relay_check> pad_relay_checks = make_list(k_relays);
constinit const handler_list<pad_entry> pad_handlers = make_list(k_pads);
constinit const pad_gesture_peers pad_gesture_wiring{&trksel_state, trksel_seq_pad_job,
                                                     trksel_pick_armed, trksel_pick_post};
