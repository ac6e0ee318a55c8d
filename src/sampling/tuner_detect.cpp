// The tuner's pitch detector: a half-band decimation to 22.05 kHz, a level gate, a YIN-style
// period search with an octave check, and a note hold with smoothing. The reading it publishes
// is guarded by a sequence counter; the detector thread is its only writer.
#include "core/start.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/thread.h"
#include "sampling/pcmtap.h"
#include "sampling/tuner.h"

#include <atomic>
#include <cmath>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// Must exceed the highest index the difference loop reads, j + lag = 1023 + 736 = 1759, so it has
// to grow with k_sum or k_lag.
constexpr int k_dec = 1761;   // decimated window
constexpr int k_sum = 1024;   // terms of each difference
// Sets the lowest pitch: a minimum is accepted up to lag 734, about 30 Hz at 22050.
constexpr int k_lag = 736;    // largest lag
constexpr int k_min_lag = 14; // 1575 Hz at 22050
constexpr float k_rate = 22050.0f;

// State carried between steps. held and candidate are MIDI note numbers with -1 for none, smoothed
// is a fractional note number that means something only while held is set, and last is the tap's
// write position at the previous step.
struct detector {
    float y[k_dec];
    double d[k_lag + 1];
    double dn[k_lag + 1];
    int held = -1;
    int candidate = -1;
    int candidate_count = 0;
    int empty = 0;
    float smoothed = 0;
    uint32_t last = 0;
    float raw_hz = 0;
    float norm_min = 1;
};
detector g_det;

// The published reading: fields as relaxed atomics inside a sequence counter.
struct published {
    // Odd while a write is in progress, even when the fields form one consistent reading.
    std::atomic<uint32_t> seq{0};
    std::atomic<int32_t> valid{0};
    std::atomic<float> hz{0};
    std::atomic<int32_t> note{0};
    std::atomic<int32_t> octave{0};
    std::atomic<float> cents{0};
    std::atomic<float> level{-120};
};
published g_pub;
tuner_reading g_last_pub{0, 0, 0, 0, 0, -120}; // the detector's own copy, to republish

// Makes the counter odd, stores the fields, then makes it even again. The release fence keeps the
// field stores from being seen ahead of the odd value, and the final release store keeps them from
// being seen after the even one. The counter is loaded and stored without a read-modify-write, so
// two concurrent callers would corrupt it.
void publish(const tuner_reading& r) {
    const uint32_t s = g_pub.seq.load(std::memory_order_relaxed);
    g_pub.seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    g_pub.valid.store(r.valid, std::memory_order_relaxed);
    g_pub.hz.store(r.hz, std::memory_order_relaxed);
    g_pub.note.store(r.note, std::memory_order_relaxed);
    g_pub.octave.store(r.octave, std::memory_order_relaxed);
    g_pub.cents.store(r.cents, std::memory_order_relaxed);
    g_pub.level.store(r.level, std::memory_order_relaxed);
    g_pub.seq.store(s + 2, std::memory_order_release);
    g_last_pub = r;
}

void publish_none(float level) { publish(tuner_reading{0, 0, 0, 0, 0, level}); }

// Keeps the last note on display while the level meter goes on moving.
void republish(float level) {
    tuner_reading r = g_last_pub;
    r.level = level;
    publish(r);
}

// Bridges short gaps: with a note held, the first two empty steps in a row repeat the old reading,
// and the third drops the note and publishes none. With no note held, none is published at once.
void empty_step(float level) {
    const int prev = g_det.empty++;
    if (prev > 1 || g_det.held < 0) {
        g_det.held = -1;
        g_det.candidate = -1;
        publish_none(level);
    } else {
        republish(level);
    }
}

// The parabolic shift of the minimum at t, within one lag.
double refine(int t) {
    // Needs 1 <= t < k_lag for both neighbours. With d = 4, 1, 2 around t, den is 4 and the shift
    // is (4 - 2) * 0.5 / 4 = +0.25 lag. A flat or downward curve gives no shift. The clamp matters
    // because t was picked on dn, so it need not be the exact minimum of d.
    const double a = g_det.d[t - 1], b = g_det.d[t], c = g_det.d[t + 1];
    const double den = a - 2 * b + c;
    double shift = den > 0 ? (a - c) * 0.5 / den : 0.0;
    if (shift < -1) shift = -1;
    if (shift > 1) shift = 1;
    return t + shift;
}

std::atomic<int> g_manual{0};
std::atomic<int> g_thread_started{0};
std::atomic<int> g_step_log{0};

