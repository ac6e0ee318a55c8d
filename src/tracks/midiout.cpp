// MIDI out per drum track. The channel table is written by the sync (one writer, the UI thread)
// and read lock-free by the wraps on the playback and MIDI threads through a version counter.
#include "tracks/midiout.h"

#include "core/hostcall.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "files/sidecar.h"
#include "sampling/keys_ctx.h"
#include "sampling/keyschord.h"
#include "screen/settings.h"

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstring>

namespace {

using namespace midiout_off;

// k_no_tune sits outside what an event byte can encode (0 to 255 less 120 gives -120 to 135), so
// it can't be mistaken for a real tune. k_off_ch is one past the last MIDI channel, which lets one
// table field hold both a channel and Off.
constexpr int k_entries = 16, k_slots = 64, k_rows = 16, k_no_tune = 1000, k_off_ch = 17;

// ---- wiring ----

struct wiring {
    midiout_peers p; // neighbours; host functions: the stocks of the wraps
    // param_on gates the sync. pitch_on needs the map, note-off and note-on wraps together,
    // because a retuned note must also be tracked and closed. rec_on needs both recorder wraps on
    // top of that.
    std::atomic<int> param_on{0}, pitch_on{0}, rec_on{0}, flush_on{0};
    // Set by the first midiout_init with a base, even when the wraps then fail, so the functions
    // are not wrapped a second time.
    std::atomic<int> inited{0};
    int test = 0;
};
wiring W;

// The real function may itself be null when it is a weak symbol that is not linked in, so callers
// test the result before using it.
template <typename F> F pick(F test, F real) { return test ? test : real; }

// Without the settings module the default is 0, and root_of takes that as root note 0, not as its
// fallback of 60.
int real_keys_default() { return settings_keys_default ? settings_keys_default() : 0; }

// Null peers mean the real neighbours: each field of the empty set is null, so pick falls through
// to the real function. post then stays null, which makes post_sync and the recorder fallback use
// ui_once_post. The stock pointers are left for place or the test attach to fill.
void fill_neighbours(const midiout_peers* t) {
    static const midiout_peers none{};
    if (!t) t = &none;
    W.p.drum_tracks = pick(t->drum_tracks, padroute_drum_tracks);
    W.p.midich = pick(t->midich, sidecar_midich);
    W.p.keys_default = pick(t->keys_default, real_keys_default);
    W.p.live = pick(t->live, keyschord_live);
    W.p.off_tune = pick(t->off_tune, keyschord_off_tune);
    W.p.keep_owner = pick(t->keep_owner, keyschord_keep_owner);
    W.p.pad_tunes = pick(t->pad_tunes, keyschord_pad_tunes);
    W.p.post = t->post;
}

// ---- program channel table ----

std::atomic<uint32_t> g_version{0}; // odd while the sync writes
// Parallel arrays: g_ch[i] belongs to g_prog[i]. The sync packs used entries at the front and
// zeroes the rest; Off tracks are entries too, with 17.
std::atomic<uint64_t> g_prog[k_entries];
std::atomic<int32_t> g_ch[k_entries];

// Entry of a program: 1-16, 17 Off, 0 absent.
int entry_of(uint64_t program) {
    if (!program) return 0;
    // The scan counts only if the version was even before it and the same after it; otherwise it
    // may have mixed old and new entries and is repeated. Eight tries bound the wait of a playback
    // thread. After that the program is treated as absent, so the note takes the stock path.
    for (int tries = 0; tries < 8; tries++) {
        const uint32_t v = g_version.load(std::memory_order_acquire);
        if (v & 1) continue;
        int found = 0;
        for (int i = 0; i < k_entries && !found; i++)
            if (g_prog[i].load(std::memory_order_relaxed) == program)
                found = g_ch[i].load(std::memory_order_relaxed);
        // Keeps the relaxed table loads above from moving past the second version load, without
        // which the comparison would prove nothing.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (g_version.load(std::memory_order_relaxed) == v) return found;
    }
    return 0;
}
// Folds Off (17) into 0, so an Off track is handled like an ordinary one by the note hooks: no
// retuning and no slots.
int channel_of(uint64_t program) {
    const int e = entry_of(program);
    return e >= 1 && e <= 16 ? e : 0;
}
// The note functions receive an object embedded in the program at out_object, while the table is
// keyed by the program's own address. An address too small to contain the offset gives 0, which
// entry_of reports as absent.
uint64_t program_of_object(uint64_t object) { return object > out_object ? object - out_object : 0; }

// ---- global MIDI-out state ----

std::atomic<int> g_mode{-1}, g_channel{-1};
ui_once g_sync_job;
// Meaningful only once g_ui_known is set. sync_job stores the id first and the flag second, with
// release order, so a reader that sees the flag also sees the id.
std::atomic<uint64_t> g_ui_thread{0};
std::atomic<int> g_ui_known{0};

// ---- active notes ----

struct slot {
    // The move to 1 is made by compare-exchange, so one thread wins the slot and alone may change
    // its fields or send its note-off. A new note is published by storing 2 last.
    std::atomic<int32_t> state{0}; // 0 free, 1 claimed, 2 sounding
    // Age stamp from g_order, used to pick the slot to take over when none is free.
    std::atomic<uint32_t> order{0};
    // owner is the MIDI-out object inside the program, not the program itself.
    std::atomic<uint64_t> owner{0}, port{0};
    std::atomic<uint32_t> word{0};
    // source is the note number of the drum event; note is the pitch actually sent. They differ as
    // soon as the pad is tuned, so a note-off is matched on source but must send note.
    std::atomic<int32_t> source{0}, note{0};
    std::atomic<uint32_t> second{0};
    // The pad whose live chord started the note, or -1 for a note from anywhere else. The note-off
    // hook uses it to tell one pad's chord from another's on the same source note.
    std::atomic<int32_t> chord_pad{-1};
};
slot g_slots[k_slots];
std::atomic<uint32_t> g_order{0};

// Counts notes that a MIDI-out object sent at the stock pitch, per source note. They take no slot,
// so this count is how the note-off hook knows that a stock note-off is still due.
struct plain_row {
    std::atomic<uint64_t> owner{0};
    std::atomic<uint8_t> count[128];
};
plain_row g_rows[k_rows];
// Set when a plain note found no row and so went uncounted. While it is up, the note-off hook
// passes unmatched note-offs on instead of dropping them.
std::atomic<int> g_overflow{0};

// Ring of tones waiting to be closed in the recorder, one per note number. midiout_rec_close
// writes and midiout_recjob_hook reads. wr and rd only count up; their unsigned difference is the
// fill level, and the index is taken modulo 8.
struct tune_queue {
    std::atomic<uint32_t> wr{0}, rd{0};
    std::atomic<int32_t> tunes[8];
};
tune_queue g_queues[128];

uint64_t ptr(uint64_t a) { return a > k_peek_null_limit ? zov_peek_ptr(a) : 0; }

// Direct loads from the program objects the host hands its note functions: they are live while
// it plays them, and a safe read (a system call each) would cost the note path microseconds.
template <typename T> T load(uint64_t a) {
    T v;
    memcpy(&v, reinterpret_cast<const void*>(a), sizeof v);
    return v;
}

// Root of a played note: the pad's keys root, or 60.
int root_of(uint64_t object, int source) {
    // Each lookup that cannot be followed to a pad ends at 60, so a note always has a root to add
    // its tune to.
    if (source < 0 || source > 127 || object <= k_peek_null_limit) return 60;
    // A table of 32-bit pad indexes lies 0x6a0 bytes before the object, one per source note; a
    // negative index means no pad. The index is checked against the pad pointer list, whose begin
    // and end are read next, before it is used.
    const int32_t pad = load<int32_t>(object - 0x6a0 + 4 * (uint64_t)source);
    const uint64_t b = load<uint64_t>(object + 0xcc0), e = load<uint64_t>(object + 0xcc8);
    if (pad < 0 || b <= k_peek_null_limit || e <= b || (uint64_t)pad >= (e - b) / 8) return 60;
    const uint64_t p = load<uint64_t>(b + 8 * (uint64_t)pad);
    const uint64_t sound = p > k_peek_null_limit ? load<uint64_t>(p + 0x22e8) : 0;
    if (sound <= k_peek_null_limit) return 60;
    // A sample load replaces (and frees) the pad's sound object while notes play: the pointer
    // just read may already be stale, so the root is read safely.
    int32_t raw = 0;
    if (zov_peek_mem(sound + 0x5210, &raw, sizeof raw) != 0) return 60;
    int r = 60;
    // The stored value is the root plus one, so 61 means root 60. Zero means the pad follows the
    // default from settings. The value 1 and anything above 128 leave 60.
    if (raw == 0)
        r = W.p.keys_default ? W.p.keys_default() : 60;
    else if (raw >= 2 && raw <= 128)
        r = raw - 1;
    return r < 0 ? 60 : r;
}

// Looks across all owners, because two tracks sending the same note and second word to the same
// port share one sounding note at the receiver. If both hold note 64, the first release must stay
// silent and only the last one sends the note-off.
bool same_sound_elsewhere(int self, uint64_t port, int note, uint32_t second) {
    for (int i = 0; i < k_slots; i++) {
        if (i == self || g_slots[i].state.load(std::memory_order_acquire) != 2) continue;
        const slot& s = g_slots[i];
        if (s.note.load() == note && s.second.load() == second && s.port.load() == port) return true;
    }
    return false;
}

void free_slot(slot& s) { s.state.store(0, std::memory_order_release); }

// Sends the note-off of a slot (held claimed by the caller) unless another slot still sounds it,
// through `owner` (the slot's own MIDI-out object, or a live one when its program is gone: the
// own note-off flag makes the map send the slot's note and second word whichever object asks).
// The slot stays claimed.
void send_off(int i, uint64_t a, uint64_t owner) {
    slot& s = g_slots[i];
    const int note = s.note.load();
    const uint32_t second = s.second.load();
    const uint64_t port = s.port.load();
    if (!same_sound_elsewhere(i, port, note, second) && W.p.note_off) {
        pad_play_context* x = pad_play_ctx();
        // The context may already be in use by an outer call, so the three fields are saved here
        // and put back after the note-off.
        const uint32_t was = x->mo_own_off;
        const int32_t was_note = x->mo_own_off_note;
        const uint32_t was_word = x->mo_own_off_word;
        x->mo_own_off = 1;
        x->mo_own_off_note = note;
        x->mo_own_off_word = second;
        W.p.note_off(owner, a, port, s.word.load(), (uint64_t)s.source.load());
        x->mo_own_off = was;
        x->mo_own_off_note = was_note;
        x->mo_own_off_word = was_word;
    }
}

// The caller must hold the slot in state 1. The slot is freed only after the note-off, since
// send_off still reads its fields.
void own_off(int i, uint64_t a) {
    send_off(i, a, g_slots[i].owner.load());
    free_slot(g_slots[i]);
}

// Claims a sounding slot (2 -> 1) and sends its note-off; false when another thread took it.
bool claim_and_off(int i, uint64_t a) {
    // A failed exchange overwrites the expected value with the state it found, so each attempt
    // starts from a fresh 2.
    int32_t two = 2;
    if (!g_slots[i].state.compare_exchange_strong(two, 1)) return false;
    own_off(i, a);
    return true;
}

plain_row* row_of(uint64_t owner, bool claim) {
    for (auto& r : g_rows)
        if (r.owner.load() == owner) return &r;
    if (!claim) return nullptr;
    for (auto& r : g_rows) {
        uint64_t none = 0;
        if (r.owner.compare_exchange_strong(none, owner)) return &r;
        // A failed exchange leaves the winning owner in none. If another thread has just claimed
        // the row for this same object, that row is shared rather than a second one being taken.
        if (none == owner) return &r;
    }
    g_overflow.store(1);
    return nullptr;
}

// Recorder closes that found no open note of their tone (counted on the recorder thread).
std::atomic<uint32_t> g_fallbacks{0};
// Only the latest note and tone are kept; the count tells how many closes one log line stands for.
std::atomic<int32_t> g_fallback_note{0}, g_fallback_tone{0};
ui_once g_fallback_job;

void fallback_job(void*) {
    ui_once_begin(g_fallback_job);
    // Takes the count and zeroes it in one step, so closes counted during the logging are left for
    // the next job. Zero means an earlier job has already reported them.
    const uint32_t n = g_fallbacks.exchange(0, std::memory_order_acquire);
    if (!n) return;
    const int note = g_fallback_note.load(std::memory_order_relaxed);
    const int tone = g_fallback_tone.load(std::memory_order_relaxed);
    if (n == 1)
        zov_log("midiout: recorder close of note %d: no open tone %d -- first candidate\n", note,
                tone);
    else
        zov_log("midiout: recorder close of note %d: no open tone %d -- first candidate (%u times)\n",
                note, tone, n);
}

// ---- pads and the sync ----

int pad_list(uint64_t program, uint64_t* b) {
    *b = ptr(program + pads_begin);
    const uint64_t e = ptr(program + pads_end);
    if (!*b || e <= *b) return 0;
    // The list holds 8-byte pointers, so 128 bytes are 16 pads. A size beyond 128 pads is not
    // believed and gives 0, so write_pads then writes nothing.
    const uint64_t n = (e - *b) / 8;
    return n >= 1 && n <= 128 ? (int)n : 0;
}

// A negative channel or mode leaves that field of the pads as it is. Off uses this to change the
// mode and keep the channel.
void write_pads(uint64_t program, int channel, int mode) {
    uint64_t b = 0;
    const int n = pad_list(program, &b);
    for (int i = 0; i < n; i++) {
        const uint64_t pad = ptr(b + 8 * (uint64_t)i);
        if (!pad) continue;
        if (channel >= 0) *reinterpret_cast<volatile int32_t*>(pad + pad_channel) = channel;
        if (mode >= 0) *reinterpret_cast<volatile int32_t*>(pad + pad_mode) = mode;
    }
}

// The order matters. Tracks without a choice are put back while the old table can still tell which
// ones had one, then MIDI and Off tracks are written, then the new table is published, and last
// the notes and counts of programs that are gone are cleared out.
void sync_body() {
    if (!W.param_on.load()) return;
    uint64_t tracks[k_drum_tracks_max] = {};
    int n = W.p.drum_tracks ? W.p.drum_tracks(tracks) : 0;
    if (n < 0) n = 0;
    if (n > k_entries) n = k_entries;
    uint64_t progs[k_entries] = {};
    int chans[k_entries] = {};
    for (int i = 0; i < n; i++) {
        char name[64] = {};
        const uint64_t text = ptr(tracks[i] + track_name);
        // The block read fails as a whole if any of its 63 bytes is unmapped, even when the name
        // itself is short and readable.
        if (!text || zov_peek_mem(text, name, 63) != 0) {
            // a name near the end of a mapping: byte by byte
            name[0] = 0;
            for (int k = 0; text && k < 63 && zov_peek_mem(text + k, name + k, 1) == 0 && name[k]; k++) {
            }
        }
        name[63] = 0;
        progs[i] = ptr(tracks[i] + track_program);
        chans[i] = name[0] && W.p.midich ? W.p.midich(name) : 0;
        if (chans[i] < 0 || chans[i] > k_off_ch) chans[i] = 0;
    }
    const int gch = g_channel.load(), gmode = g_mode.load();
    for (int i = 0; i < n; i++) {
        // This pass covers tracks with no channel of their own. Since it runs before the next one,
        // a program shared by two tracks ends up with the values of the track that has a channel.
        if (chans[i] || !progs[i]) continue;
        int chv = gch, modev = gmode;
        // The program is still in the old table, so its pads carry values written by an earlier
        // sync and must be reset even if the global ones are not known yet: with both at -1 they
        // get channel 0 and mode 1. A program that was never in the table gets only the global
        // values that are known.
        if (entry_of(progs[i])) {
            chv = gch > 0 ? gch : 0;
            modev = gmode >= 0 ? gmode : 1;
        }
        if (chv < 0 && modev < 0) continue;
        write_pads(progs[i], chv, modev);
    }
    uint64_t tp[k_entries] = {};
    int32_t tc[k_entries] = {};
    int entries = 0, own = 0, off = 0;
    for (int i = 0; i < n && entries < k_entries; i++) {
        if (!chans[i] || !progs[i]) continue;
        if (chans[i] == k_off_ch) {
            write_pads(progs[i], -1, 0);
            off++;
        } else {
            // Mode 1 is the same mode that midiout_param_hook forces with 0.5 for these programs,
            // so a later global change does not undo it.
            write_pads(progs[i], chans[i], 1);
            own++;
        }
        tp[entries] = progs[i];
        tc[entries++] = chans[i];
    }
    // The channel each sounding note went out on, from the table as it was.
    int32_t slot_ch[k_slots];
    for (int i = 0; i < k_slots; i++)
        slot_ch[i] = g_slots[i].state.load() == 2
                         ? channel_of(program_of_object(g_slots[i].owner.load()))
                         : 0;
    g_version.fetch_add(1, std::memory_order_acq_rel); // odd: writing
    for (int i = 0; i < k_entries; i++) {
        g_prog[i].store(tp[i], std::memory_order_relaxed);
        g_ch[i].store(tc[i], std::memory_order_relaxed);
    }
    g_version.fetch_add(1, std::memory_order_release);
    auto current_owner = [&](uint64_t owner) {
        for (int i = 0; i < n; i++)
            if (progs[i] && progs[i] + out_object == owner) return true;
        return false;
    };
    // A slot whose program left the drum tracks (deleted, replaced by a load) still sounds at the
    // receiver. Its own object may be freed, so its note-off goes through the object of a track
    // whose pads send on the channel the note went out on; with none it cannot reach the note.
    int unsent = 0;
    for (int i = 0; i < k_slots; i++) {
        slot& s = g_slots[i];
        int32_t two = 2;
        if (s.state.load() != 2 || current_owner(s.owner.load()) ||
            !s.state.compare_exchange_strong(two, 1))
            continue;
        uint64_t live = 0;
        // An Off entry can't match here: slot_ch holds 0 or 1 to 16, while the Off entry holds 17.
        for (int k = 0; k < entries && !live; k++)
            if (slot_ch[i] >= 1 && tc[k] == slot_ch[i]) live = tp[k] + out_object;
        if (live)
            send_off(i, 0, live);
        else
            unsent++;
        free_slot(s);
    }
    if (unsent)
        zov_log("midiout: %d note(s) of a gone track freed -- no drum track on its channel to "
                "send the note-off\n",
                unsent);
    for (auto& r : g_rows) {
        if (current_owner(r.owner.load())) continue;
        // Counts are cleared before the owner, so a thread that claims the freed row starts from
        // zero.
        for (auto& c : r.count) c.store(0);
        r.owner.store(0);
    }
    g_overflow.store(0);
    zov_log("midiout: %d drum tracks, %d MIDI tracks, %d Off (global ch %d mode %d)\n", n, own, off,
            gch, gmode);
}

void sync_job(void*) {
    ui_once_begin(g_sync_job);
    // Learned on the first posted sync; from then on midiout_sync can run the body directly when
    // called on this thread.
    g_ui_thread.store((uint64_t)pthread_self());
    g_ui_known.store(1, std::memory_order_release);
    sync_body();
}

void post_sync() {
    if (W.p.post) {
        // The flag folds several requests made before the job runs into one post.
        if (!g_sync_job.posted.exchange(1)) W.p.post(sync_job);
        return;
    }
    ui_once_post(g_sync_job, sync_job);
}

bool on_ui_thread() {
    return g_ui_known.load(std::memory_order_acquire) &&
           pthread_equal(pthread_self(), (pthread_t)g_ui_thread.load());
}

// Wraps go in by dependency, and each failure switches off only what builds on it. If the param
// wrap fails, nothing else is placed.
void place(uint64_t base) {
    void* p = zov_hook_wrap(base + param, reinterpret_cast<void*>(midiout_param_hook), "midiout_param");
    if (!p) {
        zov_log("midiout: param wrap failed -- MIDI channel per track off\n");
        return;
    }
    W.p.param = reinterpret_cast<midiout_param_fn>(p);
    // Each wrap is tried only if the one before it succeeded, with note-on last because its hook
    // arms the map and fills the slots. If note-on fails, the map and note-off hooks already in
    // place just pass calls through, as pitch_on stays 0 and nothing arms them.
    void* m = zov_hook_wrap(base + map, reinterpret_cast<void*>(midiout_map_hook), "midiout_map");
    void* f = m ? zov_hook_wrap(base + note_off, reinterpret_cast<void*>(midiout_off_hook), "midiout_off") : nullptr;
    void* o = f ? zov_hook_wrap(base + note_on, reinterpret_cast<void*>(midiout_on_hook), "midiout_on") : nullptr;
    W.p.map = reinterpret_cast<midiout_map_fn>(m);
    W.p.note_off = reinterpret_cast<midiout_off_fn>(f);
    W.p.note_on = reinterpret_cast<midiout_on_fn>(o);
    W.param_on.store(1);
    if (!o) {
        zov_log("midiout: pitch wraps failed -- MIDI tracks send the source note\n");
        return;
    }
    W.pitch_on.store(1);
    // The pair works together: the rel hook supplies the track and the recjob hook consumes the
    // tones. With only recjob in place, rec_on stays 0, no tone is queued, and each call goes
    // straight to the stock function.
    void* j = zov_hook_wrap(base + recjob, reinterpret_cast<void*>(midiout_recjob_hook), "midiout_recjob");
    void* r = j ? zov_hook_wrap(base + rel, reinterpret_cast<void*>(midiout_rel_hook), "midiout_rel") : nullptr;
    W.p.recjob = reinterpret_cast<midiout_fn8>(j);
    W.p.rel = reinterpret_cast<midiout_fn8>(r);
    if (j && r)
        W.rec_on.store(1);
    else
        zov_log("midiout: recorder wraps failed -- MIDI tracks record mono (stock)\n");
    void* fl = zov_hook_wrap(base + flush, reinterpret_cast<void*>(midiout_flush_hook), "midiout_flush");
    W.p.flush = reinterpret_cast<midiout_fn8>(fl);
    if (fl)
        W.flush_on.store(1);
    else
        zov_log("midiout: flush wrap failed -- STOP may leave a real note on\n");
}

} // namespace

