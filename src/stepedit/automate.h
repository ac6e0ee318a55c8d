// Automation ramps: writing and removing curves on one lane of a host event list, each change
// one host undo step through the host's edit-events command.
#pragma once
#include "core/api.h"

struct automation_target {
    uint32_t target; // 257 program level, else the pad's note
    uint32_t param;  // 7 volume, 518 pad level, 0x6000 + slot * 0x1000 + index an insert parameter
    float start;
    float rest;
    uint64_t program;
    int32_t pad; // 257 program level, else the pad 0-127
};

struct lane_scan {
    int32_t removed;
    int32_t end_found;
    int32_t anchor_found;
    int32_t kept;
    float end_value;
    float anchor_value;
    float kept_min;
    float kept_max;
};

namespace automate_off {
constexpr uint64_t getter = 0x28c6510;
constexpr uint64_t make_event = 0x27e5b20;
constexpr uint64_t set_insert = 0x1574460;
constexpr uint64_t set_free = 0x157df10;
constexpr uint64_t edit_events = 0x19500e0;
constexpr uint64_t release_block = 0x123bca0;
constexpr uint64_t string_make = 0xf535c0;
constexpr uint64_t string_free = 0xf0a290;
constexpr uint64_t set_param = 0x1968020;
constexpr uint64_t direct_write = 0x28d03b0;
constexpr uint64_t direct_vslot = 0x1445640;
// The writer's recorder: +0x50, +0x768, +0x148; its slot +0x18 is direct_vslot while the flag
// byte at +0x1f0 says whether it plays.
constexpr uint64_t play_a = 0x50, play_b = 0x768, play_c = 0x148, play_flag = 0x1f0;
constexpr uint64_t probe = 0x28cd680;
constexpr uint64_t state_set = 0x28c4970;
constexpr uint64_t track_list = 0x2957ae0;
} // namespace automate_off

ZOV_WEAK void automate_init(uint64_t base);
ZOV_WEAK int automate_cmd(const char* line);
ZOV_API int automate_target(uint64_t program, int pad, automation_target* out);
ZOV_API int automate_has(uint64_t list, const automation_target* t, int64_t from, int64_t to,
                         int64_t end);
ZOV_API void automate_name(char* buf, int size, const char* name, int seq, int track, int extra,
                           const char* from_text, const char* to_text);
ZOV_API int automate_ramp(uint64_t writer, uint64_t list, const automation_target* t,
                          int64_t from, int64_t to, int p0, int p1, int shape, int64_t end);
ZOV_API int automate_remove(uint64_t writer, uint64_t list, const automation_target* t,
                            int64_t from, int64_t to, int64_t end, int all);
ZOV_API void automate_scan_lane(uint64_t list, const automation_target* t, int64_t from,
                                int64_t to, int64_t end, int all, void* remove_set,
                                lane_scan* scan);
// 1 while the writer's sequence plays, or when its recorder cannot be shown to stop; the first
// form on the host base given, the second on the module's own.
ZOV_API int automate_plays(uint64_t base, uint64_t writer);
ZOV_API int automate_direct_state(uint64_t writer);
ZOV_API void automate_probe_dump(int track);
// The probe's entry hook handler (the third argument is the event being applied).
ZOV_API int automate_probe_hook(uint64_t a0, uint64_t a1, uint64_t event);

// Inside the module: the host base (0 before init) and the debug flag.
uint64_t automate_base();
int automate_debug();
// Tests: forget the base and the debug mode, so init runs again.
void automate_test_reset();
