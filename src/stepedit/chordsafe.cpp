// Chord-safe time correction: takes back stock's erasure of distinct tones of one note number
// and gives every tone of a pitch group its own tick next to the grid point.
#include "stepedit/chordsafe.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "stepedit/automate_list.h"

#include <atomic>
#include <cstring>
#include <dlfcn.h>

namespace {

using quantize_fn = int64_t (*)(uint64_t tc, int64_t tick);
using find_fn = uint64_t (*)(uint64_t set, const void* event);
using map_insert_fn = void (*)(uint64_t map, const void* pair);
using rebalance_fn = uint64_t (*)(uint64_t node, uint64_t header);
using dealloc_fn = void (*)(void* p);

// Stays 0 until init or a test sets it; fn then gives null and the callers back out.
std::atomic<uint64_t> g_base{0};
std::atomic<int> g_debug{0};
std::atomic<chordsafe_step_fn> g_stock{nullptr};
std::atomic<rebalance_fn> g_rebalance{nullptr};
std::atomic<dealloc_fn> g_dealloc{nullptr};

// Groups beyond k_groups and tones beyond k_entries are left as stock left them. k_reach allows 17
// places per group, from q to q + 16.
constexpr int k_groups = 256;
constexpr int k_entries = 32;
constexpr int64_t k_limit = 4096;
constexpr int64_t k_reach = 16;

template <typename F> F fn(uint64_t off) {
    const uint64_t b = g_base.load(std::memory_order_acquire);
    return b ? reinterpret_cast<F>(b + off) : nullptr;
}

// A raw copy of a host event: the tick is in bytes 0 to 7, the type at 8 (3 for a note) and the
// note number at 48.
struct note_event {
    uint8_t bytes[56];
};
int64_t tick_of(const note_event& e) {
    int64_t t;
    memcpy(&t, e.bytes, 8);
    return t;
}
void set_tick(note_event& e, int64_t t) { memcpy(e.bytes, &t, 8); }
bool is_note(const note_event& e) { return e.bytes[8] == 3; }
int note_no(const note_event& e) { return e.bytes[48]; }
// Only bit 0 of byte 20 and the top bit of byte 21 count, but bytes 22 and 37 count whole. Tick
// and note number are not compared, so callers match those first.
bool same_tone(const note_event& a, const note_event& b) {
    return (a.bytes[20] & 1) == (b.bytes[20] & 1) && (a.bytes[21] & 0x80) == (b.bytes[21] & 0x80) &&
           a.bytes[22] == b.bytes[22] && a.bytes[37] == b.bytes[37];
}
bool read_event(uint64_t at, note_event* e) { return at && zov_peek_mem(at, e, 56) == 0; }

// A null or unreadable container counts as empty.
int64_t count_of(uint64_t c) {
    int64_t n = 0;
    return c && zov_peek_mem(c + 40, &n, 8) == 0 ? n : 0;
}

// In-order walk of a host container (header at 8, first node at 24, count at 40).
struct walk {
    uint64_t header, node;
    int64_t left;
};
// The count bounds the walk as well as the header does, so damaged links cannot make it run
// forever. In an empty tree the first node is the header itself, which is turned into 0 here.
walk walk_begin(uint64_t c) {
    walk w{c + 8, zov_peek_ptr(c + 24), count_of(c)};
    if (w.node == w.header || w.left <= 0) w.node = 0;
    return w;
}
void walk_next(walk& w) {
    if (!w.node) return;
    w.left--;
    w.node = w.left > 0 ? automate_node_next(w.node, w.header) : 0;
}

// The set holds an event equal to e (found and not its header).
uint64_t find_in(uint64_t set, const note_event& e) {
    auto find = fn<find_fn>(chordsafe_off::find);
    if (!find || !set) return 0;
    const uint64_t n = find(set, &e);
    return n && n != set + 8 ? n : 0;
}

// Does by hand what an erase from the tree would do. The rebalance needs the node's links, so it
// comes before the free, and it does not touch the count, so that is lowered here. A walk standing
// on this node cannot go on afterwards.
void unlink(uint64_t container, uint64_t node) {
    const rebalance_fn rb = g_rebalance.load();
    const dealloc_fn del = g_dealloc.load();
    if (!rb || !del) return;
    rb(node, container + 8);
    del(reinterpret_cast<void*>(node));
    int64_t n = count_of(container);
    if (n > 0) n--;
    memcpy(reinterpret_cast<void*>(container + 40), &n, 8);
}

bool has_tone(const chordsafe_entry* en, int count, const note_event& e) {
    for (int i = 0; i < count; i++) {
        note_event o;
        if (read_event(en[i].event, &o) && same_tone(o, e)) return true;
    }
    return false;
}

} // namespace

