// Kill EQ: a marked parametric EQ whose output the insert-process wrap replaces with the
// three-band split of its dry input (the per-voice EQ's crossovers and bands).
#include "effects/eq.h"
#include "effects/killeq.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "effects/knobfx.h"
#include <cmath>
#include <cstring>


namespace {
using process_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t, uint64_t);
using get_fn = float (*)(uint64_t object, int index);
using set_fn = void (*)(uint64_t object, int index, float value);

// State of one playing Kill EQ, keyed by the insert's address, with key 0 for an unused slot. seen
// holds the raw bits of the five knob params last worked from; target, low_hz and high_hz derive
// from them and are worked out again only when a bit changes. cur holds the gains the previous
// block ended on, where the next block starts on its way to target.
struct carrier_slot {
    std::atomic<uint64_t> key;
    uint32_t last;
    uint32_t active;
    eq_crossover xo;
    float cur[3];
    uint32_t seen[5];
    float target[3];
    float low_hz, high_hz;
    uint32_t computed;
    float in_peak, out_peak;
};

// Host param index for each control: 0 to 2 are the band gains, 3 is the low crossover and 4 the
// high one. The hook's raw and p arrays keep this order.
constexpr int k_params[5] = {14, 10, 2, 12, 0};
constexpr int k_carriers = 64;
// The hook keeps two dry copies of this length on the stack, 8 KB in all; a longer block is left
// to the stock process.
constexpr int k_max_frames = 1024;

uint64_t g_base = 0;
std::atomic<process_fn> g_stock{nullptr};
// Counts marked blocks over all inserts, not time, so slots age faster when several Kill EQs play
// at once.
std::atomic<uint32_t> g_clock{0};
std::atomic<int> g_full{0};
std::atomic<int> g_peaks{0};
carrier_slot g_carriers[k_carriers];

// NaN fails the first comparison and comes out as 0.
float unit(float v) { return v >= 0.0f ? (v <= 1.0f ? v : 1.0f) : 0.0f; }
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
template <typename T> T load(uint64_t at) {
    T v;
    memcpy(&v, reinterpret_cast<const void*>(at), sizeof v);
    return v;
}

// The mark is params 4, 5 and 6 at 0, 1 and 0.5, the values killeq_defaults writes. The tolerance
// takes in a value that reads back slightly off; a NaN fails the test.
bool marks(float p4, float p5, float p6) { return p4 < 0.001f && p5 > 0.999f && fabsf(p6 - 0.5f) <= 0.001f; }

// Exponential scales: the low crossover runs from 22 Hz at 0 to 1000 Hz at 1, with about 148 Hz at
// 0.5, and the high one from 560 Hz to 20 kHz. They overlap between 560 and 1000 Hz, so low can
// come out above high.
float low_hz(float v) { return 22.0f * powf(45.454544f, unit(v)); }
float high_hz(float v) { return 560.0f * powf(35.714287f, unit(v)); }
// Geometric mean of the two crossovers on a log scale from 82 Hz to about 3900 Hz. 200 and 3000 Hz
// give about 775 Hz, which is about 0.58.
float centre(float lo, float hi) { return unit(logf(sqrtf(lo * hi) / 82.0f) / 3.8620126f); }

// The insert's own get and set, through its vtable (Pad Mix's threads: safe reads).
float insert_get(uint64_t insert, int index) {
    const uint64_t vt = zov_peek_ptr(insert);
    const uint64_t fn = vt ? zov_peek_ptr(vt + 0x80) : 0;
    return fn ? reinterpret_cast<get_fn>(fn)(insert, index) : 0.0f;
}
void insert_set(uint64_t insert, int index, float value) {
    const uint64_t vt = zov_peek_ptr(insert);
    const uint64_t fn = vt ? zov_peek_ptr(vt + 0x140) : 0;
    if (fn) reinterpret_cast<set_fn>(fn)(insert, index, value);
}

// Audio thread: the processor of a PEQ insert, read with plain loads (the host hands us the
// insert), or 0.
uint64_t peq_processor(uint64_t insert) {
    if (insert <= k_peek_null_limit || !g_base) return 0;
    const uint64_t proc = load<uint64_t>(insert + 0xd0);
    if (proc <= k_peek_null_limit) return 0;
    // The vtable and the word at 0x1a8 must both match, each taken relative to the load base,
    // before the object counts as a PEQ.
    if (load<uint64_t>(proc) != g_base + killeq_off::peq_vtable ||
        load<uint64_t>(proc + 0x1a8) != g_base + killeq_off::peq_word)
        return 0;
    return proc;
}

float proc_get(uint64_t proc, int index) {
    const uint64_t vt = load<uint64_t>(proc);
    return reinterpret_cast<get_fn>(load<uint64_t>(vt + 0xd8))(proc, index);
}

