// Inside the Knob FX modules: the host functions they call, the placement state, and the small
// helpers over insert chains that the placement, the hooks and the load sync share.
#pragma once
#include "effects/knobfx.h"

#include <atomic>

struct sidecar_fx_record;

// The load sync's wrap, the route migration job and its pad test.
ZOV_API void knobfx_sync_hook(uint64_t object, uint64_t flag);
ZOV_API void knobfx_migrate_routes(void* data);
ZOV_API int knobfx_all_pads_on_submix1();

enum kfx_fn {
    KF_SLOT_COUNT,
    KF_GET_FX,   // stock behind the getter wrap
    KF_GET_EN,   // stock behind the enable wrap
    KF_SET_EN,
    KF_SET_SLOT, // the wrapped entry: our own sets pass the set-slot wrap
    KF_SET_SLOT_STOCK,
    KF_LOAD_STOCK,
    KF_PARAM_COUNT,
    KF_GET_PARAM,
    KF_ROW_OF,
    KF_LOAD_ROW,
    KF_REFRESH,
    KF_ADD_LISTENER,
    KF_PADFX_DESC,
    KF_FLEXBEAT_DESC,
    KF_UID_DESC,
    KF_TEXT_ASSIGN,
    KF_TEXT_RELEASE,
    KF_ROUTE_SET,
    KF_BYPASS_STOCK,
    KF_RECIN_STOCK,
    KF_BYPASSED_STOCK,
    KF_KNOBS_STOCK,
    KF_PADSEL_STOCK,
    KF_SYNC_STOCK,
    KF_HOLD_BEGIN,
    KF_HOLD_KEEP,
    KF_COUNT
};

struct kfx_module {
    std::atomic<uint64_t> base{0};
    std::atomic<uint64_t> fn[KF_COUNT]{};
    std::atomic<int> slot{3};
    std::atomic<int> last_row{-1};
    std::atomic<int> held_slot{3};
    std::atomic<uint32_t> held_uid{0};
    std::atomic<uint64_t> object{0};      // cached by the load sync
    std::atomic<uint64_t> forgotten{0};   // removal group of an earlier project, never re-adopted
    std::atomic<int> list_insert{0};
    std::atomic<int> dry_next{0};
    std::atomic<int> forcing{0};
    std::atomic<int> hooks_in{0};
    std::atomic<int> debug{0};
};
extern kfx_module g_kfx;

template <typename F> F kfx_call(kfx_fn which) {
    return reinterpret_cast<F>(g_kfx.fn[which].load(std::memory_order_acquire));
}

// The Knob FX object every operation uses: the one the load sync cached, else the finder's.
uint64_t kfx_object();
uint64_t kfx_chain_of(uint64_t channel);
// The master's chain, and it only when it has 8 slots (else 0).
uint64_t kfx_master_chain();
uint64_t kfx_master_chain8();
int kfx_count(uint64_t chain);
uint64_t kfx_get(uint64_t chain, int slot);
int kfx_enabled(uint64_t chain, int slot);
void kfx_set_enable(uint64_t chain, int slot, int on);
void kfx_set(uint64_t chain, int slot, uint64_t effect, uint32_t flag);
int kfx_kind(uint64_t effect);
int kfx_row_of(uint64_t object, uint64_t effect);
void kfx_load_row(uint64_t object, int row, int enable);
int kfx_param_count(uint64_t effect);
float kfx_get_param(uint64_t effect, int index);
void kfx_set_param(uint64_t effect, int index, float value);
int table_has(uint64_t object, int row);
// Reads up to 64 parameters into the record (row and enable are the caller's).
void kfx_save_params(uint64_t effect, sidecar_fx_record* rec, int* n_read);
// Puts them back when both counts are at least 1.
void kfx_put_params(uint64_t effect, const sidecar_fx_record* rec, int n_saved);
int kfx_perf_on_row(uint64_t chain, int kind);
uint64_t kfx_perf_load(uint64_t master, int kind, int slot, int enable);
// The Knob FX slot word stored in the side file: slot 3 is the default and stored as absent.
void kfx_store_slot(int slot);
void kfx_listen_if_current(uint64_t object, uint64_t master_chain);
long kfx_tid();

// The caller's return place, authentication bits stripped, minus the host base.
uint64_t kfx_caller_off(uint64_t return_address);
#define KFX_CALLER() kfx_caller_off(reinterpret_cast<uint64_t>(__builtin_return_address(0)))

// Tests: every wrap as if placed, the host's own entries as the stock pointers and nothing
// patched; the return place the next wraps on this thread see (0: the real one); a fresh state.
void knobfx_attach_for_test(uint64_t base);
void knobfx_test_caller(uint64_t off);
void knobfx_reset_for_test();
void master_reset_for_test();
void perffx_reset_for_test();
void kfxpick_reset_for_test();
// Tests: the clock of the press timing and the fade-out (null: the monotonic clock).
void kfxpick_set_clock_for_test(int64_t (*now_ms)());
void perffx_attach_for_test(uint64_t base);
// The handler that a wrapped host offset leads to (native tests call it directly).
void* knobfx_test_entry(uint64_t off);
void master_attach_for_test(uint64_t base);
