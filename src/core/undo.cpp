// Undo and redo through the host's command manager: the history (a std::deque of 24-byte
// entries at +320), the wraps' handlers and the notices to the modules that keep records.
#include "core/undo.h"

#include "core/context.h"
#include "core/hostcall.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "core/records.h"
#include "core/start.h"
#include "core/uijob.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

// Modules that repair what the host's undo or redo does not restore.


namespace {

constexpr int k_entry_bytes = 24;
// A libstdc++ deque block is 512 bytes, which holds 21 whole entries of 24 bytes (504).
constexpr int k_per_block = 21;
constexpr uint64_t k_setter_vt = 0x6d8ee00;

std::atomic<uint64_t> g_base;
std::atomic<int> g_debug;
std::atomic<undo_stock_fn> g_undo_stock;
std::atomic<undo_stock_fn> g_redo_stock;
std::atomic<uint64_t> g_undoing;
std::atomic<uint64_t> g_redoing;
std::atomic<uint64_t> g_kfx_removal;
// The manager whose undo or redo is running, set by the before halves and zero again in the after
// halves; the title hook acts only while it is set.
std::atomic<uint64_t> g_busy;
std::atomic<int64_t> g_blocked_ms;

// Begin and end iterators as libstdc++ lays them out: current entry, block start, block end, and
// the block's place in the map.
struct deque_ends {
    uint64_t s_cur, s_first, s_last, s_node;
    uint64_t f_cur, f_first, f_last, f_node;
};

bool read_ends(uint64_t m, deque_ends* d) {
    // The iterators start 16 bytes into the deque at +320, after its map pointer and map size.
    return m > k_peek_null_limit && zov_peek_mem(m + 336, d, sizeof *d) == 0;
}

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Walks the list in order. with_group tells which union member is valid, so the two kinds must
// never be called through each other's signature.
void notify(uint64_t group, int redo) {
    for (size_t i = 0; i < history_notices.count; i++) {
        const history_notice& n = history_notices.at[i];
        if (n.redo_only && !redo) continue;
        if (n.with_group && n.fg)
            n.fg(group, redo);
        else if (!n.with_group && n.f)
            n.f();
    }
}

// Copy one part: a blank becomes U+00A0; a byte is written only while pos + 3 < size.
size_t put_part(char* buf, size_t size, size_t pos, const char* s) {
    // The margin fits a two-byte blank and the final zero. With size 8 the last character may
    // start at 4 and end at 5, leaving 6 for undo_name's closing space and 7 for the zero.
    for (; *s && pos + 3 < size; s++) {
        if (*s == ' ') {
            buf[pos++] = (char)0xc2;
            buf[pos++] = (char)0xa0;
        } else {
            buf[pos++] = *s;
        }
    }
    return pos;
}

} // namespace

int64_t history_entry_count(uint64_t manager) {
    deque_ends d;
    if (!read_ends(manager, &d)) return -1;
    // Ends that cannot belong to a deque give -1 instead of a made-up count.
    if (!d.s_cur || d.s_cur < d.s_first || (d.s_cur - d.s_first) % k_entry_bytes != 0 ||
        d.f_node < d.s_node || d.f_cur < d.f_first)
        return -1;
    // Whole blocks between the ends, plus the entries used in the last block, less those missing
    // at the front of the first. One block apart, starting at entry 5 and ending at 3: 21 + 3 - 5
    // = 19.
    return (int64_t)((d.f_node - d.s_node) / 8) * k_per_block +
           (int64_t)((d.f_cur - d.f_first) / k_entry_bytes) -
           (int64_t)((d.s_cur - d.s_first) / k_entry_bytes);
}

uint64_t history_entry_at(uint64_t manager, int64_t index) {
    if (index < 0 || manager <= k_peek_null_limit) return 0;
    uint64_t guard;
    // A nonzero word at +432 makes every lookup give 0; the title hook tests the same word.
    if (zov_peek_mem(manager + 432, &guard, 8) != 0 || guard) return 0;
    const int64_t count = history_entry_count(manager);
    // An unreadable history counts as -1, so it fails here for every index.
    if (index >= count) return 0;
    deque_ends d;
    if (!read_ends(manager, &d)) return 0;
    // Counted from the start of the first block, not from the first entry. Starting at entry 5,
    // index 20 becomes 25: block 1, slot 4.
    const int64_t a = index + (int64_t)((d.s_cur - d.s_first) / k_entry_bytes);
    const uint64_t block = zov_peek_ptr(d.s_node + (uint64_t)(a / k_per_block) * 8);
    if (!block) return 0;
    return zov_peek_ptr(block + (uint64_t)(a % k_per_block) * k_entry_bytes);
}

int64_t history_position(uint64_t manager) {
    int64_t pos;
    if (manager <= k_peek_null_limit || zov_peek_mem(manager + 408, &pos, 8) != 0) return -1;
    return pos;
}

void undo_hooks_init(uint64_t base, int debug) {
    g_base.store(base);
    g_debug.store(debug);
}

