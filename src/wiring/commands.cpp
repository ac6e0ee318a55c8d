// The debug command channel's words: every module entry point a command line may call.
#include "core/context.h"
#include "core/synth.h"
#include "effects/eq.h"
#include "effects/fxdump.h"
#include "effects/killeq.h"
#include "effects/knobfx.h"
#include "padmix/colorcomp.h"
#include "padmix/padmix.h"
#include "padmix/submix.h"
#include "sampling/pcmtap.h"
#include "sampling/tseq.h"
#include "screen/padled.h"
#include "screen/settings.h"
#include "stepedit/automate.h"
#include "stepedit/autoseq.h"
#include "stepedit/recq.h"
#include "stepedit/tvprobe.h"
#include "tracks/newtrack.h"
#include "tracks/trkmute.h"
#include "tracks/trkname.h"

// Fills one constant table of function pointers, through which code that reads synth_wiring
// reaches the modules. Nothing is called here and no state is kept. constinit has the table set up
// before any dynamic initialiser runs, so start-up code elsewhere can already read it. The
// designated initialisers must stand in the order in which synth_handlers declares its fields, and
// a field left out gets its default, null for a plain pointer. Apart from set_resample_pad and
// set_resample_kfx, whose functions have a settings_ prefix, each field takes the function of its
// own name.
constinit const synth_handlers synth_wiring{
    .recq_cmd = recq_cmd,
    .automate_cmd = automate_cmd,
    .autoseq_cmd = autoseq_cmd,
    .tvprobe_cmd = tvprobe_cmd,
    .colorcomp_cmd = colorcomp_cmd,
    .set_resample_pad = settings_set_resample_pad,
    .set_resample_kfx = settings_set_resample_kfx,
    .tseq_trigger_post = tseq_trigger_post,
    .padmix_load = padmix_load,
    .padmix_hide = padmix_hide,
    .knobfx_mslots = knobfx_mslots,
    .padmix_mode_log = padmix_mode_log,
    .padmix_params = padmix_params,
    .padmix_set = padmix_set,
    .fxdump_run = fxdump_run,
    .fxdump_kfx = fxdump_kfx,
    .context_knobfx_object = context_knobfx_object,
    .padmix_load_killeq = padmix_load_killeq,
    .killeq_dump = killeq_dump,
    .eq_dump = eq_dump,
    .eq_set_post = eq_set_post,
    .submix_debug_route = submix_debug_route,
    .submix_debug_out = submix_debug_out,
    .trkmute_dev_psq = trkmute_dev_psq,
    .trkmute_dev_track = trkmute_dev_track,
    .newtrack_dup_post = newtrack_dup_post,
    .newtrack_post = newtrack_post,
    .trkname_pad_post = trkname_pad_post,
    .newtrack_delete_post = newtrack_delete_post,
    .context_takeover_set = context_takeover_set,
    .padled_palette = padled_palette,
    .tuner_tap_set = tuner_tap_set,
};
