// Who hears a controller change (knob, fader, data wheel), in the order they are asked.
#include "core/context.h"
#include "core/dispatch.h"
#include "core/dispatch_list.h"
#include "core/log.h"
#include "core/peek.h"
#include "core/start.h"
#include "effects/eq.h"
#include "effects/knobfx.h"
#include "effects/padfxfix.h"
#include "files/browse.h"
#include "files/export.h"
#include "files/savefolder.h"
#include "padmix/padmix.h"
#include "sampling/chop.h"
#include "sampling/keys.h"
#include "sampling/rsui.h"
#include "sampling/scale.h"
#include "sampling/sspads.h"
#include "sampling/stereo.h"
#include "sampling/tail.h"
#include "sampling/tuner.h"
#include "screen/dialog.h"
#include "screen/knobval.h"
#include "screen/ktake.h"
#include "screen/overlay.h"
#include "screen/setpage.h"
#include "stepedit/recq.h"
#include "stepedit/stepmap.h"
#include "stepedit/stepscr.h"
#include "tracks/copyx.h"
#include "tracks/trkmute.h"
#include "tracks/trkname.h"
#include "tracks/trksel.h"

namespace {

// Every knob and fader move is seen before anyone may take it.
int watchers(const cc_event& e) {
    const int c = e.controller;
    if (c >= cs::k1 && c <= cs::k3) knobval_turned(c - cs::k1);
    if (((c >= cs::k1 && c <= cs::k3) || c == cs::fader) && ktake_cc)
        ktake_cc(c == cs::fader ? 3 : c - cs::k1);
    if (c == cs::fader && zov_debug && faderstep_log_state) faderstep_log_state(e.value);
    if (c == cs::fader && e.erase && trkmute_fader_erase) trkmute_fader_erase();
    return 0;
}

int chop_raw_k3(const cc_event& e) {
    if (e.controller == cs::k3 && !e.shift && chop_k3_raw) chop_k3_raw(e.value);
    return 0;
}

// ERASE+knob belongs to the erase tools, not to the pad-play pages.
int keys_and_stereo(const cc_event& e) {
    if (e.erase) return 0;
    return (keys_ui_cc && keys_ui_cc(e.controller, e.value, e.shift)) ||
           (stereo_ui_cc && stereo_ui_cc(e.controller, e.value, e.shift));
}

// The audition object's class: a captured pointer is written only while it still has it.
constexpr uint64_t k_sfa_vtable = 0x6da3d18;
constexpr uint64_t k_sfa_volume = 272;

// K3 nobody took sets the Riruve Select audition volume (and still reaches stock).
int k3_audition(const cc_event& e) {
    if (e.controller != cs::k3) return 0;
    const int active = context_riruve_select_active();
    const int audio = context_selected_is_audio ? context_selected_is_audio() : 0;
    uint64_t sfa = zov_sfa_object();
    if (!sfa && context_sfa_object) sfa = context_sfa_object();
    if (zov_debug)
        zov_log("K3=%u active=%d audio=%d sfa=%p\n", (unsigned)e.value, active, audio,
                reinterpret_cast<void*>(sfa));
    if (!active || !audio) return 0;
    const uint64_t fsel = context_fsel_object();
    if (context_other_screen_active(fsel)) return 0;
    if (overlay_note_k3) overlay_note_k3(e.value);
    const uint64_t base = zov_host_base();
    if (!sfa || !base || zov_peek_ptr(sfa) != base + k_sfa_vtable) return 0;
    *reinterpret_cast<volatile float*>(sfa + k_sfa_volume) = (float)e.value / 127.0f;
    return 0;
}

constinit const cc_entry k_cc[] = {
    watchers,
    tuner_cc,
    padfxfix_cc,
    chop_raw_k3,
    cc_shift(dialog_cc),
    cc_two_presses_stock(kfxpick_cc),
    trkname_cc,
    copyx_cc,
    trksel_cc,
    padmix_cc,
    export_cc,
    savefolder_cc,
    settings_cc,
    rsui_cc,
    cc_shift(stepscr_cc),
    recq_cc,
    eq_ui_cc,
    cc_erase(tail_ui_cc),
    chop_cc,
    cc_shift(scale_ui_cc),
    keys_and_stereo,
    cc_shift(browse_cc),
    sspads_cc,
    k3_audition,
};

} // namespace

constinit const handler_list<cc_entry> cc_handlers = make_list(k_cc);
