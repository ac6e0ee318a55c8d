// The track-selection module's state that the pad dispatcher reads and, for its two gestures,
// writes. The module defines the one `trksel_state` record; it is absent until that module lands.
#pragma once
#include "core/api.h"

#include <atomic>

struct ui_job;

struct selection_state {
    std::atomic<int32_t> seq_held;        // SEQ is held
    std::atomic<int32_t> padbank_held;    // PAD BANK is held
    std::atomic<int32_t> riruve_no_shift; // RIRUVE is held without SHIFT
    std::atomic<int32_t> shift;           // the module's own SHIFT copy
    std::atomic<int32_t> verbose;
    std::atomic<int32_t> seq_pad;         // pad of the last SEQ+pad (-1 none)
    std::atomic<int32_t> pick_pad;        // target pad of the last PAD BANK pick
    std::atomic<int32_t> seq_queue;       // a pending SEQ-queue value (0 none)
    std::atomic<uint8_t> seq_used;        // SEQ was used with a pad or the wheel
    std::atomic<void (*)(const ui_job*)> ui_post; // the module's copy of the host's ui_post
};

// Pad dispatcher (entry hook "trksel_pad", placed by the track-selection module's init):
// (input object, pad, MIDI message container) -> 1 consumed, 0 the host plays the pad.
ZOV_API int trksel_pad_hook(uint64_t input, uint64_t pad, uint64_t message);

// The bytes of a host MIDI message container, read without faulting: up to 3 bytes into out
// (missing ones 0), the address of the bytes into *bytes; the message's length, or -1 when the
// container or its bytes cannot be read.
int pad_message_bytes(uint64_t message, uint8_t out[3], uint64_t* bytes);
// Tests: no pad bit consumed.
void paddispatch_reset_for_test();
