// Track-mute mode: MUTE held (or PAD BANK+MUTE) turns the pads into the drum tracks' mutes,
// with the MUTE LED blinking, the pads lit by mute state and the track grid over the screen.
#include "tracks/trkmute_int.h"

#include "core/log.h"
#include "core/lock.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/thread.h"
#include "core/undo.h"
#include "core/uijob.h"
#include "core/context.h"
#include "core/padroute.h"
#include "effects/eq.h"
#include "files/sidecar.h"
#include "padmix/colorcomp.h"
#include "padmix/padmix.h"
#include "screen/dialog.h"
#include "screen/overlay.h"
#include "screen/padled.h"
#include "screen/settings.h"
#include "stepedit/autoseq.h"
#include "stepedit/stepmap.h"
#include "stepedit/stepscr.h"
#include "tracks/midiout.h"
#include "tracks/tmscr.h"
#include "tracks/trkcolour.h"
#include "tracks/trksel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>


// Splits track-mute mode over several threads that meet in g_tm, which holds the host functions
// and peer modules, and in the state below. Key and pad handlers note what was pressed in atomics
// and post jobs; those jobs read the host's tracks, write mutes inside undo groups and refill the
// grid record and pad colours. A drawing thread polls the mode, asks for refreshes and shows the
// record, and another thread times a held MUTE. A null g_tm.post means the module is not armed,
// and the key and pad handlers then do nothing.
tm_state g_tm;

void trkmute_mode_set(int on);
void tm_program_mute(uint64_t target, uint64_t track, float value);

