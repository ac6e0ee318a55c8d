// The controller-change dispatcher: knobs, fader and data wheel, offered to the controller list
// in its order.
#include "core/dispatch.h"
#include "core/dispatch_list.h"

namespace {

// The kind tells which union member the constructor set, so only that one is read. A null handler
// answers 0, and the walk moves on.
int answer(const cc_entry& h, const cc_event& e) {
    switch (h.kind) {
    case cc_entry::two:
        return h.f2 ? h.f2(e.controller, e.value) : 0;
    case cc_entry::with_shift:
        return h.f3 ? h.f3(e.controller, e.value, e.shift) : 0;
    case cc_entry::with_erase:
        return h.f3 ? h.f3(e.controller, e.value, e.erase) : 0;
    case cc_entry::with_both:
        return h.f4 ? h.f4(e.controller, e.value, e.shift, e.erase) : 0;
    case cc_entry::rule:
        return h.fr ? h.fr(e) : 0;
    }
    return 0;
}

} // namespace

int dispatch_cc_run(const handler_list<cc_entry>& list, const cc_event& e) {
    for (size_t i = 0; i < list.count; i++) {
        const cc_entry& h = list.at[i];
        const int r = answer(h, e);
        if (!r) continue;
        // Only a flagged entry gets this meaning of 2. The event carries no parser, so the press
        // goes to the remembered one, and no release is sent here.
        if (r == 2 && h.two_presses_stock) {
            zov_button_to_stock(zov_parser(), 0, 127);
            continue;
        }
        return 1;
    }
    return 0;
}

int zov_cc_hook(uint64_t parser, uint64_t controller, uint64_t value) {
    const input_turn turn;
    // Stored before the walk, because a replayed press inside it asks zov_parser() for the target.
    dispatch_remember_parser(parser);
    // Only the low 7 bits count: controller 0x90 becomes 16, which is cs::k1.
    const cc_event e{(int)(controller & 0x7f), (int)(value & 0x7f), zov_shift_held(),
                     zov_erase_held()};
    return dispatch_cc_run(cc_handlers, e);
}
