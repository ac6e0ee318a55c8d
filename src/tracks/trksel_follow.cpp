// What follows the current drum track: record arm after a host track sync, the host's Mute mode
// around a change of the current track (switched on the host's Mute thread or from the audio
// tick through a one-word handshake), the saved current-track index, and the load fixes.
#include "tracks/trksel_mod.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "core/padroute.h"
#include "tracks/midiout.h"
#include "tracks/newtrack.h"

#include <pthread.h>
#include <unistd.h>


namespace {

namespace tf {
// Byte offsets into a host track object. trksel_tsync_hook calls the function at filter_call with
// the address of filter, and only if the word at filter_word is not zero.
constexpr uint64_t arm_flag = 2131, arm_prop = 2104, filter = 2136, filter_word = 2152,
                   filter_call = 2160, arm_byte2 = 2168, monitor = 1912, port = 1604;
// Offset in the object trksel_save_hook receives, not in a track.
constexpr uint64_t saved_index = 19864;
} // namespace tf

using filter_fn = uint64_t (*)(uint64_t callable, const bool* wanted);
using perform_fn = uint64_t (*)(uint64_t command);

// Per thread: a submit on another thread while a sync runs is not part of it.
thread_local bool g_in_sync = false;
// Both counters are set to 0 at the start of each sync and, like the flag, belong to the syncing
// thread, so they need no atomics.
thread_local int32_t g_performed = 0;
thread_local int32_t g_errors = 0;

// Not zero only while Mute mode is on, so it serves both as the object and as the on/off state.
std::atomic<uint64_t> g_mute_obj{0};
// Valid only once g_mute_thread_known is 1, which is stored after it with release order.
std::atomic<uint64_t> g_mute_thread{0};
std::atomic<int> g_mute_thread_known{0};
// 0 is idle, 1 asks for Mute off, 2 asks for Mute on, and -1 means the tick has claimed the
// request. The requester writes 1 or 2, the tick goes to -1 and back to 0.
std::atomic<int32_t> g_handshake{0};
// 1 only if the tick really called the host; it can finish a request without an object to switch.
std::atomic<int32_t> g_tick_switched{0};
// What the last tick ran, for the requester's log line (the audio thread logs nothing).
std::atomic<int32_t> g_tick_on{0};
std::atomic<int32_t> g_tick_stock_thread{0};

// An unreadable byte gives 0, so such a track counts as not armed.
uint8_t byte_at(uint64_t a) {
    uint8_t v = 0;
    zov_peek_mem(a, &v, 1);
    return v;
}

bool on_mute_thread() {
    return g_mute_thread_known.load(std::memory_order_acquire) &&
           pthread_equal(pthread_self(), (pthread_t)g_mute_thread.load());
}

// Hands the request to the audio tick; false when it was withdrawn after 100 x 0.5 ms.
bool handshake(int32_t request) {
    // Cleared before the request is published; otherwise the caller could read the previous
    // request's result as its own.
    g_tick_switched.store(0);
    g_handshake.store(request, std::memory_order_release);
    for (int i = 0; i < 100 && g_handshake.load(std::memory_order_acquire) != 0; i++) usleep(500);
    int32_t h = request;
    // Succeeds only if the tick has not touched the request. If it holds -1 or is already back at
    // 0, the exchange fails and the request counts as taken.
    if (g_handshake.compare_exchange_strong(h, 0)) return false;
    // Claimed: the tick is switching; a tick that never finishes must not hang the UI thread.
    for (int i = 0; i < 2000 && g_handshake.load(std::memory_order_acquire) != 0; i++) usleep(500);
    if (g_handshake.load(std::memory_order_acquire) != 0) {
        zov_log("trksel: audio tick took the Mute switch but did not finish in 1 s -- going on\n");
        // g_tick_switched is normally still 0 here, so trksel_settrack_hook does not count the
        // switch as done.
        return true;
    }
    if (trksel_verbose())
        zov_log("trksel: audio tick ran Mute %s, stock's thread %d\n",
                g_tick_on.load() ? "on" : "off", g_tick_stock_thread.load());
    return true;
}

// Runs the name and loop fixes first, then makes the armed track current.
void load_fix_job(void*) {
    if (newtrack_unique_names) newtrack_unique_names();
    if (newtrack_loop_fix) newtrack_loop_fix();
    const uint64_t project = padroute_project();
    uint64_t tracks[16] = {};
    int count = 0;
    const int cur = trksel_tracks(project, tracks, &count);
    int armed = 0, last = -1;
    for (int i = 0; i < count; i++)
        if (byte_at(tracks[i] + tf::arm_flag)) {
            armed++;
            last = i;
        }
    if (trksel_verbose())
        zov_log("trksel: loaded %d drum tracks, current %d, armed %d (%d armed)\n", count, cur,
                last, armed);
    // Only a single armed track is a clear choice; with none or several, the current track stays.
    if (armed == 1 && last != cur && g_ts.set_track) g_ts.set_track(project, tracks[last]);
}

} // namespace

void trksel_follow_bind(uint64_t) {}