void midiout_init(uint64_t base) {
    // The base is tested first, so a call with 0 does not use up the single attempt.
    if (!base || W.param_on.load() || W.inited.exchange(1)) return;
    fill_neighbours(nullptr);
    place(base);
}

// Synchronous only on the UI thread. From any other thread the sync is posted, and the table is
// still the old one when this returns.
void midiout_sync() {
    if (!W.param_on.load()) return;
    if (on_ui_thread()) {
        sync_body();
        return;
    }
    post_sync();
}

// Sends the note-offs through the program's own object, so it has to be called while the program
// is still alive. Notes of programs already gone are left to the sync.
void midiout_release(uint64_t program) {
    if (!program || !W.pitch_on.load()) return;
    const uint64_t owner = program + out_object;
    for (int i = 0; i < k_slots; i++) {
        slot& s = g_slots[i];
        int32_t two = 2;
        // The owner is checked before claiming, to leave other programs' slots alone, and again
        // after it, because the slot may have been freed and refilled between the two steps.
        if (s.owner.load() != owner || !s.state.compare_exchange_strong(two, 1)) continue;
        if (s.owner.load() != owner) {
            s.state.store(2, std::memory_order_release); // refilled for another owner meanwhile
            continue;
        }
        own_off(i, 0);
    }
}

