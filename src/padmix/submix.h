// Submix 2-8: seven extra buses in the host's mixer, with record sets of our own for the global
// output bus (A) and each program's local output bus (F_p).
#pragma once
#include "core/api.h"

namespace submix_off {
constexpr uint64_t resize = 0x18cc9f0, clear = 0x18cbcb0, resolve = 0x18ccbc0, bus = 0x18c6990,
                   v57 = 0x28a17f0, tap = 0x28a2030, eclear = 0x2227150, stem = 0x18b94f0,
                   rec = 0x2080ea0, create = 0x18c93e0, psum = 0x28c4ee0, dtor = 0x28d18c0,
                   issue = 0x298b140, obctor = 0x18ccc30, hide = 0x18c79f0,
                   probe_render = 0x286be30;
constexpr uint64_t buf_zero = 0xdd20b0, buf_copy = 0xdd21c0, buf_add = 0xdd25f0;
constexpr uint64_t add_bus_track = 0x290de20;
constexpr uint64_t bus_ctor = 0x28a2400, bus_register = 0x153c200, bus_vt = 0x7166238;
constexpr uint64_t global_ob_ret = 0x18caa1c, local_ob_ret1 = 0x28ce29c, local_ob_ret2 = 0x28cda30;
} // namespace submix_off

constexpr int k_submix_table = 256;
constexpr int k_submix_buses = 8;
constexpr size_t submix_bus_size = 6984; // the host bus object operator new is asked for

ZOV_WEAK void submix_init(uint64_t base, int debug);
ZOV_WEAK int submix_bus_tracks(uint64_t project);
ZOV_WEAK void submix_topup(uint64_t project);

// Wraps pass all eight argument registers on: the host functions may take more than four.
ZOV_API uint64_t submix_resize_hook(uint64_t ob, uint64_t n, uint64_t a2, uint64_t a3,
                            uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
                            uint64_t a7 = 0);
ZOV_API uint64_t submix_clear_hook(uint64_t mixer, uint64_t a1, uint64_t a2, uint64_t a3,
                            uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
                            uint64_t a7 = 0);
ZOV_API uint64_t submix_eclear_hook(uint64_t mixer, uint64_t a1, uint64_t a2, uint64_t a3,
                            uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
                            uint64_t a7 = 0);
ZOV_API uint64_t submix_resolve_hook(uint64_t ob, uint64_t route, uint64_t a2, uint64_t a3,
                            uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
                            uint64_t a7 = 0);
ZOV_API uint64_t submix_psum_hook(uint64_t object, uint64_t ob, uint64_t frames, uint64_t a3,
                            uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
                            uint64_t a7 = 0);
ZOV_API uint64_t submix_dtor_hook(uint64_t object, uint64_t a1, uint64_t a2, uint64_t a3,
                            uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
                            uint64_t a7 = 0);
ZOV_API uint64_t submix_obctor_hook(uint64_t ob, uint64_t a1, uint64_t config, uint64_t a3,
                            uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
                            uint64_t a7 = 0);
ZOV_API uint64_t submix_issue_hook(uint64_t a, uint64_t code, uint64_t name, uint64_t d,
                            uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
                            uint64_t a7 = 0);
ZOV_API uint64_t submix_bus_hook(uint64_t frames, uint64_t list, uint64_t ob, uint64_t a3,
                            uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
                            uint64_t a7 = 0);
ZOV_API uint64_t submix_v57_hook(uint64_t bus, uint64_t record, uint64_t a2, uint64_t a3,
                            uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
                            uint64_t a7 = 0);
ZOV_API uint64_t submix_tap_hook(uint64_t bus, uint64_t record, uint64_t a2, uint64_t a3,
                            uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
                            uint64_t a7 = 0);
ZOV_API uint64_t submix_stem_hook(uint64_t writer, uint64_t record, uint64_t idx, uint64_t a3,
                            uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
                            uint64_t a7 = 0);
ZOV_API uint64_t submix_rec_hook(uint64_t recorder, uint64_t record, uint64_t a2, uint64_t a3,
                            uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
                            uint64_t a7 = 0);
ZOV_API uint64_t submix_create_buses(uint64_t mixer, uint64_t a1, uint64_t a2, uint64_t a3,
                                     uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
                                     uint64_t a7 = 0);
// The part after stock of the wraps whose host functions take more arguments ("..."); on
// AArch64 the wraps are the `_entry` functions, which hand stock every argument the caller passed.
extern "C" uint64_t submix_resize_after(uint64_t ob, uint64_t n, uint64_t, uint64_t, uint64_t,
                                        uint64_t, uint64_t result);
