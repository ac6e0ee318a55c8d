// The Tail page on the Riruve screen's B1 row: Tail Start and Tail Length of the pad's layer, the
// waveform markers, and the seconds of tail a resample of an instrument needs.
#pragma once
#include "core/api.h"

namespace tail_off {
constexpr uint64_t hook_b1 = 0x16674c0;
constexpr uint64_t hook_light = 0x15398d0;
constexpr uint64_t play_settings = 0x2812f10;
constexpr uint64_t label_list = 0xf667f0;
constexpr uint64_t label_release = 0xf29fb0;
constexpr uint64_t set_labels = 0x3b7e650;
constexpr uint64_t page_refresh = 0x1654b30;
constexpr uint64_t light_a = 0x221b220;
constexpr uint64_t light_b = 0x221af00;
constexpr uint64_t light_vt = 0x6e10068;
// Play settings.
constexpr uint64_t ps_region_start = 120, ps_region_end = 208, ps_length = 736, ps_start = 824;
// Riruve screen.
constexpr uint64_t sm_label_count = 932, sm_page = 936, sm_label_texts = 920;
constexpr uint64_t sm_label_widget = 400, sm_waveform = 9384;
constexpr uint64_t wave_inner = 736, inner_area = 272;
constexpr uint64_t owner_holder = 64, holder_begin = 38952, holder_end = 38960, page_slot = 96;
constexpr uint64_t widget_parent = 24, widget_x = 32, widget_y = 36, widget_w = 40, widget_h = 44;
// Instrument, layer, sample.
constexpr uint64_t instr_layers = 8936, instr_layers_end = 8944, layer_size = 2864;
constexpr uint64_t layer_sample = 1192, layer_reverse = 784;
constexpr uint64_t sample_data = 304, data_frames = 4, data_rate = 8;
// Setter -> +24 -> +184 drum program; its light list.
constexpr uint64_t setter_ctx = 24, ctx_program = 184, prog_list = 10296, prog_list_end = 10304;
} // namespace tail_off

constexpr int k_tail_id_start = 1182, k_tail_id_length = 1178;

// Weak so that a caller's tests may leave the page out; callers skip them while null.
ZOV_WEAK void tail_init(uint64_t base);
ZOV_WEAK int tail_ui_cc(int controller, int value, int erase);
ZOV_WEAK int tail_ui_note(int note, int velocity);
ZOV_WEAK int tail_render_seconds(uint64_t instrument);
ZOV_WEAK int tail_ui_open();
ZOV_WEAK void tail_marker_paint(uint32_t* pixels, int stride, int height);
// Hook handlers.
ZOV_API int tail_b1_hook(uint64_t owner, uint64_t page);
ZOV_API int tail_light_hook(uint64_t object);

// Tests: the module's thread pass, its marker as published, and a clock.
struct tail_marker {
    int valid, x, lo, hi, area_y, area_h, clip_l, clip_r;
};
void tail_thread_pass();
tail_marker tail_marker_state();
int tail_focus();
// Host values as the values job read them (-1 absent).
float tail_host_value(int control);
void tail_set_clock_for_test(int64_t (*now_ms)());
// Attach to a base (host functions only, no hooks, no thread) and forget every state.
void tail_reset_for_test(uint64_t base);
