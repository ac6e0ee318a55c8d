// One controller change through the full handler chain: every handler present, none taking it.
#include "core/dispatch.h"

#include <benchmark/benchmark.h>

// Each stub made by the CC macros returns 0, meaning not taken, so one call to the hook runs on
// past it to the next handler. A non-zero return would end the chain early and shorten the
// measured path. Passing the sum to DoNotOptimize forces the arguments to be really produced.
#define CC2(n)                                                                                     \
    extern "C" int n(int c, int v) {                                                               \
        benchmark::DoNotOptimize(c + v);                                                           \
        return 0;                                                                                  \
    }
#define CC3(n)                                                                                     \
    extern "C" int n(int c, int v, int x) {                                                        \
        benchmark::DoNotOptimize(c + v + x);                                                       \
        return 0;                                                                                  \
    }
#define CC4(n)                                                                                     \
    extern "C" int n(int c, int v, int x, int y) {                                                 \
        benchmark::DoNotOptimize(c + v + x + y);                                                   \
        return 0;                                                                                  \
    }
// These return nothing, so they can only be notified and have no way to take the change.
#define TELL(n)                                                                                    \
    extern "C" void n(int x) { benchmark::DoNotOptimize(x); }

// C linkage leaves the parameters out of the symbol name, so the linker cannot catch a stub of the
// wrong arity: keep each macro in step with how the dispatcher calls the handler.
TELL(knobval_turned)
TELL(ktake_cc)
TELL(chop_k3_raw)
CC2(tuner_cc)
CC2(padfxfix_cc)
CC3(dialog_cc)
CC2(kfxpick_cc)
CC2(trkname_cc)
CC2(copyx_cc)
CC2(trksel_cc)
CC2(padmix_cc)
CC2(export_cc)
CC2(savefolder_cc)
CC2(settings_cc)
CC2(rsui_cc)
CC3(stepscr_cc)
CC4(recq_cc)
CC4(eq_ui_cc)
CC3(tail_ui_cc)
CC2(chop_cc)
CC3(scale_ui_cc)
CC3(keys_ui_cc)
CC3(stereo_ui_cc)
CC3(browse_cc)
CC2(sspads_cc)

static void BM_cc_full_chain_wheel(benchmark::State& state) {
    // Controller 100 with value 1. The result is consumed so that the call is kept.
    for (auto _ : state) benchmark::DoNotOptimize(zov_cc_hook(0x7000, 100, 1));
}
BENCHMARK(BM_cc_full_chain_wheel);

// A knob also runs its two notifications.
static void BM_cc_full_chain_knob(benchmark::State& state) {
    // The first argument is the same as in the wheel case; only the controller (16) and its value
    // (64) differ.
    for (auto _ : state) benchmark::DoNotOptimize(zov_cc_hook(0x7000, 16, 64));
}
BENCHMARK(BM_cc_full_chain_knob);