void undo_set_stock(void* undo_stock, void* redo_stock) {
    g_undo_stock.store(reinterpret_cast<undo_stock_fn>(undo_stock));
    g_redo_stock.store(reinterpret_cast<undo_stock_fn>(redo_stock));
}

uint64_t knobfx_last_group(uint64_t manager) {
    if (!manager) return 0;
    // Position 0 and the failure value -1 both give a negative index, hence group 0.
    return history_entry_at(manager, history_position(manager) - 1);
}

void knobfx_remove_done(uint64_t manager) {
    // The removal's group must already be in the history, since this takes the entry just before
    // the position.
    const uint64_t g = knobfx_last_group(manager);
    g_kfx_removal.store(g);
    zov_log("knobfx: Knob FX remove = history group %p\n", reinterpret_cast<void*>(g));
}

uint64_t undo_wrap_before(zov_wrap_regs* r) {
    const uint64_t manager = r->x[0];
    const int64_t pos = manager ? history_position(manager) : -1;
    // Read before stock runs, because the undo may move the position. At position 3 an undo
    // concerns entry 2, a redo entry 3.
    const uint64_t group = manager ? history_entry_at(manager, pos - 1) : 0;
    g_undoing.store(group);
    if (g_debug.load())
        zov_log("knobfx: undo of group %p (pos %ld)\n", reinterpret_cast<void*>(group),
                (long)pos);
    g_busy.store(manager);
    // The address the caller goes on to; the C++ hook skips the call when it is null.
    return reinterpret_cast<uint64_t>(g_undo_stock.load());
}

void undo_wrap_after(zov_wrap_regs*) {
    g_busy.store(0);
    // The exchange empties the group before the notices go out, so modules must use the argument:
    // undo_group_being_undone already gives 0 by then.
    notify(g_undoing.exchange(0), 0);
}

uint64_t redo_wrap_before(zov_wrap_regs* r) {
    const uint64_t manager = r->x[0];
    // Redo takes the entry at the position itself, not the one before.
    g_redoing.store(manager ? history_entry_at(manager, history_position(manager)) : 0);
    g_busy.store(manager);
    return reinterpret_cast<uint64_t>(g_redo_stock.load());
}

void redo_wrap_after(zov_wrap_regs*) {
    g_busy.store(0);
    notify(g_redoing.exchange(0), 1);
}

// The C++ form of the entries: the same halves around a call with the integer arguments.
uint64_t knobfx_undo_hook(uint64_t manager, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                          uint64_t a5, uint64_t a6, uint64_t a7) {
    // The before half reads only x[0], so the other registers can stay zero.
    zov_wrap_regs r{};
    r.x[0] = manager;
    const auto stock = reinterpret_cast<undo_stock_fn>(undo_wrap_before(&r));
    const uint64_t result = stock ? stock(manager, a1, a2, a3, a4, a5, a6, a7) : 0;
    // Runs even when there was no stock to call, so g_busy does not stay set.
    undo_wrap_after(&r);
    return result;
}

uint64_t knobfx_redo_hook(uint64_t manager, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                          uint64_t a5, uint64_t a6, uint64_t a7) {
    zov_wrap_regs r{};
    r.x[0] = manager;
    const auto stock = reinterpret_cast<undo_stock_fn>(redo_wrap_before(&r));
    const uint64_t result = stock ? stock(manager, a1, a2, a3, a4, a5, a6, a7) : 0;
    redo_wrap_after(&r);
    return result;
}

#if !defined(__aarch64__)
uint64_t knobfx_undo_entry(uint64_t manager, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                           uint64_t a5, uint64_t a6, uint64_t a7) {
    return knobfx_undo_hook(manager, a1, a2, a3, a4, a5, a6, a7);
}
uint64_t knobfx_redo_entry(uint64_t manager, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                           uint64_t a5, uint64_t a6, uint64_t a7) {
    return knobfx_redo_hook(manager, a1, a2, a3, a4, a5, a6, a7);
}
#endif

// Appends the counter to a title the host builds during an undo or redo; at other times g_busy is
// 0 and the title stays as it is.
void undocount_title_hook(zov_saved_regs* regs) {
    const uint64_t m = g_busy.load();
    const uint64_t base = g_base.load();
    if (!m || !base || !regs) return;
    uint64_t guard;
    if (zov_peek_mem(m + 432, &guard, 8) != 0 || guard) return;
    if (zov_peek_u32(m + 456, 1) != 0) return;
    const int64_t count = history_entry_count(m);
    const int64_t pos = history_position(m);
    // Also drops an empty history and a position past its end, which would print a negative
    // number.
    if (count < 1 || pos < 0 || count - pos < 0) return;
    char text[48];
    // With 12 entries and position 9 the title gains " 3/12".
    snprintf(text, sizeof text, " %ld/%ld", (long)(count - pos), (long)count);
    auto append = reinterpret_cast<void (*)(uint64_t, const char*)>(base + undo_off::text_append);
    append(regs->x[1], text);
    if (g_debug.load()) zov_log("undocount: title +\"%s\"\n", text);
}