void chordsafe_test_set(uint64_t base, int debug, chordsafe_step_fn stock, void* rebalance,
                        void* dealloc) {
    g_base.store(base);
    g_debug.store(debug);
    g_stock.store(stock);
    g_rebalance.store(reinterpret_cast<rebalance_fn>(rebalance));
    g_dealloc.store(reinterpret_cast<dealloc_fn>(dealloc));
}

// Only the first call with a base gets past the exchange. The wrap is installed only when both
// runtime functions were found, since unlink does nothing without them.
void chordsafe_init(uint64_t base, int debug) {
    uint64_t none = 0;
    if (!base || !g_base.compare_exchange_strong(none, base)) return;
    g_debug.store(debug);
    void* rb = dlsym(RTLD_DEFAULT, "_ZSt28_Rb_tree_rebalance_for_erasePSt18_Rb_tree_node_baseRS_");
    void* del = dlsym(RTLD_DEFAULT, "_ZdlPv");
    void* stock = nullptr;
    if (rb && del) {
        g_rebalance.store(reinterpret_cast<rebalance_fn>(rb));
        g_dealloc.store(reinterpret_cast<dealloc_fn>(del));
        stock = zov_hook_wrap(base + chordsafe_off::tc_step, reinterpret_cast<void*>(chordsafe_tc),
                              "chordsafe-tc");
        g_stock.store(reinterpret_cast<chordsafe_step_fn>(stock));
    }
    zov_log("chordsafe: time correct %s\n", stock ? "on" : "off");
}

// Tells whether entry index may land on t: no entry of the group has been given t, no equal event
// already sits there, and no move from outside the group brings the same note there.
int chordsafe_place_ok(const chordsafe_entry* en, int count, int index, uint64_t events,
                       uint64_t moves, int64_t t) {
    for (int i = 0; i < count; i++)
        if (en[i].new_tick == t) return 0;
    note_event e;
    if (!read_event(en[index].event, &e)) return 0;
    // On its own old tick the lookup would find the event itself, so that case skips it.
    if (t != en[index].old_tick) {
        note_event moved = e;
        set_tick(moved, t);
        if (find_in(events, moved)) return 0;
    }
    const int n = note_no(e);
    for (walk w = walk_begin(moves); w.node; walk_next(w)) {
        note_event ne;
        if (!read_event(w.node + 88, &ne) || !is_note(ne) || note_no(ne) != n || tick_of(ne) != t)
            continue;
        // The group's own moves do not block a tick, because they are being placed anew; the ticks
        // already given out were checked at the top.
        bool ours = false;
        for (int i = 0; i < count && !ours; i++) ours = en[i].kind == 1 && en[i].node == w.node;
        if (!ours) return 0;
    }
    return 1;
}

