// What the Settings page's input side, drawing and thread share: atomics set by the input thread,
// the template list under the template lock, and the picker owned by the settings thread.
#pragma once
#include "screen/setpage.h"
#include "screen/settings_store.h"

#include <atomic>

struct setpage_shared {
    std::atomic<int> open, sub, cursor, first, editing, saved_first;
    std::atomic<int> list_kind, list_sel, list_first;
    std::atomic<int> tpl_sel, tpl_first;
    // Requests for the settings thread.
    std::atomic<int> tpl_choice; // entry + 1, 0 none
    std::atomic<int> picker_req, rescan_req, countdown;
    std::atomic<int> picker_head; // the picker header's flags, for the display thread's paint
    std::atomic<uint8_t> marks[128];
    // The template list; paths under the template lock, the count also readable without it.
    std::atomic<int> tpl_count;
    char tpl[k_setpage_templates][k_template_max + 1];
    fpick_state picker;
};
extern setpage_shared g_page;
extern setpage_services g_page_svc;

constexpr int k_main_first = 0, k_main_last = 46, k_short_first = 47, k_short_last = 61;

inline bool setpage_other_over(const setpage_services& s) {
    if (!s.other_screen_active) return false;
    uint64_t obj = s.midicfg_object ? s.midicfg_object() : 0;
    return s.other_screen_active(obj) != 0;
}
inline bool setpage_mc_shown(const setpage_services& s) {
    return s.midi_config_active && s.midi_config_active() != 0;
}
// Opens the page on the main list, cursor on Default Template.
void setpage_open();
void setpage_close();
// Preset names of the renaming feature's lists, by page list kind 1-4.
const char* setpage_preset_name(int kind, int i);
// The file name of a project path without a final ".xpj" (any case).
void setpage_project_name(const char* path, char* out, size_t size);
