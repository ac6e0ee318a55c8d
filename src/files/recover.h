// The recovery question: a pending recovery project (a marker left by the device) is offered
// once the host is idle on the Riruve screen, to be loaded or deleted.
#pragma once
#include "core/api.h"

ZOV_WEAK void recover_init(uint64_t base);
// UI-thread job: loads the recovery project and deletes its marker.
ZOV_API void recover_load(void* data);

// What the module asks of the finder, the load dispatch, the side file and the templates (the
// real ones unless a test gives its own).
struct recover_services {
    int (*ready)();
    uint64_t (*app)();
    int (*sidecar_busy)();
    int (*riruve_mode_active)();
    int (*question_active)();
    int (*message_active)();
    uint64_t (*screen_object)(uint64_t vtable);
    int (*load)(uint64_t controller, const char* path); // 1 went ahead, 0 refused
};
void recover_set_services_for_test(const recover_services* s);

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