namespace {

constexpr int k_hold_ms = 700;
constexpr int k_note_riruve = 6, k_note_erase = 9, k_note_mute = 43;
constexpr uint32_t k_red = 0xff0000, k_green = 0x00ff00;
constexpr int k_row_top = 30, k_row_grid = 31, k_row_bottom = 32;

// Fields used from several threads are atomic, and grid is guarded by grid_lock. The plain fields
// belong to one thread each, so code on another thread must not touch them.
struct mode_state {
    std::atomic<int> mode{0};
    // The host screen the mode was turned on over; a different visible screen counts as covering
    // the grid.
    std::atomic<uint64_t> screen{0};
    std::atomic<int> mute_held{0};
    // Counts MUTE presses and releases, and pads pressed while MUTE is held outside the mode. A
    // pending hold is valid while this still equals the number it was armed with.
    std::atomic<int> presses{0};
    // Set when a MUTE press was taken, so its release is taken too.
    std::atomic<int> swallow{0};
    std::atomic<int> erase_held{0};
    // One bit per pad whose press was taken. It outlives the mode, so a release that comes after
    // the mode has ended is still taken.
    std::atomic<uint32_t> consumed{0};
    // Pads waiting for toggle_job, one bit each. Two presses of one pad before the job runs count
    // as one toggle.
    std::atomic<uint32_t> toggles{0};
    ui_once toggle_job;
    ui_once refresh_job;
    ui_once unmute_job;
    ui_once unmute_pads_job;
    std::atomic<int> thread_started{0};
    // 1 while the pad LEDs show this module's colours, and so have to be handed back later.
    std::atomic<int> leds_held{0};
    uint32_t last[16];
    std::atomic<uint64_t> led{0};
    // 1 while the MUTE LED blinks for the mode; trkmute_led_hook then holds back the host's own
    // LED update.
    std::atomic<int> blink{0};
    pthread_mutex_t grid_lock = PTHREAD_MUTEX_INITIALIZER;
    track_grid grid;
    std::atomic<uint32_t> grid_changes{0};
    std::atomic<int> grid_filled{0}; // the record holds the tracks as the mode found them
    track_grid mine; // the refresh job's own fill (UI thread only)
    // drawing thread
    uint32_t drawn{0};
    int have_drawn{0};
    // -1 matches no cover value, so the first pass in the mode counts as a change.
    int cover{-1};
    int shown[3];
    int pass{0};
    uint32_t frame[320 * 240];
    // the debug word
    std::atomic<int> dev_n{0}, dev_v{0}; // dev_n: the track number given, from 1
    std::atomic<int> last_hold{-1};
};
mode_state g;

// Colours scaled channel by channel, truncated and clamped.
uint32_t scale(uint32_t c, float f) {
    // The function is declared weak and may be absent, so the same arithmetic is repeated below
    // for that case.
    if (colour_scale) return colour_scale(c, f);
    uint32_t out = 0;
    for (int s = 0; s <= 16; s += 8) {
        float v = (float)((c >> s) & 0xff) * f;
        uint32_t b = v >= 255.0f ? 255u : v <= 0.0f ? 0u : (uint32_t)v;
        out |= b << s;
    }
    return out;
}

// A test's function wins over the real one. The real one may itself be null, which is why peers
// are checked before use.
template <typename F> F pick(F test, F real) { return test ? test : real; }

int ask(int (*fn)()) { return fn ? fn() : 0; }

uint64_t project() { return g_tm.p.project ? g_tm.p.project() : 0; }

// No Question screen, program dialog or message pop-up, and the screen is still the mode's own
// (Note Repeat and Knob FX may lie over it).
int screen_free() {
    // The order matters: a dialog blocks even with Note Repeat open, while Note Repeat and Knob FX
    // are accepted before the visible screen is compared, since they would otherwise count as
    // foreign.
    if (ask(g_tm.p.question) || ask(g_tm.p.dialog_open) || ask(g_tm.p.message)) return 0;
    if (ask(g_tm.p.note_repeat) || ask(g_tm.p.knob_fx)) return 1;
    const uint64_t mine = g.screen.load();
    const uint64_t other = g_tm.p.visible_screen ? g_tm.p.visible_screen(mine) : 0;
    return other == 0;
}

void refresh_job(void*);

// One waiting job per kind, through the module's own copy of the host's ui_post.
void once_post(ui_once& flag, void (*job)(void*)) {
    // A job already waiting will see the newest state when it runs, so a second one is not queued.
    // If the post fails the flag is taken back, or no later request of this kind would ever be
    // posted.
    if (flag.posted.exchange(1, std::memory_order_acq_rel)) return;
    if (tm_post(job) != 0) flag.posted.store(0);
}

void post_refresh() { once_post(g.refresh_job, refresh_job); }

// Turns the mode on if MUTE is still down and nothing has moved the counter. A press numbered 5
// that is released makes the count 6, so the check for 5 does nothing.
void hold_check(int n) {
    if (g.presses.load() == n && g.mute_held.load()) {
        trkmute_mode_set(1);
    }
}

// One thread for every MUTE press: each press moves its deadline, the thread checks the press
// that was last when the deadline passes.
struct hold_clock {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    // The condition is set up on the first press, since it needs the monotonic clock that the
    // static initialiser does not select.
    int cond_ready = 0;
    int armed = 0;
    int n = 0;
    struct timespec deadline {};
    std::atomic<int> started{0};
    std::atomic<int> starts{0};
} g_hold;

void* hold_thread(void*) {
    pthread_mutex_lock(&g_hold.lock);
    for (;;) {
        while (!g_hold.armed) pthread_cond_wait(&g_hold.cond, &g_hold.lock);
        // Waits on a copy, because hold_arm may rewrite the deadline while the lock is released in
        // the wait.
        const struct timespec dl = g_hold.deadline;
        // A wake-up before the deadline means a newer press or a spurious wake: start over with
        // whatever deadline is current.
        if (pthread_cond_timedwait(&g_hold.cond, &g_hold.lock, &dl) != ETIMEDOUT) continue;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // A new press can move the deadline between the timeout and getting the lock back, so the
        // current deadline must really have passed.
        if (!g_hold.armed || now.tv_sec < g_hold.deadline.tv_sec ||
            (now.tv_sec == g_hold.deadline.tv_sec && now.tv_nsec < g_hold.deadline.tv_nsec))
            continue;
        const int n = g_hold.n;
        g_hold.armed = 0;
        // Unlocked for the check, since turning the mode on logs, starts a thread and posts a job,
        // and a key press in hold_arm should not wait for that.
        pthread_mutex_unlock(&g_hold.lock);
        hold_check(n);
        pthread_mutex_lock(&g_hold.lock);
    }
    return nullptr;
}

void hold_arm(int n) {
    pthread_mutex_lock(&g_hold.lock);
    if (!g_hold.cond_ready) {
        pthread_condattr_t a;
        pthread_condattr_init(&a);
        pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
        pthread_cond_init(&g_hold.cond, &a);
        pthread_condattr_destroy(&a);
        g_hold.cond_ready = 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &g_hold.deadline);
    // Carries whole seconds over: 0.6 s plus 700 ms is 1300000000 ns, which becomes one more
    // second and 300000000 ns. pthread_cond_timedwait rejects a nanosecond part of a full second
    // or more.
    g_hold.deadline.tv_nsec += k_hold_ms * 1000000L;
    g_hold.deadline.tv_sec += g_hold.deadline.tv_nsec / 1000000000L;
    g_hold.deadline.tv_nsec %= 1000000000L;
    g_hold.n = n;
    g_hold.armed = 1;
    pthread_cond_signal(&g_hold.cond);
    pthread_mutex_unlock(&g_hold.lock);
    // The press is already armed at this point, so a new thread finds it without needing the
    // signal. If the start fails, the flag is reset and the next press tries again.
    if (g_hold.started.exchange(1)) return;
    g_hold.starts.fetch_add(1);
    if (!g_tm.test && zov_thread_start(hold_thread, nullptr, "trkmute") != 0) g_hold.started.store(0);
}

void* screen_thread(void*);

void mark_padbank_used() {
    const uint64_t pb = g_tm.p.padbank ? g_tm.p.padbank() : 0;
    // The limit keeps a null or tiny pointer from being written through.
    if (pb > k_peek_null_limit) *reinterpret_cast<volatile uint8_t*>(pb + 344) = 1;
}

// Clears whichever of the two mutes is set.
void clear_both(uint64_t target, uint64_t track) {
    if (tm_u32(track + 648) & 1)
        if (g_tm.track_param) g_tm.track_param(target, track, 256, 0, 0, 0.0f);
    const uint64_t prog = tm_ptr(track + 3000);
    if (prog && (tm_u32(prog + 240) & 1)) {
        tm_program_mute(target, track, 0.0f);
    }
}

void toggle_job(void*) {
    ui_once_begin(g.toggle_job);
    // Takes all waiting bits at once. A pad pressed after this sets its bit again and is handled
    // by a later job.
    const uint32_t mask = g.toggles.exchange(0);
    const uint64_t target = tm_cmd_target();
    uint64_t tracks[16];
    const int count = tm_tracks(tracks);
    for (int i = 0; i < 16; i++) {
        if (!(mask & (1u << i))) continue;
        if (!target || i >= count) {
            zov_log("trkmute: pad %d: no track (tracks %d, cf %p)\n", i + 1, count,
                    (void*)target);
            continue;
        }
        const uint64_t t = tracks[i];
        // Read once, before the write: the host applies the set later, so asking again for the new
        // value or the link below could give either state.
        const int m = trkmute_muted(t);
        char no[16], name[32];
        snprintf(no, sizeof no, "T%02d", i + 1);
        undo_name(name, sizeof name, m ? "Unmute" : "Mute", no);
        tm_group grp;
        // One undo group holds the track's own change and those of its linked tracks, so a single
        // undo takes back the whole press.
        tm_group_open(grp, target, name);
        trkmute_write(target, t, !m);
        trkmute_link(target, t, m ? 0.0f : 1.0f);
        tm_group_close(grp);
        zov_log("trkmute: track %d mute %d -> %d (now %d: the set lands async)\n", i + 1, m, !m,
                trkmute_muted(t));
    }
    // Called directly, as this is already the UI job; the grid and LEDs need not wait for the next
    // timed refresh.
    refresh_job(nullptr);
}

// "Unmute All Tracks" with no-break spaces and one plain space at the end.
constexpr const char* k_nbsp = "\xc2\xa0";
// Appends within size, leaving room for the terminator each time. "Unmute", "All", "Tracks" take
// 20 bytes with separators and the closing space.
void words(char* out, size_t size, const char* const* w, int n) {
    out[0] = 0;
    for (int i = 0; i < n; i++) {
        if (i) strncat(out, k_nbsp, size - strlen(out) - 1);
        strncat(out, w[i], size - strlen(out) - 1);
    }
    strncat(out, " ", size - strlen(out) - 1);
}

int muted_tracks(uint64_t out[16]) {
    uint64_t tracks[16];
    const int count = tm_tracks(tracks);
    int n = 0;
    for (int i = 0; i < count; i++)
        if (trkmute_muted(tracks[i])) out[n++] = tracks[i];
    return n;
}

void unmute_all_job(void*) {
    ui_once_begin(g.unmute_job);
    const uint64_t target = tm_cmd_target();
    uint64_t muted[16];
    const int n = target ? muted_tracks(muted) : 0;
    // Checked before the group is opened, so a press with nothing muted leaves no empty undo step.
    if (!target || !n) {
        zov_log("trkmute: unmute all: nothing to do (cf %p)\n", (void*)target);
        return;
    }
    static const char* const w[] = {"Unmute", "All", "Tracks"};
    char name[48];
    words(name, sizeof name, w, 3);
    tm_group grp;
    tm_group_open(grp, target, name);
    for (int i = 0; i < n; i++) clear_both(target, muted[i]);
    tm_group_close(grp);
    zov_log("trkmute: unmute all: %d tracks in one undo step\n", n);
    refresh_job(nullptr);
}

// Returns the current program if its first word is the drum program's table address. Callers read
// drum-specific offsets from it, which would be meaningless in another program type.
uint64_t drum_program() {
    const uint64_t prog = g_tm.p.current_program ? g_tm.p.current_program() : 0;
    if (!prog || tm_ptr(prog) != g_tm.base + tm_off::drum_program_vt) return 0;
    return prog;
}

void unmute_pads_job(void*) {
    ui_once_begin(g.unmute_pads_job);
    const uint64_t target = tm_cmd_target();
    const uint64_t prog = drum_program();
    int pads[128];
    int np = 0;
    if (prog) {
        const uint64_t b = tm_ptr(prog + 10248), e = tm_ptr(prog + 10256);
        if (b && e > b) {
            // Pads are 8-byte pointers between b and e; the cap of 128 matches the pads array, so
            // a larger or damaged range cannot overrun it.
            const int n = (int)((e - b) / 8) > 128 ? 128 : (int)((e - b) / 8);
            for (int i = 0; i < n; i++) {
                const uint64_t pad = tm_ptr(b + (uint64_t)i * 8);
                if (pad && (tm_u32(pad + 120) & 1)) pads[np++] = i;
            }
        }
    }
    uint64_t muted[16];
    const int nt = target ? muted_tracks(muted) : 0;
    if (!target || (!np && !nt)) {
        zov_log("trkmute: unmute pads: nothing to do (cf %p prog %p)\n", (void*)target,
                (void*)prog);
        return;
    }
    if (tm_recording(target)) zov_log("trkmute: unmute pads: recording now, the writes become events\n");
    static const char* const both[] = {"Unmute", "All"};
    static const char* const tr[] = {"Unmute", "All", "Tracks"};
    static const char* const pa[] = {"Unmute", "All", "Pads"};
    char name[48];
    // The undo name follows what is about to change: pads and tracks give "Unmute All", tracks
    // alone "Unmute All Tracks", pads alone "Unmute All Pads".
    if (np && nt) words(name, sizeof name, both, 2);
    else if (nt) words(name, sizeof name, tr, 3);
    else words(name, sizeof name, pa, 3);
    tm_group grp;
    tm_group_open(grp, target, name);
    for (int i = 0; i < np; i++)
        if (g_tm.prog_param) g_tm.prog_param(target, prog, (uint32_t)pads[i], 526, 0.0f);
    for (int i = 0; i < nt; i++) clear_both(target, muted[i]);
    tm_group_close(grp);
    zov_log("trkmute: unmute pads: %d pads + %d tracks in one undo step\n", np, nt);
    refresh_job(nullptr);
}

// The grid fill, with the pads' LED colours when asked for.
void fill(track_grid* r, uint32_t* leds) {
    // Zeroes the whole record, not just the used cells: refresh_job compares it with memcmp, and
    // stale bytes behind a short name would look like a change.
    memset(r, 0, sizeof *r);
    r->current = -1;
    if (leds) memset(leds, 0, 16 * sizeof(uint32_t));
    const uint64_t proj = project();
    if (!proj) return;
    uint64_t tracks[16];
    const int count = tm_tracks(tracks);
    r->count = count;
    const uint64_t cur = tm_ptr(proj + 320);
    for (int i = 0; i < count; i++) {
        const uint64_t t = tracks[i];
        const int m = trkmute_muted(t);
        r->muted[i] = (uint8_t)m;
        // Red for muted, green for sounding, and dark for a track without a program.
        if (leds) leds[i] = tm_ptr(t + 3000) ? (m ? k_red : k_green) : 0;
        const uint32_t c = tm_u32(t + 2904) & 0xffffff;
        // 0 makes the cell an outline, so a sounding track without a colour gets a dark grey to
        // stay filled. Others are dimmed: 0xff0000 at 0.55 becomes 0x8c0000.
        r->colour[i] = m ? 0 : (int32_t)(c ? scale(c, 0.55f) : 0x2e2e33);
        char name[64], dflt[24];
        const int ok = tm_track_name(t, name, sizeof name);
        snprintf(dflt, sizeof dflt, "Track %d", i + 1);
        // A default name is left empty, and the grid then writes "Track N" itself.
        if (ok && strcmp(name, dflt) != 0) snprintf(r->name[i], sizeof r->name[i], "%.23s", name);
        r->midi_channel[i] = (uint8_t)(g_tm.p.midi_ch ? g_tm.p.midi_ch(t) : 0);
        r->mute_group[i] = (uint8_t)(ok && name[0] && g_tm.p.mutegrp ? g_tm.p.mutegrp(name) : 0);
        if (t == cur) r->current = i;
    }
}

void refresh_job(void*) {
    ui_once_begin(g.refresh_job);
    const int m = g.mode.load();
    // The MUTE LED.
    const uint64_t L = g.led.load();
    const uint64_t owner = L ? tm_ptr(L + 120) : 0, hw = L ? tm_ptr(L + 32) : 0;
    // Acts when the mode and the blink state differ, so repeated refreshes do not restart the
    // blinking. Until the LED hook has seen the LED object, L is 0 and a later refresh does this
    // step.
    if (L && owner && hw && m != g.blink.load() && g_tm.led_state) {
        if (m) {
            // Set before the LED is changed, so that a host update coming through the hook does
            // not undo the blink.
            g.blink.store(1);
            static const uint32_t on_state = 2;
            g_tm.led_state(owner, hw + 9752, &on_state, 0.5f);
        } else {
            // Works out the steady state to restore from the host's own flags: 0 without the bit
            // at 539, 3 when the bit at 8864 is set as well, otherwise 2 or 1 by the value at 216.
            const uint64_t q = tm_ptr(L + 24), r = tm_ptr(L + 48), t = tm_ptr(L + 64);
            uint32_t s = 0;
            if (q && r && (tm_u32(r + 539) & 1)) {
                if (tm_u32(q + 8864) & 1) s = 3;
                else s = (t && tm_u32(t + 216) == 0x30f4) ? 2 : 1;
            }
            g.blink.store(0);
            g_tm.led_state(owner, hw + 9752, &s, 0.0f);
            // Calls the host's update directly, as its calls were held back while the LED was
            // blinking.
            if (g_tm.led_stock) g_tm.led_stock(L);
        }
        if (g_tm.verbose.load())
            zov_log("trkmute: MUTE blink %s (L=%p hw=%p blink hw=%p)\n", m ? "on" : "off",
                    (void*)L, (void*)hw, (void*)(hw + 9752));
    }
    // The grid record for the drawing thread.
    uint32_t leds[16];
    // Filled outside the lock into the job's own record, so the drawing thread does not wait while
    // names and mutes are read.
    if (m) fill(&g.mine, leds);
    else {
        memset(&g.mine, 0, sizeof g.mine);
        g.mine.current = -1;
        memset(leds, 0, sizeof leds);
    }
    {
        zov_guard lk(g.grid_lock);
        // The counter moves on a real difference, and the drawing thread redraws when it moves.
        if (memcmp(&g.mine, &g.grid, sizeof g.grid) != 0) {
            g.grid = g.mine;
            g.grid_changes.fetch_add(1);
        }
    }
    // Set after the copy, so a drawing pass that sees 1 finds the tracks already in the record.
    if (m) g.grid_filled.store(1);
    // The pad LEDs.
    if (ask(g_tm.p.padbank_held)) {
        // While PAD BANK is held the colours are given up without a call to the override, which
        // leaves the LEDs as they are for whoever uses them now.
        g.leds_held.store(0);
        return;
    }
    const int pm = ask(g_tm.p.padmix_leds);
    if (m) {
        // With SEQ held the pads show the sequence colours, and keep the mute colours if none are
        // supplied.
        if ((ask(g_tm.p.seq_held) || ask(g_tm.p.step_seq_held)) && g_tm.p.seq_rgb) {
            uint32_t seq[16];
            if (g_tm.p.seq_rgb(seq)) memcpy(leds, seq, sizeof leds);
        }
        if (screen_free() && !pm) {
            // Skips the call if our colours are already showing unchanged.
            if (g.leds_held.load() && !memcmp(leds, g.last, sizeof leds)) return;
            const int ok = g_tm.p.led_override ? g_tm.p.led_override(leds) : 0;
            // A refused override leaves this at 0, so the next refresh tries again instead of
            // taking the colours as shown.
            g.leds_held.store(ok ? 1 : 0);
            if (ok) memcpy(g.last, leds, sizeof leds);
            return;
        }
    }
    // Reached with the mode off, the screen covered or the pad mixer showing its LEDs. The
    // override is lifted if it was ours, but not while the pad mixer uses it, as that would wipe
    // its colours.
    if (g.leds_held.load() && !pm && g_tm.p.led_override) g_tm.p.led_override(nullptr);
    g.leds_held.store(0);
}

void dev_track_job(void*) {
    // The number as the command line gave it: any int, so the index is taken in 64 bits.
    const int given = g.dev_n.load(), v = g.dev_v.load();
    const int64_t i = (int64_t)given - 1;
    const uint64_t target = tm_cmd_target();
    uint64_t tracks[16];
    const int count = tm_tracks(tracks);
    if (!target || i < 0 || i >= count) {
        zov_log("trkmute: tmtrk %d: no track (tracks %d, cf %p)\n", given, count, (void*)target);
        return;
    }
    const int n = (int)i;
    // Sets the track's own mute directly, whatever the mute type, with no undo group and no linked
    // tracks.
    if (g_tm.track_param) g_tm.track_param(target, tracks[n], 256, 0, 0, v ? 1.0f : 0.0f);
    zov_log("trkmute: tmtrk %d -> %d (track %p, mute now %d)\n", n + 1, v ? 1 : 0,
            (void*)tracks[n], trkmute_muted(tracks[n]));
}

// 0 means the grid is free, 1 that Note Repeat takes the top row, 2 that Knob FX takes the bottom
// row, 3 that nothing may be shown. The tests run in the order used by screen_free, so 3 is
// returned when screen_free says no.
int cover_now() {
    if (ask(g_tm.p.question) || ask(g_tm.p.dialog_open) || ask(g_tm.p.message)) return 3;
    if (ask(g_tm.p.note_repeat)) return 1;
    if (ask(g_tm.p.knob_fx)) return 2;
    const uint64_t mine = g.screen.load();
    if (g_tm.p.visible_screen && g_tm.p.visible_screen(mine)) return 3;
    return 0;
}

void row(int idx, int want, int redrawn) {
    static const int rows[3] = {k_row_top, k_row_grid, k_row_bottom};
    static const int ys[3] = {9, 40, 200};
    if (!g_tm.p.overlay) return;
    if (want) {
        // Pushes pixels when they are new or the row was hidden. The source starts at the row's
        // first line, for example 40 * 320 pixels into the frame for the middle row.
        if (redrawn || !g.shown[idx]) g_tm.p.overlay(rows[idx], g.frame + ys[idx] * 320, 1);
    } else if (g.shown[idx]) {
        g_tm.p.overlay(rows[idx], nullptr, 0);
    }
    g.shown[idx] = want;
}

void screen_pass() {
    const int m = g.mode.load();
    // Every second pass, so about every 100 ms, a refresh picks up mutes changed elsewhere. It
    // goes on after the mode ends for as long as the LEDs are ours, so that they get released.
    if ((m || g.leds_held.load()) && (++g.pass % 2) == 0) post_refresh();
    trkmute_erase_disarm_step();
    tm_perseq_tick();
    int cover = 0;
    // Turned on before the host's screens were known: the first screen seen is the mode's own.
    if (m && !g.screen.load() && g_tm.p.visible_screen) g.screen.store(g_tm.p.visible_screen(0));
    if (m) {
        cover = cover_now();
        if (cover != g.cover && g_tm.verbose.load())
            zov_log("trkmute: cover %d (q%d d%d m%d nr%d kfx%d vt %#lx)\n", cover,
                    ask(g_tm.p.question), ask(g_tm.p.dialog_open), ask(g_tm.p.message),
                    ask(g_tm.p.note_repeat), ask(g_tm.p.knob_fx),
                    (unsigned long)(g_tm.p.visible_screen_vt
                                        ? g_tm.p.visible_screen_vt(g.screen.load())
                                        : 0));
        g.cover = cover;
    }
    // Without a drawer the frame stays zeroed: showing it would black out the host screen. Until
    // the UI thread has filled the record for this turn it holds no tracks: nothing shown yet.
    if (m && cover != 3 && g_tm.p.grid_draw && g.grid_filled.load()) {
        int redrawn = 0;
        // Read before the copy is taken. A change landing in between is then drawn now and once
        // more in the next pass, rather than missed.
        const uint32_t ch = g.grid_changes.load();
        if (!g.have_drawn || ch != g.drawn) {
            track_grid copy;
            {
                zov_guard lk(g.grid_lock);
                copy = g.grid;
            }
            memset(g.frame, 0, sizeof g.frame);
            if (g_tm.p.grid_draw) g_tm.p.grid_draw(g.frame, &copy);
            g.drawn = ch;
            g.have_drawn = 1;
            redrawn = 1;
        }
        // Note Repeat (1) drops the top row and Knob FX (2) the bottom one; the middle row stays
        // in both cases.
        row(0, cover != 1, redrawn);
        row(1, 1, redrawn);
        row(2, cover != 2, redrawn);
    } else {
        for (int i = 0; i < 3; i++) row(i, 0, 0);
        // Forces a fresh drawing when the grid comes back, even if the record has not changed by
        // then.
        g.have_drawn = 0;
    }
}

void* screen_thread(void*) {
    for (;;) {
        struct timespec ts{0, 50 * 1000000L};
        nanosleep(&ts, nullptr);
        screen_pass();
    }
    return nullptr;
}

} // namespace