// Leaves key, last, seen and the peaks alone. Clearing computed makes the next block work out its
// targets even if the knob bits equal those in seen.
void slot_reset(carrier_slot* s) {
    s->cur[0] = s->cur[1] = s->cur[2] = 1.0f;
    eq_reset(&s->xo);
    s->active = 0;
    s->computed = 0;
}

carrier_slot* find_carrier(uint64_t insert, uint32_t clock) {
    carrier_slot* cand = nullptr;
    uint64_t cand_key = 0;
    for (carrier_slot& s : g_carriers) {
        const uint64_t k = s.key.load(std::memory_order_acquire);
        if (k == insert) return &s;
        // A slot is reusable when empty or when 20001 or more marked blocks have passed since its
        // last use: at clock 25000, last 4999 qualifies and last 5000 does not. The unsigned
        // difference still gives the age after the clock wraps. The scan goes on after a candidate
        // is found, because the insert's own slot may lie further along.
        if (!cand && (k == 0 || clock - s.last >= 20001u)) {
            cand = &s;
            cand_key = k;
        }
    }
    if (!cand) {
        // The audio thread only raises the flag (1); the page thread logs it once (2).
        int none = 0;
        g_full.compare_exchange_strong(none, 1, std::memory_order_acq_rel);
        return nullptr;
    }
    // The exchange succeeds only if the key is still the one seen in the scan. If another thread
    // took the slot meanwhile, this block keeps the stock sound and the next one searches again.
    if (!cand->key.compare_exchange_strong(cand_key, insert, std::memory_order_acq_rel))
        return nullptr;
    slot_reset(cand);
    return cand;
}

float peak_of(float* const* ch, int c, int n) {
    float p = 0.0f;
    for (int i = 0; i < c; i++)
        for (int k = 0; k < n; k++) p = fmaxf(p, fabsf(ch[i][k]));
    return p;
}
} // namespace

// Keeps what the wrap returns as the stock process, which the hook calls for every block it is
// given.
void killeq_init(uint64_t base) {
    g_base = base;
    void* stock = zov_hook_wrap(base + killeq_off::process,
                                reinterpret_cast<void*>(&killeq_process_hook), "killeq_process");
    g_stock.store(reinterpret_cast<process_fn>(stock), std::memory_order_release);
}

void killeq_set_stock_for_test(uint64_t base, void* stock) {
    g_base = base;
    g_stock.store(reinterpret_cast<process_fn>(stock), std::memory_order_release);
}

