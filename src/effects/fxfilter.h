// Effect filter: the host's Knob FX type picker steps over the types switched off in the
// settings, and its list is drawn again with only the types left (and a group icon per row).
#pragma once
#include "core/api.h"

namespace fxfilter_off {
constexpr uint64_t vt_picker = 0x6E1D890;  // the Knob FX type picker screen
constexpr uint64_t vt_knobfx = 0x6D8E1E0;  // DO50KnobFxInserts
constexpr uint64_t turn = 0x1616E00;       // picker turn handler (screen, flags, delta)
constexpr uint64_t encoder = 0x3B72190;    // picker list encoder (encoder object, delta)
constexpr uint64_t screen_flags = 0xA8;    // u32, bit 1 visible
constexpr uint64_t screen_knobfx = 0x108;  // its Knob FX object
constexpr uint64_t screen_list = 0x7B8;    // its list object
constexpr uint64_t screen_encoder = 0x6F8; // where the list encoder lives in the screen
constexpr uint64_t encoder_list = 0xC0;    // the encoder's list object
constexpr uint64_t list_cursor = 0x98;     // u32 cursor row
constexpr uint64_t list_flags = 0x38;      // u32, bit 8 the list wraps
constexpr uint64_t knobfx_row = 0x98;      // Knob FX object: u32 current row
constexpr uint64_t table_begin = 0x180;    // Knob FX object: table begin / end
constexpr uint64_t table_end = 0x188;
} // namespace fxfilter_off

constexpr int k_fxfilter_rows = 28;
constexpr uint64_t k_fxfilter_table_bytes = 28 * 344;
constexpr int k_fxfilter_icon_w = 26, k_fxfilter_icon_h = 22;
constexpr int k_fxfilter_list_w = 320, k_fxfilter_list_h = 164;

using fxfilter_turn_fn = uint64_t (*)(uint64_t screen, uint64_t flags, int delta);
using fxfilter_encoder_fn = uint64_t (*)(uint64_t object, int delta);

ZOV_WEAK void fxfilter_init(uint64_t base);
ZOV_WEAK uint64_t fxfilter_knobfx();
ZOV_WEAK int fxfilter_step(int row, int steps, int wrap);
ZOV_WEAK void fxfilter_icon(uint32_t* buffer, int width, int height, int origin_x, int origin_y,
                            int group, int x, int y, uint32_t colour);

// The wraps on the picker's two step handlers.
ZOV_API uint64_t fxfilter_turn(uint64_t screen, uint64_t flags, int delta);
ZOV_API uint64_t fxfilter_encoder(uint64_t object, int delta);

// One pass of the list thread.
void fxfilter_list_pass();
// The coverage of one group icon (1..6), 26 x 22 bytes row by row; null for other groups.
const uint8_t* fxfilter_icon_coverage(int group);

// Tests: what the module asks of other modules (null entries: the linked module's own).
struct fxfilter_services {
    uint64_t (*screen_object)(uint64_t vt_off);
    int (*other_screen_active)(uint64_t screen);
    uint64_t (*knobfx_object)();
    int (*kfxpick_shown)();
    int (*kfxpick_target)(int row);
    const char* (*name)(int row);
    int (*group)(int row);
};
void fxfilter_set_services_for_test(const fxfilter_services* s);
// Tests: the base and both stock handlers as placed wraps would give them, the list forgotten;
// the list thread (if started) stays idle while paused.
void fxfilter_attach_for_test(uint64_t base, fxfilter_turn_fn turn, fxfilter_encoder_fn encoder);
void fxfilter_pause_for_test(int paused);
// Tests: the last picture handed to row 12, the scroll position, and whether rows 12 and 13 are on.
const uint32_t* fxfilter_picture();
int fxfilter_scroll();
int fxfilter_list_shown();
int fxfilter_header_shown();
