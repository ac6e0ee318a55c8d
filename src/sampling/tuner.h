// The tuner: a full-screen page showing the pitch of one audio source, and the detector thread
// that turns the tap ring into a published reading every 50 ms.
#pragma once
#include "core/api.h"

struct tuner_reading {
    int32_t valid;
    float hz;
    int32_t note;   // 0-11
    int32_t octave; // MIDI octave of the held note
    float cents;
    float level; // dB, -120 when nothing was analysed
};

namespace tuner_off {
constexpr uint64_t ui_post = 0xff4f70;
constexpr uint64_t set_input_source = 0x1563370;
} // namespace tuner_off

ZOV_WEAK void tuner_init(uint64_t base);
ZOV_WEAK void tuner_toggle();
ZOV_WEAK void tuner_close();
ZOV_API int tuner_is_open();
ZOV_WEAK int tuner_note(int note, int velocity);
ZOV_WEAK int tuner_cc(int controller, int value);
ZOV_API void tuner_read(tuner_reading* out);
ZOV_API int tuner_source();

// One analysis of the newest window (the detector thread's step).
ZOV_API void tuner_detect_step();

// What the last step saw, for the debug lines and the tests.
struct tuner_detect_debug {
    float raw_hz;
    float norm_min;
};
tuner_detect_debug tuner_detect_last();

extern const char* const k_tuner_note_names[12];

// Tests: no detector thread (steps are run by hand), and a clean detector and page.
void tuner_reset_for_test();
void tuner_detector_reset_for_test();
// Tests: the host's ui_post and set-input-source at their offsets from base (0: none).
void tuner_attach_for_test(uint64_t base);
// Tests: draw one page frame into canvas (320 x 231) and return the screen state it used.
int tuner_page_frame_for_test(uint32_t* canvas);
