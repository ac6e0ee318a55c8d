// Track and sequence selection: the module's state, its init and the input handlers (SEQ and
// PAD BANK holds, the wheel, next and previous).
#include "tracks/trksel_mod.h"

#include "core/dispatch.h"
#include "core/hostcall.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "core/context.h"
#include "core/padroute.h"
#include "screen/dialog.h"
#include "screen/padled.h"
#include "tracks/newtrack.h"
#include "tracks/selgrid.h"
#include "tracks/trkmute.h"

#include <cstdlib>
#include <cstring>
#include <ctime>


// Input handlers here only record a hold, a wheel offset or a pick in atomics shared through
// trksel_state and g_ts, then post a job. The jobs turn that record into a target with seq_preview
// or trksel_preview, call the host to switch, and refresh. Views use the same two functions, so
// what is previewed during a hold is what its release applies. trksel_init binds the host's
// functions before it places the hooks, because the hook handlers work through g_ts.
selection_state trksel_state{{0}, {0}, {0}, {0}, {0}, {-1}, {-1}, {0}, {0}, {nullptr}};
trksel_module g_ts{};

namespace {

std::atomic<int> g_verbose_read{0};

ui_once g_refresh_once;

void refresh_job(void*) {
    ui_once_begin(g_refresh_once);
    trksel_refresh();
}

void seq_apply_job(void*);
void track_apply_job(void*);

// Expects a 7-bit value and reads it as a signed step: 1 is +1, 127 is -1, 64 is +64 and 65 is
// -63.
int wheel_step(int v) { return v <= 64 ? v : v - 128; }

// The pointer may be null for a function that is not linked in; that counts as "no".
bool yes(int (*fn)()) { return fn && fn(); }

} // namespace

int64_t trksel_now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

bool trksel_verbose() { return ts_load(trksel_state.verbose) != 0; }

// Prefers the object trksel_pb_hook saw last and asks the context only until the hook has run. The
// result can still be 0, so callers check it.
uint64_t trksel_padbank() {
    uint64_t o = g_ts.padbank_obj.load(std::memory_order_acquire);
    if (!o) o = context_padbank_object();
    return o;
}

// Needs both our own flag from trksel_note and bit 0 of the host's held word. A missing object or
// an unreadable word counts as not held, so a flag left set cannot start a pick by itself.
bool trksel_really_held() {
    if (!ts_load(trksel_state.padbank_held)) return false;
    const uint64_t o = trksel_padbank();
    return o && (zov_peek_u32(o + trksel_f::pb_held, 0) & 1);
}

// Returns 0 to 7, or -1 when the object, its bank or the number cannot be read. zov_peek_mem is
// used for its status: a failed read must not look like bank 0.
int trksel_bank_no(uint64_t padbank) {
    if (!padbank) return -1;
    const uint64_t bank = zov_peek_ptr(padbank + trksel_f::pb_bank);
    if (!bank) return -1;
    uint32_t v;
    if (zov_peek_mem(bank + trksel_f::bank_no, &v, 4) != 0) return -1;
    return (int)(v & 7);
}

void trksel_mark_used() {
    const uint64_t o = trksel_padbank();
    // This is a direct write into the host's object, not a checked peek, so the limit test has to
    // keep null and very low addresses out.
    if (o > k_peek_null_limit) *reinterpret_cast<volatile uint8_t*>(o + trksel_f::pb_used) = 1;
}

void trksel_post_refresh() { ui_once_post(g_refresh_once, refresh_job); }

bool trksel_question() { return yes(context_question_active); }

// Returns the current track's position in tracks, or -1 when there is no project or the current
// track is not among the drum tracks. count is set on every path and stays within 0 to 16, the
// size of the caller's array.
int trksel_tracks(uint64_t project, uint64_t tracks[16], int* count) {
    *count = 0;
    if (!project) return -1;
    int n = padroute_drum_tracks(tracks);
    if (n < 0) n = 0;
    if (n > 16) n = 16;
    *count = n;
    const uint64_t cur = zov_peek_ptr(project + trksel_f::proj_track);
    int pos = -1;
    for (int i = 0; i < n; i++)
        if (cur && tracks[i] == cur) pos = i;
    return pos;
}

