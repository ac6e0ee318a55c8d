// Track View probes (debug mode only).
#include "stepedit/tvprobe.h"

#include "core/hostcall.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "stepedit/automate_list.h"
#include "core/context.h"
#include "screen/btnled.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>


namespace {

using list_fn = uint64_t (*)(uint64_t sequence, uint64_t track, int zero);
// The host's callable: captured bytes, manager, invoker (event -> erase it).
struct host_predicate {
    // Only the first word is used here: erase_job puts the address of its tvprobe_predicate there
    // and accept_invoker reads it back.
    uint64_t data[2];
    uint32_t (*manager)(void* dst, const void* src, int op);
    bool (*invoker)(const void* data, const void* event);
};
static_assert(sizeof(host_predicate) == 32, "the host's callable object is 32 bytes");
using erase_fn = void (*)(uint64_t writer, uint64_t clip, const host_predicate* predicate,
                          const host_string* name);

std::atomic<uint64_t> g_base{0};
std::atomic<int> g_on{0};
// Arguments pass from tvprobe_cmd to the jobs through these globals, so a second command given
// before the job runs replaces the first one's values.
std::atomic<int> g_dump_track, g_peek_arg, g_erase_mask;
std::atomic<int64_t> g_dump_from, g_dump_to;
std::atomic<int> g_erase_from, g_erase_to;
ui_once g_dump_once, g_peek_once, g_count_once, g_erase_once;

template <typename F> F fn(uint64_t off) {
    const uint64_t b = g_base.load(std::memory_order_acquire);
    // Gives null until tvprobe_init has stored a base, so callers test the pointer before calling.
    return b ? reinterpret_cast<F>(b + off) : nullptr;
}

uint64_t project() { return padroute_project(); }
uint64_t current_seq() {
    const uint64_t p = project();
    return p ? zov_peek_ptr(p + 456) : 0;
}
uint64_t writer() {
    const uint64_t c = context_stepedit_object();
    return c ? zov_peek_ptr(c + 576) : 0;
}
int tracks(uint64_t out[k_drum_tracks_max]) {
    const int n = padroute_drum_tracks(out);
    // Clamped to 0..k_drum_tracks_max, so loops up to the result stay inside the caller's array.
    return n < 0 ? 0 : n > k_drum_tracks_max ? k_drum_tracks_max : n;
}
uint64_t list_of(uint64_t seq, uint64_t track) {
    auto f = fn<list_fn>(tvprobe_off::track_list);
    // A missing base, sequence or track gives 0 instead of a call into the host.
    return f && seq && track ? f(seq, track, 0) : 0;
}
int64_t i64(uint64_t a, int64_t d) {
    int64_t v;
    // The default covers both a null address and a failed read, so a printed default can't be told
    // from a real equal value.
    return a && zov_peek_mem(a, &v, 8) == 0 ? v : d;
}

void dump_job(void*) {
    ui_once_begin(g_dump_once);
    const int track_no = g_dump_track.load();
    const int64_t from = g_dump_from.load(), to = g_dump_to.load();
    uint64_t t[k_drum_tracks_max];
    const int n = tracks(t);
    // Track numbers start at 1 and the array at 0. Track 0 or n + 1 gives no list and ends in the
    // log line below.
    const uint64_t list =
        track_no >= 1 && track_no <= n ? list_of(current_seq(), t[track_no - 1]) : 0;
    if (!list) {
        zov_log("tvprobe: dump: no list\n");
        return;
    }
    int shown = 0;
    automate_event ev;
    // The limit of 400 counts printed events only; those skipped before the start tick don't use
    // it up.
    for (automate_walk w = automate_walk_begin(list); automate_walk_event(w, &ev) && shown < 400;
         automate_walk_next(w)) {
        // Stopping at the first tick past the range relies on the list being in tick order. The
        // end is exclusive, so an event at exactly that tick is not shown.
        if (ev.tick >= to) break;
        if (ev.tick < from) continue;
        // Three characters for each of the 56 bytes plus a terminator, 169 in all. Each snprintf
        // writes its terminator where the next byte's text begins.
        char hex[56 * 3 + 1];
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&ev);
        for (int i = 0; i < 56; i++) snprintf(hex + 3 * i, 4, "%02x ", b[i]);
        zov_log("tvprobe: dump %p t=%ld %s\n", (void*)(w.node + 32), (long)ev.tick, hex);
        shown++;
    }
    zov_log("tvprobe: dump track %d ticks %ld..%ld: %d shown\n", track_no, (long)from, (long)to,
            shown);
}

