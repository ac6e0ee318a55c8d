// Save folders: B3 on the Save Riruve or project save screen picks the folder the host's own
// save then writes into.
#pragma once
#include "core/api.h"

struct zov_saved_regs;
struct fpick_state;

namespace savefolder_off {
constexpr uint64_t riruve_vt = 0x6e22e18;
constexpr uint64_t save_riruve = 0x1683b40;
constexpr uint64_t save_project = 0x1648240;
constexpr uint64_t name_text = 0x15bdaa0;
constexpr uint64_t widget_flag = 0x1172670;
constexpr uint64_t path_from_string = 0xf75630;
constexpr uint64_t name_field = 0x9f8;
constexpr uint64_t visible = 0xa8;
constexpr uint64_t riruve_drive = 0x10b9;
constexpr uint64_t project_drive = 0x10a1;
constexpr uint64_t riruve_flags[2] = {0xd08, 0xdd8};
constexpr uint64_t project_flags[2] = {0xcf0, 0xdc0};
// Call-site observers: site, callee.
constexpr uint64_t exists_site = 0x14fbac4, exists_callee = 0x14fac90;
constexpr uint64_t path_site = 0x14fc2b8, path_callee = 0x14fb610;
constexpr uint64_t psave_site = 0x1648378, psave_callee = 0x14fdc00;
constexpr uint64_t pdir_site = 0x14fdd08, pdir_callee = 0xf75690;
} // namespace savefolder_off

ZOV_WEAK void savefolder_init(uint64_t base);
ZOV_WEAK int savefolder_note(int note, int velocity, int shift);
ZOV_WEAK int savefolder_cc(int cc, int value);
ZOV_API void savefolder_save_riruve(void* data);
ZOV_API void savefolder_save_project(void* data);
// The four observers' handlers.
ZOV_API void savefolder_exists_hook(zov_saved_regs* r);
ZOV_API void savefolder_path_hook(zov_saved_regs* r);
ZOV_API void savefolder_psave_hook(zov_saved_regs* r);
ZOV_API void savefolder_pdir_hook(zov_saved_regs* r);

// What the module asks of the finder and the naming module (the real ones unless a test gives
// its own).
struct savefolder_services {
    uint64_t (*screen_object)(uint64_t vtable);
    uint64_t (*project_save_object)();
    int (*question_active)();
    int (*note_repeat_active)();
    int (*knob_fx_active)();
    uint64_t (*visible_screen)(uint64_t object);
    uint64_t (*visible_screen_vt)(uint64_t object);
    int (*rename_active)();
};
void savefolder_set_services_for_test(const savefolder_services* s);

// One pass of the page thread.
void savefolder_page_pass();
int savefolder_mode();
int savefolder_busy();
const char* savefolder_chosen();
fpick_state* savefolder_picker();
// The page image (320 x 231 from screen row 9).
const uint32_t* savefolder_page();
// Tests: host functions without observers or thread, on, and a clean state.
void savefolder_attach_for_test(uint64_t base);
void savefolder_reset_for_test();
