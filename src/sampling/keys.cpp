// Keys mode: the transform of keyed events, the pad choice, the recorder restore with its
// collision moves, and the root knob, job and label.
#include "sampling/keys.h"
#include "sampling/keys_ctx.h"
#include "sampling/keys_probe.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/thread.h"
#include "core/uijob.h"
#include "core/context.h"
#include "effects/eq.h"
#include "screen/overlay.h"
#include "screen/settings.h"
#include "screen/text.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>


namespace {
using fn8 = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t);
using tune_fn = void (*)(uint64_t block, uint32_t a, uint32_t b, int32_t tune);
using mod_fn = void (*)(uint64_t block, uint32_t kind, float value);
using param_fn = void (*)(uint64_t param, int32_t raw);

// k_row is the slot passed to overlay_update, and k_w by k_h is the size in pixels of the buffer
// handed over with it.
constexpr int k_row = 17, k_w = 92, k_h = 26;

// State shared by the host hooks, the knob handler, the posted UI job and the label thread. The
// plain function pointers are filled in keys_init before the hooks that use them are placed; what
// changes later across threads is atomic.
struct keys_state {
    std::atomic<uint64_t> base{0};
    std::atomic<int> started{0};
    tune_fn tune = nullptr;
    mod_fn mod = nullptr;
    param_fn param = nullptr;
    std::atomic<uint64_t> writer{0};
    // Stock functions the hooks pass on to; null means not available, and each hook checks for it
    // before calling.
    std::atomic<fn8> evsetfind{nullptr}, prognote{nullptr}, evin{nullptr}, nrsend{nullptr};
    std::atomic<int> marker{0}; // the recorder wrap is placed
    // One-place mailbox from post_root to keys_root_set: a later post overwrites an earlier one
    // that has not run yet.
    std::atomic<int32_t> job_raw{-1};
    std::atomic<uint64_t> job_instr{0};
    // Last raw value asked for by the knob, -1 for none; current_raw trusts it for 500 ms after
    // knob_ms.
    std::atomic<int32_t> knob_raw{-1};
    std::atomic<int64_t> knob_ms{0};
    // Last position of controller 16, -1 when there is none to measure a step from.
    std::atomic<int32_t> last_k1{-1};
    std::atomic<int64_t> last_k1_ms{0};
    std::atomic<int> shift{0};
    // label
    int shown = 0;
    // Start values that differ from any normal raw value and sound flag, so the first visible tick
    // draws the label.
    int drawn_raw = -2;
    int drawn_sound = -1;
    uint32_t px[k_w * k_h];
};
keys_state g;
// When not 0, replaces the real caller offset in caller_is_recorder, for the thread that set it.
thread_local uint64_t t_test_caller = 0;

// Monotonic, so setting the wall clock cannot stretch or cut the knob's time windows.
int64_t real_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
int64_t (*g_now)() = real_now_ms;

uint64_t ptr(uint64_t a) { return zov_peek_ptr(a); }
uint32_t u32(uint64_t a, uint32_t d = 0) { return zov_peek_u32(a, d); }
uint8_t* bytes(uint64_t event) { return reinterpret_cast<uint8_t*>(event); }

int default_root() { return settings_keys_default ? settings_keys_default() : -1; }

uint64_t sound_of(uint64_t instr) { return instr ? ptr(instr + keys_off::instr_sound) : 0; }

// The fallback of 1 is the raw value for Off, so a missing value counts as no root.
int root_of_instr(uint64_t instr) {
    const uint64_t sound = sound_of(instr);
    if (!sound) return -1;
    return keys_root_of_raw((int)u32(sound + keys_off::sound_root, 1));
}

// Slices of a pad's sample, 0 when it is not chopped.
int slices_of(uint64_t pad) {
    const uint64_t sound = sound_of(pad);
    const uint64_t a = sound ? ptr(sound + 0x4a8) : 0;
    const uint64_t b = a ? ptr(a + 0x130) : 0;
    if (!b) return 0;
    const uint64_t begin = ptr(b + 0x70), end = ptr(b + 0x78);
    if (!begin || end < begin) return 0;
    const uint64_t len = end - begin;
    // The entries are 8 bytes each, so 16 bytes means at least two slices; a single one counts as
    // not chopped. The upper bound keeps the count at 8191 or less and turns away nonsense
    // lengths.
    return len >= 16 && len <= 65535 ? (int)(len / 8) : 0;
}

