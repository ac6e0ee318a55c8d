// Input monitoring: the host's own monitor stays off while the system mixes the rendered input
// into every playback write of the main codec and the USB gadget.
#pragma once
#include "core/api.h"

#include <alsa/asoundlib.h>

namespace inmon_off {
constexpr uint64_t render = 0x28a15e0;
constexpr uint64_t bset = 0x13904f0;
constexpr uint64_t act = 0x1550c90;
constexpr uint64_t sync = 0x15629b0;
constexpr uint64_t vknob = 0x1ba8550;
constexpr uint64_t spk = 0x14ea4d0;
constexpr uint64_t spkl = 0x14ea420;
constexpr uint64_t mlam = 0x18db840;
} // namespace inmon_off

constexpr uint32_t k_inmon_ring = 4096;
constexpr uint32_t k_inmon_out_bytes = 0x20000;

ZOV_WEAK void inmon_init(uint64_t base, int debug);
ZOV_WEAK const void* inmon_inject(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t frames);

ZOV_API uint64_t inmon_render(uint64_t ctx, uint64_t buffer, uint64_t frames, uint64_t a3,
                              uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t inmon_gate(uint64_t gate, uint64_t value, uint64_t a2, uint64_t a3, uint64_t a4,
                            uint64_t a5, uint64_t a6, uint64_t a7);

ZOV_API uint64_t inmon_act_wrap(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t inmon_sync_wrap(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t inmon_vknob_wrap(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t inmon_spk_wrap(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t inmon_spkl_wrap(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t inmon_mlam_wrap(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                uint64_t a5, uint64_t a6, uint64_t a7);

// Tests: the module's view.
struct inmon_view {
    int ours;
    uint32_t written;
    uint32_t read_pos[2];
    float fade[2];
    float last_gain[2];
};
inmon_view inmon_state_for_test();
// Tests: every host function at its offset from base as if the wraps were placed, enabled.
void inmon_attach_for_test(uint64_t base, int debug);
void inmon_reset_for_test();
// Tests: the captured objects (0 for none) and the master gain (-1 none).
void inmon_set_objects_for_test(uint64_t m, uint64_t w, uint64_t x, uint64_t e, float master);
// The module thread's one pass (refresh of the master and the debug report).
void inmon_pass(int n);
