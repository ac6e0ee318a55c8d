// To Seq: a take on the Riruve Record screen becomes a note of its pad in the current track,
// in one undo step, and the new pad sounds at once from the playhead's place in it. The audio
// tick also strikes single pad hits posted by other modules.
#pragma once
#include "core/api.h"
#include "core/patch.h"

namespace tseq_off {
constexpr uint64_t finish = 0x154fd70;
constexpr uint64_t done = 0x14929b0;
constexpr uint64_t now = 0x206b080;
constexpr uint64_t start = 0x154e1b0;
constexpr uint64_t replace_site = 0x1581b08;
constexpr uint64_t replace_callee = 0x19500e0;
constexpr uint64_t undo_site = 0x15501cc;
constexpr uint64_t undo_push = 0x19d0a00;
constexpr uint64_t add_event = 0x1581960;
constexpr uint64_t start_after = 0x206b350;
constexpr uint64_t seq_play = 0x2123ae0;
constexpr uint64_t note_on = 0x1e27360;
constexpr uint64_t note_off = 0x1e270d0;
constexpr uint64_t set_insert = 0x1574460;
constexpr uint64_t set_find = 0x27cf8d0;
} // namespace tseq_off

ZOV_WEAK void tseq_init(uint64_t base);
// The highest pad number a hit may strike.
constexpr int k_tseq_max_pad = 127;
ZOV_WEAK void tseq_trigger_post(int pad, int ms);
ZOV_WEAK void tseq_trigger_post_vel(int pad, int ms, float velocity);
ZOV_WEAK void tseq_audio_tick(long frames);
ZOV_WEAK int tseq_busy();
ZOV_WEAK int tseq_take(uint64_t* take, int64_t* loop_length, float* bpm);
ZOV_WEAK int tseq_label_shown();
ZOV_WEAK int tseq_note(int note, int pressed);
ZOV_WEAK void tseq_paint(uint32_t* pixels, int stride, int height);

// Hook handlers (placed by tseq_init).
ZOV_API int tseq_start_hook(uint64_t take, uint64_t pad);
ZOV_API int tseq_now_hook(uint64_t recorder);
ZOV_API int tseq_finish_hook(uint64_t take);
ZOV_API int tseq_done_hook(uint64_t command);
ZOV_API uint64_t tseq_undo_hook(uint64_t manager, uint64_t take_ptr);
ZOV_API void tseq_replace_hook(zov_saved_regs* regs);
ZOV_API void tseq_add_note_job(void* data);
ZOV_API void tseq_restore_offsets();
// Around the host's save, New and load: 1 puts shifted offsets back and holds new shifts off
// until the matching 0.
ZOV_WEAK void tseq_hold(int on);

// One pass of the module's thread (it runs one every 1 ms while armed, 30 ms otherwise).
void tseq_thread_pass();
// Tests: host base and clock without the hooks or the thread; a clean state.
void tseq_attach_for_test(uint64_t base, int64_t (*clock_ns)());
void tseq_reset_for_test();
