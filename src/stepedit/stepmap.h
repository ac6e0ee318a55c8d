// SHIFT+RIRUVE to Step Edit, the fader in Step Edit and Note Repeat in Step Edit: three small
// patches around the host's Step Edit screen.
#pragma once
#include "core/api.h"

namespace stepmap_off {
constexpr uint64_t code = 0x14ab500; // 20 stock words; word 14 picks the mode
constexpr int target_word = 14;
constexpr uint32_t word_input_config = 0x52861e21; // mode 0x30f1
constexpr uint32_t word_step_edit = 0x528415a1;    // mode 0x20ad
} // namespace stepmap_off

namespace faderstep_off {
constexpr uint64_t setter = 0x13ae070;       // (object, bool) on/off of a control handler
constexpr uint64_t switch_fn = 0x14aa450;    // entry: (fader handler, Step Edit flag)
constexpr uint64_t label_site = 0x1600008;   // call of the make-string function
constexpr uint64_t label_callee = 0xf535c0;
constexpr uint64_t trackvol_a = 0x14c62b8, trackvol_b = 0x14c62bc, trackvol_c = 0x14c60c0;
constexpr uint64_t fader_responder = 760, step_responder = 768;
constexpr uint64_t resp_part = 16, resp_word = 40, resp_mapping = 248, resp_other = 272;
constexpr uint64_t map_word = 24, map_id = 60;
constexpr int label_w = 107, label_h = 22;
} // namespace faderstep_off

namespace nrstep_off {
constexpr uint64_t site1 = 0x14b9690, site2 = 0x14b91f0;
constexpr uint64_t setter = 0x13ae070;
constexpr uint32_t mode_step_edit = 0x20ad;
} // namespace nrstep_off

ZOV_WEAK void stepmap_init(uint64_t base);
ZOV_WEAK void stepmap_apply(int on);

ZOV_WEAK void faderstep_init(uint64_t base);
ZOV_WEAK int faderstep_note(int note, int velocity);
ZOV_WEAK int faderstep_follow();
ZOV_WEAK int faderstep_fader_on();
ZOV_WEAK int faderstep_track_volume();
ZOV_WEAK void faderstep_log_state(int value);
// Entry hook "faderstep": 1 when it switched the responders itself (stock skipped).
ZOV_API int faderstep_switch_hook(uint64_t handler, uint64_t step_edit);
struct zov_saved_regs;
// Pre-call hook "faderstep-label".
ZOV_API void faderstep_label_hook(zov_saved_regs* regs);
// One pass of the label thread (tests drive it directly).
void faderstep_label_pass();

ZOV_WEAK void nrstep_init(uint64_t base);
ZOV_API void nrstep_set1(uint64_t object, uint64_t value);
ZOV_API void nrstep_set2(uint64_t object, uint64_t value);

// Tests: fresh modules.
void stepmap_reset_for_test();
void faderstep_reset_for_test();
void nrstep_reset_for_test();
uint64_t* nrstep_slot_for_test(int which);
