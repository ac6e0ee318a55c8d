// SEQ-mode pads lit only for sequences with events, answered from a has-events cache that a
// throttled poll refills on the UI thread.
#pragma once
#include "core/api.h"

ZOV_WEAK void seqpads_init(uint64_t base);
ZOV_API void seqpads_poll();
ZOV_WEAK void seqpads_loaded();
ZOV_API void seqpads_audio_tick();
// The painter's redirected sequence-by-index call.
ZOV_API uint64_t seqpads_seq_hook(uint64_t project, int64_t index);

// Tests: bind the host functions without placing the redirects, read the cache and the request,
// set the painter, run one refill now.
void seqpads_test_bind(uint64_t base);
int seqpads_has_events(int index);
int seqpads_request();
void seqpads_set_painter(uint64_t painter);
void seqpads_reset_for_test();
// Tests: the last post and the throttle as if made ms earlier.
void seqpads_age_for_test(int64_t ms);