void tm_thread_start() {
    // The exchange makes repeated calls harmless. In tests the flag is set but no thread runs, and
    // passes are made by hand.
    if (!g.thread_started.exchange(1) && !g_tm.test && zov_thread_start(screen_thread, nullptr, "trkmute") != 0)
        zov_log("trkmute: thread not started\n");
}

int trkmute_thread_started_for_test() { return g.thread_started.load(); }

void trkmute_mode_set(int on) {
    // Done before the early return, so turning on a mode that is already on ties it to the screen
    // now visible.
    if (on) g.screen.store(g_tm.p.visible_screen ? g_tm.p.visible_screen(0) : 0);
    if (g.mode.load() == (on ? 1 : 0)) return;
    // cleared before the mode shows: a refresh that saw the mode on fills the record after this
    if (on) g.grid_filled.store(0);
    // The key handlers and the hold thread can both get here. The exchange settles it, so one of
    // them logs and posts the change.
    if (g.mode.exchange(on ? 1 : 0) == (on ? 1 : 0)) return;
    const uint64_t scr = g.screen.load();
    zov_log("trkmute: track-mute mode %s (screen %p vt 0x%lx)\n", on ? "on" : "off", (void*)scr,
            (unsigned long)(g_tm.p.visible_screen_vt ? g_tm.p.visible_screen_vt(0) : 0));
    if (on) tm_thread_start();
    // Needed in both directions: on fills the record and lights the pads, off clears them and
    // restores the MUTE LED.
    post_refresh();
}

