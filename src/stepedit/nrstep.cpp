// Note Repeat in Step Edit: two host calls of the control handlers' on/off setter are forced on
// while the host's mode (the caller's x20) is Step Edit.
#include "stepedit/stepmap.h"

#include "core/patch.h"

#include <atomic>

namespace {

using setter_fn = void (*)(uint64_t object, uint64_t on);
setter_fn g_setter = nullptr;
uint64_t g_slot[2] = {0, 0}; // the callers' x20, written by each redirect's veneer
std::atomic<int> g_inited{0};

void forward(uint64_t object, uint64_t value, uint64_t x20) {
    if (!g_setter) return;
    g_setter(object, (uint32_t)x20 == nrstep_off::mode_step_edit ? 1 : value);
}

} // namespace

void nrstep_init(uint64_t base) {
    if (g_inited.exchange(1)) return;
    g_setter = reinterpret_cast<setter_fn>(base + nrstep_off::setter);
    install_call_redirect_reg(base + nrstep_off::site1, base + nrstep_off::setter,
                              reinterpret_cast<void*>(nrstep_set1), &g_slot[0], 20, "nrstep1");
    install_call_redirect_reg(base + nrstep_off::site2, base + nrstep_off::setter,
                              reinterpret_cast<void*>(nrstep_set2), &g_slot[1], 20, "nrstep2");
}

void nrstep_set1(uint64_t object, uint64_t value) { forward(object, value, g_slot[0]); }
void nrstep_set2(uint64_t object, uint64_t value) { forward(object, value, g_slot[1]); }

void nrstep_reset_for_test() {
    g_inited.store(0);
    g_setter = nullptr;
    g_slot[0] = g_slot[1] = 0;
}
uint64_t* nrstep_slot_for_test(int which) { return &g_slot[which & 1]; }
