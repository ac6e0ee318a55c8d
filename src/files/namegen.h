// Random project names for the project save screen: SHIFT+B3, with B3 reading "Random" while
// SHIFT is held.
#pragma once
#include "core/api.h"

namespace namegen_off {
constexpr uint64_t widget_text = 0x114a3f0;
constexpr uint64_t field_text = 0x11c4ec0;
constexpr uint64_t follow1 = 0x15bdb10;
constexpr uint64_t follow2 = 0x15be8b0;
constexpr uint64_t follow3 = 0x1171fa0;
constexpr uint64_t follow4 = 0x1647d20;
constexpr uint64_t b3_widget = 0x560;
constexpr uint64_t name_field = 0x9f8;
} // namespace namegen_off

struct namegen_table {
    const char* const* words;
    int count;
};
// nouns, plurals, adjectives, -ing verbs, nature words, verbs, "of" heads, "of" tails.
extern const namegen_table namegen_words[8];

ZOV_WEAK void namegen_init(uint64_t base);
ZOV_WEAK int namegen_note(int note, int velocity, int shift);
ZOV_API int namegen_make(char* buffer, size_t size);

// What the module asks of the finder (the real queries unless a test gives its own).
struct namegen_services {
    uint64_t (*project_save_object)();
    int (*project_save_active)();
    int (*note_repeat_active)();
    int (*question_active)();
};
void namegen_set_services_for_test(const namegen_services* s);

// Tests: the random state (0 seeds from the clock at the next draw) and the previous name.
void namegen_set_state_for_test(uint64_t state, const char* previous);
uint64_t namegen_state();