int midiout_track_ch(uint64_t track) {
    const uint64_t program = track ? ptr(track + track_program) : 0;
    return entry_of(program);
}

void midiout_param_hook(uint64_t target, uint64_t object, uint64_t pad, uint64_t id, float value) {
    // Only a finite value in range is a mode or channel; anything else passes on untouched.
    // The id is a 32-bit argument: the register's upper half is not the host's.
    const uint32_t pid = (uint32_t)id;
    if ((pid == 1018 || pid == 1019) && std::isfinite(value) && value >= 0.0f && value <= 1.0f) {
        // Here the object is the program itself, so it is looked up directly, without
        // program_of_object.
        const int e = entry_of(object);
        if (pid == 1018) {
            // The range 0 to 1 covers three modes: 0.0 gives 0, 0.5 gives 1 and 1.0 gives 2. The
            // incoming value is recorded before it is replaced below, so the sync knows what to
            // restore on tracks without a channel.
            const int m = (int)(value * 2 + 0.5f);
            if (m >= 0 && m <= 2 && g_mode.exchange(m) != m) post_sync();
            if (e >= 1 && e <= 16) value = 0.5f;
            if (e == k_off_ch) value = 0.0f;
        } else {
            // Sixteenths with 0 as a value of its own: 0.3125 * 16 + 0.5 = 5.5, so channel 5. The
            // line that overrides the value uses the reverse, 5 / 16 = 0.3125.
            const int c = (int)(value * 16 + 0.5f);
            if (c >= 0 && c <= 16 && g_channel.exchange(c) != c) post_sync();
            if (e >= 1 && e <= 16) value = (float)e / 16.0f;
        }
    }
    if (W.p.param) W.p.param(target, object, pad, id, value);
}

