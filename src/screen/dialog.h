// The one shared question box (overlay row 15), answered with B1-B3, SHIFT+B2 and the knobs.
#pragma once
#include "core/api.h"

struct knob_takeover;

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

ZOV_API int dialog_ask(const dialog_request* request);
ZOV_API int dialog_open();
ZOV_API void dialog_set(const char* right_title, const char* b3_label, int highlight);
ZOV_API void dialog_set_lines(const char* line1, const char* line2, const char* line3);
ZOV_API void dialog_set_b2(const char* b2_label, const char* shift_b2_label);
ZOV_API int dialog_note(int note, int velocity);
ZOV_API int dialog_cc(int controller, int value, int shift);
ZOV_API void dialog_shift(int shift);
ZOV_API void dialog_init();

// One pass of the drawing thread: the check function, then a redraw of row 15 when needed.
void dialog_thread_pass();
// The last picture handed to row 15 (320 x 236).
const uint32_t* dialog_picture();
// Tests: closes any dialog without an answer and forgets every flag.
void dialog_reset_for_test();
