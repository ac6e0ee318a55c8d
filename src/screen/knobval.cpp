// The redirected knob-box draw: name and value together when the setting says Always, with a
// short label when the long one does not fit; the turn times of K1-K3.
#include "screen/knobval.h"

#include "core/hostcall.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "screen/settings.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>


// Matched by exact text, capitals included, which is why "Pre-delay" and "Pre-Delay" both have a
// row. A row's index is also its index in g_short, so the two arrays must stay the same length.
const knobval_abbrev knobval_abbrev_table[k_knobval_abbrevs] = {
    {"Semi Tune", "Semi"},     {"Fine Tune", "Fine"},     {"Threshold", "Thresh"},
    {"Kit Volume", "Kit Vol"}, {"Volume", "Vol"},         {"Attack", "Atk"},
    {"Release", "Rel"},        {"Amount", "Amt"},         {"In Boost", "Boost"},
    {"RT Swing", "Swing"},     {"Metro Vol", "Metro"},    {"Velocity", "Vel"},
    {"Frequency", "Freq"},     {"Resonance", "Reso"},     {"Feedback", "Fdbk"},
    {"Damping", "Damp"},       {"Diffusion", "Diff"},     {"High Damp", "HiDamp"},
    {"Pre-delay", "PreD"},     {"Pre-Delay", "PreD"},     {"ER/Tail Mix", "ER/Tail"},
    {"Density", "Dens"},       {"Low Cut", "LoCut"},      {"Ceiling", "Ceil"},
    {"Sustain", "Sus"},        {"Cab Model", "Cab"},      {"Headroom", "Headrm"},
    {"Saturation", "Sat"},     {"Rel Time", "Rel"},       {"Post Lvl", "Post"},
    {"Shimmer", "Shim"},       {"Division", "Div"},       {"Reverse", "Rev"},
    {"Delay Time", "Time"},    {"Delay Mode", "Mode"},    {"Grain Length", "Grain"},
    {"Bitcrush", "Crush"},     {"Decimator", "Decim"},    {"Repeats", "Rpts"},
    {"Max Freq", "Freq"},      {"Decay From", "From"},    {"Mute Grp", "Mute"},
};

