// Rec Input Effects on SHIFT+B2 of the Riruve Record screen; the toggle runs on the UI thread.
#include "sampling/recfx.h"

#include "core/context.h"
#include "core/dispatch.h"
#include "core/log.h"
#include "core/peek.h"
#include "core/uijob.h"

#include <atomic>


namespace {

using prop_set_fn = void (*)(uint64_t property, uint64_t on);

// Readers check this with acquire before anything else. Until it is 1, note and label calls report
// nothing to do.
std::atomic<int> g_init{0};
std::atomic<int> g_shift{0};
// Remembers a press that was taken, so that its release is taken too even if SHIFT was let go in
// between.
std::atomic<int> g_consumed{0};
std::atomic<uint64_t> g_set{0};
ui_once g_toggle;

// The property, when the Riruve Record screen is up with nothing stock over it; 0 otherwise.
uint64_t screen_property() {
    const uint64_t screen = context_screen_object(ctx_vt::riruve_record);
    if (!screen || !context_riruve_record_active() || context_other_screen_active(screen))
        return 0;
    // The property byte is read here only to prove the address readable; its value is not used.
    const uint64_t knobfx = context_knobfx_object();
    if (!knobfx) return 0;
    const uint64_t prop = zov_peek_ptr(knobfx + recfx_off::prop_ptr);
    uint8_t b;
    if (!prop || zov_peek_mem(prop + recfx_off::prop_byte, &b, 1) != 0) return 0;
    return prop;
}

// Gives 0 or 1 from bit 0, or -1 when the byte cannot be read.
int prop_state(uint64_t prop) {
    uint8_t b = 0;
    if (zov_peek_mem(prop + recfx_off::prop_byte, &b, 1) != 0) return -1;
    return b & 1;
}

} // namespace

void recfx_init(uint64_t base) {
    if (g_init.load(std::memory_order_acquire)) return;
    // Stored before g_init, so whoever sees the flag also finds the setter's address.
    g_set.store(base + recfx_off::prop_set, std::memory_order_release);
    g_init.store(1, std::memory_order_release);
    zov_log("recfx: init (Riruve Record SHIFT+B2 = Rec Input Effects)\n");
}

void recfx_shift(int state) { g_shift.store(state ? 1 : 0, std::memory_order_release); }

int recfx_note(int note, int pressed) {
    if (!g_init.load(std::memory_order_acquire) || note != cs::b2) return 0;
    // The exchange clears the mark as it reads it, so one taken press swallows one release.
    if (!pressed) return g_consumed.exchange(0, std::memory_order_acq_rel) ? 1 : 0;
    if (!g_shift.load(std::memory_order_acquire) || !screen_property()) return 0;
    ui_once_post(g_toggle, recfx_toggle_job);
    g_consumed.store(1, std::memory_order_release);
    return 1;
}

void recfx_toggle_job(void*) {
    ui_once_begin(g_toggle);
    // The property is looked up afresh because the job runs later than the press that posted it.
    const uint64_t knobfx = context_knobfx_object();
    const uint64_t prop = knobfx ? zov_peek_ptr(knobfx + recfx_off::prop_ptr) : 0;
    const uint64_t set = g_set.load(std::memory_order_acquire);
    const int s = prop ? prop_state(prop) : -1;
    if (s < 0 || !set) return;
    reinterpret_cast<prop_set_fn>(set)(prop, s ? 0 : 1);
    zov_log("recfx: Rec Input Effects %s\n", s ? "Off" : "On");
}

// Returns -1 when there is no state to show: SHIFT is up, the screen is not in front or the byte
// is unreadable.
int recfx_label() {
    if (!g_init.load(std::memory_order_acquire) || !g_shift.load(std::memory_order_acquire))
        return -1;
    const uint64_t prop = screen_property();
    return prop ? prop_state(prop) : -1;
}

void recfx_reset_for_test() {
    g_init.store(0);
    g_shift.store(0);
    g_consumed.store(0);
    g_toggle.posted.store(0);
}
