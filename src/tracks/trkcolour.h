// The track colour palette: 24 named colours, the order new tracks take them in, and the small
// functions that read, set, name, dim and pick track colours.
#pragma once
#include "core/api.h"

constexpr int k_palette_size = 24;
constexpr int k_new_track_order = 22;
constexpr uint64_t k_trkcolour_setter_off = 0x13b3740;

struct palette_entry {
    uint32_t rgb;
    const char* name;
};

extern "C" __attribute__((visibility("default"))) const palette_entry track_palette[k_palette_size];

ZOV_WEAK void trkcolour_init(uint64_t base);
ZOV_API uint32_t track_colour(uint64_t track);
ZOV_API int track_colour_index(uint32_t colour);
ZOV_API const char* track_colour_name(int index);
ZOV_API uint32_t track_colour_rgb(int index);
ZOV_WEAK uint32_t colour_scale(uint32_t colour, float factor);
ZOV_API int track_colour_set(uint64_t track, uint32_t colour);
ZOV_API uint32_t track_colour_next_unused(uint32_t source);
