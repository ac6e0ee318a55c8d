// Song screen extras: SHIFT+B2 Clear All with its caption, Quick Add of a pad's sequence, and
// the global tempo on the song rows.
#pragma once
#include "core/api.h"

constexpr int k_songclr_row = 52;
constexpr int k_songclr_w = 107, k_songclr_h = 28;
constexpr uint32_t k_songclr_red = 0xd31145, k_songclr_grey = 0x777780;

ZOV_WEAK void songclr_init(uint64_t base);
ZOV_WEAK void songclr_shift(int held);
ZOV_WEAK int songclr_note(int note, int velocity);
ZOV_WEAK int songclr_pad(uint64_t input, int pad, uint64_t message, int pressed, int shift);
ZOV_WEAK int songclr_relaying();
ZOV_API uint64_t songclr_bpm_hook(uint64_t a, uint64_t b, uint64_t c, float tempo);
ZOV_API void songclr_clear_job(void* data);

// Tests: on with the base (no hooks, no thread), off with 0; one pass of the caption thread.
ZOV_API void songclr_test_start(uint64_t base, int on);
ZOV_API void songclr_caption_tick();
