// The recovery question: a pending recovery project (a marker left by the device) is offered
// once the host is idle on the Riruve screen, to be loaded or deleted.
#pragma once
#include "core/api.h"

ZOV_API void recover_init(uint64_t base);
// UI-thread job: loads the recovery project and deletes its marker.
ZOV_API void recover_load(void* data);

// The thread's steps, one by one for tests.
// Reads the markers, drops the invalid and the older ones; 1 when a name is pending.
int recover_scan();
// The chosen name ("" when none).
const char* recover_name();
// One readiness check of the host.
int recover_ready();
// Asks the question; 0 asked, -1 the dialog did not open.
int recover_ask();
// The stored answer (0 none yet).
int recover_answer();
// Acts on an answer as the thread does once it arrives.
void recover_act(int answer);
// Forgets the chosen name and the answer.
void recover_reset_for_test();
