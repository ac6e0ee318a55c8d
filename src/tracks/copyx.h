#pragma once
#include "core/api.h"

// Copy Pad to another drum track: the data wheel picks the destination track, a question guards
// pads that hold a sample, the copy is one undo step and the destination becomes current.
// Weak: the dispatchers also link without it (their tests leave it out).
ZOV_WEAK void copyx_init(uint64_t base);
ZOV_WEAK int copyx_cc(int controller, int value);
ZOV_WEAK int copyx_note(int note, int velocity, int shift);

// Redirect handlers (placed by copyx_init). The pad-name writer takes (string, pad index).
ZOV_API uint64_t copyx_submit_hook(uint64_t manager, uint64_t holder, uint64_t a2, uint64_t a3);
ZOV_API void copyx_text_hook(void* dst, uint64_t pad);
ZOV_API void copyx_none_hook(uint64_t first, const char* text);

namespace copyx_off {
constexpr uint64_t submit_site = 0x1518138, submit = 0x19d0a00;
constexpr uint64_t text_site = 0x15f9e50, text = 0x2d444e0;
constexpr uint64_t none_site = 0x15f9ec4, label_set = 0xf21790;
constexpr uint64_t redraw = 0x15f9d40, copy_pad = 0x1959e90, make_current = 0x28fa760;
constexpr uint64_t window_vt = 0x6e1c3d0, drum_vt = 0x6ec6860, setter_vt = 0x6d8ee00;
} // namespace copyx_off

// Tests: neighbours replaced by stand-ins (null members: the real ones); host functions are
// reached at base + offset, nothing patched.
struct copyx_peers {
    uint64_t (*project)();
    int (*drum_tracks)(uint64_t* out);
    uint64_t (*setter)();
    uint64_t (*window)(); // the Copy Pad window object, shown or not
    int (*question)();
    int (*dialog_open)();
    int (*ask)(const struct dialog_request* request);
    void (*post)(void (*job)(void*));
};
void copyx_attach_for_test(uint64_t base, const copyx_peers* peers);
void copyx_detach_for_test();
int copyx_offset_for_test();
