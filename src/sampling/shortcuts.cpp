// Shortcuts: SHIFT+pad and SHIFT+RIRUVE run the chosen function; a Count-In shortcut relays the
// pad's events to the host as SHIFT+PAD 4.
#include "sampling/shortcuts.h"

#include "core/dispatch.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "core/context.h"
#include "padmix/padmix.h"
#include "sampling/tuner.h"
#include "screen/setpage.h"
#include "screen/settings.h"
#include "stepedit/stepscr.h"

#include <atomic>
#include <cstdio>


namespace {

using pad_fn = uint64_t (*)(uint64_t parser, uint64_t pad, uint64_t event);
using query_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);

// Runs the function chosen for SHIFT+pad or SHIFT+RIRUVE, and answers the host's Count-In at Start
// query. shortcuts_init has to run first, as it stores the host addresses that the relay and the
// query call. shortcuts_pad sorts a pad's messages: a press picks the function and leaves a state
// for that pad, and the messages after it follow that state, so a release goes the same way as its
// press. Pads and the button share one switch in shortcuts_run. Relayed events go back into the
// host with a flag raised.
enum pad_state { PS_NONE = 0, PS_RAN = 1, PS_RELAY = 2 };

constexpr int k_relay_pad = 3; // pad 4: the host's own SHIFT+PAD 4 is its Count-In
constexpr int k_note_pad_fx = 1;
constexpr int k_mode_input_config = 0x30f1, k_mode_pad_fx = 0x20a5;

std::atomic<uint64_t> g_pad_fn{0};
std::atomic<uint64_t> g_query{0};
// One state per pad, 0-15, kept from the press until the message that ends it.
std::atomic<int> g_state[16];
std::atomic<int> g_relaying{0};

// Sends a press and its release, so the button isn't left held down.
void tap(uint64_t parser, int note) {
    zov_button_to_stock(parser, note, 127);
    zov_button_to_stock(parser, note, 0);
}

// The host pad function runs with the flag set, so the pad dispatcher lets the event through.
int relay(uint64_t parser, uint64_t event) {
    // Without a stored address nothing is sent, yet the event still counts as consumed.
    const uint64_t fn = g_pad_fn.load(std::memory_order_acquire);
    if (fn) {
        g_relaying.store(1, std::memory_order_release);
        reinterpret_cast<pad_fn>(fn)(parser, k_relay_pad, event);
        // Must drop as soon as the call returns, or later pad events would also be taken for
        // relayed ones.
        g_relaying.store(0, std::memory_order_release);
    }
    return 1;
}

// The state a pad's ended press left: consumed when a shortcut ran, relayed for Count-In.
int finish(int state, uint64_t parser, uint64_t event) {
    if (state == PS_NONE) return 0;
    return state == PS_RELAY ? relay(parser, event) : 1;
}

int press(uint64_t parser, int pad, uint64_t event, int shift) {
    std::atomic<int>& st = g_state[pad];
    // Settings number the pads from 1, this code from 0.
    const int f = settings_shortcut ? settings_shortcut(pad + 1) : SC_STOCK;
    if (!shift || (context_question_active())) {
        // Clears any state left by an earlier press, so this press's release isn't swallowed or
        // relayed.
        st.store(PS_NONE, std::memory_order_release);
        return 0;
    }
    // Any other shifted pad closes the tuner. The tuner's own pad is left out, because closing it
    // here would defeat the toggle that follows.
    if (f != SC_TUNER && tuner_close) tuner_close();
    if (pad == 7 && settings_pad8_press) settings_pad8_press();
    // Count-In on pad 4 is already what the host does there, so it passes through without a relay.
    if (f == SC_STOCK || (f == SC_COUNTIN && pad == k_relay_pad)) {
        st.store(PS_NONE, std::memory_order_release);
        return 0;
    }
    if (f == SC_COUNTIN) {
        // Stored before the relay, so the pad's later messages also reach the host as pad 4.
        st.store(PS_RELAY, std::memory_order_release);
        zov_log("shortcuts: Count-In on SHIFT+PAD %d -> stock pad 4\n", pad + 1);
        return relay(parser, event);
    }
    st.store(PS_RAN, std::memory_order_release);
    shortcuts_run(parser, f, pad);
    return 1;
}

} // namespace

