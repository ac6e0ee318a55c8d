// The note dispatcher: every button of the control surface, offered to the modules in a fixed
// order; owner of the SHIFT and ERASE states and of replays into the host's note handler.
#include "core/dispatch.h"

#include "core/dispatch_list.h"
#include "core/hostcall.h"
#include "core/log.h"
#include "core/start.h"
#include "core/uijob.h"
#include "core/context.h"

#include <atomic>

thread_local int zov_to_stock;

namespace {

// Written only by the dispatchers (one input thread); other threads read them without locks.
std::atomic<uint64_t> g_parser{0};
std::atomic<int> g_shift{0};
std::atomic<int> g_erase{0};
std::atomic<uint8_t> g_flags_posted{0};

// Bit n of word n/64: a rule took the press of note n with its release, which is taken here.
std::atomic<uint64_t> g_release[2];

bool take_release(int note) {
    const uint64_t bit = 1ull << (note & 63);
    std::atomic<uint64_t>& w = g_release[(note >> 6) & 1];
    return (w.fetch_and(~bit, std::memory_order_relaxed) & bit) != 0;
}

void keep_release(int note) {
    g_release[(note >> 6) & 1].fetch_or(1ull << (note & 63), std::memory_order_relaxed);
}

// Runs a held-button answer: 0 the walk goes on, 1 the event is consumed.
int held(int result, uint64_t parser, int button) {
    switch (result) {
    case HELD_PASS:
        return 0;
    case HELD_TAP:
        zov_button_to_stock(parser, button, 127);
        zov_button_to_stock(parser, button, 0);
        return 1;
    case HELD_PRESS:
        zov_button_to_stock(parser, button, 127);
        return 0;
    default:
        return 1;
    }
}

void post_record_flags() {
    if (g_flags_posted.load(std::memory_order_relaxed)) return;
    if (!g_host.record_flag_set || !note_record_flags_job) return;
    if (!context_setter_object()) return;
    if (g_flags_posted.exchange(1)) return;
    ui_job_post(note_record_flags_job);
}

// 1 when the entry took the note.
int offer(const note_entry& h, const note_event& e) {
    switch (h.kind) {
    case note_entry::take2:
        return h.f2 && h.f2(e.note, e.velocity) ? 1 : 0;
    case note_entry::take3:
        return h.f3 && h.f3(e.note, e.velocity, e.shift) ? 1 : 0;
    case note_entry::tell2:
        if (h.f2) h.f2(e.note, e.velocity);
        return 0;
    case note_entry::tell3:
        if (h.f3) h.f3(e.note, e.velocity, e.shift);
        return 0;
    case note_entry::tell_shift:
        if (h.fs) h.fs(e.shift);
        return 0;
    case note_entry::rule: {
        const int r = h.fr ? h.fr(e) : 0;
        if (r == NOTE_TAKEN_WITH_RELEASE) keep_release(e.note);
        return r ? 1 : 0;
    }
    case note_entry::held3:
        return h.f3 ? held(h.f3(e.note, e.velocity, e.shift), e.parser, h.button) : 0;
    case note_entry::held_rule:
        return h.fr ? held(h.fr(e), e.parser, h.button) : 0;
    case note_entry::swallow:
        return e.note == h.button && e.velocity == 0 && take_release(e.note) ? 1 : 0;
    }
    return 0;
}

} // namespace

void dispatch_remember_parser(uint64_t parser) {
    if (parser) g_parser.store(parser, std::memory_order_relaxed);
}

uint64_t zov_parser() { return g_parser.load(std::memory_order_relaxed); }
int zov_shift_held() { return g_shift.load(std::memory_order_relaxed); }
int zov_erase_held() { return g_erase.load(std::memory_order_relaxed); }

void zov_button_to_stock(uint64_t parser, int note, int velocity) {
    if (!parser || !g_host.stock_note) return;
    const int was = zov_to_stock;
    zov_to_stock = 1;
    reinterpret_cast<host_note_fn>(g_host.stock_note)(parser, (uint64_t)note, (uint64_t)velocity);
    zov_to_stock = was;
}

int zov_note_hook(uint64_t parser, uint64_t note_in, uint64_t velocity_in) {
    if (zov_to_stock) return 0;
    const input_turn turn;
    dispatch_remember_parser(parser);
    const int note = (int)(note_in & 0x7f);
    const int velocity = (int)(velocity_in & 0x7f);
    if (zov_debug)
        zov_log("note: 0x%02lx vel=%lu shift=%d\n", (unsigned long)note, (unsigned long)velocity,
                g_shift.load(std::memory_order_relaxed));
    // The two states follow every press and release, even one the tuner or track mute takes;
    // those two still see SHIFT as it was before this event.
    const int shift_before = g_shift.load(std::memory_order_relaxed);
    if (note == cs::erase) g_erase.store(velocity > 0, std::memory_order_relaxed);
    if (note == cs::shift) g_shift.store(velocity > 0, std::memory_order_relaxed);
    const int shift = g_shift.load(std::memory_order_relaxed);
    const int erase = g_erase.load(std::memory_order_relaxed);
    post_record_flags();
    if (dispatch_note_run(note_first_handlers, {parser, note, velocity, shift_before, erase}))
        return 1;
    const note_event e{parser, note, velocity, shift, erase};
    if (note == cs::erase) return dispatch_note_run(note_erase_handlers, e);
    if (note == cs::shift) {
        dispatch_note_run(note_shift_handlers, e);
        return 0;
    }
    return dispatch_note_run(note_handlers, e);
}

int dispatch_note_run(const handler_list<note_entry>& list, const note_event& e) {
    for (size_t i = 0; i < list.count; i++)
        if (offer(list.at[i], e)) return 1;
    return 0;
}

void dispatch_reset_for_test() {
    g_parser.store(0);
    g_shift.store(0);
    g_erase.store(0);
    g_release[0].store(0);
    g_release[1].store(0);
    g_flags_posted.store(0);
}