// -2 stands for no project, no sequence or an unreadable index. Being negative, it also stops
// seq_preview from applying a wheel offset.
int trksel_seq_index(uint64_t project) {
    if (!project) return -2;
    const uint64_t s = zov_peek_ptr(project + trksel_f::proj_seq);
    if (!s) return -2;
    return (int)zov_peek_u32(s + trksel_f::seq_index, (uint32_t)-2);
}

// `at` is the address of a pointer to the text, not of the text. size must be at least 1, and out
// is terminated on every path. The result is 0 only when there is no text pointer; an empty or
// partly read text still gives 1.
int trksel_string_text(uint64_t at, char* out, size_t size) {
    out[0] = 0;
    const uint64_t text = at ? zov_peek_ptr(at) : 0;
    if (!text) return 0;
    // One read per 4 KiB block (a system call each, on the paint path), never across a block
    // end: a text near the end of a mapping is still read up to there.
    size_t i = 0;
    while (i + 1 < size) {
        const uint64_t a = text + i;
        // With the text at offset 4080 of its block and size 64, the first read is 16 bytes up to
        // the block end and the second is the remaining 47, leaving one byte for the terminator.
        size_t chunk = 4096 - (size_t)(a & 4095);
        if (chunk > size - 1 - i) chunk = size - 1 - i;
        // A failed read keeps the blocks copied so far; i still marks their end, where the
        // terminator goes.
        if (zov_peek_mem(a, out + i, chunk) != 0) break;
        if (const void* z = memchr(out + i, 0, chunk)) {
            i = (size_t)(static_cast<const char*>(z) - out);
            break;
        }
        i += chunk;
    }
    out[i] = 0;
    return 1;
}

int trksel_seq_name(uint64_t sequence, char* buf, size_t size) {
    if (!sequence) {
        buf[0] = 0;
        return 0;
    }
    return trksel_string_text(sequence + trksel_f::seq_name, buf, size);
}

// Turns offsets into callable host addresses, so base must be the address the offsets in
// trksel_off count from. Nothing is called here.
void trksel_bind(uint64_t base) {
    using namespace trksel_off;
    g_ts.base = base;
    g_ts.set_track = reinterpret_cast<ts_set_track_fn>(base + set_track);
    g_ts.select_seq = reinterpret_cast<ts_select_seq_fn>(base + select_seq);
    g_ts.seq_by_index = reinterpret_cast<ts_seq_by_index_fn>(base + seq_by_index);
    g_ts.widget_update = reinterpret_cast<ts_widget_fn>(base + widget_update);
    g_ts.label_update = reinterpret_cast<ts_obj_fn>(base + label_update);
    g_ts.led_set = reinterpret_cast<ts_led_fn>(base + led_set);
    g_ts.bool_set = reinterpret_cast<ts_bool_fn>(base + bool_set);
    trksel_state.ui_post.store(g_hc.ui_post ? g_hc.ui_post
                                            : reinterpret_cast<host_ui_post_fn>(base + 0xff4f70));
    trksel_follow_bind(base);
    trksel_text_bind(base);
}

void trksel_init(uint64_t base) {
    // The exchange lets only the first call through; a second one would hook the same entries
    // again.
    if (g_verbose_read.exchange(1)) return;
    const char* d = getenv("BRINZO_DEBUG");
    trksel_state.verbose.store(d && d[0] == '1' ? 1 : 0);
    trksel_bind(base);
    using namespace trksel_off;
    trksel_save_place(base);
    trksel_text_place_early(base);
    trksel_follow_place(base);
    // Without this hook the rest of the init is skipped: the pad, label, paint, sequence, LED and
    // bounds hooks stay off. The save, early text and follow hooks are already placed by then and
    // stay.
    if (zov_hook_entry(base + pad_bank_fn, reinterpret_cast<void*>(trksel_pb_hook), "trksel_pb") !=
        0)
        return;
    if (zov_hook_entry(base + pad_handler, reinterpret_cast<void*>(trksel_pad_hook),
                       "trksel_pad") != 0)
        zov_log("trksel: pad hook off -- SHIFT+PAD BANK+pad disabled\n");
    trksel_label_place(base);
    trksel_text_place_paint(base);
    // The wrap returns the way into the host's own code, which trksel_seq_hook calls; the handler
    // takes null as "no stock call".
    g_ts.stock_seq.store(reinterpret_cast<ts_fn4>(
        zov_hook_wrap(base + seq_plays, reinterpret_cast<void*>(trksel_seq_hook), "trksel_seq")));
    void* s = zov_hook_wrap(base + shift_led, reinterpret_cast<void*>(trksel_shiftled_hook),
                            "trksel_shiftled");
    g_ts.stock_shiftled.store(reinterpret_cast<ts_fn4>(s));
    // The PAD BANK LED hook goes in only together with the SHIFT LED wrap, never alone.
    if (s)
        zov_hook_entry(base + pad_bank_led, reinterpret_cast<void*>(trksel_pbled_hook),
                       "trksel_pbled");
    trksel_bounds_place(base);
}

