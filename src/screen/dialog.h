// The one shared question box (overlay row 15), answered with B1-B3, SHIFT+B2 and the knobs.
#pragma once
#include "core/api.h"
#include "core/records.h"


ZOV_API int dialog_ask(const dialog_request* request);
ZOV_API int dialog_open();
ZOV_WEAK void dialog_set(const char* right_title, const char* b3_label, int highlight);
ZOV_API void dialog_set_lines(const char* line1, const char* line2, const char* line3);
ZOV_API void dialog_set_b2(const char* b2_label, const char* shift_b2_label);
ZOV_WEAK int dialog_note(int note, int velocity);
ZOV_WEAK int dialog_cc(int controller, int value, int shift);
ZOV_WEAK void dialog_shift(int shift);
ZOV_WEAK void dialog_init();

// One pass of the drawing thread: the check function, then a redraw of row 15 when needed.
void dialog_thread_pass();
// The last picture handed to row 15 (320 x 236).
const uint32_t* dialog_picture();
// Tests: closes any dialog without an answer and forgets every flag.
void dialog_reset_for_test();
// Tests: whether a dialog thread counts as running (reset sets it, as tests run its passes).
void dialog_thread_up_for_test(int up);