void trksel_save_place(uint64_t base) {
    zov_hook_entry(base + trksel_off::save, reinterpret_cast<void*>(trksel_save_hook),
                   "trksel_save");
}

void trksel_follow_place(uint64_t base) {
    using namespace trksel_off;
    void* s = zov_hook_wrap(base + submit, reinterpret_cast<void*>(trksel_submit_hook),
                            "trksel_submit");
    g_ts.stock_submit.store(reinterpret_cast<ts_fn4>(s));
    // The sync wrap needs the submit wrap: it only raises the flag, and trksel_submit_hook is what
    // acts on it.
    if (s)
        g_ts.stock_tsync.store(reinterpret_cast<ts_fn4>(zov_hook_wrap(
            base + track_sync, reinterpret_cast<void*>(trksel_tsync_hook), "trksel_tsync")));
    void* m = zov_hook_wrap(base + mute_mode, reinterpret_cast<void*>(trksel_mutemode_hook),
                            "trksel_mutemode");
    g_ts.stock_mutemode.store(reinterpret_cast<ts_fn2>(m));
    // The track wrap needs the Mute wrap, which supplies both the Mute object and the stock call
    // to switch it.
    if (m)
        g_ts.stock_settrack.store(reinterpret_cast<ts_fn2>(zov_hook_wrap(
            base + set_track, reinterpret_cast<void*>(trksel_settrack_hook), "trksel_settrack")));
}

// During a sync on this thread, a command whose word at +40 is 1 is run at once through entry 8 of
// its vtable (byte 64) instead of being submitted. Any other command, or one that cannot be read,
// takes the stock path.
uint64_t trksel_submit_hook(uint64_t a0, uint64_t command_ptr, uint64_t a2, uint64_t a3) {
    if (g_in_sync && command_ptr) {
        const uint64_t c = zov_peek_ptr(command_ptr);
        if (c && (int32_t)zov_peek_u32(c + 40, 0) == 1) {
            const uint64_t vt = zov_peek_ptr(c);
            const uint64_t fn = vt ? zov_peek_ptr(vt + 8 * 8) : 0;
            if (fn) {
                // Performed in place: the command stays with the caller's holder, which frees it
                // as after a stock submit.
                g_performed++;
                // A non-zero result is only counted for the log; the caller gets 0 either way.
                if (reinterpret_cast<perform_fn>(fn)(c)) g_errors++;
                return 0;
            }
        }
    }
    ts_fn4 stock = g_ts.stock_submit.load();
    return stock ? stock(a0, command_ptr, a2, a3) : 0;
}

// Runs the host's sync with its commands performed in place, then corrects record arm so that the
// synced track is armed and the other drum tracks are not.
uint64_t trksel_tsync_hook(uint64_t a0, uint64_t track, uint64_t a2, uint64_t a3) {
    g_in_sync = true;
    g_performed = 0;
    g_errors = 0;
    ts_fn4 stock = g_ts.stock_tsync.load();
    const uint64_t r = stock ? stock(a0, track, a2, a3) : 0;
    // Lowered before the arm loop, so a command submitted from there goes the stock way.
    g_in_sync = false;
    if (midiout_sync) midiout_sync();
    const bool verbose = trksel_verbose();
    if (verbose)
        zov_log("trksel: sync track %p: %d commands performed, %d errors\n", (void*)track,
                g_performed, g_errors);
    const uint64_t project = padroute_project();
    if (!track || !project) return r;
    uint64_t tracks[16] = {};
    int n = padroute_drum_tracks(tracks);
    if (n > 16) n = 16;
    for (int i = 0; i < n; i++) {
        const uint64_t d = tracks[i];
        if (!d) continue;
        const bool want = d == track;
        // Skips tracks already in the wanted state and those without a filter. Syncing track 2
        // while track 1 is armed touches both: 1 gets false, 2 gets true.
        if ((byte_at(d + tf::arm_flag) != 0) != want && zov_peek_ptr(d + tf::filter_word)) {
            const uint64_t call = zov_peek_ptr(d + tf::filter_call);
            if (call) {
                // The filter has the last word: bit 0 of its answer, not want, is what gets
                // written.
                const bool v = reinterpret_cast<filter_fn>(call)(d + tf::filter, &want) & 1;
                if (g_ts.bool_set) g_ts.bool_set(d + tf::arm_prop, v ? 1 : 0);
            }
        }
        if (verbose)
            zov_log("trksel: track %d %p arm %d/%d monitor %d port 0x%x\n", i + 1, (void*)d,
                    byte_at(d + tf::arm_flag), byte_at(d + tf::arm_byte2),
                    (int)zov_peek_u32(d + tf::monitor, 0), zov_peek_u32(d + tf::port, 0));
    }
    return r;
}

uint64_t trksel_mutemode_hook(uint64_t object, uint64_t on) {
    ts_fn2 stock = g_ts.stock_mutemode.load();
    const uint64_t r = stock ? stock(object, on) : 0;
    g_mute_thread.store((uint64_t)pthread_self());
    g_mute_thread_known.store(1, std::memory_order_release);
    // trksel_settrack_hook and the audio tick call the stock function directly and so bypass this
    // line; the object stays known while Mute mode is off for a track change.
    g_mute_obj.store(on & 1 ? object : 0, std::memory_order_release);
    return r;
}

