// Event pad mutes: the note wrap drops new notes of a muted pad, and five veneers make the voice,
// ramp and mix code see the mute flag clear while Mute Type is Event. Runs on host audio and note
// threads: no locks, no allocation, no log lines outside init.
#include "tracks/padevmute.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "screen/settings.h"

#include <atomic>


namespace {
// Init stores g_mute before it places the wrap and g_stock after it. The note wrap reads both with
// acquire loads, and while g_mute is null it drops nothing.
std::atomic<padevmute_note_fn> g_stock{nullptr};
std::atomic<int32_t*> g_mute{nullptr};
std::atomic<uint8_t> g_once{0};

constexpr uint32_t k_push = 0xa9bf47f0;    // stp x16, x17, [sp, #-16]!
constexpr uint32_t k_pop = 0xa8c147f0;     // ldp x16, x17, [sp], #16
constexpr uint32_t k_ldr_w16 = 0xb9400210; // ldr w16, [x16]
constexpr uint32_t k_eor = 0xca110210;     // eor x16, x16, x17

// The branch distance counts words and sits at bit 5, so from and to are indexes into the veneer.
// cbz_w(4, 6, 16) gives 0x34000050, which skips one word. Only forward branches work: a negative
// distance would spill into the opcode bits.
uint32_t cbz_w(int from, int to, int r) { return 0x34000000u | ((uint32_t)(to - from) << 5) | r; }
uint32_t cbz_x(int from, int to, int r) { return 0xb4000000u | ((uint32_t)(to - from) << 5) | r; }
uint32_t cbnz_x(int from, int to, int r) { return 0xb5000000u | ((uint32_t)(to - from) << 5) | r; }
uint32_t lit16(int from, int to) { return insn::ldr_x16_lit((to - from) * 4); }
// Builds "mov wN, #0" for the register the stock load writes, taken from its low five bits:
// 0x394b8001 gives 0x52800001, which clears w1.
uint32_t mov0(uint32_t stock) { return 0x52800000u | (stock & 31); }
void put64(uint32_t* w, uint64_t v) {
    w[0] = (uint32_t)v;
    w[1] = (uint32_t)(v >> 32);
}

// Goes from note to pad index to pad pointer to flag byte. A failed read or an index out of range
// counts as not muted, so the note then plays.
bool pad_muted(uint64_t obj, int note) {
    const uint32_t idx = zov_peek_u32(obj + padevmute_off::obj_map + (uint64_t)note * 4, 0xffffffffu);
    if ((int32_t)idx < 0 || idx > 127) return false;
    uint64_t vec[2];
    if (zov_peek_mem(obj + padevmute_off::obj_pads, vec, sizeof vec) != 0) return false;
    // The order test comes first because the unsigned difference would wrap. A 128-byte vector
    // holds 16 pads, so index 16 is refused.
    if (vec[1] < vec[0] || idx >= (vec[1] - vec[0]) / 8) return false;
    const uint64_t pad = zov_peek_ptr(vec[0] + (uint64_t)idx * 8);
    if (pad <= k_peek_null_limit) return false;
    uint8_t flag = 0;
    if (zov_peek_mem(pad + padevmute_off::pad_mute, &flag, 1) != 0) return false;
    return flag & 1;
}
} // namespace