void peek_job(void*) {
    ui_once_begin(g_peek_once);
    const uint64_t seq = current_seq();
    const uint64_t w = writer();
    // Each pointer comes from the one before, and a 0 carries through to the end, so the summary
    // line still prints with defaults when part of the chain is missing.
    const uint64_t sq = w ? zov_peek_ptr(w + 80) : 0;
    const uint64_t tl = sq ? zov_peek_ptr(sq + 1936) : 0;
    const uint64_t loop = tl ? zov_peek_ptr(tl + 600) : 0;
    zov_log("tvprobe: peek seq %p tl %p loopinfo %p (same: %d) now %ld playing %d looplen %ld\n",
            (void*)seq, (void*)tl, (void*)loop, loop && loop == seq ? 1 : 0,
            (long)(tl ? i64(tl + 184, -1) : -1), tl ? (int)(zov_peek_u32(tl + 136, 0) & 1) : 0,
            (long)(loop ? i64(loop + 176, -1) : -1));
    // Argument 1 asks for the short form: length and loop bounds, at the same offsets tvloop uses.
    // Other values give the full dump of 1280 bytes, 160 lines of 8 bytes.
    if (seq && g_peek_arg.load() == 1) {
        zov_log("tvprobe: peek len %d loop %d..%d\n", (int)zov_peek_u32(seq + 512, 0),
                (int)zov_peek_u32(seq + 600, 0), (int)zov_peek_u32(seq + 720, 0));
        return;
    }
    for (uint64_t off = 0; seq && off < 1280; off += 8)
        zov_log("tvprobe: peek seq+%#04lx %016lx\n", (unsigned long)off,
                (unsigned long)i64(seq + off, 0));
    // When both pointers name the same object, the sequence dump above has already covered these
    // offsets.
    if (tl && loop && loop != seq)
        for (uint64_t off = 128; off <= 200; off += 8)
            zov_log("tvprobe: peek li+%#04lx %016lx\n", (unsigned long)off,
                    (unsigned long)i64(loop + off, 0));
}

// The project line and one count line per drum track; false when there is nothing to count.
bool count_lines(const char* when) {
    const uint64_t p = project(), seq = current_seq();
    uint64_t t[k_drum_tracks_max];
    const int n = tracks(t);
    if (!p || !seq || n == 0) {
        zov_log("tvprobe: no project / sequence / tracks\n");
        return false;
    }
    const uint64_t ctl = context_stepedit_object();
    const uint64_t w = writer();
    zov_log("tvprobe: project %p seq %p ctrl %p cf %p tracks %d; mgr cf+0x60 %p, project+0x12c0 "
            "%p\n",
            (void*)p, (void*)seq, (void*)ctl, (void*)w, n, (void*)(w ? zov_peek_ptr(w + 0x60) : 0),
            (void*)zov_peek_ptr(p + 0x12c0));
    for (int k = 0; k < n; k++) {
        long per_type[256] = {};
        long events = 0;
        automate_event ev;
        for (automate_walk wk = automate_walk_begin(list_of(seq, t[k]));
             automate_walk_event(wk, &ev); automate_walk_next(wk)) {
            // The mask keeps the index within the 256 counters. Type 3 is what the log calls
            // notes, the same test tvprobe_accept uses.
            per_type[ev.type & 0xff]++;
            events++;
        }
        char types[256] = "";
        int len = 0;
        // snprintf returns the length it wanted, so len can pass the buffer's end after a cut
        // entry. Stopping at 240 means the remaining size is always positive when it is computed.
        for (int ty = 0; ty < 256 && len < 240; ty++)
            if (per_type[ty])
                len += snprintf(types + len, sizeof types - (size_t)len, " t%d=%ld", ty,
                                per_type[ty]);
        zov_log("tvprobe: %s track %d: %ld events, %ld notes;%s\n", when, k + 1, events,
                per_type[3], types);
    }
    return true;
}

void count_job(void*) {
    ui_once_begin(g_count_once);
    count_lines("before");
}

bool accept_invoker(const void* data, const void* event) {
    // data is the address of the callable's storage, not of the predicate, hence the extra
    // dereference. Going through the pointer also makes the matched count land in erase_job's own
    // p.
    auto* p = *reinterpret_cast<tvprobe_predicate* const*>(data);
    return tvprobe_accept(p, reinterpret_cast<uint64_t>(event)) != 0;
}