// ---- shared helpers ----

uint64_t tm_ptr(uint64_t addr) { return addr > k_peek_null_limit ? zov_peek_ptr(addr) : 0; }
// An address at or below the limit reads as 0, so a chain of small offsets can run on from a null
// pointer and end in 0 without a check at each step.
uint32_t tm_u32(uint64_t addr) { return addr > k_peek_null_limit ? zov_peek_u32(addr, 0) : 0; }

// Returns the object that host commands are sent to, or 0 if the setter does not look as expected:
// its table address must match, and its pointer at 40 must equal the one the target holds at 96.
// Callers treat 0 as "do nothing".
uint64_t tm_cmd_target() {
    const uint64_t s = g_tm.p.setter ? g_tm.p.setter() : 0;
    if (!s || tm_ptr(s) != g_tm.base + tm_off::setter_vt) return 0;
    const uint64_t t = tm_ptr(s + 32);
    if (!t || tm_ptr(s + 40) != tm_ptr(t + 96)) return 0;
    return t;
}

// Clamps the count to 0 to 16, which callers rely on to index arrays of 16 and shift bits by track
// number.
int tm_tracks(uint64_t out[16]) {
    if (!g_tm.p.drum_tracks) return 0;
    const int n = g_tm.p.drum_tracks(out);
    return n < 0 ? 0 : n > 16 ? 16 : n;
}

