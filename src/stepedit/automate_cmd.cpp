// The ramps' debug words ("autoramp", "autolevel", "autoprobe", "autostate") and the probe on
// the host's automation apply.
#include "stepedit/automate.h"

#include "core/log.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "stepedit/automate_list.h"
#include "core/context.h"
#include "padmix/insert.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>


namespace {

using getter_fn = float (*)(uint64_t program, uint32_t target, uint32_t param);
using list_fn = uint64_t (*)(uint64_t sequence, uint64_t track, int zero);
using state_fn = void (*)(uint64_t program, uint32_t target, uint32_t param, uint32_t state);

// Gives the host function at this offset, or null before automate_init has stored a base, so each
// job tests it before calling.
template <typename F> F fn(uint64_t off) {
    const uint64_t b = automate_base();
    return b ? reinterpret_cast<F>(b + off) : nullptr;
}

// The probe's counters: written on whichever thread applies automation.
struct probe_ring_entry {
    // The fields are atomic one by one, not as a record: the hook may store a new event while
    // ring_dump reads.
    std::atomic<int64_t> tick;
    std::atomic<float> value;
    std::atomic<int64_t> ns;
};
// The slot is the running count modulo this size. A power of two keeps the slots in sequence even
// when the 32-bit count wraps.
constexpr int k_ring = 32;
struct probe_state {
    std::atomic<long> all, note, vol, level, t0, pairs, max_us, split, maxtick;
    std::atomic<float> last;
    std::atomic<int64_t> t0_ns, prev_tick;
    // Counts every volume event so far; it is not a slot index.
    std::atomic<uint32_t> ring_head;
    probe_ring_entry ring[k_ring];
};
probe_state g_probe;

// The monotonic clock keeps the measured gaps free of changes to the time of day.
int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Pending arguments of the debug jobs: last writer wins.
std::atomic<int> g_ramp_track, g_ramp_pad, g_ramp_p0, g_ramp_p1, g_ramp_param;
std::atomic<int64_t> g_ramp_lo, g_ramp_hi;
std::atomic<int> g_level_track, g_level_pad, g_state_track, g_state_value;
// automate_cmd stores a job's arguments before posting it, and the job calls ui_once_begin before
// reading them. Keep both orders.
ui_once g_ramp_once, g_level_once, g_state_once;

// Track numbers start at 1, so number 1 is tracks[0]. A number out of range gives 0; count, when
// given, receives the number of tracks for the caller's message.
uint64_t drum_track(int number, int* count) {
    uint64_t tracks[k_drum_tracks_max];
    const int n = padroute_drum_tracks(tracks);
    if (count) *count = n;
    return number >= 1 && number <= n ? tracks[number - 1] : 0;
}

// Gathers everything automate_ramp needs from the live host: the sequence from the project, the
// writer and the end tick from the Step Edit object, and the list for the chosen track. If one of
// the first lookups fails, it logs and stops.
void ramp_job(void*) {
    ui_once_begin(g_ramp_once);
    const int track_no = g_ramp_track.load(), pad = g_ramp_pad.load();
    const int p0 = g_ramp_p0.load(), p1 = g_ramp_p1.load(), param = g_ramp_param.load();
    const int64_t lo = g_ramp_lo.load(), hi = g_ramp_hi.load();
    const uint64_t project = padroute_project();
    const uint64_t seq = project ? zov_peek_ptr(project + 456) : 0;
    const uint64_t ctl = context_stepedit_object();
    const uint64_t writer = ctl ? zov_peek_ptr(ctl + 576) : 0;
    int count = 0;
    const uint64_t track = drum_track(track_no, &count);
    auto list_of = fn<list_fn>(automate_off::track_list);
    if (!seq || !writer || !track || !list_of) {
        zov_log("automate: no sequence / writer (open Step Edit) / track %d of %d\n", track_no,
                count);
        return;
    }
    const uint64_t list = list_of(seq, track, 0);
    const uint64_t program = zov_peek_ptr(track + 3000);
    automation_target t{};
    if (param) {
        // Parameter 0x7000 gives slot 1, and the accepted range up to 0x9fff gives slots 0 to 3.
        const int slot = (param - 0x6000) >> 12;
        const float rest = padmix_track_get ? padmix_track_get(program, slot, 12) : -1.0f;
        // An insert ramp starts from 1.0, so its percentages become plain fractions: 50 writes
        // 0.5. The insert's present value is the rest it returns to.
        t = automation_target{257, (uint32_t)param, 1.0f, rest, program, 257};
    } else if (!automate_target(program, pad, &t)) {
        zov_log("automate: no target (pad %d)\n", pad);
        return;
    }
    int64_t end = 0;
    // A failed read leaves 0, which automate_ramp refuses because end must lie after from.
    if (zov_peek_mem(ctl + 144, &end, 8) != 0) end = 0;
    // Shape 0 asks for a straight line.
    automate_ramp(writer, list, &t, lo, hi, p0, p1, 0, end);
}

// Only reads and logs. For pad -1 it prints the program level beside the track volume and the four
// inserts, so the values can be compared; other pads go through automate_target.
void level_job(void*) {
    ui_once_begin(g_level_once);
    const int track_no = g_level_track.load(), pad = g_level_pad.load();
    const uint64_t track = drum_track(track_no, nullptr);
    const uint64_t program = track ? zov_peek_ptr(track + 3000) : 0;
    auto get = fn<getter_fn>(automate_off::getter);
    if (program && get && pad < 0) {
        float tv = 0, ins[4];
        // Zero stands in when the volume cannot be read, while the inserts below show -1 when
        // their getter is absent.
        if (zov_peek_mem(track + 1384, &tv, 4) != 0) tv = 0;
        for (int s = 0; s < 4; s++)
            ins[s] = padmix_track_get ? padmix_track_get(program, s, 12) : -1.0f;
        zov_log("autolevel: track %d pad -1 level %.4f trackvol %.4f ins12 %.4f %.4f %.4f %.4f\n",
                track_no, get(program, 257, 7), tv, ins[0], ins[1], ins[2], ins[3]);
        return;
    }
    automation_target t{};
    if (program && automate_target(program, pad, &t)) {
        // automate_target has just read the current value into start, so no second getter call is
        // needed.
        zov_log("autolevel: track %d pad %d level %.4f\n", track_no, pad, t.start);
        return;
    }
    zov_log("autolevel: no program / target for track %d pad %d\n", track_no, pad);
}

void state_job(void*) {
    ui_once_begin(g_state_once);
    const int track_no = g_state_track.load();
    const uint64_t track = drum_track(track_no, nullptr);
    const uint64_t program = track ? zov_peek_ptr(track + 3000) : 0;
    auto set = fn<state_fn>(automate_off::state_set);
    if (!program || !set) {
        zov_log("autostate: no program for track %d\n", track_no);
        return;
    }
    set(program, 0, 7, (uint32_t)g_state_value.load());
    // The dump follows at once so the log shows the state bytes after the change.
    automate_probe_dump(track_no);
}

// Up to 16 state bytes of an object (count at count_off, bytes behind the pointer after it).
int state_bytes(uint64_t object, uint64_t count_off, const char* label) {
    // The byte pointer lies 8 bytes after the count, so count offset 1072 has its pointer at 1080.
    // The full count is returned, though at most 16 bytes are printed, so callers can check an
    // index before using state_byte.
    const int n = (int)zov_peek_u32(object + count_off, 0);
    const uint64_t bytes = zov_peek_ptr(object + count_off + 8);
    // Sixteen values of three digits with spaces take 63 characters and fit. The dash remains when
    // there is nothing to show.
    char text[80] = "-";
    if (n > 0 && bytes) {
        uint8_t b[16];
        const int k = n < 16 ? n : 16;
        int len = 0;
        if (zov_peek_mem(bytes, b, (size_t)k) == 0)
            for (int i = 0; i < k; i++)
                len += snprintf(text + len, sizeof text - (size_t)len, i ? " %d" : "%d", b[i]);
    }
    zov_log("autoprobe: %s n %d [0..15] %s\n", label, n, text);
    return n;
}

// Returns -1 for an unreadable byte, which cannot be confused with a value from 0 to 255. The
// caller must have checked the index against the count.
int state_byte(uint64_t object, uint64_t count_off, int index) {
    const uint64_t bytes = zov_peek_ptr(object + count_off + 8);
    uint8_t b = 0;
    if (!bytes || zov_peek_mem(bytes + (uint64_t)index, &b, 1) != 0) return -1;
    return b;
}

void ring_dump() {
    zov_log("autoprobe: t0 applies %ld t0->t1 pairs %ld max_us %ld split %ld maxtick %ld\n",
            g_probe.t0.load(), g_probe.pairs.load(), g_probe.max_us.load(), g_probe.split.load(),
            g_probe.maxtick.load());
    const uint32_t head = g_probe.ring_head.load();
    // Until the ring has filled, only the entries written so far are shown.
    const uint32_t n = head < k_ring ? head : k_ring;
    int64_t prev = -1;
    // Runs from oldest to newest: a head of 40 visits 8 to 39, which are slots 8 to 31 and then 0
    // to 7. Comparing with != instead of < keeps this right when the count wraps.
    for (uint32_t i = head - n; i != head; i++) {
        const probe_ring_entry& e = g_probe.ring[i % k_ring];
        const int64_t ns = e.ns.load();
        // The first row has no predecessor, so its gap is printed as -1.
        zov_log("autoprobe: ring tick %ld value %.4f dt_us %ld\n", (long)e.tick.load(),
                e.value.load(), prev < 0 ? -1L : (long)((ns - prev) / 1000));
        prev = ns;
    }
}

// The number after the word, or def when the line has none.
bool parse_word(const char* line, const char* word, const char** rest) {
    // The word must be followed by a blank, a line break or the end of the line, so a longer word
    // with the same beginning does not match. On success rest points just behind the word.
    const size_t n = strlen(word);
    if (strncmp(line, word, n) != 0 || (line[n] && line[n] != ' ' && line[n] != '\t' &&
                                        line[n] != '\n' && line[n] != '\r'))
        return false;
    *rest = line + n;
    return true;
}

} // namespace