// Runs the stock map first and then corrects its result. During a note-off from send_off it
// substitutes the slot's note, during an armed note-on it applies the tune, and at other times it
// returns the stock result.
midiout_map_result midiout_map_hook(uint64_t object, uint64_t note, uint64_t a2, uint64_t a3,
                                    uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    midiout_map_result r = W.p.map ? W.p.map(object, note, a2, a3, a4, a5, a6, a7) : midiout_map_result{};
    pad_play_context* x = pad_play_ctx();
    if (x->mo_own_off) {
        // The low half is the note and the high half the second word. Both come from the slot,
        // since the pad's tune or channel may have changed since the note-on; bit 0 of the flag is
        // set so that the note is sent.
        r.note_word = (uint64_t)x->mo_own_off_word << 32 | (uint32_t)x->mo_own_off_note;
        r.flag |= 1;
        return r;
    }
    if (!x->mo_map_armed) return r;
    // One shot: only the first map call inside a note-on is retuned.
    x->mo_map_armed = 0;
    // The stock map sends nothing here. Neither mo_plain nor mo_pitched is set, so the note-on
    // hook records no note.
    if (!(r.flag & 1)) return r;
    if (x->mo_on_tune == k_no_tune || !channel_of(program_of_object(object))) {
        x->mo_plain = 1;
        return r;
    }
    // Root 60 with tune 7 gives 67. A result outside 0 to 127 clears the flag bit, so the note is
    // not sent and gets no slot.
    const int n = root_of(object, (int)(note & 0xff)) + x->mo_on_tune;
    if (n < 0 || n >= 128) {
        r.flag &= ~(uint64_t)1;
        return r;
    }
    r.note_word = (r.note_word & 0xffffffff00000000ull) | (uint32_t)n;
    x->mo_pitched = 1;
    x->mo_map_note = n;
    x->mo_map_word = (uint32_t)(r.note_word >> 32);
    return r;
}

