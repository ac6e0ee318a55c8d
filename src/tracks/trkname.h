// Renaming on the borrowed name screen: tracks, submixes, sequences, pads and folders are
// renamed through the host's Save Riruve name entry; pad display names; name presets.
#pragma once
#include "core/api.h"

constexpr int k_trkname_kinds = 5;

// One preset list: its length and the full and abbreviated forms (sequences have none).
struct trkname_preset_list {
    int count;
    const char* const* full;
    const char* const* abbrev;
};
extern "C" __attribute__((visibility("default"))) const trkname_preset_list trkname_presets[4];

ZOV_WEAK void trkname_init(uint64_t base);
ZOV_WEAK void trkname_open(uint64_t manager, uint64_t object, int kind);
ZOV_WEAK void trkname_open_folder(void (*callback)(const char* name));
ZOV_WEAK void trkname_pad_post();
ZOV_WEAK int trkname_active();
ZOV_WEAK int trkname_note(int note, int velocity, int shift);
ZOV_WEAK void trkname_shift(int shift);
ZOV_WEAK int trkname_cc(int controller, int value);
ZOV_WEAK int trkname_pad_label(uint64_t track, uint64_t pad, int number, char* buf, size_t size);
ZOV_WEAK int trkname_pad_name(uint64_t program, int pad, char* buf, int size);
ZOV_WEAK uint64_t trkname_track_of_program(uint64_t program);
ZOV_WEAK void track_short(int number, char* buf, size_t size);
ZOV_API void trkname_seen_update();
ZOV_API void trkname_seen_rekey();
ZOV_WEAK void trkname_history(uint64_t group, int direction);
ZOV_API void trkname_screen_shown(uint64_t screen);
// The wraps' handlers.
ZOV_API uint64_t trkname_show_hook(uint64_t screen, uint64_t flags);
ZOV_API uint64_t trkname_show_eb_hook(uint64_t object, uint64_t flags);
ZOV_API uint64_t trkname_storage_hook(uint64_t screen, uint64_t a1, uint64_t a2, uint64_t a3);
