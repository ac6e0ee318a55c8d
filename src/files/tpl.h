// Project templates: the New Project question offers "Empty" and "Template", and Template loads
// the chosen project file as an unsaved project.
#pragma once
#include "core/api.h"

struct zov_saved_regs;

namespace tpl_off {
constexpr uint64_t load = 0x14fc6a0;     // load a project or kit file (controller, path, kind)
constexpr uint64_t string_make = 0xf535c0;
constexpr uint64_t string_free = 0xf0a290;
constexpr uint64_t new_step = 0x14fc480; // the new-project step (controller, ...)
constexpr uint64_t answer = 0x1642a00;   // the question-answer step (object, &answer, ...)
constexpr uint64_t question_site = 0x16432b8;
constexpr uint64_t question_callee = 0xf1c640;
} // namespace tpl_off

// Fields of the host's question record.
namespace tpl_q {
constexpr uint64_t title = 0x0;
constexpr uint64_t count = 0x58;
constexpr uint64_t label_a = 0x68;
constexpr uint64_t label_b = 0x70;
constexpr uint64_t word_a = 0x78;
constexpr uint64_t word_b = 0x7c;
constexpr uint64_t answers = 0x80;
} // namespace tpl_q

ZOV_WEAK void tpl_init(uint64_t base);
// Loads a project file through the host's (guarded) load: 1 when the load went ahead, 0 when
// the load guard refused it or the host's functions are not there.
ZOV_WEAK int tpl_load(uint64_t controller, const char* path);
ZOV_API uint64_t tpl_new_hook(uint64_t controller, uint64_t a1, uint64_t a2, uint64_t a3,
                              uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API uint64_t tpl_answer_hook(uint64_t object, uint64_t answer, uint64_t a2, uint64_t a3,
                                 uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
ZOV_API void tpl_question_hook(zov_saved_regs* regs);

// Tests: the host functions kept and the wraps as if placed, with the host's own functions as the
// stock pointers; and the module as before its init.
void tpl_attach_for_test(uint64_t base);
void tpl_reset_for_test();
