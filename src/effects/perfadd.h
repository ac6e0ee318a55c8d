// Add-effect questions: offers to put the Knob FX or a switched-off performance effect on the
// master when the user reaches for it.
#pragma once
#include "core/api.h"

namespace perfadd_off {
constexpr uint64_t knobfx_button = 0x14cac30; // KNOB FX button handler (handler, pressed)
constexpr uint64_t mode_switch = 0x1c0e5c0;   // (mode manager, mode)
constexpr uint64_t ui_post = 0xff4f70;
constexpr uint64_t vt_padfx = 0x6e1f400;
constexpr uint64_t vt_flexbeat = 0x6e1d3f0;
constexpr uint64_t vt_colorcomp = 0x6e1bf30;
constexpr uint32_t mode_fx_select = 0x20a4;
} // namespace perfadd_off

using perfadd_button_fn = uint64_t (*)(uint64_t handler, uint64_t pressed);

ZOV_WEAK void perfadd_init(uint64_t base);
ZOV_API uint64_t perfadd_knobfx_button(uint64_t handler, uint64_t pressed);

// One cycle of the watcher thread.
void perfadd_watch_pass();

// Tests: what the module asks of other modules and the host screens (null entries: the linked
// module's own, when there is one).
struct perfadd_services {
    int (*knobfx_slot)();
    uint64_t (*knobfx_master)();
    int (*knobfx_add)(int kind, int row);
    int (*knobfx_free_row)(int n);
    int (*sidecar_row)(int kind);
    void (*padmix_show_master)(uint64_t mode_manager);
    int (*question_active)();
    int (*screen_shown)(uint64_t vt_off);
};
void perfadd_set_services_for_test(const perfadd_services* s);
// Tests: the base's host functions and the KNOB FX stock pointer, as a placed wrap would give
// them, every flag cleared; the watcher thread (if started) stays idle while paused.
void perfadd_attach_for_test(uint64_t base, perfadd_button_fn stock);
void perfadd_pause_for_test(int paused);