uint64_t killeq_process_hook(uint64_t insert, uint64_t block, uint64_t frames_arg, uint64_t a3,
                             uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    const process_fn stock = g_stock.load(std::memory_order_acquire);
    auto run_stock = [&]() {
        return stock ? stock(insert, block, frames_arg, a3, a4, a5, a6, a7) : 0;
    };
    const int frames = (int)(int32_t)frames_arg;
    // The function's address is tested first, so the hook also works where knobfx_fresh is not
    // linked in.
    if (knobfx_fresh) knobfx_fresh(insert, frames);
    const bool have_block = block > k_peek_null_limit;
    const int channels = have_block ? (int)load<int32_t>(block) : 0;
    float* const* ch = have_block ? load<float* const*>(block + 0x10) : nullptr;
    const bool chans_ok = ch && channels >= 1 && ch[0] && (channels < 2 || ch[1]);
    const uint64_t proc = peq_processor(insert);
    // The params are read from the processor only after all these checks pass, since proc may be 0
    // and the dry buffers hold at most 1024 frames.
    bool acts = proc && frames >= 1 && frames <= k_max_frames && chans_ok &&
                load<uint32_t>(insert + 0x124) == 2;
    if (acts) acts = marks(proc_get(proc, 4), proc_get(proc, 5), proc_get(proc, 6));
    if (!acts) {
        const uint64_t r = run_stock();
        // An unmarked insert is captured after the stock process has run, so the display gets its
        // output; a block flagged silent is not captured.
        if (frames >= 1 && chans_ok && !(load<uint8_t>(block + 0x128) & 1))
            eq_vis_capture_planar(insert, ch, frames, channels < 2 ? channels : 2);
        return r;
    }
    const int c = channels < 2 ? channels : 2;
    // The stock process works on the block's own buffers, so the input has to be copied before it
    // runs.
    float dry0[k_max_frames], dry1[k_max_frames];
    float* dry[2] = {dry0, dry1};
    const bool silent = load<uint8_t>(block + 0x128) & 1;
    for (int i = 0; i < c; i++) {
        // With the silent flag set the buffer's samples are not used; the dry copy is zeros
        // instead.
        if (silent) memset(dry[i], 0, sizeof(float) * frames);
        else memcpy(dry[i], ch[i], sizeof(float) * frames);
    }
    const uint64_t r = run_stock();
    const uint32_t clock = g_clock.fetch_add(1, std::memory_order_acq_rel);
    carrier_slot* s = find_carrier(insert, clock);
    // Without a slot the stock output stays in the block, so the insert sounds as a plain PEQ.
    if (!s) return r;
    s->last = clock;
    uint32_t raw[5];
    for (int i = 0; i < 5; i++) raw[i] = bits(proc_get(proc, k_params[i]));
    // Comparing bits rather than floats makes any change count, and a NaN that stays the same does
    // not force new work on each block.
    if (!s->computed || memcmp(raw, s->seen, sizeof raw) != 0) {
        float p[5];
        memcpy(p, raw, sizeof p);
        for (int i = 0; i < 3; i++) s->target[i] = eq_gain_from_knob(p[i]);
        float lo = low_hz(p[3]);
        const float hi = high_hz(p[4]);
        // The crossovers must not cross. Low param 1 with high param 0 gives 1000 and 560 Hz, and
        // low is then pulled down to 560.
        if (lo > hi) lo = hi;
        s->low_hz = lo;
        s->high_hz = hi;
        memcpy(s->seen, raw, sizeof raw);
        s->computed = 1;
    }
    const bool was_active = s->active != 0;
    uint8_t* flags = reinterpret_cast<uint8_t*>(block + 0x128);
    // A slot stays inactive while all three gains are exactly 1, and the dry input then replaces
    // the stock output without filtering. Once active it stays so, even back at unity, until
    // slot_reset clears it.
    if (!was_active) {
        const bool unity = s->target[0] == 1.0f && s->target[1] == 1.0f && s->target[2] == 1.0f;
        if (unity) {
            eq_vis_capture_planar(insert, dry, frames, c);
            for (int i = 0; i < c; i++) memcpy(ch[i], dry[i], sizeof(float) * frames);
            *flags = 0;
            return r;
        }
        // Starts the filters from a clean state and the gains from 1. The targets worked out above
        // survive the reset, so computed is set again. The dry input goes into the block as the
        // starting point of the fade below.
        slot_reset(s);
        s->computed = 1;
        s->active = 1;
        for (int i = 0; i < c; i++) memcpy(ch[i], dry[i], sizeof(float) * frames);
    }
    eq_design(&s->xo, s->low_hz / 44100.0f, s->high_hz / 44100.0f);
    const bool peaks = g_peaks.load(std::memory_order_relaxed) != 0;
    if (peaks) s->in_peak = fmaxf(s->in_peak, peak_of(dry, c, frames));
    // Filters the dry copy in place, which is why the input peak is taken before this loop and the
    // output peak after it. cur moves to target only after the loop, so both channels are given
    // the same start and end gains.
    for (int i = 0; i < c; i++) eq_run_channel(&s->xo, i, dry[i], 1, frames, s->cur, s->target);
    eq_tidy(&s->xo);
    memcpy(s->cur, s->target, sizeof s->cur);
    if (peaks) s->out_peak = fmaxf(s->out_peak, peak_of(dry, c, frames));
    eq_vis_capture_planar(insert, dry, frames, c);
    for (int i = 0; i < c; i++) {
        if (was_active) {
            memcpy(ch[i], dry[i], sizeof(float) * frames);
            continue;
        }
        // On the first active block, fades from the dry input to the split so that the filters do
        // not cut in with a step. With 4 frames the split's share is 0.25, 0.5, 0.75 and 1.
        for (int k = 0; k < frames; k++) {
            const float d = ch[i][k];
            ch[i][k] = d + (float)(k + 1) / (float)frames * (dry[i][k] - d);
        }
    }
    *flags = 0;
    return r;
}

// The same test as peq_processor, but through peeks, for callers outside the audio thread.
int killeq_is_peq2(uint64_t insert) {
    if (insert <= k_peek_null_limit || !g_base) return 0;
    const uint64_t proc = zov_peek_ptr(insert + 0xd0);
    if (!proc) return 0;
    return zov_peek_ptr(proc) == g_base + killeq_off::peq_vtable &&
                   zov_peek_ptr(proc + 0x1a8) == g_base + killeq_off::peq_word
               ? 1
               : 0;
}

int killeq_is(uint64_t insert) {
    if (!killeq_is_peq2(insert)) return 0;
    return marks(insert_get(insert, 4), insert_get(insert, 5), insert_get(insert, 6)) ? 1 : 0;
}

int killeq_marked(float p4, float p5, float p6) { return marks(p4, p5, p6) ? 1 : 0; }

float killeq_hz_from_param(int control, float v) { return control == 3 ? low_hz(v) : high_hz(v); }

