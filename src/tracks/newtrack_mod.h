// Inside the track-edit modules (newtrack, undo groups, explode, erase pad, mute flags, song
// extras): host offsets, the neighbours they ask and small shared helpers.
#pragma once
#include "core/api.h"
#include "core/hostcall.h"
#include "core/records.h"

struct sidecar_pad_mask;
struct route_record;

namespace nt_off {
constexpr uint64_t dup_track = 0x19619e0;
constexpr uint64_t delete_tracks = 0x195fb20;
constexpr uint64_t move_track = 0x195aa10;
constexpr uint64_t rename_track = 0x195abc0;
constexpr uint64_t name_prop_set = 0x13bf450;
constexpr uint64_t track_param = 0x195d730;
constexpr uint64_t bool_prop_set = 0x13904f0;
constexpr uint64_t prog_reset1 = 0x1950720;
constexpr uint64_t prog_reset2 = 0x19d3140;
constexpr uint64_t pool_index = 0x29265b0;
constexpr uint64_t prog_lookup = 0x29045f0;
constexpr uint64_t layer_sample = 0x2812f10;
constexpr uint64_t loop_pos_set = 0x2813600;
constexpr uint64_t string_assign = 0xf1c6f0;
constexpr uint64_t ltc = 0x19bca90;
constexpr uint64_t csp = 0x143be40;
constexpr uint64_t tp_site = 0x1870e48;
constexpr uint64_t tp_callee = 0x1899630;
constexpr uint64_t tpf_site = 0x18707c4;
constexpr uint64_t tpf_callee = 0x189d990;
constexpr uint64_t loop_site = 0x1986ec4;
constexpr uint64_t loop_callee = 0x28709e0;
constexpr uint64_t load_kit_vt = 0x6e435d8;
constexpr uint64_t drum_vt = 0x6ec6860;
constexpr uint64_t sequencer_vt = 0x6e7f2d0;
// undo groups
constexpr uint64_t composite_vt = 0x6e43a70;
constexpr uint64_t removal_vt = 0x6e43f50;
constexpr uint64_t event_list = 0x2957ae0;
constexpr uint64_t tree_erase = 0x19d5440;
// explode
constexpr uint64_t explode = 0x19680a0;
constexpr uint64_t pad_param = 0x28c6510;
constexpr uint64_t swing_set = 0x194f4c0;
// song screen
constexpr uint64_t song_vt = 0x6e24a00;
constexpr uint64_t song_reset = 0x19a3a40;
constexpr uint64_t pad_handler = 0x159f010;
constexpr uint64_t bpm_site = 0x16a0f80;
constexpr uint64_t bpm_callee = 0xf1f260;
} // namespace nt_off

// The neighbours, by default the real functions (a null is skipped); tests put fakes in.
struct nt_services {
    uint64_t (*project)();
    uint64_t (*do50)();
    uint64_t (*setter)();
    uint64_t (*eraser)();
    int (*question)();
    int (*popup)(const char* title, const char* text);
    uint64_t (*last_group)(uint64_t history);
    int (*dialog_ask)(const dialog_request* request);
    int (*dialog_open)();
    void (*seen_update)();
    void (*seen_rekey)();
    void (*trksel_refresh)();
    void (*midiout_sync)();
    void (*midiout_release)(uint64_t program);
    int (*klink_ok)(uint64_t target);
    void (*bus_automode)();
    int (*slot_copy)(uint64_t chain, int slot, uint64_t destination, int all_on);
    int (*submix_count)();
    uint64_t (*submix)(int i);
    void (*padname_drop)(const char* track);
    void (*padname_copy)(const char* from, const char* to, const sidecar_pad_mask* mask);
    int (*pad_has_sample)(uint64_t program, int pad);
    int (*ask_erase_pad)();
    int (*song_quick_add)();
    int64_t (*playhead)(int* playing);
    uint64_t (*screen_object)(uint64_t vt);
    int (*screen_shown)(uint64_t vt);
    int (*other_screen)(uint64_t object);
    void (*overlay)(int row, const uint32_t* pixels, int show);
    void (*button_to_stock)(uint64_t parser, int note, int velocity);
    int (*erase_held)();
    uint64_t (*parser)();
    uint64_t (*route)(route_record* record, int type, int index);
};
extern nt_services g_nt_svc;
ZOV_API void newtrack_set_services_for_test(const nt_services* s);
// Tests: the module as at load, started on base with the owner guard given (no hooks placed).
ZOV_API void newtrack_test_start(uint64_t base, int owner_guard);
// Tests: the stock functions the two Load Kit wraps call through (0: none).
ZOV_API void newtrack_kit_test_set(uint64_t ltc_stock, uint64_t csp_stock);

// Safe reads.
uint64_t nt_ptr(uint64_t a);
int32_t nt_i32(uint64_t a, int32_t dflt = 0);
// A host string's text (at most size - 1 bytes), "" when unreadable; 0 when it could not be read.
int nt_text(uint64_t string_at, char* out, size_t size);
// 1 when the track's name is shorter than k_name_max bytes: pad names are kept only under such
// names (a longer one, cut, would name another track's pad names).
constexpr uint64_t k_name_max = 64;
int nt_name_fits(uint64_t track);
// The host base the modules were started with (0: off).
uint64_t nt_base();
// The drum program of a track, 0 when the track has none.
uint64_t nt_drum_program(uint64_t track);
// The host command target, 0 when the setter is not found.
uint64_t nt_target();
// Position of a track in the drum-track list, -1 when not one.
int nt_drum_index(uint64_t track, const uint64_t* tracks, int n);
// The context check of the track edits (logged); 1 passes.
int nt_context_check(uint64_t* target_out, uint64_t* ports_out);
// Host calls of the track edits.
void nt_rename(uint64_t target, uint64_t track, const char* name);
void nt_set_param(uint64_t target, uint64_t object, uint32_t parameter, float value);
void nt_bool_set(uint64_t property, int value);
// Bits of a 128-bit pad mask.
inline void nt_mask_set(uint64_t* m, int pad) { m[pad >> 6] |= 1ull << (pad & 63); }
inline int nt_mask_has(const uint64_t* m, int pad) { return (int)((m[pad >> 6] >> (pad & 63)) & 1); }

// Internal entry points between the files.
void undogrp_reset();
void clearpad_reset();
void songclr_reset();
void explode_reset();
// 1 when the pad's route is Master and was set to Track.
ZOV_API int explode_pad_to_track(uint64_t program, int pad);