// Keeps the last non-null object; the release store pairs with the acquire load in trksel_padbank.
int trksel_pb_hook(uint64_t object) {
    if (object) g_ts.padbank_obj.store(object, std::memory_order_release);
    return 0;
}

// Handles a SEQ press, a SEQ release and any other press during a SEQ hold, in that order. The
// HELD_ result tells the caller what became of the note.
int trksel_seq_note(int note, int velocity, int shift) {
    selection_state& s = trksel_state;
    const int n = note & 0x7f;
    if (n == cs::seq && velocity > 0) {
        if (shift || trksel_question() || yes(dialog_open) || yes(context_note_repeat_active) ||
            yes(context_knob_fx_active))
            return HELD_PASS;
        const uint64_t smode = context_smode_object();
        const bool taken =
            yes(trkmute_active) ||
            (yes(context_riruve_mode_active) && !(context_other_screen_active(smode))) ||
            ((context_screen_shown(trksel_off::screen_a) ||
              context_screen_shown(trksel_off::screen_b)));
        // SEQ is taken over only in track mute, in Riruve mode with no other screen on top, or on
        // one of the two listed screens. Elsewhere the press passes on and no hold starts.
        if (!taken) return HELD_PASS;
        s.seq_used.store(0);
        g_ts.seq_wheel_moved.store(0);
        g_ts.seq_press_ms.store(trksel_now_ms());
        // The hold is published last. trksel_grid_kind compares the press time with the clock as
        // soon as it sees seq_held, so an old time would open the grid at once.
        s.seq_held.store(1, std::memory_order_release);
        trksel_post_refresh();
        return HELD_CONSUMED;
    }
    if (n == cs::seq && velocity == 0 && ts_load(s.seq_held)) {
        // A hold that brought up the sequence grid is no tap, even if nothing was chosen in it.
        if (selgrid_shown && selgrid_shown() == 2) s.seq_used.store(1);
        const bool apply = ts_load(s.seq_queue) != 0;
        // Pending is set before the hold is cleared, because seq_preview needs one of the two; the
        // other order would let the preview fall back to the current sequence for a moment.
        if (apply) g_ts.seq_apply_pending.store(1, std::memory_order_release);
        s.seq_held.store(0, std::memory_order_release);
        if (apply)
            ui_job_post(seq_apply_job);
        else
            trksel_post_refresh();
        // Turning the wheel +1 and then -1 leaves a queue of 0, so nothing is applied, but
        // seq_used is still 1 and the release is not reported as a tap.
        return s.seq_used.load() ? HELD_CONSUMED : HELD_TAP;
    }
    // Another button or pad pressed in a so far unused hold ends it. The later SEQ release then
    // finds seq_held at 0 and passes through. SHIFT is exempt, and after a wheel step the hold
    // goes on.
    if (n != cs::seq && n != cs::shift && velocity > 0 && ts_load(s.seq_held) &&
        !s.seq_used.load()) {
        s.seq_held.store(0, std::memory_order_release);
        trksel_post_refresh();
        return HELD_PRESS;
    }
    return HELD_PASS;
}

