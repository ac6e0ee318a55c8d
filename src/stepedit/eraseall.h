// The host's erase questions: the step-edit position appended to Step Edit's ERASE question, and
// "All" on B2 of a pad's automation erase dialog (every automation lane of the pad at once).
#pragma once
#include "core/api.h"

namespace eraseall_off {
constexpr uint64_t site = 0x149705c;        // call of the predicate erase
constexpr uint64_t callee = 0x19630b0;
constexpr uint64_t stock_filter = 0x14968f0;
constexpr uint64_t fnobj_invoker = 24;
constexpr uint64_t eraser_object = 48, object_sequence = 456, sequence_index = 1152;
constexpr uint64_t eraser_dialog = 72, dialog_shown = 8;
constexpr uint64_t program_note_to_pad = 5288;
constexpr uint64_t project_track = 320;
} // namespace eraseall_off

// The stock filter's captured record.
struct eraseall_capture {
    int32_t parameter;
    int32_t zero;
    uint64_t program;
    int32_t pad;
    int32_t zero2;
};
static_assert(sizeof(eraseall_capture) == 24, "the host's captured record");

struct zov_saved_regs;
ZOV_WEAK void stepedit_text_hook(zov_saved_regs* regs);

ZOV_WEAK void eraseall_init(uint64_t base);
ZOV_WEAK int eraseall_note(int note, int velocity);
ZOV_WEAK void eraseall_b2_paint(uint32_t* pixels, int stride, int rows);
ZOV_WEAK void eraseall_msg_paint(uint32_t* pixels, int stride, int rows);
ZOV_API bool eraseall_filter(void* storage, const void* event);
// Pre-call body of "eraseall".
ZOV_API void eraseall_pre(zov_saved_regs* regs);

// One pass of the dialog thread; the All state.
void eraseall_dialog_pass();
int eraseall_all();
void eraseall_reset_for_test();