// Stores the note plus one, so that 0 in byte 35 can mean no marker even for note 0. Byte 34 is a
// check byte derived from it, which keeps chance contents from passing as a marker. Note 37 gives
// 38 in byte 35.
void write_marker(uint8_t* ev, int note) {
    ev[35] = (uint8_t)(note + 1);
    ev[34] = (uint8_t)(ev[35] ^ k_keys_marker_mask);
}

// The conditions the knob and the label share: the Riruve screen in its pad mode, nothing over
// it. Gives the selected pad's instrument, 0 when they do not hold.
uint64_t page_instr() {
    if (!g.base.load()) return 0;
    const uint64_t smode = context_smode_object();
    if (!smode || !context_riruve_mode_active()) return 0;
    if (context_other_screen_active(smode)) return 0;
    if (context_question_active()) return 0;
    if (u32(smode + keys_off::smode_mode) != 1) return 0;
    return eq_current_instr ? eq_current_instr() : 0;
}

// The raw value the knob and the label start from: a fresh knob value, else the pad's own.
int current_raw(uint64_t instr) {
    // The parameter is written later by a UI job, so quick turns must build on the value last
    // asked for and not on the pad's old one.
    const int k = g.knob_raw.load();
    if (k >= 0 && g_now() - g.knob_ms.load() < 500) return k;
    const uint64_t sound = sound_of(instr);
    return sound ? (int)u32(sound + keys_off::sound_root, 1) : 1;
}

// Both values are stored before the post, so the job finds them when it runs.
void post_root(int raw, uint64_t instr) {
    g.job_raw.store(raw);
    g.job_instr.store(instr);
    ui_job_post(keys_root_set);
}

// Compares the return address, less its pointer authentication bits and the load base, with the
// recorder's known call sites. The hook has to pass its own return address in, as one taken here
// would point into the hook.
int caller_is_recorder(uint64_t ra) {
    const uint64_t off = t_test_caller ? t_test_caller : zov_strip_pac(ra) - g.base.load();
    for (uint64_t r : keys_off::rec_ra)
        if (off == r) return 1;
    return 0;
}

// The pending event set of the recorder writer for a set's owner, 0 when none.
uint64_t pending_set(uint64_t set) {
    // Walks the writer's std::map by hand: parent at 8, left at 0x10, right at 0x18, key at 0x20
    // and value at 0x28 of a node. The key is the owner object, which starts 0x60 before its set.
    const uint64_t w = g.writer.load();
    if (!w) return 0;
    const uint64_t header = w + 0x208;
    uint64_t node = ptr(w + 0x210);
    // The root of a valid tree points back to the header; if it does not, the writer is not in the
    // expected state and the walk is not tried.
    if (!node || ptr(node + 8) != header) return 0;
    const uint64_t owner = set - 0x60;
    // The depth limit ends the walk even if the links form a loop.
    for (int depth = 0; node && depth < 64; depth++) {
        const uint64_t key = ptr(node + 0x20);
        if (key == owner) return ptr(node + 0x28);
        node = ptr(node + (owner < key ? 0x10 : 0x18));
    }
    return 0;
}

enum probe_hit { HIT_NONE, HIT_SAME, HIT_CONFLICT };
// Looks the event up with the stock find and tells whether a hit is the same kind of event or
// another one in its place. A null set holds nothing.
probe_hit probe(fn8 find, uint64_t set, uint64_t event) {
    if (!set) return HIT_NONE;
    const uint64_t node = find(set, event, 0, 0, 0, 0, 0, 0);
    // The address set + 8 is the end position of the set, so it means not found, like null.
    if (!node || node == set + 8) return HIT_NONE;
    uint8_t f[56];
    if (zov_peek_mem(node + 0x20, f, sizeof f) != 0) return HIT_NONE;
    const uint8_t* e = bytes(event);
    // The lookup already matched on its own key; these flag bits and bytes are outside what it
    // tells apart, and a difference in one of them makes the hit a conflict.
    const bool differ = ((f[20] ^ e[20]) & 1) || ((f[21] ^ e[21]) & 0x80) || f[22] != e[22] ||
                        f[37] != e[37];
    return differ ? HIT_CONFLICT : HIT_SAME;
}