// Follows the PAD BANK and Riruve buttons and returns 0 on every path. A PAD BANK press clears
// what the last hold left behind; its release turns a pick into track_apply_job.
int trksel_note(int note, int velocity) {
    selection_state& s = trksel_state;
    const int n = note & 0x7f;
    if (n == cs::pad_bank) {
        if (velocity > 0) {
            g_ts.pick_made.store(0);
            g_ts.bank_delta.store(0);
            g_ts.bank_wheel_moved.store(0);
            g_ts.grid_latched.store(0);
            g_ts.grid_used.store(0);
            s.pick_pad.store(-1);
            s.padbank_held.store(1, std::memory_order_release);
            trksel_post_refresh();
        } else {
            s.padbank_held.store(0, std::memory_order_release);
            const bool grid = g_ts.grid_used.exchange(0) != 0;
            // Using the grid counts as using the hold even when no track was picked.
            if (grid && !ts_load(g_ts.pick_made)) trksel_mark_used();
            if (ts_load(g_ts.pick_made)) {
                trksel_mark_used();
                g_ts.pick_made.store(0);
                // pick_made is cleared above, so this flag is what keeps trksel_preview giving the
                // target until the job has read it.
                g_ts.pick_pending.store(1, std::memory_order_release);
                ui_job_post(track_apply_job);
            } else {
                trksel_post_refresh();
            }
        }
    } else if (n == cs::riruve) {
        // Counts as held only if SHIFT was up at the press; a refresh is posted only when the
        // value changes.
        const int held = velocity > 0 && !ts_load(s.shift) ? 1 : 0;
        if (s.riruve_no_shift.exchange(held) != held) trksel_post_refresh();
    }
    return 0;
}

// Once the wheel has moved, picking stays armed without SHIFT until the next PAD BANK press clears
// bank_wheel_moved.
int trksel_pick_armed() {
    return trksel_really_held() &&
           (ts_load(trksel_state.shift) || ts_load(g_ts.bank_wheel_moved));
}

// Only records the pick; the switch happens when PAD BANK is released.
void trksel_pick_post() {
    trksel_mark_used();
    g_ts.pick_made.store(1, std::memory_order_release);
    trksel_post_refresh();
}

int trksel_move_note(int note, int velocity, int shift) {
    const int n = note & 0x7f;
    if (n != cs::next && n != cs::prev) return 0;
    // One slot per button: next is 0, previous is 1. It remembers that the press was taken, so the
    // matching release is taken too, even if PAD BANK was let go in between.
    std::atomic<int32_t>& swallow = g_ts.move_swallow[n == cs::next ? 0 : 1];
    if (velocity == 0) return swallow.exchange(0);
    if (shift || !trksel_really_held() || trksel_question()) return 0;
    // Drops any wheel offset or pad choice, so the preview rests on the current track while the
    // move is handled elsewhere.
    g_ts.bank_delta.store(0);
    trksel_state.pick_pad.store(-1);
    if (newtrack_move_post) newtrack_move_post(n == cs::next ? 1 : -1);
    trksel_pick_post();
    swallow.store(1);
    return 1;
}

// SEQ is checked before PAD BANK, so with both held the wheel moves the sequence. Returns 1 when
// the step was used.
int trksel_cc(int controller, int value) {
    if (controller != cs::wheel) return 0;
    selection_state& s = trksel_state;
    const int step = wheel_step(value & 0x7f);
    // While an apply is pending, a new step would be lost, since seq_apply_job sets the queue back
    // to 0.
    if (ts_load(s.seq_held) && !ts_load(g_ts.seq_apply_pending) && !trksel_question()) {
        s.seq_queue.fetch_add(step);
        g_ts.seq_wheel_moved.store(1);
        s.seq_used.store(1);
        trksel_post_refresh();
        return 1;
    }
    if (trksel_really_held() && !trksel_question()) {
        const int d = g_ts.bank_delta.fetch_add(step) + step;
        // trksel_preview puts a chosen pad before the wheel offset, so the pad has to go for the
        // wheel to show.
        s.pick_pad.store(-1);
        if (trksel_verbose()) zov_log("trksel: encoder %+d (delta %d)\n", step, d);
        g_ts.bank_wheel_moved.store(1);
        trksel_mark_used();
        g_ts.pick_made.store(1, std::memory_order_release);
        trksel_post_refresh();
        if (padled_bank_repaint) padled_bank_repaint();
        return 1;
    }
    return 0;
}

namespace {
void bank_repaint_job(void*) {
    if (padled_bank_repaint) padled_bank_repaint();
}
} // namespace

void trksel_shift(int held) {
    const int h = held ? 1 : 0;
    // Repaints only on a real change of SHIFT and only during a PAD BANK hold.
    if (trksel_state.shift.exchange(h) != h && ts_load(trksel_state.padbank_held))
        ui_job_post(bank_repaint_job);
}

