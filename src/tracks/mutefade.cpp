// Mute fade: the voice's mute-flag read at one site reports "not muted" while the voice's fade
// word is still above 0x80000000, so a fading voice finishes its fade.
#include "core/patch.h"
#include "tracks/padevmute.h"

#include <atomic>

namespace {
std::atomic<uint8_t> g_once{0};
} // namespace

padevmute_body mutefade_veneer() {
    padevmute_body b{};
    const uint32_t w[] = {
        padevmute_word::mutefade,
        0x36000000u | (8u << 5),       // tbz w0, #0, back
        0xa9bf47f0,                    // stp x16, x17, [sp, #-16]!
        0xb9499870,                    // ldr w16, [x3, #0x998]
        0x36f80000u | (4u << 5) | 16,  // tbz w16, #31, pop
        0x531f7a10,                    // lsl w16, w16, #1: zero only for exactly 0x80000000
        0x34000000u | (2u << 5) | 16,  // cbz w16, pop
        0x52800000,                    // mov w0, #0
        0xa8c147f0,                    // ldp x16, x17, [sp], #16
        0,
    };
    for (int i = 0; i < 10; i++) b.w[i] = w[i];
    b.count = 10;
    b.back = 9;
    return b;
}

void mutefade_init(uint64_t base) {
    if (g_once.exchange(1)) return;
    const padevmute_body body = mutefade_veneer();
    zov_patch_insn(base + padevmute_off::mutefade, padevmute_word::mutefade, body.w, body.count,
                   body.back, "mutefade");
}
