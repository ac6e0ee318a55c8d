// The side file: per-project values the host's project file has no room for, kept in one model
// that always belongs to the live project and mirrored in "_[ProjectData]/.tandrel" beside it.
#pragma once
#include "core/api.h"

constexpr int k_sidecar_params = 64;
constexpr int k_sidecar_padnames = 512;
constexpr int k_sidecar_tracks = 16;
constexpr int k_sidecar_kept = 512;
constexpr int k_sidecar_path = 1024;

// A hidden effect: its Knob FX table row, enable and parameter values in the effect's order.
struct sidecar_fx_record {
    int32_t row; // -1 none
    int32_t enable;
    int32_t count; // 0..64: how many of params mean something
    float params[k_sidecar_params];
};

struct sidecar_padname_entry {
    char track[64]; // 1..63 characters
    int32_t pad;    // 0..127
    char name[32];  // 1..31 characters
};

struct sidecar_track_entry {
    char track[64];
    int32_t midich;  // 0 none, 1..16, 17 Off
    int32_t mutegrp; // 0 none, 1..8
};

// Pads 0..127: bit n of word n/64 is pad n.
struct sidecar_pad_mask {
    uint64_t w[2];
};

struct sidecar_state {
    int32_t kfx;          // -2 absent, -1 off, 0..3 master slot, 4 or more hidden
    int32_t row[3];       // Pad FX, Flex Beat, Color Comp: -2 absent, 0 off, 1 insert, 2 hidden
    int32_t present[2];   // hidden-effect record 0 (Knob FX) / 1 (Color Comp) holds data
    sidecar_fx_record fx[2];
    char kept[k_sidecar_kept]; // lines of keys we do not know, verbatim, each ending in LF
    int32_t kept_len;
    int32_t padname_count;
    sidecar_padname_entry padnames[k_sidecar_padnames];
    int32_t track_count;
    sidecar_track_entry tracks[k_sidecar_tracks];
    int32_t submix[8]; // mute group 0..8 of submix 1..8
};

// Getters: never block, work whether or not the module is on.
ZOV_API int sidecar_kfx();
ZOV_API int sidecar_row(int kind);
ZOV_API const sidecar_fx_record* sidecar_fx(int i);
ZOV_API const char* sidecar_padname(const char* track, int pad);
ZOV_API int sidecar_midich(const char* track);
ZOV_API int sidecar_mutegrp(const char* track);
ZOV_API int sidecar_submixgrp(int n);
ZOV_API int sidecar_busy();
ZOV_API int sidecar_save_hooked();
ZOV_API uint64_t sidecar_project();
ZOV_WEAK const char* sidecar_live_xpj();

// Setters: refused while the module is off or a load or New runs; a change rewrites the live
// side file.
ZOV_API void sidecar_set_kfx(int v);
ZOV_API void sidecar_set_row(int kind, int state);
// A row word put back as it was before a failed move, absent (-2) included, so the row's refill
// and screen see the project as they did.
ZOV_API void sidecar_restore_row(int kind, int state);
ZOV_API void sidecar_set_fx(int i, const sidecar_fx_record* record);
ZOV_API int sidecar_set_padname(const char* track, int pad, const char* name);
ZOV_API int sidecar_set_midich(const char* track, int ch);
ZOV_API int sidecar_set_mutegrp(const char* track, int g);
ZOV_API int sidecar_set_submixgrp(int n, int g);
ZOV_API void sidecar_padname_rekey(const char* old_name, const char* new_name);
// Pad names of tracks renamed together (names may swap): all pairs move, stored once, or none
// does (refused while off or busy, or for a name that cannot be stored). 1 moved, 0 refused.
struct sidecar_rekey_pair {
    char from[64], to[64];
};
ZOV_API int sidecar_padname_rekey_all(const sidecar_rekey_pair* pairs, int n);
ZOV_API void sidecar_padname_drop(const char* track);
ZOV_API void sidecar_padname_copy(const char* from, const char* to, const sidecar_pad_mask* mask);

// Writer and reader. sidecar_write gives 1 when written (or an empty model's file deleted), 0
// when its temporary file could not be opened, -1 when the write, rename or delete failed.
ZOV_API int sidecar_write(const char* project_path);
ZOV_API void sidecar_keep_line(const char* line, size_t length);

// The three wraps of the host's project save, New and load, and the load's two halves.
ZOV_WEAK void sidecar_init(uint64_t base);
ZOV_API uint64_t sidecar_save_hook(uint64_t object, uint64_t target, uint64_t a, uint64_t b,
                                   uint64_t c);
ZOV_API void sidecar_new_hook(uint64_t object);
// Returns the host's load record through the indirect-result register: call it through a
// function pointer of the host load's own type. On AArch64 it is an assembly shim whose address is
// placed; elsewhere the record's address is the first argument and comes back as the result.
#if defined(__aarch64__)
ZOV_API void sidecar_load_hook();
#else
ZOV_API void* sidecar_load_hook(void* result, uint64_t object, uint64_t path);
#endif
ZOV_API void sidecar_load_pre(uint64_t object, uint64_t path);
ZOV_API void sidecar_load_post(uint64_t object, uint64_t path, const void* result);

namespace sidecar_off {
constexpr uint64_t save = 0x1508bc0;
constexpr uint64_t new_project = 0x1506260;
constexpr uint64_t load = 0x1506b00;
} // namespace sidecar_off

// The side-file name of a project path into out (size at least k_sidecar_path): 1 when the path
// qualifies, 0 when it does not.
int sidecar_file_name(const char* project_path, char* out);

// Tests: the model as at start-up with the module on or off; every wrap as if placed, with the
// host's own functions as the stock pointers and nothing patched.
void sidecar_reset_for_test(int on);
void sidecar_attach_for_test(uint64_t base);
int sidecar_dirty_for_test();
const sidecar_state& sidecar_model_for_test();
void sidecar_live_for_test(const char* path);