// Runs inside the host's automation apply, on whatever thread that is, so it touches only atomics,
// takes no lock and writes no log. The counts are read later by automate_probe_dump and ring_dump.
int automate_probe_hook(uint64_t, uint64_t, uint64_t event) {
    g_probe.all.fetch_add(1, std::memory_order_relaxed);
    automate_event ev;
    // The event is copied through the peek helper, so an unreadable pointer ends here. It has
    // already been counted in all.
    if (!event || zov_peek_mem(event, &ev, sizeof ev) != 0) return 0;
    if ((ev.type & 0xff) == 2 && ev.target == 257) {
        g_probe.note.fetch_add(1, std::memory_order_relaxed);
        if (ev.param == 7) {
            const int64_t ns = now_ns();
            g_probe.vol.fetch_add(1, std::memory_order_relaxed);
            g_probe.last.store(ev.value, std::memory_order_relaxed);
            // Taking the number atomically gives each concurrent caller its own entry, as long as
            // they are fewer than the ring holds.
            const uint32_t at = g_probe.ring_head.fetch_add(1, std::memory_order_relaxed);
            probe_ring_entry& e = g_probe.ring[at % k_ring];
            e.tick.store(ev.tick, std::memory_order_relaxed);
            e.value.store(ev.value, std::memory_order_relaxed);
            e.ns.store(ns, std::memory_order_relaxed);
            long mt = g_probe.maxtick.load(std::memory_order_relaxed);
            // Raises the maximum without a lock. A failed exchange reloads mt, and the loop ends
            // once another thread has stored a tick at least as high.
            while (ev.tick > mt && !g_probe.maxtick.compare_exchange_weak(mt, (long)ev.tick)) {
            }
            // Swapping in the new tick also yields the one before it, which is how a tick 1
            // directly after a tick 0 is recognised as a pair.
            const int64_t prev = g_probe.prev_tick.exchange(ev.tick, std::memory_order_relaxed);
            if (ev.tick == 0) {
                g_probe.t0.fetch_add(1, std::memory_order_relaxed);
                g_probe.t0_ns.store(ns, std::memory_order_relaxed);
            } else if (ev.tick == 1 && prev == 0) {
                g_probe.pairs.fetch_add(1, std::memory_order_relaxed);
                // Time in nanoseconds since the last event at tick 0. The maximum is kept in
                // microseconds, so a gap of 1500000 is stored as 1500.
                const int64_t gap = ns - g_probe.t0_ns.load(std::memory_order_relaxed);
                long mu = g_probe.max_us.load(std::memory_order_relaxed);
                while (gap / 1000 > mu && !g_probe.max_us.compare_exchange_weak(mu, gap / 1000)) {
                }
                // Counts the pairs whose two events came at least 1.001 ms apart.
                if (gap >= 1001000) g_probe.split.fetch_add(1, std::memory_order_relaxed);
            }
        }
    } else if (ev.param == 518) {
        g_probe.level.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

// Prints the hook's counters, then the state bytes of the track's program and of the instrument on
// its first pad. Each step needs the pointer from the one before and stops with a message when it
// is missing.
void automate_probe_dump(int track_no) {
    zov_log("autoprobe: applied all %ld, note 0x101 %ld, 0x101/7 %ld (last %.4f), Level 518 %ld\n",
            g_probe.all.load(), g_probe.note.load(), g_probe.vol.load(), g_probe.last.load(),
            g_probe.level.load());
    const uint64_t track = drum_track(track_no, nullptr);
    const uint64_t program = track ? zov_peek_ptr(track + 3000) : 0;
    if (!program) {
        zov_log("autoprobe: no program for track %d\n", track_no);
        return;
    }
    // Index 7 is read only if the count shows that it exists.
    if (state_bytes(program, 1072, "program 0x101") > 7)
        zov_log("autoprobe: program state[7] = %d\n", state_byte(program, 1072, 7));
    const uint32_t note = zov_peek_u32(program + 4776, 0xffffffffu);
    const uint64_t begin = zov_peek_ptr(program + 10248), end = zov_peek_ptr(program + 10256);
    // Instruments are found by note in an array of 8-byte pointers: note 36 is at begin + 288. The
    // address is computed first but read only after the note, begin and end have been checked.
    const uint64_t slot = begin + 8 * (uint64_t)note;
    const uint64_t inst = note <= 127 && begin && slot + 8 <= end ? zov_peek_ptr(slot) : 0;
    if (!inst) {
        zov_log("autoprobe: no instrument for pad 0 (note %d)\n", (int)note);
        return;
    }
    // A count of at least 519 covers both index 514 and index 518.
    if (state_bytes(inst, 952, "pad 0") >= 519)
        zov_log("autoprobe: pad 0 (note %d) state[518] = %d, state[514] = %d\n", (int)note,
                state_byte(inst, 952, 518), state_byte(inst, 952, 514));
}

// Returns 1 once a word is recognised, even if its arguments are wrong and only the usage is
// logged. It returns 0 for other lines, and for every line while debug mode is off.
int automate_cmd(const char* line) {
    if (!line || !automate_debug()) return 0;
    const char* rest = nullptr;
    if (parse_word(line, "autoramp", &rest)) {
        int track = 0, pad = 0, p0 = 0, p1 = 0, param = 0;
        long lo = 0, hi = 0;
        // The %i format also takes hexadecimal, so the parameter can be typed as 0x6000.
        const int n = sscanf(rest, "%i %i %li %li %i %i %i", &track, &pad, &lo, &hi, &p0, &p1,
                             &param);
        // Six numbers are required. The seventh names an insert parameter and is accepted only
        // with pad -1, since inserts are addressed through the program.
        const bool ok = n >= 6 && track >= 1 && pad >= -1 && pad <= 127 && lo >= 0 && hi > lo &&
                        p0 >= 0 && p0 <= 100 && p1 >= 0 && p1 <= 100 &&
                        (n < 7 || (pad == -1 && param >= 0x6000 && param <= 0x9fff));
        if (!ok) {
            zov_log("automate: autoramp <track 1..> <pad 0..127, -1 = track volume> <lo> <hi> "
                    "<p0 %%> <p1 %%> [param 0x6000+]\n");
            return 1;
        }
        g_ramp_track.store(track);
        g_ramp_pad.store(pad);
        g_ramp_lo.store(lo);
        g_ramp_hi.store(hi);
        g_ramp_p0.store(p0);
        g_ramp_p1.store(p1);
        // Zero tells ramp_job that no insert was named, so it asks automate_target instead.
        g_ramp_param.store(n >= 7 ? param : 0);
        automate_post_all(g_ramp_once, ramp_job);
        return 1;
    }
    if (parse_word(line, "autolevel", &rest)) {
        int track = 0, pad = 0;
        if (sscanf(rest, "%i %i", &track, &pad) != 2 || track < 1 || pad < -1 || pad > 127) {
            zov_log("autolevel <track 1..> <pad -1..127>\n");
            return 1;
        }
        g_level_track.store(track);
        g_level_pad.store(pad);
        automate_post_all(g_level_once, level_job);
        return 1;
    }
    if (parse_word(line, "autoprobe", &rest)) {
        char sub[16] = "";
        int track = 1;
        // The subword is tried first; a number also reads as text but fails the comparison and is
        // parsed again below.
        if (sscanf(rest, "%15s", sub) == 1 && strcmp(sub, "ring") == 0) {
            ring_dump();
            return 1;
        }
        // Without a usable number the first track is dumped.
        if (sscanf(rest, "%i", &track) != 1) track = 1;
        automate_probe_dump(track);
        return 1;
    }
    if (parse_word(line, "autostate", &rest)) {
        int track = 0, state = 0;
        if (sscanf(rest, "%i %i", &track, &state) != 2 || track < 1 || state < 0 || state > 2) {
            zov_log("autostate <track 1..> <state 0..2>\n");
            return 1;
        }
        g_state_track.store(track);
        g_state_value.store(state);
        automate_post_all(g_state_once, state_job);
        return 1;
    }
    return 0;
}