// Switches Mute mode off, changes the track and switches it on again. On the Mute thread this is
// done directly, otherwise each switch goes through the audio tick. The track is changed even when
// a switch fails.
uint64_t trksel_settrack_hook(uint64_t project, uint64_t track) {
    ts_fn2 stock = g_ts.stock_settrack.load();
    if (!stock) return 0;
    const uint64_t m = g_mute_obj.load(std::memory_order_acquire);
    ts_fn2 mute = g_ts.stock_mutemode.load();
    // With Mute mode off, a null argument or a track that is already current, there is nothing to
    // carry over.
    if (!track || !project || !m || !mute ||
        zov_peek_ptr(project + trksel_f::proj_track) == track)
        return stock(project, track);
    if (on_mute_thread()) {
        mute(m, 0);
        const uint64_t r = stock(project, track);
        mute(m, 1);
        return r;
    }
    if (!handshake(1)) {
        // The tick did not take the request, so Mute mode was left as it was and needs no
        // switching on afterwards.
        const uint64_t r = stock(project, track);
        zov_log("trksel: Mute mode follows track %p: off %d on %d\n", (void*)track, 0, 0);
        return r;
    }
    const uint64_t r = stock(project, track);
    // The request was taken but no switch was reported, so switching on is not asked for.
    if (!g_tick_switched.load()) {
        zov_log("trksel: Mute mode follows track %p: off %d on %d\n", (void*)track, 0, 0);
        return r;
    }
    if (!handshake(2)) {
        zov_log("trksel: Mute mode follows track %p: off %d on %d\n", (void*)track, 1, 0);
        return r;
    }
    const int on = g_tick_switched.load();
    // A failed switch back on is logged even without verbose.
    if (!on || trksel_verbose())
        zov_log("trksel: Mute mode follows track %p: off %d on %d\n", (void*)track, 1, on);
    return r;
}

void trksel_audio_tick() {
    int32_t h = g_handshake.load(std::memory_order_acquire);
    // Claiming by exchange settles the race with a requester that gives up: either it withdraws
    // the request or the tick runs it, not both.
    if (h <= 0 || !g_handshake.compare_exchange_strong(h, -1)) return;
    const uint64_t m = g_mute_obj.load(std::memory_order_acquire);
    ts_fn2 mute = g_ts.stock_mutemode.load();
    if (m && mute) mute(m, h == 2 ? 1 : 0);
    g_tick_on.store(h == 2 ? 1 : 0);
    g_tick_stock_thread.store(on_mute_thread() ? 1 : 0);
    g_tick_switched.store(m && mute ? 1 : 0);
    // Stored last with release order, so a requester that sees 0 also sees the three results
    // above.
    g_handshake.store(0, std::memory_order_release);
}

int trksel_save_hook(uint64_t object) {
    if (!object) return 0;
    const int32_t idx = (int32_t)zov_peek_u32(object + tf::saved_index, 0);
    // Only a positive index is replaced. An unreadable one reads as 0 and is therefore not written
    // to.
    if (idx > 0) {
        if (trksel_verbose()) zov_log("trksel: save currentTrackIndex %d -> 0\n", idx);
        *reinterpret_cast<volatile int32_t*>(object + tf::saved_index) = 0;
    }
    return 0;
}

// Logs the arm state as loaded, before load_fix_job can change it, and leaves the fixes to the UI
// thread.
void trksel_loaded() {
    if (trksel_verbose() && padroute_project()) {
        uint64_t tracks[16] = {};
        int n = padroute_drum_tracks(tracks);
        if (n > 16) n = 16;
        for (int i = 0; i < n; i++)
            zov_log("trksel: post-load track %d arm %d\n", i + 1, byte_at(tracks[i] + tf::arm_flag));
    }
    ui_job_post(load_fix_job);
    trksel_refresh();
}

void trksel_attach_for_test(uint64_t base) {
    using namespace trksel_off;
    trksel_bind(base);
    // A base of 0 gives null stock pointers rather than bare offsets, and the handlers then skip
    // the stock call.
    auto at = [base](uint64_t off) { return base ? base + off : 0; };
    g_ts.stock_seq.store(reinterpret_cast<ts_fn4>(at(seq_plays)));
    g_ts.stock_shiftled.store(reinterpret_cast<ts_fn4>(at(shift_led)));
    g_ts.stock_submit.store(reinterpret_cast<ts_fn4>(at(submit)));
    g_ts.stock_tsync.store(reinterpret_cast<ts_fn4>(at(track_sync)));
    g_ts.stock_mutemode.store(reinterpret_cast<ts_fn2>(at(mute_mode)));
    g_ts.stock_settrack.store(reinterpret_cast<ts_fn2>(at(set_track)));
}

void trksel_follow_reset_for_test() {
    // Thread-local, so this clears the flag only for the calling thread.
    g_in_sync = false;
    g_mute_obj.store(0);
    g_mute_thread_known.store(0);
    g_handshake.store(0);
    g_tick_switched.store(0);
}
