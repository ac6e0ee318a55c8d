// The controller-change dispatcher: knobs, fader and data wheel, offered to the modules in a
// fixed order; K3 also sets the Riruve Select audition volume.
#include "core/dispatch.h"

#include "core/log.h"
#include "core/peek.h"
#include "core/start.h"
#include "core/context.h"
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

// The audition object's class: a captured pointer is written only while it still has it.
constexpr uint64_t k_sfa_vtable = 0x6da3d18;
constexpr uint64_t k_sfa_volume = 272;

template <typename F> int ask(F* fn, int c, int v) { return fn ? fn(c, v) : 0; }
template <typename F> int ask3(F* fn, int c, int v, int x) { return fn ? fn(c, v, x) : 0; }
template <typename F> int ask4(F* fn, int c, int v, int x, int y) {
    return fn ? fn(c, v, x, y) : 0;
}

void k3_audition(int value) {
    const int active = context_riruve_select_active();
    const int audio = context_selected_is_audio ? context_selected_is_audio() : 0;
    uint64_t sfa = zov_sfa_object();
    if (!sfa && context_sfa_object) sfa = context_sfa_object();
    if (zov_debug)
        zov_log("K3=%u active=%d audio=%d sfa=%p\n", (unsigned)value, active, audio,
                reinterpret_cast<void*>(sfa));
    if (!active || !audio) return;
    const uint64_t fsel = context_fsel_object();
    if (context_other_screen_active(fsel)) return;
    if (overlay_note_k3) overlay_note_k3(value);
    const uint64_t base = zov_host_base();
    if (!sfa || !base || zov_peek_ptr(sfa) != base + k_sfa_vtable) return;
    *reinterpret_cast<volatile float*>(sfa + k_sfa_volume) = (float)value / 127.0f;
}

int offer(int c, int v, int shift, int erase) {
    if (ask(tuner_cc, c, v) || ask(padfxfix_cc, c, v)) return 1;
    if (c == cs::k3 && !shift && chop_k3_raw) chop_k3_raw(v);
    if (ask3(dialog_cc, c, v, shift)) return 1;
    const int kfx = ask(kfxpick_cc, c, v);
    if (kfx == 2)
        zov_button_to_stock(zov_parser(), 0, 127);
    else if (kfx)
        return 1;
    for (auto* fn : {trkname_cc, copyx_cc, trksel_cc, padmix_cc, export_cc, savefolder_cc,
                     settings_cc, rsui_cc})
        if (ask(fn, c, v)) return 1;
    if (ask3(stepscr_cc, c, v, shift) || ask4(recq_cc, c, v, shift, erase) ||
        ask4(eq_ui_cc, c, v, shift, erase) || ask3(tail_ui_cc, c, v, erase) ||
        ask(chop_cc, c, v) || ask3(scale_ui_cc, c, v, shift))
        return 1;
    if (!erase && (ask3(keys_ui_cc, c, v, shift) || ask3(stereo_ui_cc, c, v, shift))) return 1;
    if (ask3(browse_cc, c, v, shift) || ask(sspads_cc, c, v)) return 1;
    return 0;
}

} // namespace

int zov_cc_hook(uint64_t parser, uint64_t controller, uint64_t value) {
    const input_turn turn;
    dispatch_remember_parser(parser);
    const int c = (int)(controller & 0x7f);
    const int v = (int)(value & 0x7f);
    const int shift = zov_shift_held();
    const int erase = zov_erase_held();
    if (c >= cs::k1 && c <= cs::k3) knobval_turned(c - cs::k1);
    if (((c >= cs::k1 && c <= cs::k3) || c == cs::fader) && ktake_cc)
        ktake_cc(c == cs::fader ? 3 : c - cs::k1);
    if (c == cs::fader && zov_debug && faderstep_log_state) faderstep_log_state(v);
    if (c == cs::fader && erase && trkmute_fader_erase) trkmute_fader_erase();
    if (offer(c, v, shift, erase)) return 1;
    if (c == cs::k3) k3_audition(v);
    return 0;
}
