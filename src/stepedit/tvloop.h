// Loop of the shown bars: a temporary sequence loop over the bars a step-screen selection
// touches, the user's loop put back afterwards and written into saved projects instead.
#pragma once
#include "core/api.h"

namespace tvloop_off {
constexpr uint64_t loop_set = 0x295c390;   // (sequence, start bar, end bar)
constexpr uint64_t play_pos = 0x211d3a0;   // (Sequencer, tick)
constexpr uint64_t play_start = 0x2122020; // (Sequencer, 0, 1)
constexpr uint64_t save_record = 0x1d3de20; // entry: receives a sequence's save record
constexpr uint64_t project_sequence = 456, project_sequences = 4688, project_sequence_count = 4700;
constexpr uint64_t seq_bars = 512, seq_loop_start = 600, seq_loop_end = 720;
constexpr uint64_t sequencer_transport = 1936, transport_flags = 136;
constexpr uint64_t rec_bars = 52, rec_loop_start = 56, rec_loop_end = 60;
constexpr uint64_t rec_ticks = 64, rec_loop_start_tick = 72, rec_loop_end_tick = 80;
} // namespace tvloop_off

ZOV_WEAK void tvloop_init(uint64_t base);
ZOV_WEAK void tvloop_play(int64_t start, int64_t end, int64_t ticks_per_bar);
ZOV_WEAK int tvloop_again();
ZOV_WEAK void tvloop_restore();
ZOV_WEAK void tvloop_loaded();
// Entry hook "tvloop_save": always lets the host function run (0).
ZOV_API int tvloop_save_hook(uint64_t record);

// Tests: the sequence whose loop is ours (0 none), and a fresh module.
uint64_t tvloop_looped();
void tvloop_reset_for_test();
