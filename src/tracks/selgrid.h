#pragma once
#include "core/api.h"
#include "core/records.h"

// Weak: the modules that feed and ask it link without it (their tests stand it in).
// The selection grids (1 tracks, 2 sequences) on overlay rows 44-47, drawn by their own thread.
ZOV_WEAK void selgrid_init();
// B2 (note 13) toggles a selection grid between the full grid and its tab; 1 = consumed.
ZOV_WEAK int selgrid_note(int note, int velocity);
// The kind whose grid or tab is on screen (0 none).
ZOV_WEAK int selgrid_shown();
// A new record for kind 1 or 2; the thread redraws only when it differs from the stored one.
ZOV_WEAK void selgrid_set(int kind, const track_grid* record);

// Tests: neighbours replaced by stand-ins (null members: the real ones).
struct selgrid_peers {
    void (*next_poll)();
    void (*seqpads_poll)();
    int (*grid_kind)();
    int (*grid_mode)(int which);
    int (*grid_shown)(int which);
    void (*set_grid_shown)(int which, int shown);
    void (*grid_used)(int kind);
    int (*message)();
    int (*note_repeat)();
    int (*knob_fx)();
    void (*overlay)(int row, const uint32_t* pixels, int show);
};
void selgrid_attach_for_test(const selgrid_peers* peers);
// One pass of the drawing thread.
void selgrid_pass_for_test();
// The full-screen buffer the last redraw drew into (320 x 240).
const uint32_t* selgrid_frame_for_test();
