// Keys mode's debug probe: a lock-free ring of what the keyed-note path saw, printed by its own
// thread.
#pragma once
#include "core/api.h"

// Starts the probe thread and places the two probe hooks (debug mode only).
void keys_probe_start(uint64_t base);
// Writers; each does nothing while the probe is off.
void keys_probe_event(uint64_t track, uint64_t event, int32_t code);
void keys_probe_prognote(uint64_t noteobj, uint64_t msg);
void keys_probe_rec(uint64_t site, uint64_t set, int key, const uint8_t* ev, const uint8_t mask[2],
                    int64_t t0, int64_t t1, uint64_t pending);
ZOV_API uint64_t keys_probe_off_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3);
ZOV_API uint64_t keys_probe_msg_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3);
// One pass of the probe thread: prints what is filled; the number of records printed.
int keys_probe_drain();
// Tests: the probe on without its thread or hooks.
void keys_probe_enable_for_test(int on);
