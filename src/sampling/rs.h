// Resample to a pad: the resample chain's five handlers (placed by start-up) and their steps.
#pragma once
#include "core/api.h"

namespace rs_off {
constexpr uint64_t event_target = 0xf1c620;
constexpr uint64_t default_route = 0x4669db8;
constexpr uint64_t drum_program_vt = 0x6ec6860;
} // namespace rs_off

// Indices into g_rs_state.fn (start-up fills them from k_rs_offsets).
enum rs_fn_index {
    RS_FN_MUTE_OVR,   // (instrument + 152, 0/1)
    RS_FN_FLOAT_PROP, // (parameter block + 536, float)
    RS_FN_LEVEL,      // (instrument, float)
    RS_FN_PROP_5432,  // (instrument + 5432, u32)
    RS_FN_TRIGGER,    // (instrument + 5608, mode)
    RS_FN_PROP_5696,  // (instrument + 5696, u32)
    RS_FN_ROUTE,      // (instrument + 1232, route record)
    RS_FN_SEND_A,     // (instrument, index, u32)
    RS_FN_SEND_B,     // (instrument, index, u32)
    RS_FN_KIND3,      // the kind-3 render start
    RS_FN_PROG_MUTE,  // (program + 160, 0/1)
    RS_FN_APPLY,      // (insert record, enabled bit)
};

constexpr float k_rs_level_default = 0.70794576f; // -3 dB

ZOV_WEAK uint64_t rs_pad_hook(uint64_t resample, uint64_t dest_pad, uint64_t a2, uint64_t a3,
                              uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_WEAK uint64_t rs_kind2_hook(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                                uint64_t f, uint64_t g);
ZOV_WEAK uint64_t rs_pad_event_hook(uint64_t event, uint64_t a, uint64_t b, uint64_t c,
                                    uint64_t target, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_WEAK uint64_t rs_track_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_WEAK uint64_t rs_done_hook(uint64_t job_slot, uint64_t result_slot, uint64_t a2, uint64_t a3,
                               uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);

// The master's insert record, with the Knob FX slot in *slot, while that slot exists and is on.
ZOV_API uint64_t rs_kfx_master_inserts(int* slot);
ZOV_API uint64_t rs_program_of(uint64_t context);
ZOV_API uint64_t rs_instrument_of_pad(uint64_t context, int pad);
ZOV_API void rs_mask_inserts(uint64_t record, uint64_t keep);
ZOV_API void rs_apply(uint64_t instrument, int with_level);
ZOV_API void rs_restore(uint64_t destination, int ok);
// 1 while a resample's set-up of its source waits for the finish.
ZOV_API int rs_pending();
// 1 while that set-up's render has started (the kind-3 render runs) and not yet finished.
ZOV_API int rs_render_started();
// Puts a pending set-up back now (UI thread), logging why; a later finish then runs stock.
ZOV_WEAK void rs_restore_pending(const char* reason);

// Tests: what the state holds now, and a clean state.
struct rs_view {
    int pending, armed, started, fx_print, mute_ovr, prog_muted, saved_sets, first_event;
    uint32_t tail;
    uint64_t source, program, press_track;
    int source_pad;
};
rs_view rs_view_for_test();
void rs_reset_for_test();