int tm_recording(uint64_t target) {
    const uint64_t o = tm_ptr(target + 80);
    const uint64_t o2 = tm_ptr(o + 1896);
    const uint64_t q = tm_ptr(o2 + 392), r = tm_ptr(o2 + 328);
    if (!q || !r) return 0;
    // Compares one function in the object's table with a known one, so the recording bit is read
    // from an object of the expected type.
    if (tm_ptr(tm_ptr(r) + 24) != g_tm.base + tm_off::recorder_vt_fn) return 0;
    return tm_u32(q + 2536) != 0 && (tm_u32(r + 496) & 1);
}

int tm_post(void (*job)(void*), uint64_t a, uint64_t b) {
    host_ui_post_fn post = g_tm.post.load();
    // The -1 while unarmed is what makes once_post release its flag.
    if (!post) return -1;
    ui_job j{{a, b}, zov_job_copy, job};
    post(&j);
    return 0;
}

// Returns 1 with a terminated name, cut to size - 1 bytes if longer, or 0 with an empty string if
// there is no name or a read fails.
int tm_track_name(uint64_t track, char* out, int size) {
    out[0] = 0;
    const uint64_t s = tm_ptr(track + 2080);
    if (!s) return 0;
    char buf[64];
    const int n = size < (int)sizeof buf ? size : (int)sizeof buf;
    // Read in blocks that never cross a 4 KiB boundary (one system call each, on the paint
    // path), so a name at a page's end is still read.
    int i = 0;
    while (i < n - 1) {
        const uint64_t a = s + (uint64_t)i;
        // For an address ending in 0xff0 the first block is 16 bytes, and the next starts on the
        // following page.
        int chunk = 4096 - (int)(a & 4095);
        if (chunk > n - 1 - i) chunk = n - 1 - i;
        if (zov_peek_mem(a, buf + i, (size_t)chunk) != 0) return 0;
        if (const void* z = memchr(buf + i, 0, (size_t)chunk)) {
            const size_t len = (size_t)(static_cast<const char*>(z) - buf);
            memcpy(out, buf, len + 1);
            return 1;
        }
        i += chunk;
    }
    // No terminator was found within the limit, so the name is cut here.
    buf[n - 1] = 0;
    memcpy(out, buf, (size_t)n);
    return 1;
}

