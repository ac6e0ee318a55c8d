// The mixer views' table of other modules' functions.
#include "padmix/strip_svc.h"

#include "core/context.h"
#include "core/padroute.h"
#include "effects/knobfx.h"
#include "files/sidecar.h"
#include "screen/knobval.h"
#include "padmix/padmix.h"
#include "stepedit/stepmap.h"
#include "tracks/trkcolour.h"
#include "tracks/trkmute.h"
#include "tracks/trkname.h"

// Modules that land later; null until they do.

namespace {
// Fills g_strip, the table through which the mixer views reach other modules. It starts from an
// all-null struct, so a service whose function is absent stays null and a caller has to test for
// that. A test replaces the whole table and gets the real one back by passing null.
strip_services real_services() {
    strip_services s{};
    s.project = padroute_project;
    s.drum_tracks = padroute_drum_tracks;
    s.master = knobfx_master;
    s.submix = knobfx_submix;
    s.submix_count = knobfx_submix_count;
    s.setter = context_setter_object;
    s.param_takeover = context_param_takeover;
    s.fader_takeover = context_fader_takeover;
    s.route_name = outroute_name;
    s.route_options = outroute_options;
    s.route_zone = outroute_zone;
    // Captures nothing, so it converts to the plain function pointer the table needs; it gives the
    // untyped record its type back.
    s.route_record = [](void* record, int type, int index) {
        return knobfx_route(static_cast<route_record*>(record), type, index);
    };
    s.track_short = track_short;
    s.track_colour = track_colour;
    s.colour_scale = colour_scale;
    s.pad_label = trkname_pad_label;
    s.track_of_program = trkname_track_of_program;
    s.trk_muted = trkmute_muted;
    s.trk_write = trkmute_write;
    s.trk_link = trkmute_link;
    s.submix_group = sidecar_submixgrp;
    s.strip_grp = padmix_strip_grp;
    s.kphys = padmix_kphys;
    s.kshow = padmix_kshow;
    s.pickup = padmix_pickup;
    s.arrow_key = padmix_arrow_key;
    s.mutegrp = padmix_mutegrp;
    s.inserts = padmix_inserts;
    s.fader_on = faderstep_fader_on;
    s.knobval_key = knobval_key;
    return s;
}
} // namespace

// Filled by a function call during start-up, so static initialisers elsewhere must not count on
// it.
strip_services g_strip = real_services();

void strip_set_services_for_test(const strip_services* s) { g_strip = s ? *s : real_services(); }