// Reads the tune from the event, closes an identical note that is still sounding, lets the stock
// note-on run with the map armed, and then records what the map reported: a count for a plain
// note, a slot for a retuned one.
uint64_t midiout_on_hook(uint64_t object, uint64_t a, uint64_t port, uint64_t record) {
    if (!W.p.note_on) return 0;
    if (!record || !W.pitch_on.load()) return W.p.note_on(object, a, port, record);
    uint8_t rec[16];
    memcpy(rec, reinterpret_cast<const void*>(record), sizeof rec);
    pad_play_context* x = pad_play_ctx();
    const int source = rec[0];
    // Bit 0 of byte 12 says whether a tune is present. Byte 14 holds it with an offset of 120, so
    // 127 means 7 up and 115 means 5 down.
    const int tune = (rec[12] & 1) ? (int)rec[14] - 120 : k_no_tune;
    uint32_t word;
    memcpy(&word, rec + 4, 4);
    int pad = -1, press = 0;
    const int chord_pad = W.p.live && W.p.live(&pad, &press) ? pad : -1;
    const int32_t saved_tune = x->mo_on_tune;
    x->mo_on_tune = tune;
    x->mo_pitched = x->mo_plain = 0;
    x->mo_event_word = word;
    x->mo_live_chord_pad = chord_pad;
    if (tune != k_no_tune && channel_of(program_of_object(object))) {
        const int n = root_of(object, source) + tune;
        // The receiver gets a note-off before the same note starts again, so one pitch on this
        // object and port does not occupy two slots.
        for (int i = 0; n >= 0 && n <= 127 && i < k_slots; i++) {
            slot& s = g_slots[i];
            if (s.state.load(std::memory_order_acquire) == 2 && s.owner.load() == object &&
                s.port.load() == port && s.note.load() == n) {
                if (claim_and_off(i, a)) break;
            }
        }
    }
    // Armed only around the stock call, and disarmed after it in case the stock code never reached
    // the map.
    x->mo_map_armed = 1;
    const uint64_t r = W.p.note_on(object, a, port, record);
    x->mo_map_armed = 0;
    if (x->mo_plain) {
        if (plain_row* row = row_of(object, true)) {
            // The count stops at 255 instead of wrapping to 0, which would make the note-off hook
            // think nothing was sounding.
            uint8_t c = row->count[source].load();
            while (c < 255 && !row->count[source].compare_exchange_weak(c, (uint8_t)(c + 1))) {
            }
        }
    }
    if (x->mo_pitched) {
        // The note has gone out: it must get a slot, or its note-off would never be sent. A scan
        // loses only to another thread that claimed a slot meanwhile, so it is tried again.
        int got = -1;
        for (int round = 0; round < k_slots && got < 0; round++) {
            int oldest = -1;
            uint32_t oldest_order = 0;
            for (int i = 0; i < k_slots && got < 0; i++) {
                int32_t zero = 0;
                if (g_slots[i].state.compare_exchange_strong(zero, 1)) {
                    got = i;
                } else if (zero == 2) {
                    // The failed exchange left the slot's state in zero. Slots in state 1 belong
                    // to another thread and are no candidates for a takeover.
                    const uint32_t o = g_slots[i].order.load();
                    // The signed difference keeps the age order right when the counter wraps: 2
                    // against 0xFFFFFFFE gives +4, so 2 is the newer one.
                    if (oldest < 0 || (int32_t)(o - oldest_order) < 0) {
                        oldest = i;
                        oldest_order = o;
                    }
                }
            }
            if (got >= 0 || oldest < 0) continue;
            int32_t two = 2;
            if (!g_slots[oldest].state.compare_exchange_strong(two, 1)) continue;
            slot& s = g_slots[oldest];
            // Kept claimed across its note-off, so no other thread can take it in between; the
            // same sound is taken over without a note-off.
            if (s.note.load() != x->mo_map_note || s.second.load() != x->mo_map_word)
                send_off(oldest, a, s.owner.load());
            got = oldest;
        }
        if (got >= 0) {
            slot& s = g_slots[got];
            s.order.store(g_order.fetch_add(1));
            s.owner.store(object);
            s.port.store(port);
            s.word.store(word);
            s.source.store(source);
            s.note.store(x->mo_map_note);
            s.second.store(x->mo_map_word);
            s.chord_pad.store(chord_pad);
            s.state.store(2, std::memory_order_release);
        }
    }
    // Restored so that an enclosing note-on keeps its own tune.
    x->mo_on_tune = saved_tune;
    return r;
}

