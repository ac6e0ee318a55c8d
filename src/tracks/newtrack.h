// Drum-track edits: create, duplicate, delete, move and insert-after through the host's own
// track commands, each one undo step; default-name renumbering and the load fixes.
#pragma once
#include "core/api.h"

// Gathers the calls that edit drum tracks, the name and LOOP repairs, and the handlers installed
// over host functions. Renumbering works through the host command target it is given, while the
// unique-name and LOOP passes take no argument and fetch the drum-track list themselves. The two
// Load Kit handlers cooperate through state kept in their own module.
constexpr int k_nt_max_tracks = 16;

ZOV_WEAK void newtrack_init(uint64_t base);
ZOV_WEAK int newtrack_create(int n);
ZOV_API int newtrack_dup(int index, int copy_events);
ZOV_API int newtrack_insert_after(int index);
ZOV_API int newtrack_delete_check(int index);
ZOV_API int newtrack_delete(int index);
ZOV_API void newtrack_move(int delta);
ZOV_WEAK void newtrack_post(int n);
ZOV_WEAK void newtrack_dup_post(int index, int copy_events, int flag2);
ZOV_WEAK void newtrack_delete_post(int index);
ZOV_WEAK void newtrack_move_post(int delta);
ZOV_API void newtrack_renumber(uint64_t target);
ZOV_WEAK void newtrack_unique_names();
ZOV_WEAK void newtrack_loop_fix();
ZOV_API void newtrack_clear_inserts(uint64_t target, uint64_t program);

// The hooks' handlers.
ZOV_API uint64_t newtrack_ltc_hook(uint64_t command, uint64_t a1, uint64_t a2, uint64_t a3);
// Returns 0 without calling the stock function when the project has more than one drum track;
// otherwise it passes the call on.
ZOV_API uint64_t newtrack_csp_hook(uint64_t object, uint64_t a1, uint64_t a2, uint64_t a3);
ZOV_API uint64_t newtrack_tp_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                  uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t newtrack_tpf_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                   uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t newtrack_loop_hook(uint64_t program, uint64_t pad, uint64_t a2, uint64_t a3);
