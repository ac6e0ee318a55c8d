// The host's Color Comp screen bound to the Color Comp insert of a drum track or a submix.
#pragma once
#include "core/api.h"

namespace cc_off {
constexpr uint64_t show = 0x15ee210;
constexpr uint64_t insdtor = 0x275f890;
constexpr uint64_t meter = 0x15edf90;
constexpr uint64_t channel_meter = 0x2769080;
constexpr uint64_t meter_take = 0x2765fa0;
constexpr uint64_t meter_release = 0x2765fe0;
constexpr uint64_t model_effect = 0x1556ac0;
constexpr uint64_t model_program = 0x1556440;
constexpr uint64_t ui_post = 0xff4f70;
constexpr uint64_t screen_vt = 0x6e1bf30;
constexpr uint64_t meter_vt = 0x6d8fac0;
constexpr uint64_t screen_model = 0x2690; // screen -> model (its +0x48 is the effect shown)
constexpr uint64_t screen_meter = 0x2698; // screen -> meter object (+120 program, +128 effect)
constexpr uint64_t program_meters = 0x458;
constexpr uint64_t program_chain = 0x988;
constexpr uint64_t track_program = 3000;
} // namespace cc_off

constexpr uint32_t k_mode_color_comp = 0x20a3;

ZOV_WEAK void colorcomp_init(uint64_t base);
ZOV_WEAK uint64_t colorcomp_want(uint64_t program);
ZOV_WEAK void colorcomp_mode_switch(uint32_t mode);
ZOV_WEAK void colorcomp_slot_pre(uint64_t chain, int slot, uint64_t incoming);
ZOV_WEAK int colorcomp_gate();
ZOV_WEAK void colorcomp_tick();
ZOV_WEAK int colorcomp_label(char* buffer, int size);
ZOV_WEAK int colorcomp_cmd(const char* word, int a, int b, int count);
ZOV_API int colorcomp_target_label(uint64_t program, char* out);

// The wrap handlers. Show and meter: stock, then the module's part after it (`_after`, with
// stock's result). The host's two functions take more arguments than these ("..."): on AArch64
// the wraps are the `_entry` functions, which hand stock every register and stack argument.
ZOV_API uint64_t colorcomp_show_hook(uint64_t screen, uint64_t flag, uint64_t a2, uint64_t a3,
                                     uint64_t a4, uint64_t a5);
ZOV_API uint64_t colorcomp_insdtor_hook(uint64_t chain);
ZOV_API uint64_t colorcomp_meter_hook(uint64_t screen, uint64_t effect, uint64_t a2, uint64_t a3,
                                      uint64_t a4, uint64_t a5);
extern "C" uint64_t colorcomp_show_after(uint64_t screen, uint64_t flag, uint64_t a2, uint64_t a3,
                                         uint64_t a4, uint64_t a5, uint64_t result);
extern "C" uint64_t colorcomp_meter_after(uint64_t screen, uint64_t effect, uint64_t a2,
                                          uint64_t a3, uint64_t a4, uint64_t a5, uint64_t result);
#if defined(__aarch64__)
extern "C" uint64_t colorcomp_show_entry(uint64_t screen, uint64_t flag, ...);
extern "C" uint64_t colorcomp_meter_entry(uint64_t screen, uint64_t effect, ...);
#endif
// The stock pointers as the entries read them.
extern "C" uint64_t colorcomp_show_stock_word, colorcomp_meter_stock_word;

// Tests: the module armed on a fake image whose stock functions lie at their own offsets, and
// stand-ins for the neighbours (null members: the real ones).
struct colorcomp_peers {
    uint64_t (*master)();
    uint64_t (*submix)(int i);
    int (*submix_count)();
    uint64_t (*cscreen)();
    int (*drum_tracks)(uint64_t* tracks);
};
void colorcomp_attach_for_test(uint64_t base, const colorcomp_peers* peers);
void colorcomp_reset_for_test();
uint64_t colorcomp_bound_program();
uint64_t colorcomp_wanted_program();