// Finds what a release should close, from the most exact match to the least: the note of a given
// tune, the notes of a live chord pad, each slot of this source note, then a counted plain note. A
// return of 0 without the stock call means the note-off was already sent or none is due.
uint64_t midiout_off_hook(uint64_t object, uint64_t a, uint64_t port, uint64_t word,
                          uint64_t source_arg) {
    if (!W.p.note_off) return 0;
    pad_play_context* x = pad_play_ctx();
    // A note-off sent by send_off must not be matched against the slots again.
    if (x->mo_own_off || !W.pitch_on.load()) return W.p.note_off(object, a, port, word, source_arg);
    const int source = (int)(source_arg & 0xff);
    const int ch = channel_of(program_of_object(object));
    auto sounding = [&](int i) {
        return g_slots[i].state.load(std::memory_order_acquire) == 2 &&
               g_slots[i].owner.load() == object && g_slots[i].source.load() == source;
    };
    bool plain_check = false;
    int u = k_no_tune;
    if (W.p.off_tune && W.p.off_tune(&u) && u != k_no_tune && ch) {
        const int n = root_of(object, source) + u;
        // A pitch above 127 was never sent, so the target becomes -1, which no slot holds, and the
        // release ends at the return below.
        const int target = n > 127 ? -1 : n;
        for (int i = 0; i < k_slots; i++)
            if (sounding(i) && g_slots[i].note.load() == target && claim_and_off(i, a)) return 0;
        if (n > 127) return 0;
        // The tune is known but no slot has it, so other tones of this source are left sounding
        // and only the plain count is consulted.
        plain_check = true;
    }
    if (!plain_check) {
        int pad = -1, press = 0;
        if (W.p.live && W.p.live(&pad, &press) && pad >= 0) {
            // Sorts the sounding notes of this source by who started them. On a press each chord
            // note counts as others, including the pad's own.
            int mine = 0, others = 0, unowned = 0;
            for (int i = 0; i < k_slots; i++) {
                if (!sounding(i)) continue;
                const int cp = g_slots[i].chord_pad.load();
                if (cp < 0)
                    unowned++;
                else if (!press && cp == pad)
                    mine++;
                else
                    others++;
            }
            if (mine + others + unowned > 0) {
                // A note-off that arrives as part of a chord press closes nothing while slots of
                // this source are sounding.
                if (press) return 0;
                for (int i = 0; i < k_slots; i++)
                    if (sounding(i) && g_slots[i].chord_pad.load() == pad) claim_and_off(i, a);
                if (!others) return 0;
                // With keep_owner, notes held by other chord pads survive this pad's release.
                // Without it, control falls to the sweep below, which closes every remaining slot
                // of the source, unowned ones included.
                if (W.p.keep_owner && W.p.keep_owner()) return 0;
            }
        }
        bool any = false;
        for (int i = 0; i < k_slots; i++)
            if (sounding(i) && claim_and_off(i, a)) any = true;
        if (any) return 0;
    }
    if (plain_row* row = row_of(object, false)) {
        uint8_t c = row->count[source].load();
        // A successful exchange leaves the old count in c, so a nonzero c means one plain note was
        // taken off and its stock note-off is due. The count does not go below 0.
        while (c > 0 && !row->count[source].compare_exchange_weak(c, (uint8_t)(c - 1))) {
        }
        if (c > 0) return W.p.note_off(object, a, port, word, source_arg);
    }
    // Neither a slot nor a count matches. On a MIDI track the note-off is dropped as already
    // handled, unless an overflow left plain notes uncounted; other tracks always pass it on.
    if (!ch || g_overflow.load()) return W.p.note_off(object, a, port, word, source_arg);
    return 0;
}

