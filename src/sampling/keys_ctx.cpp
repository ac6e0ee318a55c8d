// The per-thread pad-play record, constant-initialised so that touching it costs no start-up
// code on a host thread (the audio thread among them).
#include "sampling/keys_ctx.h"

namespace {
constexpr pad_play_context k_fresh = [] {
    pad_play_context c{};
    c.arp_pad = -1;
    c.keys_note = -1;
    c.kc_note = -1;
    c.kc_live_pad = -1;
    c.mo_own_off_note = -1;
    c.mo_on_tune = 1000;
    c.mo_map_note = -1;
    c.mo_live_chord_pad = -1;
    return c;
}();
constinit thread_local pad_play_context t_ctx = k_fresh;
} // namespace

pad_play_context* pad_play_ctx() { return &t_ctx; }
void pad_play_ctx_reset() { t_ctx = k_fresh; }
