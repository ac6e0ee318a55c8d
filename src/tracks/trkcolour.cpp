// The track colour palette and the track colour functions.
#include "tracks/trkcolour.h"

#include "core/padroute.h"
#include "core/peek.h"

#include <atomic>

namespace {

using colour_setter_fn = void (*)(uint64_t holder, uint32_t colour);
// Null until trkcolour_init gets a base; until then track_colour_set refuses each call.
std::atomic<colour_setter_fn> g_setter{nullptr};

// Orange and Grey are left out: they read badly next to Fire and the host's own grey.
constexpr int k_order[k_new_track_order] = {0,  14, 8,  20, 4,  13, 22, 3,  18, 11, 23,
                                            7,  15, 5,  19, 12, 21, 2,  17, 9,  6,  10};

// Types 7 to 11 count as buses, which track_colour_set leaves alone.
bool is_bus(uint64_t track) {
    const uint32_t type = zov_peek_u32(track + 3008, 0);
    return type >= 7 && type <= 11;
}

// Looks for the track among the project's own pointers, so that a stale or foreign address is
// turned down before the setter writes through it. An empty or unordered range gives false.
bool in_project(uint64_t project, uint64_t track) {
    const uint64_t list = zov_peek_ptr(project + 4744);
    if (!list) return false;
    const uint64_t b = zov_peek_ptr(list + 96), e = zov_peek_ptr(list + 104);
    if (!b || e < b) return false;
    // A corrupt list ends the walk: no project holds more than a few hundred tracks.
    for (uint64_t p = b, n = 0; p < e && n < 1024; p += 8, n++)
        if (zov_peek_ptr(p) == track) return true;
    return false;
}

} // namespace

// k_order holds positions in this table, so moving an entry changes which colours new tracks take.
extern "C" const palette_entry track_palette[k_palette_size] = {
    {0xff0000, "Fire"},     {0xff6d17, "Orange"},  {0xff4400, "Tangerine"}, {0xff8800, "Apricot"},
    {0xecec24, "Yellow"},   {0xffd500, "Canary"},  {0xe6ff00, "Lemon"},     {0xa2ff00, "Chartreuse"},
    {0x55ff00, "Neon"},     {0x11ff00, "Lime"},    {0x00ff33, "Clover"},    {0x00ff80, "Sea"},
    {0x00ffc4, "Mint"},     {0x00f7ff, "Cyan"},    {0x00aaff, "Sky"},       {0x0066ff, "Azure"},
    {0xa2a9ad, "Grey"},     {0x0022ff, "Midnight"}, {0x5200ff, "Indigo"},   {0x6f00ff, "Violet"},
    {0xb200ff, "Grape"},    {0xff00ff, "Fuschia"}, {0xff00bb, "Magenta"},   {0xff0077, "Coral"},
};

void trkcolour_init(uint64_t base) {
    g_setter.store(base ? reinterpret_cast<colour_setter_fn>(base + k_trkcolour_setter_off)
                        : nullptr);
}

uint32_t track_colour(uint64_t track) {
    if (!track) return 0;
    return zov_peek_u32(track + 2904, 0) & 0xffffff;
}

// Needs an exact match of the whole value, so bits above the low 24 must be clear. A colour
// outside the palette gives -1, which track_colour_name turns into "Custom".
int track_colour_index(uint32_t colour) {
    for (int i = 0; i < k_palette_size; i++)
        if (track_palette[i].rgb == colour) return i;
    return -1;
}

const char* track_colour_name(int index) {
    if (index < 0 || index >= k_palette_size) return "Custom";
    return track_palette[index].name;
}

uint32_t track_colour_rgb(int index) {
    if (index < 0 || index >= k_palette_size) return 0;
    return track_palette[index].rgb;
}

// Each channel is scaled, truncated and capped at 255. 0xff8800 at 0.5 gives 127, 68 and 0, that
// is 0x7f4400.
uint32_t colour_scale(uint32_t colour, float factor) {
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const float v = (float)((colour >> shift) & 0xff) * factor;
        // A negative or NaN factor gives black rather than an undefined conversion.
        uint32_t c = !(v > 0.0f) ? 0u : v >= 255.0f ? 255u : (uint32_t)v;
        out |= c << shift;
    }
    return out;
}

int track_colour_set(uint64_t track, uint32_t colour) {
    const colour_setter_fn set = g_setter.load();
    const uint64_t project = padroute_project();
    // Everything is checked before the host is called: a bound setter, an open project, and a
    // track that belongs to it and is no bus.
    if (!set || !project || !track || !in_project(project, track) || is_bus(track)) return 0;
    // The setter takes the colour's holder at 2824, while the value itself is read at 2904. An
    // equal colour skips the call but still returns 1.
    if (((zov_peek_u32(track + 2904, 0) ^ colour) & 0xffffff) != 0)
        set(track + 2824, colour & 0xffffff);
    return 1;
}

// Takes the first colour in k_order that no drum track has. With tracks in Fire and Sky, the first
// two of the order, the answer is Neon.
uint32_t track_colour_next_unused(uint32_t source) {
    uint64_t tracks[k_drum_tracks_max] = {};
    int n = padroute_drum_tracks(tracks);
    if (n < 0) n = 0;
    if (n > k_drum_tracks_max) n = k_drum_tracks_max;
    for (int k = 0; k < k_new_track_order; k++) {
        const uint32_t c = track_palette[k_order[k]].rgb;
        bool used = false;
        for (int i = 0; i < n && !used; i++) used = track_colour(tracks[i]) == c;
        if (!used) return c;
    }
    // All colours are taken: use the one after the source's in the order, wrapping at the end.
    // Fire gives Sky, and Clover, the last, gives Fire. A source outside the order falls through
    // to Fire.
    const uint32_t s = source & 0xffffff;
    for (int k = 0; k < k_new_track_order; k++)
        if (track_palette[k_order[k]].rgb == s)
            return track_palette[k_order[(k + 1) % k_new_track_order]].rgb;
    return track_palette[k_order[0]].rgb;
}
