// The compositor's fixed layer set: 57 layers bottom to top, and which layer each row names.
#pragma once
#include <cstdint>

enum overlay_kind : uint8_t { OVK_BLIT, OVK_BAND, OVK_VOLUME, OVK_PAINT };

// Which owner's paint function a Paint layer calls.
enum overlay_paint_id : uint8_t {
    OVP_NONE,
    OVP_RSUI,
    OVP_TSEQ,
    OVP_OVERDUB,
    OVP_SETTINGS_B2,
    OVP_TAIL_MARKER,
    OVP_EXPORT_B3,
    OVP_ERASEALL_B2,
    OVP_ERASEALL_MSG,
    OVP_COUNT,
};

struct overlay_layer_def {
    int16_t row; // -1: reached by no row (the audition volume bar)
    int16_t x, y, w, h;
    overlay_kind kind;
    overlay_paint_id paint;
};

constexpr int k_overlay_layers = 57;
constexpr int k_overlay_rows = 56;
constexpr int k_overlay_volume_z = 1;

inline constexpr overlay_layer_def k_layer_defs[k_overlay_layers] = {
    {23, 0, 13, 320, 227, OVK_BAND, OVP_NONE},        // step screen page (live test)
    {-1, 228, 213, 74, 21, OVK_VOLUME, OVP_NONE},     // audition volume bar
    {0, 0, 0, 320, 13, OVK_BLIT, OVP_NONE},           // monitor bar
    {1, 0, 13, 320, 227, OVK_BLIT, OVP_NONE},         // settings page
    {2, 106, 13, 214, 22, OVK_PAINT, OVP_RSUI},       // resample B2/B3 boxes
    {3, 0, 46, 320, 26, OVK_BLIT, OVP_NONE},          // resample message line
    {43, 12, 164, 296, 22, OVK_BLIT, OVP_NONE},       // resample print line
    {50, 8, 210, 92, 28, OVK_BLIT, OVP_NONE},         // resample Tail knob
    {4, 106, 13, 107, 22, OVK_PAINT, OVP_TSEQ},       // To Seq label
    {11, 213, 13, 107, 22, OVK_PAINT, OVP_OVERDUB},   // Looper label
    {5, 119, 9, 172, 28, OVK_PAINT, OVP_SETTINGS_B2}, // Settings tab
    {6, 214, 13, 106, 27, OVK_BLIT, OVP_NONE},        // EQ B3 tab
    {7, 0, 76, 320, 164, OVK_BLIT, OVP_NONE},         // EQ body
    {8, 240, 32, 52, 5, OVK_BLIT, OVP_NONE},          // EQ switch
    {13, 118, 15, 84, 18, OVK_BLIT, OVP_NONE},        // effect filter B2
    {14, 214, 200, 92, 40, OVK_BLIT, OVP_NONE},       // chop Link label
    {51, 214, 200, 92, 40, OVK_BLIT, OVP_NONE},       // stereo label
    {48, 6, 200, 300, 40, OVK_BLIT, OVP_NONE},        // Riruve Select pads label
    {17, 8, 212, 92, 26, OVK_BLIT, OVP_NONE},         // keys mode label
    {16, 0, 200, 320, 40, OVK_BLIT, OVP_NONE},        // scale knob row
    {18, 0, 200, 320, 40, OVK_BLIT, OVP_NONE},        // tail knob row
    {19, 14, 82, 292, 114, OVK_PAINT, OVP_TAIL_MARKER}, // tail markers
    {20, 0, 76, 320, 124, OVK_BLIT, OVP_NONE},        // scale body
    {21, 106, 6, 107, 32, OVK_BLIT, OVP_NONE},        // scale Grid label
    {38, 0, 9, 320, 31, OVK_BLIT, OVP_NONE},          // export/save-folder top bar
    {39, 0, 40, 320, 160, OVK_BLIT, OVP_NONE},        // export/save-folder body
    {40, 0, 200, 320, 40, OVK_BLIT, OVP_NONE},        // export/save-folder bottom rows
    {41, 214, 9, 106, 21, OVK_PAINT, OVP_EXPORT_B3},  // Export label on B3
    {22, 309, 230, 8, 8, OVK_BLIT, OVP_NONE},         // browser SHIFT arrow
    {26, 0, 9, 320, 31, OVK_BLIT, OVP_NONE},          // Pad Mix top bar (live test)
    {27, 0, 40, 320, 160, OVK_BLIT, OVP_NONE},        // Pad Mix body (live test)
    {33, 0, 70, 320, 106, OVK_BLIT, OVP_NONE},        // Pad Mix strips (live test)
    {28, 0, 200, 320, 40, OVK_BLIT, OVP_NONE},        // Pad Mix knob row (live test)
    {29, 106, 9, 107, 28, OVK_BLIT, OVP_NONE},        // Pad Mix B2
    {42, 213, 9, 107, 28, OVK_BLIT, OVP_NONE},        // Pad Mix B3
    {49, 213, 9, 107, 28, OVK_BLIT, OVP_NONE},        // New Folder on B3
    {52, 106, 9, 107, 28, OVK_BLIT, OVP_NONE},        // Song Clear All
    {30, 0, 9, 320, 31, OVK_BLIT, OVP_NONE},          // track-mute top bar
    {31, 0, 40, 320, 160, OVK_BLIT, OVP_NONE},        // track-mute grid
    {32, 0, 200, 320, 40, OVK_BLIT, OVP_NONE},        // track-mute knob row
    {44, 0, 9, 320, 31, OVK_BLIT, OVP_NONE},          // selection grid top bar
    {45, 106, 9, 107, 31, OVK_BLIT, OVP_NONE},        // selection grid tab
    {46, 0, 40, 320, 160, OVK_BLIT, OVP_NONE},        // selection grid
    {47, 0, 200, 320, 40, OVK_BLIT, OVP_NONE},        // selection grid knob row
    {37, 0, 206, 100, 32, OVK_BLIT, OVP_NONE},        // name presets colour knob
    {34, 0, 13, 320, 27, OVK_BLIT, OVP_NONE},         // name presets top bar
    {35, 0, 40, 320, 160, OVK_BLIT, OVP_NONE},        // name presets list
    {36, 0, 200, 320, 40, OVK_BLIT, OVP_NONE},        // name presets knob row
    {53, 0, 9, 320, 31, OVK_BLIT, OVP_NONE},          // tuner top bar
    {54, 0, 40, 320, 160, OVK_BLIT, OVP_NONE},        // tuner body
    {55, 0, 200, 320, 40, OVK_BLIT, OVP_NONE},        // tuner knob row
    {12, 0, 38, 320, 164, OVK_BLIT, OVP_NONE},        // effect filter list
    {15, 0, 4, 320, 236, OVK_BLIT, OVP_NONE},         // dialog box
    {9, 115, 15, 88, 18, OVK_PAINT, OVP_ERASEALL_B2}, // erase-all B2 caption
    {10, 20, 136, 290, 50, OVK_PAINT, OVP_ERASEALL_MSG}, // erase-all message
    {24, 115, 15, 88, 18, OVK_BLIT, OVP_NONE},        // step screen Page label
    {25, 106, 13, 107, 22, OVK_BLIT, OVP_NONE},       // fader menu Step label
};

// Pixels of all layers' rectangles together (sizes one picture or save buffer per layer).
constexpr uint32_t rows_total_area() {
    uint32_t n = 0;
    for (const auto& d : k_layer_defs) n += (uint32_t)d.w * (uint32_t)d.h;
    return n;
}
// Pixels of the layers that keep a picture of their own (Blit and Band).
constexpr uint32_t rows_picture_area() {
    uint32_t n = 0;
    for (const auto& d : k_layer_defs)
        if (d.kind == OVK_BLIT || d.kind == OVK_BAND) n += (uint32_t)d.w * (uint32_t)d.h;
    return n;
}

// The layer (z) a row names, -1 for rows above 55.
int rows_layer_of(int row);

using overlay_paint_fn = void (*)(uint32_t* pixels, int stride, int height);
// The owner's paint function for a Paint layer, null while the owner is not linked.
overlay_paint_fn rows_paint_of(int z);
// Defined by the wiring: the owner's paint function of each paint id (null for OVP_NONE).
extern const overlay_paint_fn overlay_paints[OVP_COUNT];