bool debug_on() { return zov_debug != 0; }

double cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}
double wall_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

const char* role_name(uint32_t fl) {
    return fl & tapflag::role_main ? "main" : fl & tapflag::role_usb ? "usb" : "none";
}

// Takes only newly set bits. Bits 0-7 and 8-15 are two groups over the same eight pcm rows, hence
// b & 7 for the row and b < 8 for the letter.
void log_seen(uint32_t seen) {
    for (int b = 0; b < 16; b++) {
        if (!(seen & (1u << b))) continue;
        char name[40] = "";
        uint32_t fl = 0;
        tuner_pcm_row(b & 7, name, sizeof name, &fl);
        zov_log("tuner: wrapper %s%s on '%s' role=%s\n", fl & tapflag::capture ? "read" : "write",
                b < 8 ? "i" : "n", name, role_name(fl));
    }
    if (seen & (1u << 16)) zov_log("tuner: wrapper on a pcm without hw_params record\n");
}

void* detector_thread(void*) {
    pthread_setname_np(pthread_self(), "zov-tuner");
    // On Linux a thread id here lowers the priority of this thread alone, not of the process.
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 10);
    tuner_tap_state& t = tuner_taps();
    uint32_t seen_logged = 0;
    int steps = 0;
    double cpu_sum = 0, cpu_max = 0, wall_max = 0;
    for (;;) {
        // Sleeps without polling while no tap is selected. The loop rechecks kind under the mutex
        // because a condition wait can wake spuriously.
        pthread_mutex_lock(&t.mu);
        while (t.kind.load(std::memory_order_acquire) == 0) pthread_cond_wait(&t.cv, &t.mu);
        pthread_mutex_unlock(&t.mu);
        usleep(50000);
        const bool dbg = debug_on();
        const double c0 = dbg ? cpu_ms() : 0, w0 = dbg ? wall_ms() : 0;
        // Runs ahead of the detect step on every round, debug or not.
        pcmtap_mixer_pass();
        tuner_detect_step();
        if (!dbg) continue;
        const double c = cpu_ms() - c0, w = wall_ms() - w0;
        cpu_sum += c;
        if (c > cpu_max) cpu_max = c;
        if (w > wall_max) wall_max = w;
        const uint32_t seen = t.seen.load(std::memory_order_relaxed);
        if (seen != seen_logged) {
            log_seen(seen & ~seen_logged);
            seen_logged = seen;
        }
        tuner_reading r;
        tuner_read(&r);
        if (g_step_log.load(std::memory_order_relaxed) > 0) {
            g_step_log.fetch_sub(1, std::memory_order_relaxed);
            zov_log("tuner: step raw=%.1fHz cm=%.3f level=%.1f -> valid=%d %.1fHz %+.1f ct\n",
                    g_det.raw_hz, g_det.norm_min, r.level, r.valid, r.hz, r.cents);
        }
        // Twenty steps are about one second. While the step file exists, each summary refills the
        // per-step log for twenty more. The share of a core is measured against the 50 ms sleep: a
        // mean of 0.5 ms prints as 1.0%.
        if (++steps == 20) {
            if (access(zov_path(ZOV_PATH_TUNER_STEP), F_OK) == 0) g_step_log.store(20);
            zov_log("tuner: tap=%d valid=%d %.1fHz note=%d oct=%d %+.1f ct level=%.1f dB\n",
                    t.kind.load(), r.valid, r.hz, r.note, r.octave, r.cents, r.level);
            const double mean = cpu_sum / steps;
            zov_log("tuner: step cpu mean=%.2f max=%.2f ms, wall max=%.2f ms (%d steps, %.1f%% of "
                    "a core)\n",
                    mean, cpu_max, wall_max, steps, mean / 50.0 * 100.0);
            steps = 0;
            cpu_sum = cpu_max = wall_max = 0;
        }
    }
    return nullptr;
}

} // namespace

const char* const k_tuner_note_names[12] = {"C",  "C#", "D",  "D#", "E",  "F",
                                            "F#", "G",  "G#", "A",  "A#", "B"};

// The exchange lets one caller start the thread even if several race; the others get 0. A failed
// start puts the flag back so that a later call can try again.
int tuner_detector_start() {
    if (g_manual.load()) return 0;
    int expect = 0;
    if (!g_thread_started.compare_exchange_strong(expect, 1)) return 0;
    if (zov_thread_start(detector_thread, nullptr, "tuner") != 0) {
        g_thread_started.store(0);
        return -1;
    }
    return 0;
}

