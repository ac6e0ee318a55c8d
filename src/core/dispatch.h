// Control-surface input: the controller-change and note dispatchers behind "cchook" and
// "notehook", the SHIFT and ERASE states, and replays of buttons into the host's own handler.
#pragma once
#include "core/api.h"

// Controller numbers and button notes (low 7 bits).
namespace cs {
constexpr int k1 = 16, k2 = 17, k3 = 18, fader = 20, wheel = 100;
constexpr int riruve = 6, seq = 7, erase = 9, b1 = 12, b2 = 13, b3 = 14, pad_bank = 35,
              mute = 43, shift = 49, next = 54, prev = 55, wheel_push = 111;
} // namespace cs

// What a note handler of the replaying kind answers.
enum held_button_result {
    HELD_PASS = 0,     // not taken
    HELD_CONSUMED = 1, // taken
    HELD_TAP = 2,      // press and release the host button in stock, then taken
    HELD_PRESS = 3,    // press the host button in stock, then go on
};

// The stock note handler's shape: (input object, note, velocity).
using host_note_fn = void (*)(uint64_t parser, uint64_t note, uint64_t velocity);

// 1 only while this thread itself runs the stock note handler: the note dispatcher lets such
// events through untouched.
extern "C" __attribute__((visibility("default"))) thread_local int zov_to_stock;

// Entry-hook handlers: 1 consumed (the host function returns at once), 0 the host parses it.
ZOV_WEAK int zov_cc_hook(uint64_t parser, uint64_t controller, uint64_t value);
ZOV_WEAK int zov_note_hook(uint64_t parser, uint64_t note, uint64_t velocity);

// Presses (velocity > 0) or releases a host button through the stock note handler.
ZOV_API void zov_button_to_stock(uint64_t parser, int note, int velocity);
// The host input object last seen by either dispatcher (0 before the first event).
ZOV_API uint64_t zov_parser();
// 1 while SHIFT (note 49) or ERASE (note 9) is held.
ZOV_API int zov_shift_held();
ZOV_API int zov_erase_held();

// Debug mode: injected and real input take turns through one recursive lock (the watcher holds
// it around each injected event, whose hooks take it again). 1 when taken; a wait over 100 ms
// gives up (logged once) and 0 lets the event run unlocked. Outside debug mode: 0, no lock.
int input_turn_take();
void input_turn_give(int taken);
// Tests: the give-up notice not yet logged, and the wait (ms; 0 = the 100 ms default).
void input_turn_reset_for_test(long wait_ms);
struct input_turn {
    int taken;
    input_turn() : taken(input_turn_take()) {}
    ~input_turn() { input_turn_give(taken); }
    input_turn(const input_turn&) = delete;
    input_turn& operator=(const input_turn&) = delete;
};

// Internal: the dispatchers' shared words.
void dispatch_remember_parser(uint64_t parser);
// Tests: back to the state at load (released buttons, no parser, clear swallow flags).
void dispatch_reset_for_test();