// The stored set decides first; the pending set is asked only when the stored one has no hit. An
// equal event is no obstacle in either.
bool tick_free(fn8 find, uint64_t set, uint64_t pend, uint64_t event) {
    const probe_hit h = probe(find, set, event);
    if (h != HIT_NONE) return h == HIT_SAME;
    return probe(find, pend, event) != HIT_CONFLICT;
}

void draw_label(int raw, int has_sound) {
    memset(g.px, 0, sizeof g.px);
    char value[16];
    keys_label_text(raw, has_sound, value, sizeof value);
    {
        text_draw(g.px, k_w, k_h, 8, 10, "Keys", 0xffffff, 768);
        // Right-aligns the value so that it ends at x = 80, level with the end of the bar.
        const int w = text_width(value, 768);
        text_draw(g.px, k_w, k_h, 80 - w, 10, value, 0x808080, 768);
    }
    const int root = has_sound ? keys_root_of_raw(raw) : -1;
    // Scales root 0 to 127 onto x 7 to 80: root 60 gives 7 + 4380 / 127 = 41, so pixels 7 to 40
    // are lit. Off lights none.
    const int fill = root >= 0 ? 7 + root * 73 / 127 : 7;
    for (int y = 18; y <= 21; y++)
        for (int x = 7; x <= 80; x++) g.px[y * k_w + x] = x < fill ? 0xffffff : 0x45454d;
}

// Runs for the life of the process and checks the label every 50 ms.
void* label_thread(void*) {
    for (;;) {
        keys_label_tick();
        usleep(50000);
    }
    return nullptr;
}
} // namespace

// Raw 0 follows the default from the settings, 1 is Off and 2 to 128 stand for roots 1 to 127, so
// raw 61 is root 60. Other values count as Off.
int keys_root_of_raw(int raw) {
    if (raw == 0) return default_root();
    if (raw >= 2 && raw <= 128) return raw - 1;
    return -1;
}

void keys_note_name(int note, char* out, int size) {
    static const char* const names[12] = {"C",  "C#", "D",  "D#", "E",  "F",
                                          "F#", "G",  "G#", "A",  "A#", "B"};
    if (note < 0) note = 0;
    // Octaves start at -2: note 0 is C-2 and note 60 is C3. Negative notes were raised to 0 above,
    // which keeps the index in range.
    snprintf(out, (size_t)size, "%s%d", names[note % 12], note / 12 - 2);
}

// A root of the pad's own is shown plain and an inherited one in brackets: raw 61 gives C3, raw 0
// with a default of 60 gives (C3), and raw 0 without a default gives (Off).
void keys_label_text(int raw, int has_sound, char* out, int size) {
    if (!has_sound || (raw != 0 && (raw < 2 || raw > 128))) {
        snprintf(out, (size_t)size, "Off");
        return;
    }
    if (raw != 0) {
        keys_note_name(raw - 1, out, size);
        return;
    }
    const int d = default_root();
    char name[16] = "Off";
    if (d >= 0) keys_note_name(d, name, sizeof name);
    snprintf(out, (size_t)size, "(%s)", name);
}

int keys_marked(const uint8_t* ev) {
    return ev[35] != 0 && ev[34] == (uint8_t)(ev[35] ^ k_keys_marker_mask);
}

int keys_current_root() {
    if (!eq_current_instr) return -1;
    return root_of_instr(eq_current_instr());
}

int keys_pad_root(int pad) {
    if (pad < 0 || !eq_pad_instr) return -1;
    return root_of_instr(eq_pad_instr(pad));
}

int keys_rec_mark(uint64_t event, int note) {
    // Marks are made only while the recorder wrap is in place, since keys_evsetfind_hook is what
    // takes them out again.
    if (!event || note < 0 || note > 127 || !g.marker.load()) return 0;
    write_marker(bytes(event), note);
    return 1;
}

