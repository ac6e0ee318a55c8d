// Explode, Dup. Track and Dup To Submix on the current drum track, from the step screen's track
// menu; each one undo step, with Dup To Submix's routes put back by its own undo/redo notice.
#pragma once
#include "core/api.h"

struct explode_counts {
    int32_t err;
    int32_t track;
    int32_t drum_tracks;
    int32_t sequence;
    int32_t pads_with_notes;
    int32_t new_tracks;
    int32_t needed;
};

ZOV_WEAK void explode_init(uint64_t base);
ZOV_WEAK void explode_ask(int (*check)());
ZOV_API int explode_count(explode_counts* out);
ZOV_API int explode_run(int to_submix);
ZOV_API int explode_pad_to_track(uint64_t program, int pad);
ZOV_WEAK void explode_history(uint64_t group, int direction);
ZOV_API void explode_last(explode_counts* out);
ZOV_API void explode_post(int run);
// Dup To Submix with the events choice (0 or 1); 0 done.
ZOV_API int explode_dup_to_submix(int events);
// The free submix (0-based), -1 when none.
ZOV_API int explode_free_submix();
// Tests: the module as at load, on the base (0 off).
ZOV_API void explode_test_start(uint64_t base);