void tuner_read(tuner_reading* out) {
    if (!out) return;
    // With the tap off the published reading may be stale, so it is not consulted.
    if (tuner_taps().kind.load(std::memory_order_acquire) == 0) {
        *out = tuner_reading{0, 0, 0, 0, 0, -120};
        return;
    }
    // Retries until the counter is even and unchanged across the field loads. The acquire fence
    // keeps those loads ahead of the second counter load; without it a mixed reading could pass
    // the check.
    for (;;) {
        const uint32_t s1 = g_pub.seq.load(std::memory_order_acquire);
        tuner_reading r;
        r.valid = g_pub.valid.load(std::memory_order_relaxed);
        r.hz = g_pub.hz.load(std::memory_order_relaxed);
        r.note = g_pub.note.load(std::memory_order_relaxed);
        r.octave = g_pub.octave.load(std::memory_order_relaxed);
        r.cents = g_pub.cents.load(std::memory_order_relaxed);
        r.level = g_pub.level.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        const uint32_t s2 = g_pub.seq.load(std::memory_order_relaxed);
        if (!(s1 & 1) && s1 == s2) {
            *out = r;
            return;
        }
    }
}

void tuner_detect_step() {
    tuner_tap_state& t = tuner_taps();
    detector& D = g_det;
    // Exchange consumes the request once, so a note from before the reset is neither held nor
    // republished.
    if (t.reset.exchange(0, std::memory_order_acq_rel)) {
        D.held = D.candidate = -1;
        D.candidate_count = 0;
        D.empty = 3;
        publish_none(-120);
    }
    const uint32_t X = t.written.load(std::memory_order_acquire);
    // Unsigned subtraction keeps the count right when the write position wraps. Too few samples
    // since start, or nothing new since the last step, counts as an empty step.
    if (X - t.start.load(std::memory_order_relaxed) < k_tuner_window || X == D.last) {
        D.last = X;
        empty_step(-120);
        return;
    }
    // Half-band decimation by two.
    static const float h[7] = {-1.0f / 32, 0, 9.0f / 32, 0.5f, 9.0f / 32, 0, -1.0f / 32};
    // The filter reads offsets up to 2 * 1760 + 6 = 3526 from here, which the window must cover.
    // The taps add up to 1, so the level is unchanged at low frequencies.
    const uint32_t from = X - k_tuner_window;
    for (int j = 0; j < k_dec; j++) {
        float acc = 0;
        for (int k = 0; k < 7; k++) {
            if (k == 1 || k == 5) continue;
            acc += h[k] * t.ring[(from + 2 * j + k) & k_tuner_ring_mask].load(std::memory_order_relaxed);
        }
        D.y[j] = acc;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    // The writer keeps running during the copy. If it has advanced by more than the ring's spare
    // room, the oldest samples may have been overwritten, so the window is thrown away.
    if (t.written.load(std::memory_order_acquire) - X > k_tuner_ring - k_tuner_window) {
        D.last = X;
        empty_step(-120);
        return;
    }
    double s = 0;
    for (int j = 0; j < k_sum; j++) s += (double)D.y[j] * D.y[j];
    // Mean square in dB, so a full-scale sine of amplitude 1 reads about -3. The zero test keeps
    // log10 away from 0.
    const float level = s <= 0 ? -120.0f : (float)(10.0 * std::log10(s / k_sum));
    if (s <= 0 || level < -50) {
        D.raw_hz = 0;
        D.last = X;
        empty_step(level);
        return;
    }
    // Difference function and its cumulative-mean normalisation.
    D.d[0] = 0;
    for (int lag = 1; lag <= k_lag; lag++) {
        double acc = 0;
        const float* a = D.y;
        const float* b = D.y + lag;
        for (int j = 0; j < k_sum; j++) {
            const float e = a[j] - b[j];
            acc += (double)(e * e);
        }
        D.d[lag] = acc;
    }
    D.dn[0] = 1;
    double S = 0;
    for (int m = 1; m <= k_lag - 1; m++) {
        S += D.d[m];
        // Differences 2, 4, 0 become 1, 1.33, 0: short lags stay near or above 1 and a true period
        // falls towards 0. A zero sum gives 1, so a constant signal does not pass for a perfect
        // match.
        D.dn[m] = S > 0 ? D.d[m] * m / S : 1.0;
    }
    D.dn[k_lag] = 1;
    double least = 1;
    int t0 = -1;
    S = 0;
    for (int m = 1; m <= k_lag - 1; m++) {
        S += D.d[m];
        if (m >= k_min_lag && D.dn[m] < least) least = D.dn[m];
        // Takes the first dip under 0.15, not the deepest, since multiples of the period dip too
        // and would read as lower notes. The inner loop then walks down to the bottom of that dip.
        if (t0 < 0 && m >= k_min_lag && S > 0 && D.dn[m] < 0.15) {
            while (m < k_lag - 1 && D.dn[m + 1] < D.dn[m]) m++;
            // Still falling at the last lag: the period lies beyond the search, not here.
            if (m < k_lag - 1) t0 = m;
            break;
        }
    }
    if (t0 < 0) {
        D.norm_min = (float)least;
        D.raw_hz = 0;
        D.last = X;
        empty_step(level);
        return;
    }
    double T = refine(t0);
    // Octave check: a clear dip at a fraction of the period is the true period.
    static const int divisors[4] = {5, 4, 3, 2};
    // Largest divisor first, so the shortest period that qualifies wins. For T = 100 the lags
    // tried are 20, 25, 33 and 50, each with its two neighbours.
    for (int k : divisors) {
        const int c = (int)std::lround(T / k);
        // A dip below the shortest lag searched means a pitch above the range (a 2 kHz tone
        // would otherwise read as its lower octave); taking it lets the range test refuse it.
        if (c < 2) continue;
        int b = D.dn[c - 1] < D.dn[c] ? c - 1 : c;
        if (D.dn[c + 1] < D.dn[b]) b = c + 1;
        if (c < 15 && D.dn[b] >= 0.15) continue;
        // The dip must also compare well with the one already found: with dn[t0] = 0.05 it has to
        // be under 0.125.
        if (D.dn[b] < 0.3 && D.dn[b] < 2.5 * D.dn[t0]) {
            t0 = b;
            T = refine(b);
            break;
        }
    }
    D.norm_min = (float)D.dn[t0];
    D.last = X;
    const float f = (float)(k_rate / T);
    D.raw_hz = f;
    // The lag search cannot go below about 30 Hz, so this mainly refuses high pitches, such as
    // those the octave check takes from very short lags. raw_hz still shows the refused value.
    if (f < 25 || f > 1600) {
        empty_step(level);
        return;
    }
    D.empty = 0;
    // Fractional MIDI note number: 440 Hz gives 69, 261.6 Hz gives 60.
    const float n = 69.0f + 12.0f * std::log2(f / 440.0f);
    const int r = (int)std::lround(n);
    if (D.held < 0) {
        D.held = r;
        D.smoothed = n;
    } else if (std::fabs(n - (float)D.held) >= 0.6f) {
        // The 0.6 margin stops a pitch near the halfway point from flipping between two notes. A
        // new note needs two sightings: the first sets the count to 1 and repeats the old reading,
        // the second is accepted. A step back within the margin clears the candidate.
        bool accept = false;
        if (r == D.candidate) {
            accept = D.candidate_count++ >= 1;
        } else {
            D.candidate = r;
            D.candidate_count = 1;
        }
        if (!accept) {
            republish(level);
            return;
        }
        D.held = r;
        D.smoothed = n;
    } else {
        // Small moves are averaged, 69.0 then 69.2 giving 69.08; a jump over half a semitone is
        // followed at once.
        D.smoothed = std::fabs(n - D.smoothed) > 0.5f ? n : D.smoothed + 0.4f * (n - D.smoothed);
    }
    D.candidate = -1;
    tuner_reading out;
    out.valid = 1;
    // Derived from the smoothed note, so hz and cents agree with each other and can differ from
    // raw_hz.
    out.hz = 440.0f * std::exp2((D.smoothed - 69.0f) / 12.0f);
    // Held note 69 gives note 9 (A) and octave 4. Because of the 0.6 margin, cents can go past 50
    // on either side.
    out.note = D.held % 12;
    out.octave = D.held / 12 - 1;
    out.cents = (D.smoothed - (float)D.held) * 100.0f;
    out.level = level;
    publish(out);
}

tuner_detect_debug tuner_detect_last() { return tuner_detect_debug{g_det.raw_hz, g_det.norm_min}; }

void tuner_detector_reset_for_test() {
    // Set first, so that a later tuner_detector_start returns without creating a thread; one
    // already running is not stopped.
    g_manual.store(1);
    g_det = detector{};
    publish_none(-120);
}
