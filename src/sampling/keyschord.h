// Chord tones and voice keeping: the tones each 16 Levels pad sounded, and releases of a note
// that let go only the voices of one recorded tone or of one pad's chord.
#pragma once
#include "core/api.h"
#include "sampling/keys_ctx.h"

namespace kchord_off {
constexpr uint64_t rel = 0x28697b0;
constexpr uint64_t voice_site = 0x28698e4;
constexpr uint64_t voice = 0x221abc0;
constexpr uint64_t off = 0x2118460;
constexpr uint64_t held_site = 0x211856c;
constexpr uint64_t held = 0x282e950;
constexpr uint64_t mods = 0x21472f0;
constexpr uint64_t play16 = 0x1545050;
constexpr uint64_t off_ra[3] = {0x2118658, 0x2118fc0, 0x2118d08};
constexpr uint64_t untracked_ra[2] = {0x1526534, 0x1525f98};
// Host layout.
constexpr uint64_t off_event = 0x6c8;
constexpr uint64_t rel_all = 0x1ab0;
constexpr uint64_t voices_begin = 0x1a48;
constexpr uint64_t voices_end = 0x1a50;
// No more voice slots than this are walked, however far the end pointer lies.
constexpr int max_voices = 1024;
constexpr uint64_t held_bits = 0x1a88;
constexpr uint64_t held_count = 0x1ac0;
constexpr uint64_t voice_note = 0x924;
constexpr uint64_t voice_active = 0x92c;
constexpr uint64_t voice_tone = 0xae8;
} // namespace kchord_off

struct keyschord_pad_tones {
    uint32_t count;
    kchord_tone tones[8];
};

ZOV_WEAK void keyschord_init(uint64_t base, int debug);
ZOV_WEAK void keyschord_add_tone(uint64_t event);
ZOV_API int keyschord_live(int* pad, int* press);
ZOV_API int keyschord_pad_tunes(int pad, int* out, int max);
ZOV_API int keyschord_off_tune(int* tune);
ZOV_API int keyschord_keep_owner();

ZOV_API uint64_t kchord_rel_hook(uint64_t obj, uint64_t a, uint64_t b, uint64_t c, uint64_t note,
                                 uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t kchord_voice_hook(uint64_t voice, uint64_t a, uint64_t a2, uint64_t a3,
                                   uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t kchord_off_hook(uint64_t obj, uint64_t a, uint64_t b, uint64_t note, uint64_t a4,
                                 uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t kchord_held_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                  uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t kchord_mods_hook(uint64_t levels, uint64_t pad, uint64_t event, uint64_t a3,
                                  uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t kchord_16l_hook(uint64_t obj, uint64_t pad, float velocity, uint64_t a2,
                                 uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);

// The tune of a tone: byte 2 - 120 when bit 0 of byte 0 is set, else 1000 (none).
int keyschord_tone_tune(const kchord_tone& t);

struct keyschord_stats {
    uint32_t filtered, live, kept, off16;
};
keyschord_stats keyschord_stats_now();
const keyschord_pad_tones* keyschord_record(int pad);

// Tests: the hooks' stock entries at base + offset, as if every hook were placed.
void keyschord_attach_for_test(uint64_t base, int enabled, int off_placed);
void keyschord_reset_for_test();
void keyschord_test_caller(uint64_t off);
