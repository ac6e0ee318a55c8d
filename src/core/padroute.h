// The host's application object and project, the numbered drum tracks, output routes, and the
// dispatch to the modules that keep per-project state after every project load.
#pragma once
#include "core/api.h"
#include "core/list.h"
#include "core/fullwrap.h"
#include "core/records.h"


constexpr int k_drum_tracks_max = 16;
constexpr uint64_t k_padroute_load_off = 0x1505d70;
constexpr uint64_t k_drum_program_vt = 0x6ec6860;

using padroute_load_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t, uint64_t, uint64_t);

ZOV_WEAK void* padroute_init(uint64_t base);
// What the wrap places: an entry that passes stock every argument register (x8 and v0-v7 too)
// and returns its results whole, around the halves below; the hook is the same in C++.
ZOV_API uint64_t padroute_load_entry(uint64_t app, uint64_t a1, uint64_t a2, uint64_t a3,
                                     uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
extern "C" uint64_t padroute_wrap_before(zov_wrap_regs* regs);
extern "C" void padroute_wrap_after(zov_wrap_regs* regs);
ZOV_API uint64_t padroute_load_hook(uint64_t app, uint64_t a1, uint64_t a2, uint64_t a3,
                                    uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t padroute_do50();
ZOV_API uint64_t padroute_project();
ZOV_API int padroute_drum_tracks(uint64_t tracks[k_drum_tracks_max]);
ZOV_API void outroute_name(uint64_t object, int number, char* buf, size_t size);
ZOV_API int outroute_options(int include_track, route_pair* out, int capacity);
ZOV_API float outroute_zone(int include_track, uint64_t object);

// Tests: the base and the stock load to run, as a placed wrap would give them.
void padroute_test_set(uint64_t base, padroute_load_fn stock);

// A module told after every project load; some are handed the loaded project.
struct load_notice {
    bool with_project;
    union {
        void (*f)();
        void (*fp)(uint64_t project);
    };
    constexpr load_notice(void (*g)()) : with_project(false), f(g) {}
    constexpr load_notice(void (*g)(uint64_t)) : with_project(true), fp(g) {}
};
// Defined by the wiring: the load notices in their order, and where the route names learn how
// many submixes the project has.
extern const handler_list<load_notice> load_notices;
extern int (*const padroute_submix_count)();