namespace {

using value_arg_fn = uint64_t (*)(uint64_t param);
using value_text_fn = host_string (*)(uint64_t param, uint64_t arg);
using font_fn = uint64_t (*)(uint64_t object);
using measure_fn = float (*)(uint64_t font, const host_string* s);
using make_fn = void (*)(host_string* s, const char* text);
using free_fn = void (*)(host_string* s);

std::atomic<uint64_t> g_base;
std::atomic<int> g_debug;
uint64_t g_param_slot; // the veneer stores the host's x20 here before each call
// The time of the last turn in now_ms milliseconds, one for each knob; 0 means not turned yet.
std::atomic<int64_t> g_turn[3];
std::atomic<int64_t (*)()> g_clock{nullptr};
host_string g_short[k_knobval_abbrevs]; // made once, on the UI thread
// An open-addressed hash set in which 0 marks a free slot.
uint32_t g_logged[1024];
int g_logged_count;

enum { OUT_STOCK, OUT_FULL, OUT_ABBR };
const char* const k_outcome[] = {"STOCK", "full", "abbr"};

int64_t now_ms() {
    auto fn = g_clock.load();
    if (fn) return fn();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The function's address is tested before the call, so a program linked without it gets false.
bool always() { return settings_knob_values && settings_knob_values() == 1; }

bool recent(int knob) {
    const int64_t t = g_turn[knob].load();
    // The zero test is needed because a clock that has just started could make 0 look recent.
    // Callers check the knob's range first.
    return t != 0 && now_ms() - t < 400;
}

// A C text from host memory, cut to size - 1; false when unreadable.
bool peek_text(uint64_t at, char* out, size_t size) {
    if (!at || size == 0) return false;
    size_t n = 0;
    while (n + 1 < size) {
        char c;
        // Reads one byte at a time so that a text ending right before unreadable memory still
        // succeeds. On failure out is left without a terminator of its own.
        if (zov_peek_mem(at + n, &c, 1) != 0) return false;
        if (!c) break;
        out[n++] = c;
    }
    out[n] = 0;
    return true;
}

// Once per (label, outcome): FNV-1a of the label, mixed with the outcome, forced odd.
bool first_time(const char* label, int outcome) {
    uint32_t h = 0x811c9dc5u;
    for (const unsigned char* p = (const unsigned char*)label; *p; p++) {
        h ^= *p;
        h *= 16777619u;
    }
    // The lowest bit keeps the hash from being 0, which would look like a free slot.
    h = (h ^ (uint32_t)outcome * 0x9e3779b9u) | 1u;
    // Once the table is full no new text is reported. This also guarantees the probe below a free
    // slot to stop at.
    if (g_logged_count >= 1024) return false;
    uint32_t i = h & 1023;
    while (g_logged[i]) {
        if (g_logged[i] == h) return false;
        i = (i + 1) & 1023;
    }
    g_logged[i] = h;
    g_logged_count++;
    return true;
}

} // namespace

int knobval_tidy(const char* in, char* out, size_t size) {
    if (!out || size == 0) return 0;
    char src[64];
    strncpy(src, in ? in : "", 63);
    src[63] = 0;
    const size_t n = strlen(src);
    size_t o = 0;
    // A text cut to 63 characters counts as changed, so the caller rebuilds its string from the
    // shortened form.
    int dropped = strlen(in ? in : "") > 63;
    // Looks at src, not at what has been written, so both rules can apply to one text: "10.00 dB"
    // loses its last zero and its blank and becomes "10.0dB". The range check lets the rules look
    // past the end.
    auto digit = [&](size_t i) { return i < n && isdigit((unsigned char)src[i]); };
    for (size_t i = 0; i < n && o + 1 < size; i++) {
        const char c = src[i];
        // "12 dB" -> "12dB": a blank between a number and its unit goes.
        if (c == ' ' && i > 0 && digit(i - 1) && i + 1 < n && !digit(i + 1)) {
            dropped = 1;
            continue;
        }
        // "1.50" -> "1.5": the trailing zero of a two-decimal number goes.
        if (c == '0' && i >= 3 && digit(i - 1) && src[i - 2] == '.' && digit(i - 3) &&
            !digit(i + 1)) {
            dropped = 1;
            continue;
        }
        out[o++] = c;
    }
    out[o] = 0;
    return dropped;
}

int knobval_init(uint64_t base, int debug) {
    // Base and flag are stored before the redirect is placed, because knobval_draw_label may be
    // called as soon as it is.
    g_base.store(base);
    g_debug.store(debug);
    return install_call_redirect_reg(base + knobval_off::site, base + knobval_off::draw,
                                     reinterpret_cast<void*>(knobval_draw_label), &g_param_slot,
                                     20, "knobval");
}

void knobval_test_set(uint64_t base, int debug, uint64_t param) {
    g_base.store(base);
    g_debug.store(debug);
    __atomic_store_n(&g_param_slot, param, __ATOMIC_RELAXED);
    memset(g_logged, 0, sizeof g_logged);
    g_logged_count = 0;
    memset(g_short, 0, sizeof g_short);
    for (auto& t : g_turn) t.store(0);
}

void knobval_set_clock(int64_t (*fn)()) { g_clock.store(fn); }

void knobval_turned(int knob) {
    if (knob >= 0 && knob <= 2) g_turn[knob].store(now_ms());
}

// 0 under Always, whatever was turned; otherwise 2 for a knob turned within the last 400 ms and 1
// for the rest, numbers out of range included.
int knobval_show(int knob) {
    if (always()) return 0;
    return knob >= 0 && knob <= 2 && recent(knob) ? 2 : 1;
}

// Sums up the state in one number that changes when a knob starts or stops being recent: K1 and K3
// give 5. The 8 for Always can't collide with the three bits.
int knobval_key() {
    if (always()) return 8;
    int k = 0;
    for (int i = 0; i < 3; i++)
        if (recent(i)) k |= 1 << i;
    return k;
}

uint64_t knobval_draw_label(uint64_t ctx, const host_string* label, uint64_t x, uint64_t y,
                            uint64_t width, uint64_t e, uint64_t flags, uint64_t g, float f) {
    const uint64_t base = g_base.load();
    auto draw = reinterpret_cast<knobval_draw_fn>(base + knobval_off::draw);
    // Passes the arguments on untouched. Each check below that fails ends here, so the box then
    // looks as the host draws it.
    auto stock = [&] { return draw(ctx, label, x, y, width, e, flags, g, f); };
    if (!base || !always()) return stock();

    // Everything the two-part draw needs, or the stock draw.
    const uint64_t param = __atomic_load_n(&g_param_slot, __ATOMIC_RELAXED);
    char name[64];
    if (!param || !peek_text(zov_peek_ptr(param + 8), name, sizeof name) || !name[0])
        return stock();
    // Both objects start with a pointer to a table of methods. The offsets are in bytes: 384 is
    // entry 48 and 224 is entry 28.
    const uint64_t pvt = zov_peek_ptr(param);
    const uint64_t text_method = pvt ? zov_peek_ptr(pvt + 384) : 0;
    const uint64_t cobj = zov_peek_ptr(ctx + 8);
    const uint64_t cvt = cobj ? zov_peek_ptr(cobj) : 0;
    const uint64_t font_method = cvt ? zov_peek_ptr(cvt + 224) : 0;
    // The last early exit, placed before any host string exists, so it has nothing to release.
    if (!text_method || !font_method) return stock();

    auto make = reinterpret_cast<make_fn>(base + knobval_off::string_make);
    auto release = reinterpret_cast<free_fn>(base + knobval_off::string_free);
    auto measure = reinterpret_cast<measure_fn>(base + knobval_off::measure);

    const uint64_t arg = reinterpret_cast<value_arg_fn>(base + knobval_off::value_arg)(param);
    host_string value = reinterpret_cast<value_text_fn>(text_method)(param, arg);
    // Zeroed because peek_text does not terminate its output when it fails; raw is then still a
    // valid text.
    char raw[64] = {}, shown[64];
    peek_text((uint64_t)value.text, raw, sizeof raw);
    // shown is filled in either case and is used for the comparison and the log. The host string
    // is rebuilt only when the text changed, and the old one is released first.
    if (knobval_tidy(raw, shown, sizeof shown)) {
        release(&value);
        memset(&value, 0, sizeof value);
        make(&value, shown);
    }
    const uint64_t font = reinterpret_cast<font_fn>(font_method)(cobj);
    const int box = (int)width;
    const int vw = (int)std::ceil(measure(font, &value));
    // What is left for the label beside the value and a gap of 4. A box of 60 and a value 22.3
    // wide, rounded up to 23, leave 33. A value wider than the box makes this negative and no
    // label fits.
    const int room = box - vw - 4;
    const float lw = measure(font, label);

    int outcome = OUT_STOCK;
    const host_string* first = label;
    // When the value's text is the name itself, drawing both would show it twice.
    if (strcmp(shown, name) == 0) {
        outcome = OUT_STOCK;
    } else if (lw <= (float)room) {
        outcome = OUT_FULL;
    } else {
        for (int i = 0; i < k_knobval_abbrevs; i++) {
            if (strcmp(knobval_abbrev_table[i].label, name) != 0) continue;
            // Made on first use and kept for later draws, so it is not released with value below.
            if (!g_short[i].text) make(&g_short[i], knobval_abbrev_table[i].short_label);
            if (g_short[i].text && measure(font, &g_short[i]) <= (float)room) {
                outcome = OUT_ABBR;
                first = &g_short[i];
            }
            // The first match ends the search even when its short label is too wide; the outcome
            // then stays stock.
            break;
        }
    }
    uint64_t result;
    if (outcome == OUT_STOCK) {
        result = stock();
    } else {
        draw(ctx, first, x, y, (uint64_t)(int64_t)room, e, flags, g, f);
        // The label was drawn in the narrowed width; the value gets the whole box, with the low
        // three flag bits replaced by 2, so 0x11 becomes 0x12. The caller receives this second
        // draw's result.
        result = draw(ctx, &value, x, y, width, e, (flags & ~7ull) | 2, g, f);
    }
    if (g_debug.load() && first_time(name, outcome))
        zov_log("knobval: %s \"%s\" = \"%s\" box=%d label=%.0f value=%d room=%d\n",
                k_outcome[outcome], name, shown, box, lw, vw, room);
    // Released only after the draw and the log, and on both outcomes, since value exists even when
    // the stock draw was used.
    release(&value);
    return result;
}