uint64_t midiout_flush_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                            uint64_t a5, uint64_t a6, uint64_t a7) {
    // The stock flush runs first, and whatever still holds a slot is closed after it.
    const uint64_t r = W.p.flush ? W.p.flush(a0, a1, a2, a3, a4, a5, a6, a7) : 0;
    for (int i = 0; i < k_slots; i++) {
        int32_t two = 2;
        if (!g_slots[i].state.compare_exchange_strong(two, 1)) continue;
        // A program missing from the table may already be freed, so its slot is released without
        // calling into its object.
        if (entry_of(program_of_object(g_slots[i].owner.load())))
            own_off(i, 0);
        else
            free_slot(g_slots[i]);
    }
    return r;
}

uint64_t midiout_rel_hook(uint64_t a, uint64_t b, uint64_t track, uint64_t a3, uint64_t a4,
                          uint64_t a5, uint64_t a6, uint64_t a7) {
    if (!W.p.rel) return 0;
    pad_play_context* x = pad_play_ctx();
    const uint64_t was = x->mo_rec_track;
    // Leaves the track where midiout_rec_close can read it during the stock call. The old value is
    // restored afterwards, so nested calls keep their own.
    x->mo_rec_track = track;
    const uint64_t r = W.p.rel(a, b, track, a3, a4, a5, a6, a7);
    x->mo_rec_track = was;
    return r;
}

// Closes each tone of a live chord separately in the recorder. Returns 1 when it has dealt with
// the close and 0 when it did nothing.
uint64_t midiout_rec_close(uint64_t a, uint64_t b, uint64_t c, int note,
                           uint64_t (*close)(uint64_t, uint64_t, uint64_t, uint64_t)) {
    if (note < 0 || note > 127 || !close || !W.rec_on.load()) return 0;
    const uint64_t track = pad_play_ctx()->mo_rec_track;
    if (!track || !channel_of(ptr(track + track_program))) return 0;
    int pad = -1, press = 0;
    if (!W.p.live || !W.p.live(&pad, &press) || pad < 0) return 0;
    // A press closes nothing in the recording; the tones stay open until the pad is released.
    if (press) return 1;
    int tunes[8];
    const int n = W.p.pad_tunes ? W.p.pad_tunes(pad, tunes, 8) : 0;
    if (n <= 0) return 0;
    tune_queue& q = g_queues[note];
    for (int i = 0; i < n && i < 8; i++) {
        const uint32_t w = q.wr.load();
        // The tone is queued before its close is issued, so the recorder hook finds it waiting.
        // With 8 already queued the tone is left out, but the close still goes through.
        if (w - q.rd.load() < 8) {
            q.tunes[w % 8].store(tunes[i]);
            q.wr.store(w + 1, std::memory_order_release);
        }
        close(a, b, c, (uint64_t)note);
    }
    return 1;
}

