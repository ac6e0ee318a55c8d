// Undo groups around drum-track edits and the redo fix-ups: what the host does not bring back
// when it redoes such a group (new tracks' colours, pads switched to Track output, the event
// sets an Explode's removal commands keep) is recorded per group and set again.
#pragma once
#include "core/api.h"

// The host's begin-group result (opaque, 24 bytes) and the history it was opened on.
struct undo_group_guard {
    uint64_t scope[3];
    uint64_t history;
};

struct pending_new_track {
    uint64_t track;
    uint64_t mask[2]; // pads switched from Master to Track output
};

struct redo_fix_entry {
    int32_t position;
    uint32_t colour;
    uint64_t mask[2];
    char name[32];
};

struct redo_fix_slot {
    uint64_t group;
    int32_t drum_tracks;
    int32_t entries;
    redo_fix_entry entry[16];
    int32_t explode;
    uint64_t cmd_bytes;
    uint64_t cmd_first;
    uint64_t cmd_last;
};
constexpr int k_redo_slots = 8;

ZOV_API undo_group_guard newtrack_group_open(uint64_t history, const char* action,
                                             const char* detail);
ZOV_API void newtrack_group_close(undo_group_guard* guard);
ZOV_API void newtrack_redo_note(uint64_t track, const uint64_t* mask);
ZOV_API void newtrack_redo_evfix();
ZOV_API void newtrack_redo_done(uint64_t history);
ZOV_WEAK void newtrack_history(uint64_t group, int direction);

// Tests: a copy of ring slot i; the pending entry count.
ZOV_API int newtrack_redo_slot(int i, redo_fix_slot* out);
ZOV_API int newtrack_pending_count();
