// The browsers and save screens open on the chosen drive, and Riruve Select on the home folder,
// when they are opened from one of the known host screens.
#pragma once
#include "core/api.h"

namespace storage_off {
constexpr uint64_t fsel_en = 0x1609800;
constexpr uint64_t fsel_en2 = 0x1609920;
constexpr uint64_t psave_en = 0x164a490;
constexpr uint64_t psave_en2 = 0x164a200;
constexpr uint64_t drive_set = 0x14e19c0;
constexpr uint64_t drive_switch = 0x1604a40;
constexpr uint64_t apply_sample = 0x1683160;
constexpr uint64_t apply_project = 0x1647ea0;
constexpr uint64_t path_from_string = 0xf75630;
constexpr uint64_t list_folder = 0x14f8ac0;
constexpr uint64_t open_folder = 0x14fc7e0;
// Browser fields.
constexpr uint64_t second_entry = 0xb0;
constexpr uint64_t drive_switch_obj = 0x5d0;
constexpr uint64_t mode = 0x1388;
constexpr uint64_t drive_state = 0x1390;
constexpr uint64_t model = 0x120;
constexpr uint64_t model_list = 0x150;
constexpr uint64_t visible = 0xa8;
// Drive-state record.
constexpr uint64_t can_choose = 0xc8;
constexpr uint64_t drive_bit = 0xb0;
// Save screens.
constexpr uint64_t sample_drive = 0x10b8;
constexpr uint64_t project_drive = 0x10a0;
} // namespace storage_off

constexpr int k_storage_known = 10;
extern const uint64_t k_storage_known_vt[k_storage_known];

ZOV_WEAK void storage_init(uint64_t base);
ZOV_API void storage_fsel_enabled(uint64_t browser, int enable);
ZOV_API void storage_ssave_shown(uint64_t screen);
// The four entry hooks' handlers (each returns 0: the host function runs on).
ZOV_API int storage_fsel_hook(uint64_t browser, uint64_t enable);
ZOV_API int storage_fsel2_hook(uint64_t object, uint64_t enable);
ZOV_API int storage_psave_hook(uint64_t screen, uint64_t enable);
ZOV_API int storage_psave2_hook(uint64_t object, uint64_t enable);

struct storage_services {
    uint64_t (*visible_screen_vt)(uint64_t object);
};
void storage_set_services_for_test(const storage_services* s);

// One pass of the poll thread: the last visible screen.
void storage_poll_pass();
uint64_t storage_last_screen();
// Tests: the host functions without hooks or thread, and a clean state.
void storage_attach_for_test(uint64_t base);
void storage_reset_for_test();