// Turns a keyed note-on into a hit of the track's current pad, by pitch or by slice, and leaves
// note, pad and program context for keys_prognote_hook. Returns 1 only when the key has no slice
// and the event was silenced; 0 covers both done and not applicable.
int keys_event_transpose(uint64_t track, uint64_t event, int32_t code) {
    pad_play_context* c = pad_play_ctx();
    // Cleared before the checks, so an early return cannot leave an older key pending.
    c->keys_note = -1;
    if (!g.prognote.load() || !event) return 0;
    // Lets through 0x7ffffff6 and everything up to 0x7fffffef, negative codes included. The
    // 0x7fffffff that keys_nrsend_hook uses for no entry is refused.
    if (code != 0x7ffffff6 && code > 0x7fffffef) return 0;
    uint8_t* ev = bytes(event);
    float vel;
    memcpy(&vel, ev + 16, 4);
    // Written as a negated comparison so that a NaN velocity is refused along with zero.
    if (ev[8] != 3 || !(vel > 0.0f)) return 0;
    const uint64_t progctx = ptr(track + keys_off::track_progctx);
    if (!progctx) return 0;
    const uint32_t d = u32(progctx + keys_off::progctx_pad, 0xffffffff);
    const uint64_t prog = ptr(progctx + keys_off::progctx_program);
    if (d > 127 || !prog) return 0;
    const uint64_t begin = ptr(prog + keys_off::program_pads_begin);
    const uint64_t end = ptr(prog + keys_off::program_pads_end);
    // The pad index must lie within the program's list of 8-byte pointers; a failed read of the
    // index was already caught as above 127.
    if (!begin || end <= begin || (end - begin) / 8 <= d) return 0;
    const uint64_t pad = ptr(begin + 8 * (uint64_t)d);
    if (!pad) return 0;
    const int root = root_of_instr(pad);
    if (root < 0) return 0;
    // Distance from the root in semitones, or the slice number when the pad is chopped: key 64 on
    // root 60 gives 4.
    const int diff = (int)ev[48] - root;
    const int n = settings_keys_chops && settings_keys_chops() ? slices_of(pad) : 0;
    if (n > 0) {
        // A key below the root or past the last slice has nothing to play. The zero velocity also
        // covers keys_evin_hook, which ignores the return value and still passes the event on.
        if (diff < 0 || diff >= n) {
            const float zero = 0.0f;
            memcpy(ev + 16, &zero, 4);
            return 1;
        }
        ev[49] = 15;
        if (g.mod) g.mod(event + 20, 15, (float)diff / 127.0f);
    } else if (g.tune) {
        g.tune(event + 20, 0, 0, diff);
    }
    // The marker carries the pad's own note while byte 48 keeps the played key, so the recorder
    // hook can later swap one for the other.
    const uint32_t pn = u32(prog + keys_off::program_notes + 4 * (uint64_t)d, 0xffffffff);
    if (g.marker.load() && pn <= 127) write_marker(ev, (int)pn);
    c->keys_note = ev[48];
    c->keys_pad = d;
    c->keys_progctx = progctx;
    keys_probe_event(track, event, code);
    return 0;
}

// Remembers the writer whose pending events pending_set searches.
uint64_t keys_recwriter_hook(uint64_t writer) {
    g.writer.store(writer);
    return 0;
}

uint64_t keys_evin_hook(uint64_t track, uint64_t a, uint64_t event, uint64_t code, uint64_t a4,
                        uint64_t a5, uint64_t a6, uint64_t a7) {
    // Must run before the stock call, which then sees the changed event and reaches
    // keys_prognote_hook with the key pending.
    keys_event_transpose(track, event, (int32_t)code);
    const fn8 stock = g.evin.load();
    const uint64_t r = stock ? stock(track, a, event, code, a4, a5, a6, a7) : 0;
    // Drops a key that keys_prognote_hook did not use, so it cannot catch a later, unrelated note.
    pad_play_ctx()->keys_note = -1;
    return r;
}

