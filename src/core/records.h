// The records modules hand each other: one header, so each has one layout everywhere.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/uijob.h"

// An output route: (0, 0) Track, (1, i) Submix i+1, (2, 0) Master, (2, i) outputs 2i+1/2i+2.
struct route_pair {
    int32_t type;
    int32_t index;
};

// One per bound parameter, owned by its page.
struct knob_takeover {
    int32_t key;
    int32_t engaged;
    float last_pos;     // 0..1, -1 none yet
    float scaled;       // 0..1, -1 none
    float last_written; // 0..1, -1 none
    int64_t write_ms;
    float refused;      // parameter minus knob, 0 none
    int64_t refused_ms;
};

// One per physical knob as a page sees it.
struct knob_phys {
    std::atomic<int32_t> valid;
    int32_t last_raw;
    int32_t snapshot;
    int32_t index; // 0-2 K1-K3, 3 the fader
};

// Answers: 1 Cancel, 2 B2, 3 B3, 4 SHIFT+B2.
using dialog_check_fn = int (*)();
using dialog_answer_fn = void (*)(int answer);
// knob 0-2 (3-5 for the SHIFT readouts); value -1 first query, 0-127 a turn, 200/201 the wheel.
using dialog_knob_fn = void (*)(int knob, int value, char* text, int size, int* count);

struct dialog_request {
    const char* title;
    const char* line1;
    const char* line2;
    const char* line3;
    const char* b2_label;
    const char* b3_label;
    int32_t b3_highlight;
    dialog_check_fn check;
    dialog_answer_fn answer;
    int32_t no_cancel;
    int32_t hold_back;
    int32_t b2_toggles;
    const char* alt1;
    const char* alt2;
    const char* alt3;
    const char* right_title;
    const char* knob_label[3];
    dialog_knob_fn knob_fn;
    const char* shift_knob_label[3];
    knob_takeover* const* takeover; // three pointers, each may be null
    int32_t knob_style;             // 0 plain, 1 with information, 2 one line when it fits
    int32_t pad_bank_passes;
    int32_t b3_disabled;
    const char* shift_b2_label;
    int32_t wheel_adjusts_knob;
    int32_t back;
};

// One 4 x 4 grid of drum tracks or sequences, handed to the grid drawer.
struct track_grid {
    int32_t count;
    int32_t current;
    uint8_t muted[16];
    int32_t colour[16];
    char name[16][24];
    uint8_t midi_channel[16];
    uint8_t mute_group[16];
    int32_t white_cell;
    int32_t red_cell;
    int32_t number_base;
    char title[16];
};
