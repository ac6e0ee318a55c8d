// Pad mutes of the Event type: a muted pad starts no new notes and its playing sound runs on.
// Also the mute-fade veneer, which lets a fading voice read as not muted.
#pragma once
#include "core/api.h"

namespace padevmute_off {
constexpr uint64_t note = 0x286fcf0;        // note function (object, a, b, c, event)
constexpr uint64_t voice = 0x221eda0;       // ldrb w0, [x0, #0x2e0]
constexpr uint64_t ramp = 0x2802fd8;        // ldrb w0, [x19, #0x2e0]
constexpr uint64_t rampreset = 0x2811ed0;   // ldrb w1, [x0, #0x2e0]
constexpr uint64_t mix = 0x27677d8;         // ldrb w1, [x0, #0x2e0]
constexpr uint64_t mixreset = 0x2768584;    // ldrb w0, [x0, #0x2e0]
constexpr uint64_t mix_vt_a = 0x6ec3ca0;    // the two pad classes the mix sites act for
constexpr uint64_t mix_vt_b = 0x6ec5c10;
constexpr uint64_t pad_mute = 0x2e0;        // pad: mute flag in bit 0
constexpr uint64_t obj_map = 1720;          // note object: int32 pad per note
constexpr uint64_t obj_pads = 6680;         // note object: pad vector begin, end at +8
constexpr uint64_t mutefade = 0x221ecd8;    // ldrb w0, [x3, #0x358]
constexpr uint64_t voice_fade = 0x998;      // voice: u32 fade word
} // namespace padevmute_off

namespace padevmute_word {
constexpr uint32_t voice = 0x394b8000;
constexpr uint32_t ramp = 0x394b8260;
constexpr uint32_t rampreset = 0x394b8001;
constexpr uint32_t mix = 0x394b8001;
constexpr uint32_t mixreset = 0x394b8000;
constexpr uint32_t mutefade = 0x394d6060;
} // namespace padevmute_word

using padevmute_note_fn = uint64_t (*)(uint64_t obj, uint64_t a, uint64_t b, uint64_t c,
                                       uint64_t event);

ZOV_WEAK void padevmute_init(uint64_t base);
ZOV_WEAK void mutefade_init(uint64_t base);
ZOV_API uint64_t padevmute_note(uint64_t obj, uint64_t a, uint64_t b, uint64_t c, uint64_t event);

// Veneer bodies (exposed for tests): the words zov_patch_insn gets and the index of the branch
// back. mute_addr is the Mute Type word; vt_a/vt_b the two classes (0 for the plain kind).
struct padevmute_body {
    uint32_t w[24];
    int count;
    int back;
};
// kind: 0 plain (dest register from the stock word), 1 with the class test on reg vt_reg.
padevmute_body padevmute_veneer(uint32_t stock, uint64_t mute_addr, int vt_reg, uint64_t vt_a,
                                uint64_t vt_b);
padevmute_body mutefade_veneer();
// Tests: the stock note function as a placed wrap would give it.
void padevmute_test_set(padevmute_note_fn stock);
