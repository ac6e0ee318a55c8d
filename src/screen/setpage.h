// The Settings page over the host's MIDI Config screen: the B2 tab, the main list with its
// Shortcuts, effect, name and template lists and the home-folder picker, and the settings
// thread's live work (backlight, pad brightness, Shift+Riruve mapping).
#pragma once
#include "core/api.h"
#include "screen/fpick.h"

ZOV_WEAK int settings_note(int note, int velocity, int shift);
ZOV_WEAK int settings_cc(int controller, int value);
ZOV_WEAK void settings_pad8_press();
ZOV_WEAK void settings_b2_paint(uint32_t* pixels, int stride, int height);
// The settings thread's page work, every 30 ms before saving.
ZOV_WEAK void settings_page_tick();

enum setpage_sub { SETPAGE_MAIN = 0, SETPAGE_LIST = 1, SETPAGE_TEMPLATES = 2, SETPAGE_SHORTCUTS = 3,
                   SETPAGE_PICKER = 4 };
enum setpage_list { SETLIST_KNOBFX = 0, SETLIST_SEQ = 1, SETLIST_TRK = 2, SETLIST_SUB = 3,
                    SETLIST_PAD = 4, SETLIST_INSFX = 5 };

constexpr int k_setpage_w = 320, k_setpage_h = 227;
constexpr int k_setpage_templates = 128;
constexpr int k_setpage_pad8_ticks = 34;

// What the page asks of other modules; the linked ones by default, recorders in tests.
struct setpage_services {
    int (*midi_config_active)();
    uint64_t (*midicfg_object)();
    int (*other_screen_active)(uint64_t object);
    void (*request_rescan)();
    int (*monitor_shown)();
    void (*pad_refresh)();
    void (*stepmap_apply)(int on);
    const char* (*fxfilter_name)(int row);
    int (*fxlist_item)(int position, const char** name);
    void (*overlay_update)(int row, const uint32_t* pixels, int show);
};
void setpage_set_services_for_test(const setpage_services* s);

// A snapshot of the page state.
struct setpage_view {
    int open, sub, cursor, first, editing, saved_first;
    int list_kind, list_sel, list_first;
    int tpl_sel, tpl_first, tpl_count;
    int countdown;
};
setpage_view setpage_state();
// Entries of the current effect or name list (0 while its names are not available).
int setpage_list_size(int kind);
// Draws the page (not the picker) into a 320 x 227 buffer.
void setpage_draw(uint32_t* buffer);
// The template list entry n (1..count), or null.
const char* setpage_template_entry(int n, char* buffer, size_t size);
fpick_state* setpage_picker();
// Tests: the page closed, requests cleared, the thread's memory forgotten.
void setpage_reset_for_test();
