// The host's file browser made quicker: fader positions the list, SHIFT+wheel moves ten rows a
// detent, and the selected row of a folder comes back when the folder is entered again.
#pragma once
#include "core/api.h"

namespace browse_off {
constexpr uint64_t scroll = 0x3b71fe0;
constexpr uint64_t fill = 0x15b79c0;
constexpr uint64_t setrows = 0x3b77e50;
// Fields of the browser object.
constexpr uint64_t list_view = 0xff0;
constexpr uint64_t list_model = 0x10b0;
constexpr uint64_t mode = 0x1388;
constexpr uint64_t drive_state = 0x1390;
constexpr uint64_t visible = 0xa8;
// Of the list model and the drive-state record.
constexpr uint64_t model_count_slot = 0x10;
constexpr uint64_t model_selected = 0x98;
constexpr uint64_t folder_string = 0xa8;
} // namespace browse_off

constexpr int k_browse_memory = 32;
constexpr int k_browse_folder = 256;
constexpr int64_t k_browse_restore_ms = 2000;

ZOV_WEAK void browse_init(uint64_t base);
ZOV_API void browse_fsel_enable(uint64_t browser, int enable);
ZOV_WEAK int browse_cc(int cc, int value, int shift);
// Entry-hook handlers: both return 0, so the host function runs on.
ZOV_API int browse_fill_hook(uint64_t list_view);
ZOV_API int browse_setrows_hook(uint64_t list_model);

// The screen query the module asks (the finder's, unless a test gives its own).
struct browse_services {
    int (*other_screen_active)(uint64_t object);
};
void browse_set_services_for_test(const browse_services* s);

// One pass of the hint thread: shows or hides the SHIFT arrow.
void browse_hint_pass();
// 1 while the hint thread shows the arrow.
int browse_hint_shown();
// The browser that is current now (0 none).
uint64_t browse_current();
// Tests: the host functions without hooks or thread, the clock, and a clean state.
void browse_attach_for_test(uint64_t base, int64_t (*now_ms)());
void browse_reset_for_test();