int shortcuts_init(uint64_t base) {
    // Both addresses are stored before the call site is redirected, because the hook can run as
    // soon as the redirect is in place.
    g_pad_fn.store(base + shortcuts_off::pad_fn, std::memory_order_release);
    g_query.store(base + shortcuts_off::countin_query, std::memory_order_release);
    return install_call_redirect(base + shortcuts_off::countin_site,
                                 base + shortcuts_off::countin_query,
                                 reinterpret_cast<void*>(shortcuts_countin_start),
                                 "countin_start");
}

uint64_t shortcuts_countin_start(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3) {
    const uint64_t fn = g_query.load(std::memory_order_acquire);
    // The host's query still runs, but its answer is used only when settings_countin_start is
    // absent. Only the low byte counts: 0x1200 is read as 0.
    const int stock = fn ? (int)(reinterpret_cast<query_fn>(fn)(a0, a1, a2, a3) & 0xff) : 0;
    if (!settings_countin_start) return (uint64_t)stock;
    const int ours = settings_countin_start() ? 1 : 0;
    zov_log("shortcuts: Count-In at start %d (stock settings %d)\n", ours, stock);
    return (uint64_t)ours;
}

int shortcuts_relaying() { return g_relaying.load(std::memory_order_acquire); }

// Returns 1 when the event is consumed and 0 when it isn't, including for a bad pad number or
// unreadable bytes.
int shortcuts_pad(uint64_t parser, int pad, uint64_t event, uint64_t bytes, int shift) {
    if (pad < 0 || pad > 15) return 0;
    uint8_t status = 0, velocity = 0;
    if (zov_peek_mem(bytes, &status, 1) != 0) return 0;
    const int kind = status & 0xf0;
    if (kind == 0x90 || kind == 0x80) {
        if (kind == 0x90 && zov_peek_mem(bytes + 2, &velocity, 1) != 0) return 0;
        // A note-on with velocity 0 is a release in MIDI, so it ends the press just as 0x80 does.
        if (kind == 0x90 && (velocity & 0x7f)) return press(parser, pad, event, shift);
        return finish(g_state[pad].exchange(PS_NONE, std::memory_order_acq_rel), parser, event);
    }
    // Other messages, such as pressure, read the state without clearing it, since the pad is still
    // held.
    return finish(g_state[pad].load(std::memory_order_acquire), parser, event);
}

void shortcuts_button(uint64_t parser, int fn) { shortcuts_run(parser, fn, -1); }

// A negative pad means the RIRUVE button; it only changes the log label.
void shortcuts_run(uint64_t parser, int fn, int pad) {
    char label[24];
    if (pad < 0)
        snprintf(label, sizeof label, "SHIFT+RIRUVE");
    else
        snprintf(label, sizeof label, "SHIFT+PAD %d", pad + 1);
    switch (fn) {
    case SC_FOLLOW:
        zov_log("shortcuts: Follow on %s\n", label);
        ui_job_post(shortcuts_follow);
        break;
    case SC_PAD_VIEW:
        zov_log("shortcuts: Pad View on %s\n", label);
        if (stepscr_view) stepscr_view(0);
        tap(parser, cs::seq);
        break;
    case SC_MIXER:
        zov_log("shortcuts: Pad Mix on %s\n", label);
        if (padmix_force) padmix_force();
        tap(parser, k_note_pad_fx);
        break;
    case SC_INPUT_CONFIG:
    case SC_PAD_FX:
        zov_log("shortcuts: %s on %s\n", fn == SC_INPUT_CONFIG ? "Input Config" : "Pad FX", label);
        // Mixer, Input Config and Pad FX all tap the same button, so the forced mode is what tells
        // them apart and has to be set before the tap.
        if (padmix_force_mode)
            padmix_force_mode(fn == SC_INPUT_CONFIG ? k_mode_input_config : k_mode_pad_fx);
        tap(parser, k_note_pad_fx);
        break;
    case SC_TUNER:
        zov_log("shortcuts: Tuner on %s\n", label);
        if (tuner_toggle) tuner_toggle();
        break;
    // SC_OFF ends up here: the pad is consumed and nothing happens.
    default:
        zov_log("shortcuts: Off on %s\n", label);
        break;
    }
}

void shortcuts_follow(void*) {
    if (!settings_set_follow_playhead) return;
    const int now = settings_follow_playhead() ? 0 : 1;
    settings_set_follow_playhead(now);
    // A failed popup is only logged; the new setting stays.
    if (        context_popup("Pad/Track View", now ? "Follow Playhead" : "Follow Cursor") != 0)
        zov_log("shortcuts: Follow %d: no stock popup\n", now);
}

void shortcuts_reset_for_test() {
    for (auto& s : g_state) s.store(PS_NONE);
    g_relaying.store(0);
}
