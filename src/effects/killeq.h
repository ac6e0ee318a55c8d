// Kill EQ: its wrap on the host's insert-effect process and the functions Pad Mix uses.
#pragma once
#include "core/api.h"

namespace killeq_off {
constexpr uint64_t process = 0x27599e0;
constexpr uint64_t peq_vtable = 0x6ea9c00;
constexpr uint64_t peq_word = 0x6d59140;
} // namespace killeq_off

ZOV_WEAK void killeq_init(uint64_t base);
ZOV_API uint64_t killeq_process_hook(uint64_t insert, uint64_t block, uint64_t frames, uint64_t a3,
                                     uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API int killeq_is_peq2(uint64_t insert);
ZOV_WEAK int killeq_is(uint64_t insert);
ZOV_WEAK float killeq_knob(uint64_t insert, int control);
ZOV_API int killeq_params(uint64_t insert, int control, int ids[2], float values[2], float knob);
ZOV_API void killeq_write(uint64_t insert, int control, float knob);
ZOV_API int killeq_defaults(int ids[9], float values[9]);
ZOV_API void killeq_setup(uint64_t insert);
ZOV_WEAK void killeq_dump();
// Logs, off the audio thread, what the insert hook could only flag (the table full, once).
ZOV_WEAK void killeq_log_audio_notes();
ZOV_API int killeq_marked(float p4, float p5, float p6);
ZOV_API float killeq_hz_from_param(int control, float v);
ZOV_API float killeq_param_from_hz(int control, float hz);
// Tests: the wrap's stock pointer and base without placing it, a clean table, the clock, and
// whether an insert's slot is active (-1 none).
void killeq_set_stock_for_test(uint64_t base, void* stock);
void killeq_reset_for_test();
void killeq_set_clock_for_test(uint32_t clock);
int killeq_slot_active(uint64_t insert);