uint64_t keys_nrsend_hook(uint64_t track, uint64_t a, uint64_t b, uint64_t c, uint64_t event,
                          uint64_t a5, uint64_t a6, uint64_t a7) {
    int32_t code = 0x7fffffff;
    // The signed cast makes notes from 128 up negative, which skips the table read.
    const int note = event ? (int8_t)bytes(event)[48] : -1;
    const uint64_t table = ptr(track + keys_off::track_nrtable);
    // One 32-bit code per note from 0x200 on: note 60 is read at 0x2f0.
    if (table && note >= 0) code = (int32_t)u32(table + 0x200 + 4 * (uint64_t)note, 0x7fffffff);
    const int silenced = keys_event_transpose(track, event, code);
    const fn8 stock = g.nrsend.load();
    uint64_t r = 0;
    // A silenced event does not reach the stock sender at all, and the hook returns 0.
    if (!silenced && stock) r = stock(track, a, b, c, event, a5, a6, a7);
    pad_play_ctx()->keys_note = -1;
    return r;
}

uint64_t keys_prognote_hook(uint64_t noteobj, uint64_t a, uint64_t b, uint64_t c, uint64_t msg,
                            uint64_t a5, uint64_t a6, uint64_t a7) {
    pad_play_context* x = pad_play_ctx();
    const fn8 stock = g.prognote.load();
    if (!stock) return 0;
    const int kn = x->keys_note;
    const int mn = msg ? (int)u32(msg, 0xffffffff) & 0xff : -1;
    keys_probe_prognote(noteobj, msg);
    // Only the message that belongs to the pending key is redirected: same note and same program
    // context. Everything else goes to the stock function unchanged.
    if (kn < 0 || kn > 127 || kn != mn || noteobj != x->keys_progctx + keys_off::progctx_noteobj)
        return stock(noteobj, a, b, c, msg, a5, a6, a7);
    uint32_t* table = reinterpret_cast<uint32_t*>(noteobj + keys_off::noteobj_table);
    const uint32_t saved = table[kn];
    const uint32_t pad = x->keys_pad;
    // Points the key's table entry at the chosen pad for the length of the stock call. With key 64
    // and pad 5, entry 64 reads 5 until the call returns.
    table[kn] = pad;
    // Cleared before the call, so a nested note message is not redirected a second time.
    x->keys_note = -1;
    const uint64_t r = stock(noteobj, a, b, c, msg, a5, a6, a7);
    // Restored only if the entry still holds the pad, so a change made during the call is kept.
    if (table[kn] == pad) table[kn] = saved;
    return r;
}

// Runs when the recorder looks up where an event belongs, which is the last chance to change it. A
// marked event gets its pad's note back, loses the marker and, if needed, moves to a free tick.
// Other lookups pass straight through.
uint64_t keys_evsetfind_hook(uint64_t set, uint64_t event, uint64_t a2, uint64_t a3, uint64_t a4,
                             uint64_t a5, uint64_t a6, uint64_t a7) {
    const uint64_t ra = (uint64_t)__builtin_return_address(0);
    const fn8 find = g.evsetfind.load();
    if (!find) return 0;
    uint8_t* ev = event ? bytes(event) : nullptr;
    if (ev && keys_marked(ev) && ev[8] == 3 && caller_is_recorder(ra)) {
        int64_t saved;
        memcpy(&saved, ev, 8);
        const int key = ev[48];
        // Different keys of one pad now share a note: with pad note 37, keys 60 and 64 both become
        // 37 and would collide when struck on the same tick.
        ev[48] = (uint8_t)(ev[35] - 1);
        const uint8_t mask[2] = {ev[34], ev[35]};
        // Removed before the searches, so that the marker does not end up in the recorded data;
        // the copy above is for the probe.
        ev[34] = ev[35] = 0;
        const uint64_t pend = pending_set(set);
        // End of the allowed ticks; 0 or a failed read means no upper limit.
        int64_t limit = 0;
        if (zov_peek_mem(set + 0x30, &limit, 8) != 0) limit = 0;
        int64_t moved = saved;
        // Tries up to 16 ticks later, then up to 16 earlier, staying below the limit and not under
        // 0. With 960 and 961 taken the event goes to 962; if the limit is 962 it tries 959 next.
        if (!tick_free(find, set, pend, event)) {
            bool found = false;
            for (int64_t k = 1; k <= 16 && !found; k++) {
                const int64_t t = saved + k;
                if (limit > 0 && t >= limit) break;
                memcpy(ev, &t, 8);
                found = tick_free(find, set, pend, event);
            }
            for (int64_t k = 1; k <= 16 && !found; k++) {
                const int64_t t = saved - k;
                if (t < 0) break;
                memcpy(ev, &t, 8);
                found = tick_free(find, set, pend, event);
            }
            // No free tick in reach: the event keeps its own time and the stock lookup decides.
            if (!found) memcpy(ev, &saved, 8);
            memcpy(&moved, ev, 8);
        }
        keys_probe_rec(zov_strip_pac(ra) - g.base.load(), set, key, ev, mask, saved, moved, pend);
    }
    return find(set, event, a2, a3, a4, a5, a6, a7);
}