int trksel_held() { return trksel_really_held() ? 1 : 0; }
int trksel_seq_held() { return ts_load(trksel_state.seq_held); }

// Returns the target's position, -1 for no pick, or count itself for a new track. With 5 tracks,
// current 3 and offset +4, the 7 is cut to 5: a new track. With 16 tracks the top is 15, so the
// wheel cannot ask for a 17th.
int trksel_preview(int current, int count) {
    if (count <= 0) return -1;
    const bool busy = (ts_load(g_ts.pick_made) && ts_load(trksel_state.padbank_held)) ||
                      ts_load(g_ts.pick_pending);
    if (!busy) return -1;
    const int t = ts_load(trksel_state.pick_pad);
    if (t >= 0) return t < count ? t : count;
    // A current track of -1 counts as 0, so the wheel still has a place to start from.
    int v = (current > 0 ? current : 0) + ts_load(g_ts.bank_delta);
    if (v < 0) v = 0;
    const int top = count >= 16 ? 15 : count;
    return v > top ? top : v;
}

// 0 is no grid, 1 the track grid and 2 the sequence grid. The 300 ms are measured only when this
// is called, so it has to be asked again during a hold.
int trksel_grid_kind() {
    if (trksel_question() || yes(dialog_open)) return 0;
    if (ts_load(trksel_state.seq_held)) {
        if (ts_load(g_ts.seq_wheel_moved) ||
            trksel_now_ms() - g_ts.seq_press_ms.load() >= 300)
            return 2;
        return 0;
    }
    if (!trksel_really_held()) return 0;
    // Latched until the next PAD BANK press, so letting go of SHIFT does not close the grid.
    if (ts_load(trksel_state.shift) || ts_load(g_ts.pick_made)) g_ts.grid_latched.store(1);
    return ts_load(g_ts.grid_latched);
}

void trksel_grid_used(int kind) {
    if (kind == 2) {
        trksel_state.seq_used.store(1);
        return;
    }
    trksel_mark_used();
    g_ts.grid_used.store(1);
}

// Jobs on the UI thread.
namespace {

// The previewed sequence (s current, n count), or s when no wheel preview applies.
int seq_preview(int s, int n, bool* applies) {
    // The result is clamped, not wrapped: with s 2 and n 8, an offset of -5 gives 0 and +9 gives
    // 7.
    const int d = ts_load(trksel_state.seq_queue);
    *applies = s >= 0 && d != 0 && n > 0 &&
               (ts_load(trksel_state.seq_held) || ts_load(g_ts.seq_apply_pending));
    if (!*applies) return s;
    int p = s + d;
    if (p < 0) p = 0;
    if (p > n - 1) p = n - 1;
    return p;
}

void seq_apply_job(void*) {
    const uint64_t project = padroute_project();
    const int s = trksel_seq_index(project);
    const int n = project ? (int)zov_peek_u32(project + trksel_f::proj_nseq, 0) : 0;
    bool applies = false;
    // The target must be worked out before the next two stores, which clear the values it is made
    // from.
    const int p = seq_preview(s, n, &applies);
    trksel_state.seq_queue.store(0);
    g_ts.seq_apply_pending.store(0);
    // An offset cut back to the current sequence, such as -3 at the first one, selects nothing.
    if (applies && p != s) trksel_select_sequence(p, "encoder");
    trksel_refresh();
}

void track_apply_job(void*) {
    const uint64_t project = padroute_project();
    uint64_t tracks[16] = {};
    int count = 0;
    const int cur = trksel_tracks(project, tracks, &count);
    // Read the target before pick_pad, bank_delta and pick_pending are reset; afterwards
    // trksel_preview would return -1.
    const int p = trksel_preview(cur, count);
    trksel_state.pick_pad.store(-1);
    g_ts.bank_delta.store(0);
    g_ts.pick_pending.store(0);
    if (trksel_verbose()) zov_log("trksel: switch cur=%d target=%d of %d\n", cur, p, count);
    // A target equal to count has no entry in tracks, so it must be caught before tracks[p] is
    // used.
    if (p >= count && p >= 0) {
        if (newtrack_create) newtrack_create(p);
    } else if (p >= 0 && p != cur && g_ts.set_track) {
        g_ts.set_track(project, tracks[p]);
    }
    trksel_refresh();
}

} // namespace