void tm_group_open(tm_group& grp, uint64_t target, const char* name) {
    grp.open = 0;
    memset(&grp.scope, 0, sizeof grp.scope);
    const uint64_t history = tm_ptr(target + 96);
    // Without a history or the host functions the group stays closed and tm_group_close does
    // nothing. The writes between the two calls still happen.
    if (!history || !g_tm.undo_begin || !g_tm.str_make) return;
    host_string n{}, d{};
    g_tm.str_make(&n, name);
    g_tm.str_make(&d, "");
    grp.scope = g_tm.undo_begin(history, &n, &d);
    if (g_tm.str_free) {
        g_tm.str_free(&n);
        g_tm.str_free(&d);
    }
    grp.open = 1;
}

void tm_group_close(tm_group& grp) {
    if (grp.open && g_tm.undo_end) g_tm.undo_end(&grp.scope);
    grp.open = 0;
}

// Sets the program's mute by one of two ways. While not recording, the normal parameter command
// does it; while recording, an event is recorded for the track and the value is then set on the
// program directly.
void tm_program_mute(uint64_t target, uint64_t track, float value) {
    const uint64_t prog = tm_ptr(track + 3000);
    if (!prog) return;
    if (!tm_recording(target)) {
        if (g_tm.prog_param) g_tm.prog_param(target, prog, 257, 256, value);
        return;
    }
    // This is passed to the host by address, so field order and widths are part of the call: 24
    // bytes, with the track pointer at offset 8.
    struct {
        int32_t what;
        int32_t zero;
        uint64_t track;
        int32_t target;
        int32_t zero2;
    } rec{256, 0, track, 257, 0};
    if (g_tm.rec_event) g_tm.rec_event(tm_ptr(target + 80), &rec, value);
    if (g_tm.rec_value) g_tm.rec_value(prog, 257, 256, value);
}

// ---- entry points ----

int trkmute_active() {
    // True when pads act as mutes: the mode is on, nothing covers the grid and PAD BANK is not
    // held.
    return g.mode.load() && screen_free() && !ask(g_tm.p.padbank_held);
}

int trkmute_leds_on() { return g.leds_held.load(); }

int trkmute_muted(uint64_t track) {
    if (!track) return 0;
    if (tm_u32(track + 648) & 1) return 1;
    const uint64_t prog = tm_ptr(track + 3000);
    return prog && (tm_u32(prog + 240) & 1) ? 1 : 0;
}

void trkmute_write(uint64_t target, uint64_t track, int mute) {
    if (!target || !track || !g_tm.base) return;
    // Unmuting ignores the mute type and clears both kinds, because the track may have been muted
    // under the other setting.
    if (!mute) {
        clear_both(target, track);
        return;
    }
    // Type 1 mutes the track itself; any other value, or no setting at all, mutes its program.
    const int event = g_tm.p.mute_type ? g_tm.p.mute_type() == 1 : 0;
    if (event) {
        if (g_tm.track_param) g_tm.track_param(target, track, 256, 0, 0, 1.0f);
    } else {
        tm_program_mute(target, track, 1.0f);
    }
}

void trkmute_link(uint64_t target, uint64_t track, float value) {
    char name[64];
    if (!track || !tm_track_name(track, name, sizeof name) || !name[0]) return;
    const int grp = g_tm.p.mutegrp ? g_tm.p.mutegrp(name) : 0;
    // Unnamed tracks have returned above and group 0 means no group, so neither pulls others
    // along. A nonzero grp also shows that mutegrp is present for the loop below.
    if (!target || !grp) return;
    const int want = value >= 0.5f;
    uint64_t tracks[16];
    const int count = tm_tracks(tracks);
    for (int i = 0; i < count; i++) {
        const uint64_t o = tracks[i];
        if (o == track) continue;
        char on[64];
        if (!tm_track_name(o, on, sizeof on) || !on[0]) continue;
        if (g_tm.p.mutegrp(on) != grp || trkmute_muted(o) == want) continue;
        // Uses trkmute_write, which does not follow links, so one change cannot run round the
        // group again. Tracks already in the wanted state were skipped.
        trkmute_write(target, o, want);
        zov_log("trkmute: Mute Grp %d: track %d mute -> %d\n", grp, i + 1, want);
    }
}

void trkmute_snap(track_grid* record) {
    if (record) fill(record, nullptr);
}

int trkmute_pick_rgb(uint32_t colours[16], uint64_t target) {
    memset(colours, 0, 16 * sizeof(uint32_t));
    if (!project()) return 0;
    uint64_t tracks[16];
    const int count = tm_tracks(tracks);
    for (int i = 0; i < count; i++)
        colours[i] = scale(trkmute_muted(tracks[i]) ? k_red : k_green,
                           tracks[i] == target ? 1.0f : 0.15f);
    return count;
}

int trkmute_note(int note, int velocity, int shift) {
    if (!g_tm.post.load()) return 0;
    if (note == k_note_erase) {
        // Just remembered for trkmute_pad; the key itself is not taken.
        g.erase_held.store(velocity > 0);
        return 0;
    }
    if (note == k_note_riruve && velocity > 0 && trkmute_active()) {
        zov_log("trkmute: RIRUVE ends track-mute mode\n");
        trkmute_mode_set(0);
        return 0;
    }
    if (note != k_note_mute) return 0;
    if (velocity == 0) {
        g.mute_held.store(0);
        // Moves the counter so that a hold still being timed no longer matches.
        g.presses.fetch_add(1);
        return g.swallow.exchange(0);
    }
    g.mute_held.store(1);
    const int n = g.presses.fetch_add(1) + 1;
    if (g.mode.load()) {
        // Under a dialog or another screen the press is not taken, and the mode stays on.
        if (!screen_free()) return 0;
        g.swallow.store(1);
        if (ask(g_tm.p.padbank_held)) {
            mark_padbank_used();
            trkmute_mode_set(0);
        } else if (shift) {
            // SHIFT+MUTE unmutes all tracks and leaves the mode on.
            once_post(g.unmute_job, unmute_all_job);
        } else {
            trkmute_mode_set(0);
        }
        return 1;
    }
    if (ask(g_tm.p.question) || ask(g_tm.p.dialog_open)) return 0;
    if (ask(g_tm.p.padbank_held)) {
        // PAD BANK+MUTE enters at once, without the hold time.
        mark_padbank_used();
        g.swallow.store(1);
        trkmute_mode_set(1);
        return 1;
    }
    if (shift) return 0;
    g.last_hold.store(n);
    // Returns 0 so a short tap keeps its usual effect; the mode follows if the key is still down
    // when the time is up.
    hold_arm(n);
    return 0;
}

