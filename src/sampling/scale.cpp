// Scale mode: the 16 Levels mapping, the chord copies on pad play and Note Repeat, the
// recorder's closes of chord tones, the arpeggiator over all held tones, the on/off from the
// host's type cycle, the light colour and the root refresh.
#include "sampling/scale.h"
#include "sampling/keys_ctx.h"

#include "core/hostcall.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/thread.h"
#include "effects/eq.h"
#include "sampling/keys.h"
#include "sampling/keyschord.h"
#include "screen/settings.h"
#include "tracks/midiout.h"

#include <cstring>
#include <ctime>
#include <unistd.h>

using scale_close_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);

// Semitones above the root, ascending. The count must match the list, because base_of uses it both
// to pick an offset and to move up an octave.
const scale_def k_scales[10] = {
    {"Chromatic", 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    {"Major", 7, {0, 2, 4, 5, 7, 9, 11}},
    {"Minor", 7, {0, 2, 3, 5, 7, 8, 10}},
    {"Harm Minor", 7, {0, 2, 3, 5, 7, 8, 11}},
    {"Maj Pent", 5, {0, 2, 4, 7, 9}},
    {"Min Pent", 5, {0, 3, 5, 7, 10}},
    {"Dorian", 7, {0, 2, 3, 5, 7, 9, 10}},
    {"Phrygian", 7, {0, 1, 3, 5, 7, 8, 10}},
    {"Mixolydian", 7, {0, 2, 4, 5, 7, 9, 10}},
    {"Blues", 6, {0, 3, 5, 6, 7, 10}},
};
// Steps count scale degrees above the played pad from 0, so 2 is the third and 4 the fifth; 100
// stands for the octave in any scale. No chord has more than 4 added tones, and play_chord and
// scale_arp_hook size their arrays by that.
const chord_type k_chords[10] = {
    {"Chord Off", 0, {}},       {"1-3-5", 2, {2, 4}},       {"1-3-5-7", 3, {2, 4, 6}},
    {"1-3-5-6", 3, {2, 4, 5}},  {"1-3-5-9", 3, {2, 4, 8}},  {"1-3-5-7-9", 4, {2, 4, 6, 8}},
    {"1-2-5", 2, {1, 4}},       {"1-4-5", 2, {3, 4}},       {"1-5", 1, {4}},
    {"1-5-8", 2, {4, 100}},
};
const char* const k_arp_names[9] = {"Arp Off",  "Up",       "Down",     "Up & Down", "Converge",
                                    "Diverge",  "Thumb Up", "Pinky Up", "Random"};
const char* const k_scale_note_names[12] = {"C",  "C#", "D",  "D#", "E",  "F",
                                            "F#", "G",  "G#", "A",  "A#", "B"};
// Number of choices per setting; valid values run from 0 to one less.
const int k_scale_counts[8] = {2, 12, 10, 5, 10, 9, 4, 2};

namespace {
using fn8 = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t);
using tune_fn = void (*)(uint64_t block, uint32_t a, uint32_t b, int32_t tune);
using notice_fn = void (*)(uint64_t obj, const host_string* title, const host_string* text);
using vslot_fn = void (*)(uint64_t obj);
constexpr int k_defaults[8] = {0, 0, 0, 2, 0, 0, 0, 0};
constexpr int k_major[7] = {0, 2, 4, 5, 7, 9, 11};

// Shared by the host hooks and the module thread. The function pointers are plain fields, so
// keep_functions must fill them before a hook can run.
struct scale_state {
    std::atomic<uint64_t> base{0};
    std::atomic<int> started{0};
    tune_fn tune = nullptr;
    host_string_assign_fn str_make = nullptr;
    host_release_fn str_free = nullptr;
    notice_fn notice = nullptr;
    fn8 arp = nullptr, play = nullptr, nr = nullptr, close = nullptr, colour = nullptr;
    std::atomic<int> set[8];
    // levels is updated by the map, cycle and button hooks, levels2 only by the last two;
    // scale_root_refresh works from levels2.
    std::atomic<uint64_t> levels{0}, levels2{0}, lit{0};
    std::atomic<int> root{-1}, note{-1};
    // Arpeggiator state: the held index that sounds in this step (-1 for none), the step counter,
    // and the tune to play.
    std::atomic<int> chosen{-1}, step{-1}, tone{0};
    std::atomic<uint32_t> seed{1};
    std::atomic<int64_t> last_ms{0}, interval{0};
};
scale_state g;

int64_t real_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
int64_t (*g_now)() = real_now_ms;

uint64_t ptr(uint64_t a) { return zov_peek_ptr(a); }
uint32_t u32(uint64_t a) { return zov_peek_u32(a, 0); }
int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
bool on() { return g.set[SC_ON].load() != 0; }

// Tune of degree p for given settings and root.
int base_of(int p, int key, int type, int oct, int root) {
    const scale_def& s = k_scales[clamp(type, 0, 9)];
    const int rc = root < 0 ? 0 : root % 12;
    // Key distance from the source's root, folded to -6..5 so that the shift takes the shorter
    // way: root 9 with key 0 gives +3, root 0 with key 7 gives -5. An unknown root counts as 0.
    const int c = ((key - rc) % 12 + 12) % 12;
    const int a = c <= 5 ? c : c - 12;
    // Pads past the last degree go on in the next octave. Major, pad 9, octave 2, shift -5: (2 +
    // 1) * 12 + 4 - 5 - 24 = 11. Octave 2 cancels the -24.
    return (oct + p / s.n) * 12 + s.off[p % s.n] + a - 24;
}

void set_tune(uint64_t event, int tune) {
    if (g.tune) g.tune(event + 20, 0, 0, clamp(tune, -120, 120));
}

const chord_type& chord() { return k_chords[clamp(g.set[SC_CHORD].load(), 0, 9)]; }

// Plays event and its chord copies through host function fn; the event's arguments sit at
// positions a..h with the event at index `at`.
uint64_t play_chord(fn8 fn, uint64_t args[8], int at, bool add_tones) {
    pad_play_context* x = pad_play_ctx();
    const uint64_t event = args[at];
    // Repeats the host call with the same arguments, changing only the event pointer.
    auto call = [&](uint64_t ev) {
        uint64_t v[8];
        memcpy(v, args, sizeof v);
        v[at] = ev;
        return fn(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    };
    // Only the event that scale_map_hook marked gets a chord. Everything else passes through once,
    // unchanged.
    if (!event || event != x->chord_event || !on()) return call(event);
    // Cleared before playing, so the mark serves one call only.
    x->chord_event = 0;
    const chord_type& ch = chord();
    if (reinterpret_cast<const uint8_t*>(event)[8] == 4 || ch.count == 0) return call(event);
    // The copies live on this stack frame and are gone once the function returns.
    alignas(8) uint8_t copies[4][56];
    const int pad = (int)x->chord_pad;
    for (int i = 0; i < ch.count; i++) {
        // All copies are made and tuned before the first call, so nothing that call does to the
        // event can reach them.
        memcpy(copies[i], reinterpret_cast<const void*>(event), 56);
        set_tune((uint64_t)copies[i], scale_chord_tone_tune(pad, ch.steps[i]));
    }
    const int note = g.note.load();
    for (int i = 0; i < ch.count; i++)
        if (!keys_rec_mark || !keys_rec_mark((uint64_t)copies[i], note)) break;
    // The played tone goes first, then the copies; the caller gets the result of the last call.
    uint64_t r = call(event);
    for (int i = 0; i < ch.count; i++) {
        if (add_tones && keyschord_add_tone) keyschord_add_tone((uint64_t)copies[i]);
        r = call((uint64_t)copies[i]);
    }
    return r;
}

struct arp_tone {
    int tune;
    int index;
};

// Keeps the list sorted by tune without duplicates; the first pad to bring a tune stays its owner.
// With 0, 4, 7 in the list, adding 4, 7, 11 only appends 11. The caller must leave room for one
// more entry.
void insert_tone(arp_tone* list, int& k, int tune, int index) {
    int at = 0;
    while (at < k && list[at].tune < tune) at++;
    if (at < k && list[at].tune == tune) return;
    memmove(&list[at + 1], &list[at], sizeof(arp_tone) * (size_t)(k - at));
    list[at] = {tune, index};
    k++;
}

// Turns step s into an index from 0 to n - 1. For n = 4, pattern 3 gives 0 1 2 3 2 1, pattern 4
// gives 0 3 1 2, pattern 5 gives 2 1 3 0, pattern 6 gives 0 1 0 2 0 3 and pattern 7 gives 0 3 1 3
// 2 3.
int position(int pattern, int s, int n) {
    // Must come first: with n = 1, m2 would be 0 and the remainders below would divide by zero.
    if (n <= 1) return 0;
    const int m2 = 2 * n - 2;
    switch (pattern) {
    case 1: return s % n;
    case 2: return n - 1 - s % n;
    case 3: {
        const int r = s % m2;
        return r < n ? r : m2 - r;
    }
    case 4: {
        const int r = s % n;
        return (r & 1) ? n - 1 - r / 2 : r / 2;
    }
    case 5: {
        const int t = n - 1 - s % n;
        return (t & 1) ? n - 1 - t / 2 : t / 2;
    }
    case 6: {
        const int r = s % m2;
        return (r & 1) ? r / 2 + 1 : 0;
    }
    case 7: return (s & 1) == 0 ? (s % m2) / 2 : n - 1;
    case 8: {
        const uint32_t seed = g.seed.load() * 1103515245u + 12345u;
        g.seed.store(seed);
        // Uses the upper bits, because the low bits of this kind of generator repeat after a few
        // steps.
        return (int)((seed >> 16) % (uint32_t)n);
    }
    default: return s % n;
    }
}

void* module_thread(void*) {
    for (;;) {
        scale_tick();
        usleep(50000);
    }
    return nullptr;
}
} // namespace

int scale_base(int p) {
    return base_of(p, g.set[SC_KEY].load(), g.set[SC_TYPE].load(), g.set[SC_OCT].load(),
                   g.root.load());
}

int scale_chord_tone_tune(int p, int t) {
    if (t == 100) return scale_base(p) + 12;
    // In a real scale the tone is t degrees further up, so it stays in the scale.
    if (g.set[SC_TYPE].load() != 0) return scale_base(p + t);
    // In Chromatic, degrees are semitones and a third would be 2, so the chord is built from the
    // major scale: t = 4 gives 7, t = 8 gives 12 + 2 = 14.
    return scale_base(p) + (t / 7) * 12 + k_major[t % 7];
}

int scale_setting(int i) { return i >= 0 && i < 8 ? g.set[i].load() : 0; }
// Ignores an unknown index but does not check the value; scale type and chord are clamped where
// they are read.
void scale_setting_store(int i, int v) {
    if (i >= 0 && i < 8) g.set[i].store(v);
}
int scale_root() { return g.root.load(); }
int scale_source_note() { return g.note.load(); }
uint64_t scale_levels() { return g.levels.load(); }
uint64_t scale_levels_page() { return g.levels2.load(); }
int64_t scale_now_ms() { return g_now(); }

// Sets the tune of a pad event. Returns 1 when it did so, and 0 when scale mode does not apply.
uint64_t scale_map_hook(uint64_t levels, uint64_t pad, uint64_t event) {
    g.levels.store(levels);
    pad_play_context* x = pad_play_ctx();
    // The arpeggiator's hand-over is taken and cleared before any return, so it can affect this
    // event only.
    const int arp_pad = x->arp_pad, arp_tune = x->arp_tune;
    x->arp_pad = -1;
    x->arp_tune = 0;
    x->chord_event = 0;
    if (!on() || !event || u32(levels + scale_off::lv_mode) != 1) return 0;
    const int p = (int)(pad & 15);
    reinterpret_cast<uint8_t*>(event)[49] = 0;
    // An arpeggiator tone already has its final tune. Chord tones are part of the arpeggio, so no
    // chord is marked here.
    if (arp_pad == p) {
        set_tune(event, arp_tune);
        return 1;
    }
    set_tune(event, scale_base(p));
    if (g.set[SC_CHORD].load() != 0) {
        // Marks the event for play_chord, which recognises it by its address.
        x->chord_event = event;
        x->chord_pad = (uint32_t)p;
    }
    return 1;
}

uint64_t scale_chord_pad_hook(uint64_t a, uint64_t b, uint64_t event, uint64_t d, uint64_t a4,
                              uint64_t a5, uint64_t a6, uint64_t a7) {
    // Index 2 is the event's place among this function's arguments. The Note Repeat hook below
    // uses index 4 and does not register the added tones.
    uint64_t args[8] = {a, b, event, d, a4, a5, a6, a7};
    return g.play ? play_chord(g.play, args, 2, true) : 0;
}

uint64_t scale_chord_nr_hook(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t event,
                             uint64_t a5, uint64_t a6, uint64_t a7) {
    uint64_t args[8] = {a, b, c, d, event, a5, a6, a7};
    return g.nr ? play_chord(g.nr, args, 4, false) : 0;
}

uint64_t scale_rec_close_hook(uint64_t a, uint64_t b, uint64_t c, uint64_t note, uint64_t a4,
                              uint64_t a5, uint64_t a6, uint64_t a7) {
    if (!g.close) return 0;
    if (midiout_rec_close) {
        const uint64_t r = midiout_rec_close(a, b, c, (int)(int32_t)note,
                                             reinterpret_cast<scale_close_fn>(g.base.load() + scale_off::rec_close));
        // A nonzero answer means the close has been dealt with, so the host function is not
        // called.
        if (r) return r;
    }
    uint64_t r = g.close(a, b, c, note, a4, a5, a6, a7);
    const int src = g.note.load();
    // Chord tones are recorded under the source pad's note, so one release must close as many
    // notes as were played: 1-3-5-7 adds 3 closes to the first.
    if (src >= 0 && src == (int)(int32_t)note && g.set[SC_CHORD].load() != 0)
        for (int i = 0; i < chord().count; i++) r = g.close(a, b, c, note, a4, a5, a6, a7);
    return r;
}

// Answers whether the pad at this index sounds now. Index 0 advances the pattern and chooses a
// tone; the other indices only compare themselves with that choice, so 0 has to be asked first in
// each round.
uint64_t scale_arp_hook(uint64_t arp, uint64_t index, uint64_t a2, uint64_t a3, uint64_t a4,
                        uint64_t a5, uint64_t a6, uint64_t a7) {
    pad_play_context* x = pad_play_ctx();
    x->arp_tune = 0;
    x->arp_pad = -1;
    if (!g.arp) return 0;
    auto ask = [&] { return g.arp(arp, index, a2, a3, a4, a5, a6, a7); };
    const uint64_t lv = g.levels.load();
    const int pattern = g.set[SC_ARP].load();
    if (!on() || pattern == 0 || !lv || u32(lv + scale_off::lv_mode) != 1 ||
        !(u32(lv + scale_off::lv_arp) & 1))
        return ask();
    const int idx = (int)(int32_t)index;
    if (idx != 0) {
        if (idx != g.chosen.load()) return 0;
    } else {
        const int64_t now = g_now();
        // A gap longer than twice the last interval plus 50 ms starts the pattern again: after
        // steps of 125 ms the limit is 300 ms. The test must come before the interval is
        // overwritten.
        if (now - g.last_ms.load() > 2 * g.interval.load() + 50) g.step.store(-1);
        g.interval.store(now - g.last_ms.load());
        g.last_ms.store(now);
        float held[64];
        // Start and end pointers of an array of floats, one per pad; a value above zero means
        // held. At most 64 are read, and a failed read counts as nothing held.
        const uint64_t begin = ptr(arp + 456), end = ptr(arp + 464);
        int count = begin && end > begin ? (int)((end - begin) / 4) : 0;
        if (count > 64) count = 64;
        if (count > 0 && zov_peek_mem(begin, held, sizeof(float) * (size_t)count) != 0) count = 0;
        // Each held pad adds at most its own tone and four chord tones.
        arp_tone list[64 * 5];
        int k = 0, nheld = 0;
        const chord_type& ch = chord();
        for (int h = 0; h < count; h++) {
            if (!(held[h] > 0.0f)) continue;
            nheld++;
            const int deg = h & 15;
            insert_tone(list, k, scale_base(deg), h);
            for (int i = 0; i < ch.count; i++)
                insert_tone(list, k, scale_chord_tone_tune(deg, ch.steps[i]), h);
        }
        // With nothing held the step is reset, so the next pad starts the pattern from its
        // beginning.
        if (!nheld) {
            g.chosen.store(-1);
            g.step.store(-1);
            return 0;
        }
        int s = g.step.load();
        // Starts over well before the counter could overflow.
        s = s > 0x3ffffffe ? 0 : s + 1;
        g.step.store(s);
        const int n = k * (g.set[SC_ARPOCTS].load() + 1);
        const int i = position(pattern, s, n);
        // i % k picks the tone and i / k the octave. With 3 tones over 2 octaves, i = 4 is the
        // second tone, 12 semitones up.
        const arp_tone& e = list[i % k];
        g.chosen.store(e.index);
        g.tone.store(e.tune + (i / k) * 12);
        // The chosen tone belongs to another pad; it waits in g.tone until that index is asked.
        if (e.index != 0) return 0;
    }
    // The host still has its say; only the low byte of its answer counts.
    if (!(ask() & 0xff)) return 0;
    // Hands tune and pad to scale_map_hook, which applies them to the next event it sees if the
    // pad matches.
    x->arp_tune = g.tone.load();
    x->arp_pad = idx & 15;
    return 1;
}

uint64_t scale_cycle_hook(uint64_t obj) {
    const uint64_t lv = ptr(obj + scale_off::obj_levels);
    if (!lv) return 0;
    g.levels.store(lv);
    g.levels2.store(lv);
    // Scale is switched on only from type 1 and only while it is off. In any other case it is
    // switched off if it was on, and 0 is returned.
    if (u32(lv + scale_off::lv_word52) != 1 || on()) {
        if (on()) {
            g.set[SC_ON].store(0);
            if (settings_set_scale) settings_set_scale(SC_ON, 0);
            zov_log("scale: %s\n", "off");
        }
        return 0;
    }
    g.set[SC_ON].store(1);
    if (settings_set_scale) settings_set_scale(SC_ON, 1);
    zov_log("scale: %s\n", "on");
    const uint64_t lit = g.lit.load();
    // The light object was remembered from an earlier call, so its vtable and its levels pointer
    // are checked before a virtual call is made through it.
    if (lit && ptr(lit) == g.base.load() + scale_off::lit_vt &&
        ptr(lit + scale_off::lit_levels) == lv && (u32(lv + scale_off::lv_flags) & (1u << 24))) {
        const uint64_t slot = ptr(ptr(lit) + 4 * 8);
        if (slot) reinterpret_cast<vslot_fn>(slot)(lit);
    }
    const uint64_t snd = ptr(obj + scale_off::obj_sound);
    const bool warp = snd && (u32(snd + 11048) & (1u << 24)) && u32(snd + 18588) == 13;
    const char* text =
        warp ? "Pitch warp enabled.\nScale unavailable.\nSet Warp to Time stretch." : "Scale";
    const uint64_t nobj = ptr(obj + scale_off::obj_notice);
    if (nobj && g.notice && g.str_make) {
        host_string title{}, body{};
        g.str_make(&title, "16 Level");
        g.str_make(&body, text);
        g.notice(nobj, &title, &body);
        // A string is released only if it holds text, and only after the notice call has used it.
        if (g.str_free) {
            if (title.text) g.str_free(&title);
            if (body.text) g.str_free(&body);
        }
    }
    return 1;
}

uint64_t scale_button_hook(uint64_t obj) {
    const uint64_t lv = ptr(obj + scale_off::obj_levels);
    if (!lv) return 0;
    g.levels.store(lv);
    // The exchange returns the previous object, so the log line appears only when it changes.
    const uint64_t old = g.levels2.exchange(lv);
    if (old != lv)
        zov_log("scale: SixteenLevels %p -> %p\n", reinterpret_cast<void*>(old),
                reinterpret_cast<void*>(lv));
    return 0;
}

// Leaves the light object for scale_colour_hook, which receives only a colour and could not tell
// whose it is.
uint64_t scale_light_hook(uint64_t lit) {
    pad_play_ctx()->lit = lit;
    g.lit.store(lit);
    return 0;
}

uint64_t scale_colour_hook(uint64_t colour, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                           uint64_t a5, uint64_t a6, uint64_t a7) {
    pad_play_context* x = pad_play_ctx();
    const uint64_t lit = x->lit;
    // Taken once, so a later colour call without its own light call is not recoloured.
    x->lit = 0;
    if (lit && (uint32_t)colour == 0xa000ff && on()) {
        const uint64_t lv = ptr(lit + scale_off::lit_levels);
        // Replaces the low 32 bits, which hold the colour, and keeps the upper half of the
        // argument.
        if (lv && u32(lv + scale_off::lv_mode) == 1)
            colour = (colour & ~0xffffffffull) | 0xff4000u;
    }
    return g.colour ? g.colour(colour, a1, a2, a3, a4, a5, a6, a7) : 0;
}

// Looks up root and note of the source pad. Both stay -1 when scale is off, the flag is not set or
// the pad is out of range; base_of then counts from root 0 and scale_rec_close_hook adds no
// closes.
void scale_root_refresh() {
    const uint64_t lv = g.levels2.load();
    int root = -1, note = -1, d = -1;
    if (lv && on() && (u32(lv + scale_off::lv_flags) & (1u << 24))) {
        d = (int)u32(lv + scale_off::lv_source);
        if (d >= 0 && d <= 127) {
            root = keys_pad_root ? keys_pad_root(d) : -1;
            const uint64_t prog = eq_current_program ? eq_current_program() : 0;
            const uint32_t n =
                prog ? zov_peek_u32(prog + scale_off::program_notes + 4 * (uint64_t)d, 0xffffffff)
                     : 0xffffffff;
            note = n <= 127 ? (int)n : -1;
        }
    }
    g.note.store(note);
    if (g.root.exchange(root) != root)
        zov_log("scale: root %d (source pad %d, note %d)\n", root, d, note);
}

void scale_tick() {
    scale_root_refresh();
    // Settings 1 to 6 are passed on only after a second without changes, so the steps in between,
    // while a value is being turned, are not.
    if (g_now() - scale_last_change() > 1000 && settings_set_scale)
        for (int i = 1; i <= 6; i++) settings_set_scale(i, g.set[i].load());
    scale_page_draw();
}

namespace {
void keep_functions(uint64_t base) {
    g.base.store(base);
    g.tune = reinterpret_cast<tune_fn>(base + scale_off::tune_set);
    g.str_make = reinterpret_cast<host_string_assign_fn>(base + scale_off::string_make);
    g.str_free = reinterpret_cast<host_release_fn>(base + scale_off::string_free);
    g.notice = reinterpret_cast<notice_fn>(base + scale_off::notice);
    g.arp = reinterpret_cast<fn8>(base + scale_off::arp);
    g.play = reinterpret_cast<fn8>(base + scale_off::play);
    g.nr = reinterpret_cast<fn8>(base + scale_off::nrsend);
    g.close = reinterpret_cast<fn8>(base + scale_off::rec_close);
    g.colour = reinterpret_cast<fn8>(base + scale_off::colour);
    for (int i = 0; i < 8; i++) {
        int v = settings_scale ? settings_scale(i) : k_defaults[i];
        // A stored value out of range falls back to its default instead of the nearest valid one.
        g.set[i].store(v >= 0 && v < k_scale_counts[i] ? v : k_defaults[i]);
    }
}
template <typename F> void* handler(F* fn) { return reinterpret_cast<void*>(fn); }
} // namespace

void scale_init(uint64_t base) {
    // Runs once. A zero base returns before the flag is set, so a later call can still succeed.
    if (!base || g.started.exchange(1)) return;
    keep_functions(base);
    // The chord and arpeggiator hooks rely on the map hook to mark and tune events, so without it
    // nothing else is installed.
    if (zov_hook_entry(base + scale_off::map, handler(&scale_map_hook), "scale_map") != 0) return;
    install_call_redirect(base + scale_off::arp_site, base + scale_off::arp,
                          handler(&scale_arp_hook), "scale_arp");
    install_call_redirect(base + scale_off::chord_pad_site, base + scale_off::play,
                          handler(&scale_chord_pad_hook), "scale_chord_pad");
    install_call_redirect(base + scale_off::chord_nr_site, base + scale_off::nrsend,
                          handler(&scale_chord_nr_hook), "scale_chord_nr");
    install_call_redirect(base + scale_off::rec_close_site, base + scale_off::rec_close,
                          handler(&scale_rec_close_hook), "scale_rec_close");
    zov_hook_entry(base + scale_off::cycle, handler(&scale_cycle_hook), "scale_cycle");
    zov_hook_entry(base + scale_off::button, handler(&scale_button_hook), "scale_button");
    // The colour hook needs the object the light hook leaves behind, so it is installed only when
    // that one is in place.
    if (zov_hook_entry(base + scale_off::light, handler(&scale_light_hook), "scale_light") == 0)
        install_call_redirect(base + scale_off::colour_site, base + scale_off::colour,
                              handler(&scale_colour_hook), "scale_colour");
    if (zov_thread_start(module_thread, nullptr, "scale") != 0) zov_log("scale: thread not started\n");
}

// Sets up pointers and settings without hooks or thread, and marks the module started so that
// scale_init does nothing.
void scale_attach_for_test(uint64_t base) {
    g.started.store(1);
    keep_functions(base);
}

// Clears state and settings but keeps the host function pointers; scale_attach_for_test fills
// those again.
void scale_reset_for_test() {
    g.base.store(0);
    g.started.store(0);
    for (int i = 0; i < 8; i++) g.set[i].store(k_defaults[i]);
    g.levels.store(0);
    g.levels2.store(0);
    g.lit.store(0);
    g.root.store(-1);
    g.note.store(-1);
    g.chosen.store(-1);
    g.step.store(-1);
    g.tone.store(0);
    g.seed.store(1);
    g.last_ms.store(0);
    g.interval.store(0);
    pad_play_ctx_reset();
    scale_page_reset_for_test();
}

// Null brings the real clock back.
void scale_set_clock_for_test(int64_t (*now_ms)()) { g_now = now_ms ? now_ms : real_now_ms; }