void keys_ui_shift(int held) {
    g.shift.store(held ? 1 : 0);
    // Forgets the old position, so the first controller 16 message after a shift change only sets
    // the reference and does not make the root jump.
    g.last_k1.store(-1);
}

// Returns 0 when the message is not for the root knob and 1 when it was taken, even if nothing
// changed.
int keys_ui_cc(int controller, int value, int shift) {
    if (!shift || (controller != 100 && controller != 16)) return 0;
    const uint64_t instr = page_instr();
    if (!instr) return 0;
    int step = 0;
    const int64_t now = g_now();
    if (controller == 100) {
        const int slot = context_smode_focus_slot ? context_smode_focus_slot() : -1;
        if (slot == 1 || slot == 2) return 0;
        if (slot < 0) return 1;
        // Controller 100 sends relative steps in 7-bit two's complement: 1 is one up, 127 is one
        // down.
        step = value < 64 ? value : value - 128;
    } else {
        const int last = g.last_k1.load();
        // Controller 16 sends positions, so the step is the difference from the last one, as long
        // as that is less than a second old.
        if (last >= 0 && now - g.last_k1_ms.load() < 1000) step = value - last;
        g.last_k1.store(value);
        g.last_k1_ms.store(now);
    }
    const int c = current_raw(instr);
    if (step == 0 || c < 0) return 1;
    int next = c + step;
    // Turning up out of default or Off lands on root 60 instead of crawling up from the lowest
    // notes: raw 0 plus 1 is Off, and one more gives 61. Otherwise the value is held within 0 to
    // 128.
    if ((c == 0 || c == 1) && next > 1) next = 61;
    else next = next < 0 ? 0 : next > 128 ? 128 : next;
    if (next == c) return 1;
    g.knob_raw.store(next);
    g.knob_ms.store(now);
    post_root(next, instr);
    return 1;
}

void keys_set_root_post(int root) {
    // Root 0 is refused because its raw value would be 1, which means Off; -1 is the way to ask
    // for Off.
    if (root != -1 && (root < 1 || root > 127)) return;
    if (!g.base.load() || !eq_current_instr) return;
    const uint64_t instr = eq_current_instr();
    if (!instr) return;
    post_root((root < 0 ? 0 : root) + 1, instr);
}

void keys_root_set(void*) {
    // Taking the instrument out makes a job posted twice act once, with the latest value.
    const uint64_t instr = g.job_instr.exchange(0);
    // The selection may have changed since the post; the value is then dropped and not written to
    // another pad.
    if (!instr || !eq_current_instr || eq_current_instr() != instr) return;
    const uint64_t sound = sound_of(instr);
    if (!sound || !g.param) return;
    g.param(sound + keys_off::sound_param, g.job_raw.load());
    const uint64_t fm = context_filemgmt_object ? context_filemgmt_object() : 0;
    // The vtable check confirms the object's type before a byte in it is written.
    const bool marked = fm && ptr(fm) == g.base.load() + keys_off::filemgmt_vt;
    if (marked) *reinterpret_cast<uint8_t*>(fm + 64) = 1;
    // Read back from the sound, so the log shows what the parameter really holds.
    const int raw = (int)u32(sound + keys_off::sound_root, 1);
    zov_log("keys: pad value set to %d (root %d)%s\n", raw, keys_root_of_raw(raw),
            marked ? "" : " (not saved: no FileManagement)");
}

// Shows the label while shift is held on the right page and hides it once when that ends. It is
// redrawn only when value or sound presence changes.
void keys_label_tick() {
    const uint64_t instr = g.shift.load() ? page_instr() : 0;
    if (!instr) {
        if (g.shown) overlay_update(k_row, nullptr, 0);
        g.shown = 0;
        return;
    }
    const int has_sound = sound_of(instr) != 0;
    const int raw = current_raw(instr);
    if (raw != g.drawn_raw || has_sound != g.drawn_sound) {
        draw_label(raw, has_sound);
        g.drawn_raw = raw;
        g.drawn_sound = has_sound;
    }
    overlay_update(k_row, g.px, 1);
    g.shown = 1;
}