int trkmute_pad(int pad, int pressed, int released) {
    if (pad < 0 || pad > 15 || !g_tm.post.load()) return 0;
    const uint32_t bit = 1u << pad;
    if (pressed && trkmute_active() && !ask(g_tm.p.seq_held) && !ask(g_tm.p.step_seq_held)) {
        // Marked first, so the release is taken whichever action follows. With ERASE held the pad
        // erases instead of toggling.
        g.consumed.fetch_or(bit);
        if (g.erase_held.load()) {
            tm_erase_pad(pad);
        } else {
            g.toggles.fetch_or(bit);
            once_post(g.toggle_job, toggle_job);
        }
        return 1;
    }
    // Playing a pad while MUTE is down outside the mode cancels the pending hold, so this use of
    // MUTE does not end in the mode.
    if (pressed && !g.mode.load() && g.mute_held.load()) g.presses.fetch_add(1);
    // Covers the release and any message in between while the bit is set. The release clears the
    // bit, so the next press starts fresh.
    if (g.consumed.load() & bit) {
        if (released) g.consumed.fetch_and(~bit);
        return 1;
    }
    return 0;
}

void trkmute_dev_track(int n, int value) {
    g.dev_v.store(value);
    g.dev_n.store(n);
    tm_post(dev_track_job);
}

// ---- hooks ----

void trkmute_explode_hook(uint64_t target, uint64_t program, uint32_t what, uint32_t parameter,
                          float value) {
    // Turns a program mute (257, 256) into a track mute when the mute type is Event. The first
    // track playing this program gets it; if none does, the host's call goes through unchanged.
    if (parameter == 256 && what == 257 && g_tm.p.mute_type && g_tm.p.mute_type() == 1 &&
        project()) {
        uint64_t tracks[16];
        const int count = tm_tracks(tracks);
        for (int i = 0; i < count; i++) {
            if (tm_ptr(tracks[i] + 3000) != program) continue;
            if (g_tm.track_param) g_tm.track_param(target, tracks[i], 256, 0, 0, value);
            zov_log("trkmute: Explode mutes track %d (Event)\n", i + 1);
            return;
        }
    }
    if (g_tm.explode_stock) g_tm.explode_stock(target, program, what, parameter, value);
}

uint64_t trkmute_allmutes_hook(uint64_t a0, uint64_t a1, uint64_t a2) {
    const uint64_t target = g_tm.post.load() ? tm_cmd_target() : 0;
    if (!target) return g_tm.allmutes_stock ? g_tm.allmutes_stock(a0, a1, a2) : 0;
    // With a drum program and no recording, our job replaces the host's action so that pads and
    // tracks share one undo step. Otherwise the host does its part first and the job adds the
    // tracks.
    if (!tm_recording(target) && drum_program()) {
        once_post(g.unmute_pads_job, unmute_pads_job);
        return 0;
    }
    const uint64_t r = g_tm.allmutes_stock ? g_tm.allmutes_stock(a0, a1, a2) : 0;
    once_post(g.unmute_job, unmute_all_job);
    return r;
}

uint64_t trkmute_led_hook(uint64_t led) {
    // Remembered on each call, as refresh_job finds the LED's owner and state through this object.
    g.led.store(led);
    if (!g.blink.load() && g_tm.led_stock) return g_tm.led_stock(led);
    return 0;
}

uint64_t trkmute_mode_hook(uint64_t manager, uint64_t mode, uint64_t a2) {
    // Read before the host switches, since the manager holds the new mode afterwards.
    const uint32_t old = tm_u32(manager + 128);
    const uint64_t r = g_tm.switch_stock ? g_tm.switch_stock(manager, mode, a2) : 0;
    const uint32_t nw = (uint32_t)mode;
    // Told of each switch, whether or not the mute mode is on.
    if (g_tm.p.colorcomp_switch) g_tm.p.colorcomp_switch(nw);
    const bool rec_seq = (old == 0x20aa && nw == 0x20ab) || (old == 0x20ab && nw == 0x20aa);
    if (rec_seq) {
        if (g.mode.load()) {
            // The host has switched by now, so the screen visible here is the new one. Without
            // taking it over, the grid would count as covered.
            g.screen.store(g_tm.p.visible_screen ? g_tm.p.visible_screen(0) : 0);
            zov_log("trkmute: mode 0x%x -> 0x%x (REC on SEQ) keeps track-mute mode (screen %p)\n",
                    old, nw, (void*)g.screen.load());
        }
    } else if (g.mode.load()) {
        zov_log("trkmute: screen change (mode 0x%x) ends track-mute mode\n", nw);
        trkmute_mode_set(0);
    }
    return r;
}

// ---- start ----

namespace {

void fill_host(uint64_t base) {
    g_tm.base = base;
    g_tm.track_param = reinterpret_cast<tm_track_param_fn>(base + tm_off::track_param);
    g_tm.prog_param = reinterpret_cast<host_set_param_fn>(base + tm_off::prog_param);
    g_tm.rec_event = reinterpret_cast<tm_rec_event_fn>(base + tm_off::rec_event);
    g_tm.rec_value = reinterpret_cast<tm_rec_value_fn>(base + tm_off::rec_value);
    g_tm.undo_begin = reinterpret_cast<host_undo_begin_fn>(base + tm_off::undo_begin);
    g_tm.undo_end = reinterpret_cast<host_undo_end_fn>(base + tm_off::undo_end);
    g_tm.str_make = reinterpret_cast<host_string_assign_fn>(base + tm_off::str_make);
    g_tm.str_free = reinterpret_cast<host_release_fn>(base + tm_off::str_free);
    g_tm.led_state = reinterpret_cast<tm_led_state_fn>(base + tm_off::led_state);
}

void fill_peers(const trkmute_peers* t) {
    // With no table given, a zeroed one makes each pick fall to the real function.
    trkmute_peers z{};
    if (!t) t = &z;
    trkmute_peers& p = g_tm.p;
    p.project = pick(t->project, padroute_project);
    p.drum_tracks = pick(t->drum_tracks, padroute_drum_tracks);
    p.setter = pick(t->setter, context_setter_object);
    p.eraser = pick(t->eraser, context_eraser_object);
    p.padbank = pick(t->padbank, context_padbank_object);
    p.question = pick(t->question, context_question_active);
    p.message = pick(t->message, context_message_active);
    p.note_repeat = pick(t->note_repeat, context_note_repeat_active);
    p.knob_fx = pick(t->knob_fx, context_knob_fx_active);
    p.visible_screen = pick(t->visible_screen, context_visible_screen);
    p.visible_screen_vt = pick(t->visible_screen_vt, context_visible_screen_vt);
    p.dialog_open = pick(t->dialog_open, dialog_open);
    p.mute_type = pick(t->mute_type, settings_mute_type);
    p.mutegrp = pick(t->mutegrp, sidecar_mutegrp);
    p.led_override = pick(t->led_override, padled_override);
    p.padmix_leds = pick(t->padmix_leds, padmix_leds_on);
    p.padbank_held = pick(t->padbank_held, trksel_held);
    p.seq_held = pick(t->seq_held, trksel_seq_held);
    p.step_seq_held = pick(t->step_seq_held, stepscr_seq_held);
    p.seq_rgb = pick(t->seq_rgb, trksel_seq_rgb);
    p.current_program = pick(t->current_program, eq_current_program);
    p.midi_ch = pick(t->midi_ch, midiout_track_ch);
    p.colorcomp_switch = pick(t->colorcomp_switch, colorcomp_mode_switch);
    p.grid_draw = pick(t->grid_draw, tmscr_draw);
    p.overlay = pick(t->overlay, overlay_update);
    p.fader_volume = pick(t->fader_volume, faderstep_track_volume);
    p.curve_here = pick(t->curve_here, autoseq_volume_curve_here);
    p.volume_step = pick(t->volume_step, autoseq_volume_step);
}

std::atomic<int> g_inited{0};

} // namespace

