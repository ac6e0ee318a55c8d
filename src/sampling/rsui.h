// Resample page: the Pad/Seq and print choices on B2/B3, the tail on K1 and the wheel, the
// print line, the tail box, the warning line, the short title and the pad undo label.
#pragma once
#include "core/api.h"

namespace rsui_off {
constexpr uint64_t title = 0x45a2760;
constexpr uint64_t undo_label = 0x45a10e0;
} // namespace rsui_off

ZOV_WEAK void rsui_init(uint64_t base);
ZOV_WEAK void rsui_shift(int state);
ZOV_WEAK int rsui_note(int note, int pressed);
ZOV_WEAK int rsui_cc(int controller, int value);
ZOV_WEAK void rsui_paint(uint32_t* pixels, int stride, int height);
ZOV_API void rsui_warn(const char* text);
ZOV_API void rsui_undo_label(int on);
ZOV_API int rsui_write_ro(uint64_t address, const void* bytes, size_t n);

// One pass of the drawing thread (the thread runs it every 30 ms).
void rsui_pass();
// How long a render that was running when the Resample screen closed may take to finish before
// its source is set back all the same.
constexpr int k_rs_close_deadline_ms = 60000;

// Tests: init without the thread, a clock, and the pending warning.
void rsui_attach_for_test(uint64_t base, int64_t (*clock_ms)());
const char* rsui_pending_warning();