// Gives 1 to hold the stock listener back, only for events with the low bit set while Riruve
// Record is active.
int recundo_listener_hook(uint64_t, uint64_t event) {
    if ((event & 1) && context_riruve_record_active()) {
        zov_log("recundo: stock listener on RIRUVE RECORD suppressed\n");
        return 1;
    }
    return 0;
}

// With shift held, note 54 asks for redo and 55 for undo. Gives 1 when the press was taken, 0 when
// it is left to others.
int knobfx_recundo_note(int note, int velocity, int shift) {
    if (velocity <= 0 || !shift || (note != 54 && note != 55)) return 0;
    if (!g_hc.ui_post || !context_riruve_record_active()) return 0;
    ui_job_post(note == 54 ? recundo_redo_job : recundo_undo_job);
    return 1;
}

void recundo_redo_job(void*) { recundo_run(1); }
void recundo_undo_job(void*) { recundo_run(0); }

// Holds for one second after the last refused request; the dialog gets it as its check.
int recundo_dialog_check() { return now_ms() - g_blocked_ms.load() < 1000 ? 1 : 0; }

void recundo_run(int redo) {
    if (!context_riruve_record_active()) return;
    const char* what = redo ? "redo" : "undo";
    const recundo_peers& peers = recundo_wiring;
    // A missing take_busy counts as no take running.
    if (peers.take_busy && peers.take_busy()) {
        zov_log("recundo: %s blocked: recording or To Seq take busy\n", what);
        // Stamped before the dialog is asked for, since its check compares against this time.
        g_blocked_ms.store(now_ms());
        dialog_request q{};
        q.title = redo ? "REDO" : "UNDO";
        q.line1 = "Stop the recording first.";
        q.no_cancel = 1;
        q.check = recundo_dialog_check;
        if (peers.ask) peers.ask(&q);
        return;
    }
    const uint64_t base = g_base.load();
    const uint64_t setter = context_setter_object();
    uint64_t manager = 0;
    // The setter's first word must be the expected vtable address before +40 is read as its
    // manager pointer.
    if (base && setter && zov_peek_ptr(setter) == base + k_setter_vt)
        manager = zov_peek_ptr(setter + 40);
    // Both stocks must be set, even though one direction uses only one of them.
    if (manager && g_undo_stock.load() && g_redo_stock.load()) {
        zov_log("recundo: %s on RIRUVE RECORD (pos %ld)\n", what, (long)history_position(manager));
#if defined(__aarch64__)
        // Through the entry as the host's own callers come: x8 points at a record of ours, so a
        // stock that writes its result there writes into this buffer, never into chance memory.
        alignas(16) uint8_t record[256] = {};
        zov_call_sret(reinterpret_cast<uint64_t>(redo ? knobfx_redo_entry : knobfx_undo_entry),
                      record, manager);
#else
        if (redo)
            knobfx_redo_hook(manager, 0, 0, 0, 0, 0, 0, 0);
        else
            knobfx_undo_hook(manager, 0, 0, 0, 0, 0, 0, 0);
#endif
    } else {
        zov_log("recundo: no command manager (%p) -- no %s\n", reinterpret_cast<void*>(manager),
                what);
    }
}

uint64_t undo_group_being_undone() { return g_undoing.load(); }
uint64_t undo_knobfx_removal_group() { return g_kfx_removal.load(); }
uint64_t undo_busy_manager() { return g_busy.load(); }
int64_t undo_last_blocked_ms() { return g_blocked_ms.load(); }

// Builds a group name from one or two parts, cut to fit and zero-terminated. Without a first part
// the second is ignored and the name is a single space.
void undo_name(char* buf, size_t size, const char* first, const char* second) {
    if (!buf || size == 0) return;
    size_t pos = 0;
    if (first && first[0]) {
        // Short pairs share a line, longer ones break. Lengths 4 and 6 make 11 and join; 10 and 6
        // make 17 and get a newline. Bytes are counted, not characters.
        const bool join = second && strlen(first) + strlen(second) + 1 < 15;
        pos = put_part(buf, size, pos, first);
        if (second && second[0]) {
            if (join && pos + 3 < size) {
                buf[pos++] = (char)0xc2;
                buf[pos++] = (char)0xa0;
            } else if (pos + 1 < size) {
                buf[pos++] = '\n';
            }
            pos = put_part(buf, size, pos, second);
        }
    }
    // The one ordinary blank in the name, as put_part turns the others into no-break spaces.
    if (pos + 1 < size) buf[pos++] = ' ';
    buf[pos < size ? pos : size - 1] = 0;
}

// One-based place in the drum track list; 0 means null or not a drum track.
int undo_track_no(uint64_t track) {
    if (!track) return 0;
    uint64_t t[k_drum_tracks_max];
    const int n = padroute_drum_tracks(t);
    for (int k = 0; k < n; k++)
        if (t[k] == track) return k + 1;
    return 0;
}
