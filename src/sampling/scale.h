// Scale mode: the 16 Levels pads play the degrees of a scale in a key anchored on the source
// pad's root, optionally as chords and through the host's 16 Levels arpeggiator; and the Scale
// page that sets it over the Riruve screen.
#pragma once
#include "core/api.h"
#include <atomic>

namespace scale_off {
constexpr uint64_t tune_set = 0x27e4400;
constexpr uint64_t string_make = 0xf535c0;
constexpr uint64_t string_free = 0xf0a290;
constexpr uint64_t notice = 0x205c3b0;
constexpr uint64_t map = 0x21472f0;
constexpr uint64_t arp_site = 0x211a500, arp = 0x1a39c00;
constexpr uint64_t chord_pad_site = 0x1e27550, play = 0x211b090;
constexpr uint64_t chord_nr_site = 0x211a5d0, nrsend = 0x211a230;
constexpr uint64_t rec_close_site = 0x21188e0, rec_close = 0x20e4da0;
constexpr uint64_t cycle = 0x1542030;
constexpr uint64_t button = 0x1542260;
constexpr uint64_t light = 0x1545930;
constexpr uint64_t colour_site = 0x154597c, colour = 0x1a4c9d0;
constexpr uint64_t lit_vt = 0x6e10a60;
// 16 Levels object.
constexpr uint64_t lv_word52 = 52, lv_mode = 136, lv_flags = 672, lv_source = 260, lv_arp = 760;
// Objects handed to the cycle and button hooks.
constexpr uint64_t obj_levels = 80, obj_sound = 72, obj_notice = 104;
constexpr uint64_t lit_levels = 232;
constexpr uint64_t program_notes = 4776;
} // namespace scale_off

struct scale_def {
    const char* name;
    int n;
    int off[12];
};
struct chord_type {
    const char* name;
    int count;
    int steps[4];
};
struct chord_quality {
    uint32_t mask;
    const char* suffix;
};
extern const scale_def k_scales[10];
extern const chord_type k_chords[10];
extern const char* const k_arp_names[9];
extern const char* const k_scale_note_names[12];
extern const chord_quality k_chord_qualities[22];
// Values per setting 0-7 (the wheel's range and the takeover's steps).
extern const int k_scale_counts[8];

enum { SC_ON, SC_KEY, SC_TYPE, SC_OCT, SC_CHORD, SC_ARP, SC_ARPOCTS, SC_GRID };

ZOV_WEAK void scale_init(uint64_t base);
ZOV_WEAK int scale_ui_cc(int controller, int value, int shift);
ZOV_WEAK int scale_note(int note, int velocity, int shift);
ZOV_WEAK void scale_ui_shift(int held);

ZOV_API uint64_t scale_map_hook(uint64_t levels, uint64_t pad, uint64_t event);
ZOV_API uint64_t scale_arp_hook(uint64_t arp, uint64_t index, uint64_t a2, uint64_t a3,
                                uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t scale_chord_pad_hook(uint64_t a, uint64_t b, uint64_t event, uint64_t d,
                                      uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t scale_chord_nr_hook(uint64_t a, uint64_t b, uint64_t c, uint64_t d,
                                     uint64_t event, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t scale_rec_close_hook(uint64_t a, uint64_t b, uint64_t c, uint64_t note,
                                      uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t scale_cycle_hook(uint64_t obj);
ZOV_API uint64_t scale_button_hook(uint64_t obj);
ZOV_API uint64_t scale_light_hook(uint64_t lit);
ZOV_API uint64_t scale_colour_hook(uint64_t colour, uint64_t a1, uint64_t a2, uint64_t a3,
                                   uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);

// Tune (semitones) of degree p with the live settings and root, not clamped.
int scale_base(int p);
int scale_chord_tone_tune(int p, int step);
// Live copies, root and the 16 Levels objects, shared with the page.
int scale_setting(int i);
void scale_setting_store(int i, int v);
int scale_root();
int scale_source_note();
uint64_t scale_levels();
uint64_t scale_levels_page();
// One pass of the module thread: root refresh, settings save, page drawing.
void scale_tick();
void scale_root_refresh();
bool scale_page_active();
void scale_page_draw();
// The grid cell's texts for pad i (chord name empty without a chord).
void scale_cell_texts(int i, int* note, char* chord, int chord_size, char* note_text, int size);
int64_t scale_now_ms();
int64_t scale_last_change();
void scale_mark_change();

// Tests: base and host functions at base + offset, settings from the store, no hooks or thread.
void scale_attach_for_test(uint64_t base);
void scale_reset_for_test();
void scale_set_clock_for_test(int64_t (*now_ms)());
void scale_page_reset_for_test();
