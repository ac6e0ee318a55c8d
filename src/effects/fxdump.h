// The effect catalogue: the host's plug-in list and Knob FX table read safely, the four added
// effects the table lacks, the name and group of each table row, and the lookups over them.
#pragma once
#include "core/api.h"

namespace fx_uid {
constexpr uint32_t pad_fx = 0x5043746c;
constexpr uint32_t flex_beat = 0x464c4250;
constexpr uint32_t color_comp = 0x43434d50;
constexpr uint32_t color_comp2 = 0x43436d70;
constexpr uint32_t lp_filter = 0x41435662;
constexpr uint32_t studio_comp = 0x61464370;
constexpr uint32_t mother_ducker = 0x41437654;
constexpr uint32_t ducker_input = 0x41435654;
constexpr uint32_t stereo_width = 0x61465357;
} // namespace fx_uid

namespace fxdump_off {
constexpr uint64_t scanner_vt = 0x6e77eb0;
constexpr uint64_t release = 0xf0a290;
} // namespace fxdump_off

constexpr int k_fx_rows = 28;     // rows of the host's Knob FX table the name table covers
constexpr int k_fx_entries = 32;  // rows plus the added effects
constexpr int k_fx_row_bytes = 344;

struct fx_preset_pair {
    uint32_t id;
    float value;
};

struct fx_pick_item {
    uint32_t uid;
    int32_t row; // 0..27, or -10..-13 for an added effect
    uint32_t group;
    char name[24];
};
static_assert(sizeof(fx_pick_item) == 36, "36-byte pick item");

struct fx_row_info {
    char name[24];
    int32_t ids[6];
    char names[6][16];
};
static_assert(sizeof(fx_row_info) == 144, "144-byte row info");

ZOV_WEAK uint32_t fxdump_effect_id(uint64_t base, uint32_t uid);
// How many effects the plug-in list holds (ids 1 to that count); 0 when it cannot be read.
ZOV_API uint32_t fxdump_effect_total(uint64_t base);
ZOV_WEAK int fxlist_item(int position, const char** name);
ZOV_API int fxlist_get(uint64_t knobfx, fx_pick_item* items, int capacity);
ZOV_WEAK int fxlist_preset(uint64_t knobfx, const fx_pick_item* item, fx_preset_pair* out,
                           int capacity);
ZOV_API int fxmap_rows(uint64_t knobfx, uint32_t uid, int* rows, int capacity);
ZOV_API int fxmap_get(uint64_t knobfx, uint32_t uid, fx_row_info* info);
ZOV_WEAK int fxmap_get_row(uint64_t knobfx, int row, fx_row_info* info);
ZOV_API const char* fxfilter_name(int row);
ZOV_WEAK int fxfilter_group(int row);

// A descriptor record as the host's descriptor functions return it by value: room for the
// longest one read here.
constexpr unsigned k_fx_descriptor_bytes = 1024;
ZOV_API uint32_t knobfx_uid(uint64_t effect);
ZOV_API int knobfx_perf_of(uint32_t uid);
ZOV_WEAK void fxdump_run(uint64_t base);
ZOV_WEAK void fxdump_kfx(uint64_t base, uint64_t knobfx);

// Inside the effects modules: the host text rule into out[64], the uid's text form into out[5],
// the row count of a Knob FX table (0 when it is not valid), and the base the uid reads use.
void fx_host_text(uint64_t ptr, char out[64]);
void fx_uid_text(uint32_t uid, char out[5]);
int fx_table_rows(uint64_t knobfx);
void fxdump_set_base(uint64_t base);
// Tests: forget the cached plug-in manager.
void fxdump_test_reset();