// Stock runs first, because the rest works on what it put into moves and erased. Entries are of
// kind 0 (already on the grid point and staying), 1 (moved there by stock) or 2 (erased by stock).
uint64_t chordsafe_tc(uint64_t tc, uint64_t a1, uint64_t events, uint64_t moves, uint64_t erased,
                      uint64_t a5, uint64_t a6, uint64_t a7) {
    const chordsafe_step_fn stock = g_stock.load();
    if (stock) stock(tc, a1, events, moves, erased, a5, a6, a7);
    auto quantize = fn<quantize_fn>(chordsafe_off::quantize);
    auto insert = fn<map_insert_fn>(chordsafe_off::map_insert);
    if (!erased || !moves || !quantize || !insert) return 0;
    const int64_t erased_count = count_of(erased);
    if (erased_count <= 0 || count_of(moves) + erased_count > k_limit) return 0;

    struct group {
        int64_t q;
        note_event ev;
    };
    // Groups are collected before anything is edited, since later steps unlink nodes from erased.
    // If ticks 955 and 962 of one note both quantize to 960, they make one group; another note at
    // 960 makes its own.
    group groups[k_groups];
    int ng = 0;
    for (walk w = walk_begin(erased); w.node && ng < k_groups; walk_next(w)) {
        note_event e;
        if (!read_event(w.node + 32, &e) || !is_note(e)) continue;
        const int64_t q = quantize(tc, tick_of(e));
        bool known = false;
        for (int g = 0; g < ng && !known; g++)
            known = groups[g].q == q && note_no(groups[g].ev) == note_no(e);
        if (!known) groups[ng++] = group{q, e};
    }

    const bool debug = g_debug.load();
    int kept = 0;
    for (int g = 0; g < ng; g++) {
        const int64_t q = groups[g].q;
        const int n = note_no(groups[g].ev);
        chordsafe_entry en[k_entries];
        int ne = 0;

        // An erased event with its tick set to q serves as the key for finding an event already on
        // the grid point.
        note_event seed = groups[g].ev;
        set_tick(seed, q);
        const uint64_t found = find_in(events, seed);
        note_event fe;
        if (found && read_event(found + 32, &fe) && !find_in(erased, fe)) {
            bool moved_away = false;
            // A move node holds the old event at 32 and the new one at 88. If the old one is this
            // note at q, the grid point is taken as being vacated and no kind 0 entry is made.
            for (walk w = walk_begin(moves); w.node && !moved_away; walk_next(w)) {
                note_event o;
                moved_away = read_event(w.node + 32, &o) && tick_of(o) == q && is_note(o) &&
                             note_no(o) == n;
            }
            if (!moved_away) en[ne++] = chordsafe_entry{0, 0, q, -1, found + 32};
        }
        for (walk w = walk_begin(moves); w.node && ne < k_entries; walk_next(w)) {
            note_event o, nw;
            if (!read_event(w.node + 32, &o) || !read_event(w.node + 88, &nw)) continue;
            if (!is_note(nw) || note_no(nw) != n || tick_of(nw) != q || has_tone(en, ne, nw))
                continue;
            en[ne++] = chordsafe_entry{1, w.node, tick_of(o), -1, w.node + 88};
        }
        // An erased event whose tone the group already has is a true duplicate and stays erased.
        for (walk w = walk_begin(erased); w.node && ne < k_entries; walk_next(w)) {
            note_event e;
            if (!read_event(w.node + 32, &e) || !is_note(e) || note_no(e) != n) continue;
            if (quantize(tc, tick_of(e)) != q || has_tone(en, ne, e)) continue;
            en[ne++] = chordsafe_entry{2, w.node, tick_of(e), -1, w.node + 32};
        }
        if (ne < 2) continue;

        // Places are given in order: staying events keep q, then tones whose own tick lies within
        // reach keep it, then the rest take the first free tick from q. With q 960, a staying tone
        // holds 960, an erased one from 963 keeps 963, and one from 950 gets 961.
        for (int i = 0; i < ne; i++)
            if (en[i].kind == 0) en[i].new_tick = q;
        for (int i = 0; i < ne; i++) {
            const int64_t t = en[i].old_tick;
            if (en[i].new_tick < 0 && t >= q && t <= q + k_reach &&
                chordsafe_place_ok(en, ne, i, events, moves, t))
                en[i].new_tick = t;
        }
        // If every tick in reach is refused, new_tick stays -1 and the entry is left as stock had
        // it.
        for (int i = 0; i < ne; i++)
            for (int64_t t = q; en[i].new_tick < 0 && t <= q + k_reach; t++)
                if (chordsafe_place_ok(en, ne, i, events, moves, t)) en[i].new_tick = t;

        for (int i = 0; i < ne; i++) {
            chordsafe_entry& x = en[i];
            if (x.kind == 0 || x.new_tick < 0) continue;
            note_event e;
            // The event is copied before unlink can free the node it lies in.
            if (!read_event(x.event, &e)) continue;
            if (debug)
                zov_log("chordsafe: tc note=%d tune=%u kind=%d t=%ld q=%ld -> %ld\n", note_no(e),
                        (unsigned)e.bytes[22], x.kind, (long)x.old_tick, (long)q,
                        (long)x.new_tick);
            if (x.kind == 1) {
                // A tone back on its old tick needs no move. Otherwise only the new event's tick
                // is rewritten; the old event, at 32 in the node, stays untouched.
                if (x.new_tick == x.old_tick) unlink(moves, x.node);
                else memcpy(reinterpret_cast<void*>(x.event), &x.new_tick, 8);
            } else {
                // A tone that keeps its old tick just leaves erased. One with a new tick stays in
                // erased and also gets a move, a pair of old and new event laid out as in the move
                // nodes.
                if (x.new_tick == x.old_tick) {
                    unlink(erased, x.node);
                } else {
                    note_event pair[2] = {e, e};
                    set_tick(pair[1], x.new_tick);
                    insert(moves, pair);
                }
                kept++;
            }
        }
    }
    if (debug && kept)
        zov_log("chordsafe: time correct kept %d of %ld erased tones\n", kept, (long)erased_count);
    return 0;
}