void erase_job(void*) {
    ui_once_begin(g_erase_once);
    const int mask = g_erase_mask.load();
    // Bars count from 1 and the last is included, at a fixed 3840 ticks each. Bars 2 to 3 become
    // ticks 3840 up to but not including 11520.
    const int64_t from = (int64_t)(g_erase_from.load() - 1) * 3840;
    const int64_t to = (int64_t)g_erase_to.load() * 3840;
    // With no project, sequence or tracks, the job ends before an undo scope is opened.
    if (!count_lines("before")) return;
    const uint64_t w = writer();
    if (!w) {
        zov_log("tvprobe: no writer: open stock Step Edit (SHIFT+SEQ) first\n");
        return;
    }
    auto erase = fn<erase_fn>(tvprobe_off::predicate_erase);
    // These checks come before the strings are made, so the early returns have nothing to free.
    if (!erase || !g_hc.undo_begin || !g_hc.undo_end) return;
    const uint64_t history = zov_peek_ptr(w + 96);
    if (!history) {
        zov_log("tvprobe: no undo history on the writer -- no erase\n");
        return;
    }
    host_string name{}, second{};
    hostcall_string_make(&name, "Erase\xc2\xa0Tracks ");
    hostcall_string_make(&second, "");
    // One undo scope spans the erases of all selected tracks. It must be closed by undo_end, so
    // the loop skips a track with continue and never returns from inside.
    host_undo_scope scope = g_hc.undo_begin(history, &name, &second);
    const uint64_t seq = current_seq();
    uint64_t t[k_drum_tracks_max];
    const int n = tracks(t);
    for (int k = 0; k < n; k++) {
        // Bit 0 is track 1, so mask 5 selects tracks 1 and 3.
        if (!(mask & (1 << k))) continue;
        const uint64_t list = list_of(seq, t[k]);
        if (!list) continue;
        // Made anew for each track, so matched counts that track alone. The callable holds its
        // address, which is valid only within this pass of the loop.
        tvprobe_predicate p{from, to, 0};
        host_predicate hp{{reinterpret_cast<uint64_t>(&p), 0}, zov_job_copy_all, accept_invoker};
        // The erase takes the clip, and the event list lies 1672 bytes into it, so the list
        // address is stepped back by that much.
        erase(w, list - 1672, &hp, &name);
        zov_log("tvprobe: erase track %d: %ld notes matched\n", k + 1, p.matched);
    }
    g_hc.undo_end(&scope);
    // Freed only after undo_end; name is also passed to each erase, so it has to outlive the loop.
    hostcall_string_free(&name);
    hostcall_string_free(&second);
    count_lines("after");
}

} // namespace

void tvprobe_test_reset() {
    // A zero base is what lets the next tvprobe_init take effect.
    g_base.store(0);
    g_on.store(0);
}

void tvprobe_init(uint64_t base) {
    const char* d = getenv("BRINZO_DEBUG");
    // Without the debug setting g_on stays 0 and tvprobe_cmd turns down every word.
    if (!base || !d || d[0] != '1') return;
    uint64_t none = 0;
    // The first base wins; a later call changes nothing and logs nothing.
    if (!g_base.compare_exchange_strong(none, base)) return;
    // Set after the base, so a command that finds the probes on also finds a base to work from.
    g_on.store(1);
    zov_log("tvprobe: init\n");
}

int tvprobe_accept(tvprobe_predicate* p, uint64_t event) {
    automate_event ev;
    // The event is copied out before it is examined; one that can't be read returns 0 and so is
    // not erased.
    if (!p || !event || zov_peek_mem(event, &ev, sizeof ev) != 0) return 0;
    // Only the low byte of the type counts. With a range of 3840..7680, a note at 3840 matches and
    // one at 7680 does not.
    if ((ev.type & 0xff) != 3 || ev.tick < p->from_tick || ev.tick >= p->to_tick) return 0;
    p->matched++;
    return 1;
}

int tvprobe_cmd(const char* word, int first, int second, int third, int fields) {
    // A return of 1 means the word was taken, 0 that it was not. fields includes the word itself,
    // so tvled with one argument has 2.
    if (!word || !g_on.load()) return 0;
    if (strcmp(word, "tvled") == 0 && fields >= 2) {
        btnled_override(first);
        return 1;
    }
    if (strcmp(word, "tvdump") == 0 && fields >= 4) {
        g_dump_track.store(first);
        g_dump_from.store(second);
        g_dump_to.store(third);
        automate_post_all(g_dump_once, dump_job);
        return 1;
    }
    if (strcmp(word, "seqpeek") == 0) {
        // Without an argument, first is ignored and 0 selects the full dump.
        g_peek_arg.store(fields >= 2 ? first : 0);
        automate_post_all(g_peek_once, peek_job);
        return 1;
    }
    if (strcmp(word, "tvcount") == 0) {
        automate_post_all(g_count_once, count_job);
        return 1;
    }
    if (strcmp(word, "tverase") == 0) {
        // Bad arguments still return 1, since the word was recognised; tvled and tvdump with too
        // few fields fall through to 0 instead. Equal bar numbers are valid and mean a single bar.
        if (fields < 4 || first <= 0 || second <= 0 || third < second) {
            zov_log("tvprobe: tverase <track mask> <bar from> <bar to>\n");
            return 1;
        }
        // Ticks in 64 bits: a bar number from the command line can be any int.
        zov_log("tvprobe: erase mask %#x bars %d-%d (ticks %lld-%lld)\n", (unsigned)first, second,
                third, (long long)(second - 1) * 3840, (long long)third * 3840);
        // All three are stored before the post, so the job finds the complete request.
        g_erase_mask.store(first);
        g_erase_from.store(second);
        g_erase_to.store(third);
        automate_post_all(g_erase_once, erase_job);
        return 1;
    }
    return 0;
}