// Takes the next queued tone and makes the stock close hit the open note with that tone, by hiding
// the earlier candidates for the length of the call. With nothing queued it is a plain
// pass-through.
uint64_t midiout_recjob_hook(uint64_t recorder, uint64_t key, uint64_t b, uint64_t note,
                             uint64_t d, uint64_t time, uint64_t a6, uint64_t a7) {
    if (!W.p.recjob) return 0;
    const int nt = (int)(int32_t)note;
    tune_queue* q = nt >= 0 && nt <= 127 ? &g_queues[nt] : nullptr;
    if (!q || q->rd.load() == q->wr.load(std::memory_order_acquire))
        return W.p.recjob(recorder, key, b, note, d, time, a6, a7);
    const uint32_t rd = q->rd.load();
    const int want = q->tunes[rd % 8].load();
    q->rd.store(rd + 1);
    uint64_t hidden[32];
    int nhidden = 0;
    uint64_t first = 0;
    // Head of the recorder's list of open notes; the first word of each node points to the next.
    // The guard of 4096 ends the walk if the list is looped or damaged.
    uint64_t node = ptr(recorder + 0x1a0);
    uint64_t chosen = 0;
    for (int guard = 0; node && guard < 4096 && !chosen; guard++, node = ptr(node)) {
        uint8_t n8 = 0;
        uint64_t k = 0, start = 0;
        int32_t val = 0;
        if (zov_peek_mem(node + 0x40, &n8, 1) || zov_peek_mem(node + 0x48, &k, 8) ||
            zov_peek_mem(node + 0x50, &val, 4) || zov_peek_mem(node + 0x58, &start, 8))
            break;
        // A candidate has the same note, key and value and did not start after the closing time.
        if (n8 != (uint8_t)nt || k != key || (uint32_t)val != (uint32_t)b || start > time) continue;
        if (!first) first = node;
        // Same coding as the event record: bit 0 says a tune is present, and the byte at 0x26
        // holds it plus 120.
        const uint16_t flags = (uint16_t)zov_peek_u32(node + 0x24, 0);
        uint8_t t8 = 0;
        zov_peek_mem(node + 0x26, &t8, 1);
        const int tune = (flags & 1) ? (int)t8 - 120 : k_no_tune;
        if (tune == want) {
            chosen = node;
        } else {
            // Notes that can't all be hidden end the search, and the close falls back to the stock
            // choice.
            if (nhidden >= 32) break;
            hidden[nhidden++] = node;
        }
    }
    if (!chosen) {
        // No open note of that tone: close the first one rather than leave a note hanging. The
        // recorder thread must not wait on the log: counted here, logged by a UI-thread job.
        g_fallback_note.store(nt, std::memory_order_relaxed);
        g_fallback_tone.store(want, std::memory_order_relaxed);
        g_fallbacks.fetch_add(1, std::memory_order_release);
        if (W.p.post) {
            if (!g_fallback_job.posted.exchange(1)) W.p.post(fallback_job);
        } else {
            ui_once_post(g_fallback_job, fallback_job);
        }
        return W.p.recjob(recorder, key, b, note, d, time, a6, a7);
    }
    // 255 can't equal a note of 0 to 127, so these nodes no longer match. With open tones -5, 0
    // and 7 and 7 wanted, the first two are hidden and the third becomes the first match. The real
    // note must go back right after the call, or those notes could not be closed later.
    for (int i = 0; i < nhidden; i++) *reinterpret_cast<volatile uint8_t*>(hidden[i] + 0x40) = 255;
    const uint64_t r = W.p.recjob(recorder, key, b, note, d, time, a6, a7);
    for (int i = 0; i < nhidden; i++) *reinterpret_cast<volatile uint8_t*>(hidden[i] + 0x40) = (uint8_t)nt;
    return r;
}

// ---- tests ----

void midiout_attach_for_test(const midiout_peers* peers) {
    // Starts from a clean state, so nothing from an earlier test carries over.
    midiout_detach_for_test();
    fill_neighbours(peers);
    W.p.param = peers ? peers->param : nullptr;
    W.p.map = peers ? peers->map : nullptr;
    W.p.note_off = peers ? peers->note_off : nullptr;
    W.p.note_on = peers ? peers->note_on : nullptr;
    W.p.recjob = peers ? peers->recjob : nullptr;
    W.p.rel = peers ? peers->rel : nullptr;
    W.p.flush = peers ? peers->flush : nullptr;
    W.test = 1;
    // The flags follow from which stock functions the peers supply, with the same dependencies as
    // in place, so a test can run with only part of the wraps.
    W.param_on.store(W.p.param ? 1 : 0);
    W.pitch_on.store(W.p.map && W.p.note_off && W.p.note_on ? 1 : 0);
    W.rec_on.store(W.pitch_on.load() && W.p.recjob && W.p.rel ? 1 : 0);
    W.flush_on.store(W.p.flush ? 1 : 0);
}

void midiout_detach_for_test() {
    W.p = midiout_peers{};
    W.param_on.store(0);
    W.pitch_on.store(0);
    W.rec_on.store(0);
    W.flush_on.store(0);
    W.inited.store(0);
    g_version.store(0);
    for (int i = 0; i < k_entries; i++) {
        g_prog[i].store(0);
        g_ch[i].store(0);
    }
    g_mode.store(-1);
    g_channel.store(-1);
    g_sync_job.posted.store(0);
    g_fallback_job.posted.store(0);
    g_fallbacks.store(0);
    g_ui_known.store(0);
    // Freeing the state is enough: the other fields are rewritten before a slot is published
    // again.
    for (auto& s : g_slots) s.state.store(0);
    for (auto& r : g_rows) {
        r.owner.store(0);
        for (auto& c : r.count) c.store(0);
    }
    g_overflow.store(0);
    for (auto& q : g_queues) {
        // Equal counters mean an empty queue, so the old tones need no clearing.
        q.wr.store(0);
        q.rd.store(0);
    }
}

int midiout_program_entry_for_test(uint64_t program) { return entry_of(program); }
// Slots that are claimed but not yet published, or are being closed, are not counted.
int midiout_sounding_for_test() {
    int n = 0;
    for (auto& s : g_slots) n += s.state.load() == 2;
    return n;
}
int midiout_overflow_for_test() { return g_overflow.load(); }
// Runs the sync on the calling thread, without the UI-thread check or a post.
void midiout_sync_now_for_test() { sync_body(); }
// Makes the next midiout_sync go through the posted job, as it does before the UI thread is known.
void midiout_forget_ui_thread_for_test() { g_ui_known.store(0); }