void keys_init(uint64_t base, int debug) {
    // The exchange lets only the first call with a base go on, so the hooks are not placed twice.
    if (!base || g.started.exchange(1)) return;
    g.base.store(base);
    g.tune = reinterpret_cast<tune_fn>(base + keys_off::tune_set);
    g.mod = reinterpret_cast<mod_fn>(base + keys_off::mod_set);
    g.param = reinterpret_cast<param_fn>(base + keys_off::param_set);
    zov_hook_entry(base + keys_off::recwriter, reinterpret_cast<void*>(&keys_recwriter_hook),
                   "keys-recwriter");
    void* p = zov_hook_wrap(base + keys_off::evsetfind,
                            reinterpret_cast<void*>(&keys_evsetfind_hook), "keys-evsetfind");
    g.evsetfind.store(reinterpret_cast<fn8>(p));
    // Without this wrap no event is marked; keyed playing still works, but recordings keep the
    // played key.
    g.marker.store(p ? 1 : 0);
    p = zov_hook_wrap(base + keys_off::prognote, reinterpret_cast<void*>(&keys_prognote_hook),
                      "keys-prognote");
    g.prognote.store(reinterpret_cast<fn8>(p));
    p = zov_hook_wrap(base + keys_off::evin, reinterpret_cast<void*>(&keys_evin_hook), "keys-evin");
    g.evin.store(reinterpret_cast<fn8>(p));
    // Only one call site is redirected, so the stock function stays callable at its own address.
    g.nrsend.store(reinterpret_cast<fn8>(base + keys_off::nrsend));
    install_call_redirect(base + keys_off::nrsend_site, base + keys_off::nrsend,
                          reinterpret_cast<void*>(&keys_nrsend_hook), "keys-nrsend");
    if (zov_thread_start(label_thread, nullptr, "keys") != 0)
        zov_log("keys: UI thread failed -- no Keys label\n");
    if (debug) keys_probe_start(base);
}

// Stands in for keys_init without hooks or a thread: the stock pointers are the bare offsets, and
// started is set so that a later keys_init does nothing.
void keys_attach_for_test(uint64_t base, int marker) {
    g.base.store(base);
    g.started.store(1);
    g.tune = reinterpret_cast<tune_fn>(base + keys_off::tune_set);
    g.mod = reinterpret_cast<mod_fn>(base + keys_off::mod_set);
    g.param = reinterpret_cast<param_fn>(base + keys_off::param_set);
    g.evsetfind.store(reinterpret_cast<fn8>(base + keys_off::evsetfind));
    g.prognote.store(reinterpret_cast<fn8>(base + keys_off::prognote));
    g.evin.store(reinterpret_cast<fn8>(base + keys_off::evin));
    g.nrsend.store(reinterpret_cast<fn8>(base + keys_off::nrsend));
    g.marker.store(marker);
}

// Puts back the start state but leaves the clock, which has its own setter.
void keys_reset_for_test() {
    g.base.store(0);
    g.started.store(0);
    g.tune = nullptr;
    g.mod = nullptr;
    g.param = nullptr;
    g.writer.store(0);
    g.evsetfind.store(nullptr);
    g.prognote.store(nullptr);
    g.evin.store(nullptr);
    g.nrsend.store(nullptr);
    g.marker.store(0);
    g.job_raw.store(-1);
    g.job_instr.store(0);
    g.knob_raw.store(-1);
    g.knob_ms.store(0);
    g.last_k1.store(-1);
    g.shift.store(0);
    g.shown = 0;
    g.drawn_raw = -2;
    g.drawn_sound = -1;
    pad_play_ctx_reset();
    t_test_caller = 0;
}

void keys_test_caller(uint64_t off) { t_test_caller = off; }
// A null argument brings the real clock back.
void keys_set_clock_for_test(int64_t (*now_ms)()) { g_now = now_ms ? now_ms : real_now_ms; }
