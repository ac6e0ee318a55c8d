// The handler lists the three input dispatchers run. The dispatchers own the mechanism (decoding,
// the SHIFT and ERASE states, swallowed releases, replays into stock); which module hears an
// event, and in what order, is the lists' business, defined above the features in src/wiring.
// Each entry keeps its handler's own type; the runner passes what that type takes. An entry
// whose handler this build does not link (a null weak address) is skipped.
#pragma once
#include "core/api.h"
#include "core/list.h"
#include "core/selection.h"

// One controller change as the lists see it.
struct cc_event {
    int controller, value, shift, erase;
};

struct cc_entry {
    enum kind_t : uint8_t { two, with_shift, with_erase, with_both, rule };
    kind_t kind;
    // An answer of 2 presses host button 0 in stock and the walk goes on (any other non-zero
    // answer consumes the change).
    bool two_presses_stock;
    union {
        int (*f2)(int, int);
        int (*f3)(int, int, int);
        int (*f4)(int, int, int, int);
        int (*fr)(const cc_event&);
    };
    constexpr cc_entry(int (*f)(int, int)) : kind(two), two_presses_stock(false), f2(f) {}
    constexpr cc_entry(int (*f)(int, int, int, int))
        : kind(with_both), two_presses_stock(false), f4(f) {}
    constexpr cc_entry(int (*f)(const cc_event&)) : kind(rule), two_presses_stock(false), fr(f) {}
    constexpr cc_entry(kind_t k, int (*f)(int, int, int)) : kind(k), two_presses_stock(false), f3(f) {}
    constexpr cc_entry(int (*f)(int, int), bool presses)
        : kind(two), two_presses_stock(presses), f2(f) {}
};
// (controller, value, SHIFT held) and (controller, value, ERASE held).
constexpr cc_entry cc_shift(int (*f)(int, int, int)) { return {cc_entry::with_shift, f}; }
constexpr cc_entry cc_erase(int (*f)(int, int, int)) { return {cc_entry::with_erase, f}; }
constexpr cc_entry cc_two_presses_stock(int (*f)(int, int)) { return {f, true}; }

// One button note as the lists see it; `shift` is the list's view of SHIFT (the first list
// sees it as it was before this event).
struct note_event {
    uint64_t parser;
    int note, velocity, shift, erase;
};

struct note_entry {
    enum kind_t : uint8_t { take2, take3, tell2, tell3, tell_shift, rule, held3, held_rule, swallow };
    kind_t kind;
    int8_t button; // held entries: the host button replayed; swallow: the note whose release is taken
    union {
        int (*f2)(int, int);
        int (*f3)(int, int, int);
        void (*fs)(int);
        int (*fr)(const note_event&);
    };
    constexpr note_entry(int (*f)(int, int)) : kind(take2), button(0), f2(f) {}
    constexpr note_entry(int (*f)(int, int, int)) : kind(take3), button(0), f3(f) {}
    constexpr note_entry(void (*f)(int)) : kind(tell_shift), button(0), fs(f) {}
    constexpr note_entry(int (*f)(const note_event&)) : kind(rule), button(0), fr(f) {}
    constexpr note_entry(kind_t k, int b, int (*f)(int, int)) : kind(k), button((int8_t)b), f2(f) {}
    constexpr note_entry(kind_t k, int b, int (*f)(int, int, int))
        : kind(k), button((int8_t)b), f3(f) {}
    constexpr note_entry(kind_t k, int b, int (*f)(const note_event&))
        : kind(k), button((int8_t)b), fr(f) {}
};
// A handler whose answer is not asked: it is only told of the note.
constexpr note_entry note_tell(int (*f)(int, int)) { return {note_entry::tell2, 0, f}; }
constexpr note_entry note_tell(int (*f)(int, int, int)) { return {note_entry::tell3, 0, f}; }
// A handler answering a held_button_result for `button`.
constexpr note_entry note_held(int (*f)(int, int, int), int button) {
    return {note_entry::held3, button, f};
}
constexpr note_entry note_held(int (*f)(const note_event&), int button) {
    return {note_entry::held_rule, button, f};
}
// The release of `button` is taken when a rule of this list answered its press with
// NOTE_TAKEN_WITH_RELEASE.
constexpr note_entry note_swallow_release(int button) {
    return {note_entry::swallow, button, static_cast<int (*)(const note_event&)>(nullptr)};
}
// A rule's answer: the note is taken, and so is the release that follows it.
constexpr int NOTE_TAKEN_WITH_RELEASE = 2;

// One pad event as the lists see it.
struct pad_event {
    uint64_t input, message, bytes;
    int pad, pressed, released;
    int velocity;          // note-on velocity, 0 for note-off, -1 for any other message
    int shift, padbank, riruve_no_shift;
};

struct pad_entry {
    enum kind_t : uint8_t { filter, rule, gestures };
    kind_t kind;
    union {
        int (*ff)(int pad, int pressed, int released);
        int (*fr)(const pad_event&);
    };
    constexpr pad_entry(int (*f)(int, int, int)) : kind(filter), ff(f) {}
    constexpr pad_entry(int (*f)(const pad_event&)) : kind(rule), fr(f) {}
    constexpr pad_entry(kind_t k) : kind(k), fr(nullptr) {}
};
// The place of the SEQ+pad and PAD BANK+pad gestures in the pad list.
constexpr pad_entry pad_gestures() { return {pad_entry::gestures}; }

// What the gestures need of the track-selection module.
struct pad_gesture_peers {
    selection_state* state;   // null: no gestures, SHIFT from the note dispatcher
    void (*seq_pad_job)(void*);
    int (*pick_armed)();
    void (*pick_post)();
};

// Defined by the wiring, in their handlers' order.
extern const handler_list<cc_entry> cc_handlers;
extern const handler_list<note_entry> note_first_handlers; // before SHIFT and ERASE are looked at
extern const handler_list<note_entry> note_erase_handlers; // ERASE pressed or released
extern const handler_list<note_entry> note_shift_handlers; // SHIFT pressed or released
extern const handler_list<note_entry> note_handlers;       // any other note
extern const handler_list<int (*)()> pad_relay_checks;     // 1: a module is relaying pads to stock
extern const handler_list<pad_entry> pad_handlers;
extern const pad_gesture_peers pad_gesture_wiring;

// The runners: 1 when an entry took the event.
int dispatch_cc_run(const handler_list<cc_entry>& list, const cc_event& e);
int dispatch_note_run(const handler_list<note_entry>& list, const note_event& e);
// Posted once per process, on the first note after the host's record-flag setter is found.
extern void (*const note_record_flags_job)(void*);