void trkmute_init(uint64_t base) {
    // The hooks must be placed once: wrapping a second time would make a hook its own stock
    // function.
    if (!base || g_inited.exchange(1)) return;
    const char* dbg = getenv("BRINZO_DEBUG");
    g_tm.verbose.store(dbg && dbg[0] == '1');
    fill_host(base);
    fill_peers(nullptr);
    tm_perseq_init(base);
    // Set before the redirect, because the hook can be called as soon as it is in place.
    g_tm.explode_stock = reinterpret_cast<host_set_param_fn>(base + tm_off::prog_param);
    install_call_redirect(base + tm_off::explode_site, base + tm_off::prog_param,
                          reinterpret_cast<void*>(trkmute_explode_hook), "trkmute_explode");
    g_tm.allmutes_stock = reinterpret_cast<tm_fn3>(base + tm_off::allmutes_callee);
    install_call_redirect(base + tm_off::allmutes_site, base + tm_off::allmutes_callee,
                          reinterpret_cast<void*>(trkmute_allmutes_hook), "trkmute_allmutes");
    void* led = zov_hook_wrap(base + tm_off::led, reinterpret_cast<void*>(trkmute_led_hook),
                              "trkmute_led");
    // Tried even without the LED wrap: the mode switch's notices feed Color Comp as well.
    void* sw = zov_hook_wrap(base + tm_off::mode_switch, reinterpret_cast<void*>(trkmute_mode_hook),
                             "trkmute_switch");
    // The stocks first: a placed wrap runs its host function even while the module is unarmed.
    g_tm.led_stock = reinterpret_cast<tm_fn1>(led);
    g_tm.switch_stock = reinterpret_cast<tm_fn3>(sw);
    tm_erase_init(base);
    // The redirects placed above stay. With post still null, the all-mutes hook hands its calls to
    // the host and the key handlers return 0.
    if (!led || !sw) {
        zov_log("trkmute: wrap failed -- track-mute mode off\n");
        return;
    }
    // Last of all, since a non-null post is what the handlers take as armed; everything they use
    // is filled by then.
    g_tm.post.store(reinterpret_cast<host_ui_post_fn>(base + tm_off::ui_post));
    zov_log("trkmute: armed (hold MUTE %d ms)\n", k_hold_ms);
}

// ---- tests ----

void trkmute_attach_for_test(uint64_t base, const trkmute_peers* peers) {
    trkmute_reset_for_test();
    // Keeps both threads from starting, so tests drive holds and screen passes themselves.
    g_tm.test = 1;
    fill_host(base);
    fill_peers(peers);
    g_tm.explode_stock = reinterpret_cast<host_set_param_fn>(base + tm_off::prog_param);
    g_tm.allmutes_stock = reinterpret_cast<tm_fn3>(base + tm_off::allmutes_callee);
    g_tm.led_stock = reinterpret_cast<tm_fn1>(base + tm_off::led);
    g_tm.switch_stock = reinterpret_cast<tm_fn3>(base + tm_off::mode_switch);
    tm_perseq_init(base);
    tm_erase_init(base);
    g_tm.post.store(reinterpret_cast<host_ui_post_fn>(base + tm_off::ui_post));
}

void trkmute_reset_for_test() {
    // Disarmed first, so the handlers turn calls away while the rest is cleared.
    g_tm.post.store(nullptr);
    g_tm.base = 0;
    g_tm.p = {};
    g_tm.verbose.store(0);
    g.mode.store(0);
    g.screen.store(0);
    g.mute_held.store(0);
    g.presses.store(0);
    g.swallow.store(0);
    g.erase_held.store(0);
    g.consumed.store(0);
    g.toggles.store(0);
    g.toggle_job.posted.store(0);
    g.refresh_job.posted.store(0);
    g.unmute_job.posted.store(0);
    g.unmute_pads_job.posted.store(0);
    g.thread_started.store(0);
    g.leds_held.store(0);
    memset(g.last, 0, sizeof g.last);
    g.led.store(0);
    g.blink.store(0);
    memset(&g.grid, 0, sizeof g.grid);
    g.grid_changes.store(0);
    g.grid_filled.store(0);
    g.have_drawn = 0;
    g.cover = -1;
    memset(g.shown, 0, sizeof g.shown);
    g.pass = 0;
    g.last_hold.store(-1);
    tm_perseq_reset();
    tm_erase_reset();
}

int trkmute_mode_for_test() { return g.mode.load(); }
void trkmute_mode_set_for_test(int on) { trkmute_mode_set(on); }
void trkmute_screen_pass_for_test() { screen_pass(); }
// A negative n stands for the last armed hold, as if its time had just run out.
void trkmute_hold_fire_for_test(int n) { hold_check(n < 0 ? g.last_hold.load() : n); }
int trkmute_hold_last_for_test() { return g.last_hold.load(); }
// Counts thread starts over the whole process; the reset does not clear it.
int trkmute_hold_threads_for_test() { return g_hold.starts.load(); }
