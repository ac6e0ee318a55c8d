// Who is told after a project load and after each undo or redo, in that order.
#include "core/padroute.h"
#include "core/undo.h"
#include "effects/knobfx.h"
#include "padmix/submix.h"
#include "sampling/tseq.h"
#include "screen/dialog.h"
#include "stepedit/autoseq.h"
#include "stepedit/tvloop.h"
#include "tracks/clearpad.h"
#include "tracks/explode.h"
#include "tracks/midiout.h"
#include "tracks/undogrp.h"
#include "tracks/seqpads.h"
#include "tracks/trkmute.h"
#include "tracks/trkname.h"
#include "tracks/trksel.h"

namespace {

// Builds constant callback lists in which an entry's position is its turn: after a load
// submix_topup is first and autoseq_loaded last. The single values at the end hand functions of
// some modules to others.
constinit const load_notice k_loaded[] = {
    submix_topup,
    trksel_loaded,
    seqpads_loaded,
    tvloop_loaded,
    zov_mute_flags_loaded,
    trkmute_loaded,
    midiout_sync,
    autoseq_loaded,
};

// newtrack_history comes after explode_history. It applies its fixes on direction 1, clears its
// ring on a negative one and ignores 0.
constinit const history_notice k_history[] = {
    trkname_history,
    explode_history,
    history_redo_only(newtrack_history),
    autoseq_history_done,
};

using count_fn = int (*)();

} // namespace

constinit const handler_list<load_notice> load_notices = make_list(k_loaded);
constinit const count_fn padroute_submix_count = knobfx_submix_count;
constinit const handler_list<history_notice> history_notices = make_list(k_history);
constinit const recundo_peers recundo_wiring{tseq_busy, dialog_ask};