extern "C" uint64_t submix_clear_after(uint64_t mixer, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t, uint64_t result);
extern "C" uint64_t submix_eclear_after(uint64_t mixer, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t, uint64_t result);
extern "C" uint64_t submix_create_after(uint64_t mixer, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t, uint64_t result);
extern "C" uint64_t submix_psum_after(uint64_t object, uint64_t ob, uint64_t frames, uint64_t,
                                      uint64_t, uint64_t, uint64_t result);
extern "C" uint64_t submix_obctor_after(uint64_t ob, uint64_t, uint64_t config, uint64_t,
                                        uint64_t, uint64_t, uint64_t result, uint64_t return_address);
// The wraps with a part before stock: `_before` gets the entry's block (it may change the
// argument words; non-zero skips stock with x[0] as the result), `_after` the block and stock's
// result.
struct wrap_regs {
    uint64_t x[9];
    uint64_t ra;     // the caller's return address
    uint64_t s0, s1; // the wrap's own, from before to after
};
static_assert(sizeof(wrap_regs) == 96, "the entries' block");
extern "C" uint64_t submix_keep_result(wrap_regs*, uint64_t result);
extern "C" int submix_resolve_before(wrap_regs*);
extern "C" int submix_bus_before(wrap_regs*);
extern "C" uint64_t submix_bus_after(wrap_regs*, uint64_t result);
extern "C" int submix_v57_before(wrap_regs*);
extern "C" int submix_tap_before(wrap_regs*);
extern "C" int submix_stem_before(wrap_regs*);
extern "C" int submix_rec_before(wrap_regs*);
extern "C" int submix_dtor_before(wrap_regs*);
extern "C" uint64_t submix_dtor_after(wrap_regs*, uint64_t result);
extern "C" int submix_issue_before(wrap_regs*);
extern "C" int submix_hide_before(wrap_regs*);
extern "C" uint64_t submix_hide_after(wrap_regs*, uint64_t result);
extern "C" int submix_probe_before(wrap_regs*);
#if defined(__aarch64__)
extern "C" uint64_t submix_resolve_entry(uint64_t, ...);
extern "C" uint64_t submix_bus_entry(uint64_t, ...);
extern "C" uint64_t submix_v57_entry(uint64_t, ...);
extern "C" uint64_t submix_tap_entry(uint64_t, ...);
extern "C" uint64_t submix_stem_entry(uint64_t, ...);
extern "C" uint64_t submix_rec_entry(uint64_t, ...);
extern "C" uint64_t submix_dtor_entry(uint64_t, ...);
extern "C" uint64_t submix_issue_entry(uint64_t, ...);
extern "C" uint64_t submix_hide_entry(uint64_t, ...);
extern "C" uint64_t submix_probe_entry(uint64_t, ...);
extern "C" uint64_t submix_resize_entry(uint64_t, ...);
extern "C" uint64_t submix_clear_entry(uint64_t, ...);
extern "C" uint64_t submix_eclear_entry(uint64_t, ...);
extern "C" uint64_t submix_create_entry(uint64_t, ...);
extern "C" uint64_t submix_psum_entry(uint64_t, ...);
extern "C" uint64_t submix_obctor_entry(uint64_t, ...);
#endif
ZOV_API uint64_t submix_hide_hook(uint64_t mixer, uint64_t a1, uint64_t a2, uint64_t a3,
                            uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
                            uint64_t a7 = 0);
ZOV_API uint64_t submix_probe_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                            uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
                            uint64_t a7 = 0);

ZOV_WEAK void submix_debug_route(int track, int pad, int k);
ZOV_WEAK void submix_debug_out(int track, int pad, int type);
ZOV_API void submix_route_job(void* data);
ZOV_API uint32_t submix_job_manager(void* dst, const void* src, int op);
// Heap KiB (mmapped plus in use) and resident KiB of the process.
ZOV_API void submix_heap_rss(long* heap_kb, long* rss_kb);
// One statistics line (the debug thread's, every second once A exists).
ZOV_API void submix_stats_line();

// Tests: arm the module on a fake image (stock functions at their offsets), give the caller
// offset the output-bus constructor would see, and read the state.
void submix_attach_for_test(uint64_t base, int debug);
void submix_reset_for_test();
void submix_caller_for_test(uint64_t off); // 0: the real return address
uint64_t submix_global_records();           // A
uint64_t submix_local_records(uint64_t ob); // F_p of a program's output bus, 0 none
void submix_mixer_for_test(uint64_t mixer, int buses);
int submix_retired_for_test(); // destroyed programs' sets not yet freed
void submix_tracks_for_test(int (*fn)(uint64_t* tracks)); // null: the real drum-track list
void submix_no_thread_for_test(int on);                   // init starts no stats thread