// Inverse of low_hz and high_hz, clamped to 0..1: 200 Hz on control 3 gives about 0.578. The
// negated test also sends NaN to 0.
float killeq_param_from_hz(int control, float hz) {
    if (!(hz > 0.0f)) return 0.0f;
    return control == 3 ? unit(logf(hz / 22.0f) / 3.8167129f) : unit(logf(hz / 560.0f) / 3.5755508f);
}

// The knob covers less than the host param: 40 to 1000 Hz for low and 600 Hz to 15 kHz for high,
// both a factor of 25. 200 Hz and 3000 Hz each read 0.5, and a low crossover under 40 Hz reads 0.
float killeq_knob(uint64_t insert, int control) {
    if (control < 0 || control > 4) return 0.0f;
    const float v = insert_get(insert, k_params[control]);
    if (control < 3) return unit(v);
    const float f = killeq_hz_from_param(control, v);
    return unit(logf(f / (control == 3 ? 40.0f : 600.0f)) / 3.218876f);
}

// Fills in the host params for one knob move and returns how many: one for a gain, two for a
// crossover. An unknown control is treated as control 0.
int killeq_params(uint64_t insert, int control, int ids[2], float values[2], float knob) {
    if (control < 0 || control > 4) control = 0;
    ids[0] = k_params[control];
    if (control < 3) {
        values[0] = unit(knob);
        return 1;
    }
    const float f = eq_freq_from_knob(control, knob);
    values[0] = killeq_param_from_hz(control, f);
    // Goes back from the clamped param to Hz, so the centre in param 8 matches the crossover that
    // will be stored. The other crossover is read from the insert as it stands.
    const float mine = killeq_hz_from_param(control, values[0]);
    const float other = control == 3 ? high_hz(insert_get(insert, 0)) : low_hz(insert_get(insert, 12));
    ids[1] = 8;
    values[1] = centre(mine, other);
    return 2;
}

void killeq_write(uint64_t insert, int control, float knob) {
    int ids[2];
    float values[2];
    const int n = killeq_params(insert, control, ids, values, knob);
    for (int i = 0; i < n; i++) insert_set(insert, ids[i], values[i]);
}

// The mark comes first, then the gains at half, crossovers at 200 and 3000 Hz and their centre.
// killeq_setup writes them in this order.
int killeq_defaults(int ids[9], float values[9]) {
    const int id[9] = {4, 5, 6, 14, 10, 2, 12, 0, 8};
    const float v[9] = {0.0f, 1.0f, 0.5f, 0.5f, 0.5f, 0.5f, logf(200.0f / 22.0f) / 3.8167129f,
                        logf(3000.0f / 560.0f) / 3.5755508f, centre(200.0f, 3000.0f)};
    for (int i = 0; i < 9; i++) {
        ids[i] = id[i];
        values[i] = v[i];
    }
    return 9;
}

void killeq_setup(uint64_t insert) {
    int ids[9];
    float values[9];
    const int n = killeq_defaults(ids, values);
    for (int i = 0; i < n; i++) insert_set(insert, ids[i], values[i]);
}

// Peaks are measured only after the first dump has set g_peaks. Each later dump shows the peaks
// since the one before, as they are zeroed here.
void killeq_dump() {
    const uint32_t clock = g_clock.load(std::memory_order_acquire);
    for (int i = 0; i < k_carriers; i++) {
        carrier_slot& s = g_carriers[i];
        const uint64_t k = s.key.load(std::memory_order_acquire);
        if (k)
            zov_log("killeq: slot %d fx %p last %u (clock %u) in %.4f out %.4f\n", i,
                    reinterpret_cast<void*>(k), s.last, clock, (double)s.in_peak,
                    (double)s.out_peak);
    }
    for (carrier_slot& s : g_carriers) s.in_peak = s.out_peak = 0.0f;
    g_peaks.store(1, std::memory_order_release);
}

void killeq_log_audio_notes() {
    int raised = 1;
    // Only state 1 passes, and it moves to 2. find_carrier raises the flag only from 0, so the
    // message is not repeated.
    if (g_full.compare_exchange_strong(raised, 2, std::memory_order_acq_rel))
        zov_log("killeq: carrier table full -- plays as PEQ\n");
}

void killeq_reset_for_test() {
    for (carrier_slot& s : g_carriers) {
        s.key.store(0);
        s.last = 0;
        slot_reset(&s);
        s.in_peak = s.out_peak = 0.0f;
    }
    g_clock.store(0);
    g_full.store(0);
    g_peaks.store(0);
}

int killeq_slot_active(uint64_t insert) {
    for (carrier_slot& s : g_carriers)
        if (s.key.load() == insert) return (int)s.active;
    return -1;
}

void killeq_set_clock_for_test(uint32_t clock) { g_clock.store(clock); }