padevmute_body padevmute_veneer(uint32_t stock, uint64_t mute_addr, int vt_reg, uint64_t vt_a,
                                uint64_t vt_b) {
    padevmute_body b{};
    if (vt_reg < 0) {
        // The stock load runs first, then its result is cleared unless the Mute Type word is 0.
        // Word 2 loads the address kept in words 8 and 9, and the cbz at word 4 jumps over the
        // clear to the pop. Word 7 stays 0 as the slot of the branch back.
        const uint32_t w[] = {stock, k_push, lit16(2, 8), k_ldr_w16, cbz_w(4, 6, 16), mov0(stock),
                              k_pop, 0};
        for (int i = 0; i < 8; i++) b.w[i] = w[i];
        put64(&b.w[8], mute_addr);
        b.count = 10;
        b.back = 7;
        return b;
    }
    // Compares with eor/cbz only: the flags may be live across the stock load.
    const uint32_t w[] = {stock,
                          k_push,
                          0xf9400000u | ((uint32_t)vt_reg << 5) | 17, // ldr x17, [xR]
                          lit16(3, 18),
                          k_eor,
                          cbz_x(5, 9, 16),
                          lit16(6, 20),
                          k_eor,
                          cbnz_x(8, 13, 16),
                          lit16(9, 16),
                          k_ldr_w16,
                          cbz_w(11, 13, 16),
                          mov0(stock),
                          k_pop,
                          0,
                          insn::nop};
    for (int i = 0; i < 16; i++) b.w[i] = w[i];
    put64(&b.w[16], mute_addr);
    put64(&b.w[18], vt_a);
    put64(&b.w[20], vt_b);
    b.count = 22;
    b.back = 14;
    return b;
}

uint64_t padevmute_note(uint64_t obj, uint64_t a, uint64_t b, uint64_t c, uint64_t event) {
    const int32_t* mt = g_mute.load(std::memory_order_acquire);
    // The first byte of the event is the note number. Values from 128 up turn negative as int8_t
    // and go straight to the stock function.
    if (mt && __atomic_load_n(mt, __ATOMIC_RELAXED) == 1 && event > k_peek_null_limit) {
        uint8_t note = 0;
        if (zov_peek_mem(event, &note, 1) == 0 && (int8_t)note >= 0 && pad_muted(obj, (int8_t)note))
            return 1;
    }
    padevmute_note_fn stock = g_stock.load(std::memory_order_acquire);
    return stock ? stock(obj, a, b, c, event) : 0;
}

void padevmute_init(uint64_t base) {
    if (g_once.exchange(1)) return;
    int32_t* mt = settings_mute_type_addr ? settings_mute_type_addr() : nullptr;
    if (!mt) {
        zov_log("padevmute: note wrap failed -- pad mutes stay Audio\n");
        return;
    }
    // Stored before the wrap is placed, so the first wrapped note can already see the Mute Type.
    g_mute.store(mt, std::memory_order_release);
    void* stock = zov_hook_wrap(base + padevmute_off::note, reinterpret_cast<void*>(padevmute_note),
                                "padevmute_note");
    // Without the wrap no veneer goes in either; otherwise the flag would read clear while nothing
    // dropped the new notes of a muted pad.
    if (!stock) {
        zov_log("padevmute: note wrap failed -- pad mutes stay Audio\n");
        return;
    }
    g_stock.store(reinterpret_cast<padevmute_note_fn>(stock), std::memory_order_release);
    const uint64_t ma = (uint64_t)mt;
    const uint64_t va = base + padevmute_off::mix_vt_a, vb = base + padevmute_off::mix_vt_b;
    struct site {
        const char* name;
        uint64_t off;
        uint32_t stock;
        int vt_reg;
    };
    // A vt_reg of -1 picks the plain veneer. The mixreset load overwrites x0, its own base
    // register, so that site tests the class through x19.
    static const site k_sites[] = {
        {"padevmute_voice", padevmute_off::voice, padevmute_word::voice, -1},
        {"padevmute_ramp", padevmute_off::ramp, padevmute_word::ramp, -1},
        {"padevmute_rampreset", padevmute_off::rampreset, padevmute_word::rampreset, -1},
        {"padevmute_mix", padevmute_off::mix, padevmute_word::mix, 0},
        {"padevmute_mixreset", padevmute_off::mixreset, padevmute_word::mixreset, 19},
    };
    for (const site& s : k_sites) {
        const padevmute_body body = padevmute_veneer(s.stock, ma, s.vt_reg, va, vb);
        zov_patch_insn(base + s.off, s.stock, body.w, body.count, body.back, s.name);
    }
}

void padevmute_test_set(padevmute_note_fn stock) {
    g_stock.store(stock);
    g_mute.store(settings_mute_type_addr ? settings_mute_type_addr() : nullptr);
}
