// Inside the mixer views: the selection state that input and drawing share.
#pragma once
#include "padmix/mixmeter.h"

#include <atomic>

struct mixview_state {
    std::atomic<int> selected{0};
    std::atomic<int> count{0};
    std::atomic<int> wheel_volume{0};
    int remembered_kind = -1;
    int remembered_number = 0;
};
extern mixview_state g_mv[3]; // by view; 0 unused

struct mixview_frame_sel {
    int count;
    int selected;
    int valid;
    int wheel;
    int page;
};
// The frame's first step; the frame's snapshot copy is filled.
void mixview_select(int view, int first, strip_snapshot* snap, mixview_frame_sel* out);
// After drawing: what the next frame compares with.
void mixview_selected_done(int view, const strip_snapshot* snap, const mixview_frame_sel& sel);
// What the previous frame drew with; a view change sets them to -1 and asks for a new meter
// drawing.
struct mixview_last {
    int view;
    int index, shift, count, wheel;
    int forget_meters;
};
extern mixview_last g_mvl;

// Tests: every view back to its first state.
void mixview_test_reset();
// Tests: a row's pixels as last drawn (26, 27, 28, 33), and the drawing caches forgotten.
const uint32_t* mixview_test_pixels(int row);
void mixview_test_forget();
