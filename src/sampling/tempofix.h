// The host's rewrite of a WAV file after a tempo change is skipped; each path is logged once.
#pragma once
#include "core/api.h"
#include "sampling/chopfix.h"

namespace tempofix_off {
constexpr uint64_t site = 0x156a7e4; // the tempo path's call of the WAV write
} // namespace tempofix_off

constexpr int k_tempofix_max = 512;

ZOV_WEAK void tempofix_init(uint64_t base);
ZOV_API wav_write_result tempofix_skip(uint64_t path);

// The 64-bit hash of a path text.
uint64_t tempofix_hash(const char* text);
// Tests: forget every stored path.
void tempofix_reset_for_test();
