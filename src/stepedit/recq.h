// Record Quantize: recording and Note Repeat snap to the user's grid while the step screen's zoom
// holds the host's Time Correct grid; the REC QUANTIZE question; K2 on the main sequence screen.
#pragma once
#include "core/api.h"
#include "core/hostcall.h"

struct record_grid_row {
    const char* name;
    int32_t ticks;
    int32_t triplet;
};
constexpr int k_record_grids = 15;
extern "C" const record_grid_row record_grid_table[k_record_grids];

namespace recq_off {
constexpr uint64_t toggle = 0x14acd70;
constexpr uint64_t toggle_post = 0x14aced0;
constexpr uint64_t popup_site = 0x14ace54;
constexpr uint64_t popup_post_site = 0x14acfc8;
constexpr uint64_t popup = 0x205c3b0;
constexpr uint64_t rec_snap_site = 0x213abb4;
constexpr uint64_t rec_snap = 0x214bc10;
constexpr uint64_t nr_divs_site = 0x211a438;
constexpr uint64_t nr_divs = 0x214b5e0;
constexpr uint64_t nr_snap_site = 0x211a464;
constexpr uint64_t nr_snap = 0x214b7a0;
constexpr uint64_t q_text = 0x15d9840;
constexpr uint64_t q_index = 0x215a450;
constexpr uint64_t grid_set = 0x13c0050;
constexpr uint64_t string_make = 0xf535c0;
constexpr uint64_t seq_screen_vt = 0x6e23e38;
} // namespace recq_off

ZOV_WEAK void recq_init(uint64_t base);
ZOV_WEAK int recq_step_list(int* out);
ZOV_WEAK int recq_pos(const int* list, int count, int index);
ZOV_WEAK int recq_note(int note, int velocity);
ZOV_WEAK int recq_cc(int cc, int value, int shift, int erase);
ZOV_WEAK int recq_cmd(const char* word, int number);
ZOV_API int recq_current_grid();
ZOV_API int64_t recq_snap_rule(uint64_t tc, int64_t tick, int grid, int divisions, float window,
                               float strength);
ZOV_API void recq_toggled(int previous);

// Hook handlers.
#if defined(__aarch64__)
// Assembly shim of the Q text wrap: takes the host's result address from x8 for recq_q_text.
ZOV_API void recq_q_text_entry();
#endif
ZOV_API uint64_t recq_toggle_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                  uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t recq_toggle_post_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                                       uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t recq_popup_gate(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                 uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API void recq_rec_snap(uint64_t tc, int64_t* tick);
ZOV_API float recq_nr_divs(uint64_t tc);
ZOV_API int64_t recq_nr_snap(uint64_t tc, int64_t tick);
// The text wrap's body: the host's result buffer comes first.
ZOV_API host_string* recq_q_text(host_string* result, uint64_t a0, uint64_t a1, uint64_t a2,
                                 uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6);

// Tests: the base and stock pointers as the hooks would give them, without placing anything.
using recq_toggle_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t, uint64_t);
void recq_test_set(uint64_t base, int debug, recq_toggle_fn toggle, recq_toggle_fn toggle_post);
void recq_test_clock(int64_t (*now_ms)());
// The question's state: 1 while it is open and ours.
int recq_question_ours();
