// New Folder in the sample browser: on a removable drive with no file selected, B3 reads
// "New Folder" and makes a folder in the folder shown, named on the host's name screen.
#pragma once
#include "core/api.h"

namespace newfolder_off {
constexpr uint64_t setup = 0x1606470;
constexpr uint64_t selection = 0x1606040;
constexpr uint64_t selected = 0x15b7090;
constexpr uint64_t is_file = 0xf41ac0;
constexpr uint64_t content_release = 0xf41a00;
constexpr uint64_t widget_text = 0x114a3f0;
constexpr uint64_t widget_flag = 0x1172670;
constexpr uint64_t refresh = 0x1db1560;
constexpr uint64_t list_vt_a = 0x6d8cb40;
constexpr uint64_t list_vt_b = 0x6d9d0f8;
// Browser fields.
constexpr uint64_t list_view = 0xff0;
constexpr uint64_t b3_widget = 0x858;
constexpr uint64_t mode = 0x1388;
constexpr uint64_t drive_state = 0x1390;
constexpr uint64_t folder_string = 0xa8;
constexpr uint64_t model = 0x120;
constexpr uint64_t model_list = 0x150;
constexpr uint64_t list = 0x30;
constexpr uint64_t list_folder = 0x4a0;
} // namespace newfolder_off

ZOV_WEAK void newfolder_init(uint64_t base);
ZOV_WEAK void newfolder_shift(int held);
ZOV_WEAK int newfolder_shown();
ZOV_API void newfolder_label(uint64_t browser, int shift);
ZOV_WEAK void newfolder_open(uint64_t browser);
ZOV_API void newfolder_make(const char* name);
// The wraps "newfolder" and "newfolder_sel".
ZOV_API uint64_t newfolder_hook(uint64_t browser, uint64_t a1, uint64_t a2, uint64_t a3,
                               uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t newfolder_sel_hook(uint64_t browser, uint64_t a1, uint64_t a2, uint64_t a3,
                                   uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);

// What the module asks of the finder and the naming module (the real ones unless a test
// gives its own).
struct newfolder_services {
    int (*riruve_select_active)();
    int (*other_screen_active)(uint64_t object);
    uint64_t (*fsel_object)();
    void (*open_folder)(void (*callback)(const char* name));
};
void newfolder_set_services_for_test(const newfolder_services* s);

// One pass of the label thread.
void newfolder_label_pass();
// 1 while the label thread shows the overlay label.
int newfolder_row_shown();
// The notice waiting to be shown ("" when none).
const char* newfolder_notice(int line);
// Tests: the host functions and stock pointers without wraps or thread, and a clean state.
void newfolder_attach_for_test(uint64_t base);
void newfolder_reset_for_test();