int trksel_seq_preview_for_view(int s, int n) {
    bool applies;
    return seq_preview(s, n, &applies);
}

void trksel_seq_pad_job(void*) {
    // The exchange takes the pad once; a second job for the same press finds -1 and selects
    // nothing.
    const int pad = trksel_state.seq_pad.exchange(-1);
    const uint64_t pb = trksel_padbank();
    const int bank = trksel_bank_no(pb);
    if (pb && bank >= 0 && pad >= 0) {
        // Pads count from 0 and a bank has 16: bank 2, pad 5 is index 37, logged as S38.
        trksel_select_sequence(bank * 16 + pad, "pad");
        trksel_refresh();
        return;
    }
    zov_log("trksel: SEQ + pad %d: no bank -- no select\n", pad + 1);
}

void trksel_select_sequence(int index, const char* source) {
    const uint64_t seqr = context_sequencer_object();
    // The object is used only if its first word is the expected vtable address; select_seq would
    // otherwise run on something else.
    if (!seqr || zov_peek_ptr(seqr) != g_ts.base + trksel_off::sequencer_vt || !g_ts.select_seq) {
        zov_log("trksel: SEQ + %s: no Sequencer -- no select\n", source);
        return;
    }
    const uint64_t project = padroute_project();
    const int before = trksel_seq_index(project);
    g_ts.select_seq(seqr, index, -1, 0, 0);
    const int now = trksel_seq_index(project);
    int playing = 0;
    context_playhead(&playing);
    // If the host has not moved to index after the call while playback runs, the change is taken
    // as waiting, and queued_seq keeps it for trksel_seq_hook.
    const bool queued = index != now && (playing & 1);
    g_ts.queued_seq.store(queued ? index : -1);
    zov_log("trksel: SEQ + %s: sequence S%02d (from S%02d)%s\n", source, index + 1, before + 1,
            queued ? " queued" : "");
}

uint64_t trksel_seq_hook(uint64_t a0, uint64_t sequence, uint64_t a2, uint64_t a3) {
    ts_fn4 stock = g_ts.stock_seq.load();
    const uint64_t r = stock ? stock(a0, sequence, a2, a3) : 0;
    const int idx = (int)zov_peek_u32(sequence + trksel_f::seq_index, (uint32_t)-1);
    int q = g_ts.queued_seq.load();
    // The compare and exchange clears only this index, so a different sequence queued in the
    // meantime stays queued.
    if (idx >= 0 && q == idx && g_ts.queued_seq.compare_exchange_strong(q, -1))
        zov_log("trksel: queued S%02d plays now\n", idx + 1);
    trksel_post_refresh();
    return r;
}

void trksel_next_poll() {
    int playing = 0;
    // Nothing is dropped while playing or when the playhead cannot be read. Once stopped, a
    // waiting sequence is forgotten, with one refresh.
    if (context_playhead(&playing) < 0 || (playing & 1)) return;
    if (g_ts.queued_seq.exchange(-1) >= 0) trksel_post_refresh();
}

// Clears input state only. The bound functions, the stock pointers and the init guard stay, so
// trksel_init does not run again.
void trksel_reset_for_test() {
    selection_state& s = trksel_state;
    s.seq_held.store(0);
    s.padbank_held.store(0);
    s.riruve_no_shift.store(0);
    s.shift.store(0);
    s.seq_pad.store(-1);
    s.pick_pad.store(-1);
    s.seq_queue.store(0);
    s.seq_used.store(0);
    g_ts.seq_press_ms.store(0);
    for (auto* w : {&g_ts.seq_wheel_moved, &g_ts.seq_apply_pending, &g_ts.pick_made,
                    &g_ts.pick_pending, &g_ts.bank_delta, &g_ts.bank_wheel_moved,
                    &g_ts.grid_latched, &g_ts.grid_used, &g_ts.move_swallow[0],
                    &g_ts.move_swallow[1], &g_ts.led_held})
        w->store(0);
    g_ts.queued_seq.store(-1);
    g_ts.label_pad.store(-1);
    g_ts.padbank_obj.store(0);
    g_refresh_once.posted.store(0);
    trksel_follow_reset_for_test();
    trksel_text_reset_for_test();
}
