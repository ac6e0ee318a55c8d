// To Seq: the record hooks, the note job inside the take's undo group, the thread, the label.
#include "sampling/tseq.h"
#include "sampling/tseq_state.h"

#include "core/hostcall.h"
#include "core/log.h"
#include "core/peek.h"
#include "core/thread.h"
#include "core/uijob.h"
#include "core/context.h"
#include "core/undo.h"
#include "sampling/recfx.h"
#include "screen/overlay.h"
#include "screen/settings.h"
#include "screen/text.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>


tseq_module g_tseq;

namespace {

using u64 = uint64_t;
constexpr int k_row_label = 4;

u64 host(u64 off) { return g_tseq.base.load() + off; }
int32_t peek_i32(u64 addr, int32_t dflt) { return (int32_t)zov_peek_u32(addr, (uint32_t)dflt); }
int on(int (*f)()) { return f && f() ? 1 : 0; }

u64 recorder_of(u64 take) { return take ? zov_peek_ptr(take + 136) : 0; }
u64 player_of(u64 take) { return take ? zov_peek_ptr(take + 160) : 0; }
int recorder_state(u64 take) {
    u64 r = recorder_of(take);
    return r ? peek_i32(r + 1176, 0) : 0;
}
int player_playing(u64 player) { return player ? (int)(zov_peek_u32(player + 136, 0) & 1) : -1; }
int64_t player_tick(u64 player) { return tseq_peek_i64(player + 184, 0); }
int player_counting(u64 player) { return (int)(zov_peek_u32(player + 272, 0) & 1); }
int64_t loop_length(u64 player) {
    u64 p = zov_peek_ptr(player + 600);
    return p ? tseq_peek_i64(p + 176, 0) : 0;
}
float take_bpm(u64 take) {
    u64 src = zov_peek_ptr(take + 168);
    if (!src) return 0.0f;
    const u64 at = zov_peek_u32(src + 520, 0) == 1 ? src + 432 : src + 344;
    float bpm = 0.0f;
    if (zov_peek_mem(at, &bpm, 4) != 0) return 0.0f;
    return bpm >= 20.0f && bpm <= 400.0f ? bpm : 0.0f;
}
int take_sync(u64 take) { return (int)(zov_peek_u32(take + 284, 0) & 1); }

void disarm() { g_tseq.armed.store(0); }

// The first pad of a take's value list, -1 when there is none; the count in *count.
int first_pad(u64 command, long* count) {
    const u64 b = zov_peek_ptr(command + 104), e = zov_peek_ptr(command + 112);
    const long n = (b && e > b) ? (long)((e - b) / 4) : 0;
    if (count) *count = n;
    return n > 0 ? peek_i32(b, -1) : -1;
}

// In-order successor in the host's event tree (header node at list + 104).
u64 tree_next(u64 node, u64 header) {
    u64 right = zov_peek_ptr(node + 24);
    if (right) {
        u64 x = right;
        for (int i = 0; i < 64; i++) {
            u64 l = zov_peek_ptr(x + 16);
            if (!l) break;
            x = l;
        }
        return x;
    }
    u64 x = node, y = zov_peek_ptr(node + 8);
    for (int i = 0; i < 64 && y && x == zov_peek_ptr(y + 24); i++) {
        x = y;
        y = zov_peek_ptr(y + 8);
    }
    (void)header;
    return zov_peek_ptr(x + 24) != y ? y : x;
}

void label_box(uint32_t* px, int stride, int height, const char* label, int lit) {
    if (height < 33 || stride < 203) return;
    for (int y = 15; y <= 32; y++) {
        uint32_t* row = px + (size_t)y * stride;
        for (int x = 115; x <= 202; x++) {
            const bool edge = y == 15 || y == 32 || x == 115 || x == 202;
            if (edge || lit) row[x] = 0xFFFFFF;
        }
    }
    const int w = text_width(label, 768);
    text_draw(px, stride, height, 115 + (88 - w) / 2, 28, label, lit ? 0x000000 : 0xFFFFFF, 768);
}

// What the label shows: 0/1 To Seq, 2/3 the Input FX state; -1 not shown.
int label_value() {
    const u64 take = g_tseq.take.load();
    if (!on(context_riruve_record_active) || (take && recorder_state(take) != 0)) return -1;
    const int fx = recfx_label ? recfx_label() : -1;
    return fx >= 0 ? fx + 2 : on(settings_toseq);
}

void* tseq_thread(void*) {
    for (;;) {
        tseq_thread_pass();
        usleep(g_tseq.armed.load() ? 1000 : 30000);
    }
    return nullptr;
}

} // namespace

int tseq_start_hook(uint64_t take, uint64_t pad) {
    const u64 player = player_of(take);
    const int state = recorder_state(take);
    const int playing = player_playing(player);
    zov_log("tseq: start pad=%d state=%d playing=%d toseq=%d seqflag=%d armed=%d\n", (int)pad,
            state, playing, on(settings_toseq), take ? take_sync(take) : 0, g_tseq.armed.load());
    if (state != 0) return 0;
    disarm();
    g_tseq.finished.store(0);
    g_tseq.take.store(take);
    if (!on(settings_toseq) || !player) return 0;
    const int64_t L = loop_length(player);
    if (L <= 0) return 0;
    g_tseq.loop.store(L);
    const int stopped = playing == 1 ? 0 : 1;
    if (!stopped) {
        g_tseq.countin_pending.store(0);
        g_tseq.sync.store(take_sync(take));
        g_tseq.T.store(g_tseq.sync.load() ? 0 : -1);
    } else {
        if (player_counting(player)) return 0;
        const u64 seq = context_sequencer_object();
        if (!context_sequencer_valid(seq, player)) {
            g_tseq.relocate.store(1);
            zov_log("tseq: no valid Sequencer (%p) -- stock start\n", (void*)seq);
            return 0;
        }
        g_tseq.handoff.store(seq);
        g_tseq.countin_pending.store(1);
        g_tseq.sync.store(take_sync(take));
        g_tseq.T.store(0);
    }
    g_tseq.t_at_now.store(0);
    g_tseq.take_counter.fetch_add(1);
    g_tseq.armed.store(1);
    zov_log("tseq: armed pad=%d seq=%d now=%ld looplen=%ld stopped=%d\n", (int)pad,
            g_tseq.sync.load(), (long)player_tick(player), (long)L, stopped);
    return 0;
}

int tseq_now_hook(uint64_t recorder) {
    const u64 seq = g_tseq.handoff.exchange(0);
    const int pending = g_tseq.countin_pending.exchange(0);
    const u64 take = g_tseq.take.load();
    if (seq && take && recorder_of(take) == recorder && recorder_state(take) == 0) {
        const u64 rec = zov_peek_ptr(seq + 1864);
        const int mode = rec ? peek_i32(rec + 160, -1) : -1;
        if (mode < 0 || mode > 2) {
            disarm();
            return 0;
        }
        auto* mode_word = reinterpret_cast<volatile int32_t*>(rec + 160);
        if (mode == 1) *mode_word = 2;
        reinterpret_cast<void (*)(u64, int)>(host(tseq_off::seq_play))(seq, 0);
        if (mode == 1) *mode_word = 1;
        const u64 player = player_of(take);
        const int counting = player ? player_counting(player) : 0;
        int64_t ticks = counting ? 1 - player_tick(player) : 1;
        const float bpm = take_bpm(take);
        ticks += bpm > 0.0f ? (int64_t)((double)bpm * 256.0 * 960.0 / 2646000.0) : 37;
        if (ticks < 1) ticks = 1;
        if (ticks > 15360) ticks = 15360;
        reinterpret_cast<void (*)(u64, int64_t)>(host(tseq_off::start_after))(recorder, ticks);
        g_tseq.started_mode.store(mode);
        g_tseq.started_counting.store(counting);
        g_tseq.started_ticks.store(ticks);
        g_tseq.started_log.store(1);
        return 1;
    }
    if (pending) {
        disarm();
        zov_log("tseq: count-in start not taken -- disarmed, stock start\n");
    } else if (g_tseq.armed.load() && !g_tseq.sync.load() && take) {
        g_tseq.T.store(player_tick(player_of(take)));
        g_tseq.t_at_now.store(1);
    }
    return 0;
}

int tseq_finish_hook(uint64_t take) {
    const u64 rec = recorder_of(take);
    uint8_t b849 = 0;
    if (!rec || zov_peek_mem(rec + 0x849, &b849, 1) != 0) b849 = 0;
    zov_log("tseq: finish rec=%p ours=%p armed=%d align 0x849=%d 0x840=%ld 0x868=%ld 0x870=%ld "
            "0x878=%ld\n",
            (void*)take, (void*)g_tseq.take.load(), g_tseq.armed.load(), b849,
            (long)tseq_peek_i64(rec + 0x840, 0), (long)tseq_peek_i64(rec + 0x868, 0),
            (long)tseq_peek_i64(rec + 0x870, 0), (long)tseq_peek_i64(rec + 0x878, 0));
    if (g_tseq.armed.load() && take && take == g_tseq.take.load()) g_tseq.finished.store(1);
    return 0;
}

int tseq_done_hook(uint64_t command) {
    zov_log("tseq: complete cmd finished=%d armed=%d\n", g_tseq.finished.load(),
            g_tseq.armed.load());
    const int fin = g_tseq.finished.exchange(0), arm = g_tseq.armed.exchange(0);
    if (!fin || !arm) return 0;
    long count = 0;
    const int pad = command ? first_pad(command, &count) : -1;
    const int64_t T = g_tseq.T.load();
    if (pad < 0 || T < 0) {
        zov_log("tseq: done but no pad/start (pads=%ld T=%ld)\n", count, (long)T);
        return 0;
    }
    g_tseq.job.start.store(T);
    g_tseq.job.length.store(g_tseq.loop.load());
    g_tseq.job.player.store(player_of(g_tseq.take.load()));
    g_tseq.job.pad.store(pad);
    int inside = 1;
    if (!g_tseq.marker.compare_exchange_strong(inside, 2)) ui_job_post(tseq_add_note_job);
    return 0;
}

uint64_t tseq_undo_hook(uint64_t manager, uint64_t take_ptr) {
    using push_fn = u64 (*)(u64, u64);
    auto push = reinterpret_cast<push_fn>(host(tseq_off::undo_push));
    const int live = g_tseq.finished.load() && g_tseq.armed.load();
    if (!live) return push(manager, take_ptr);
    const u64 se = context_stepedit_object();
    const u64 holder = se ? zov_peek_ptr(se + 576) : 0;
    const u64 cf = holder ? zov_peek_ptr(holder + 96) : 0;
    // The push takes the command by its owning pointer: the command is behind it.
    const u64 command = zov_peek_ptr(take_ptr);
    const int pad = command ? first_pad(command, nullptr) : -1;
    if (!cf || cf != manager || pad < 0 || pad >= 128 || !g_hc.undo_begin || !g_hc.undo_end) {
        zov_log("tseq: no take group (mgr %p cf %p pad %d) -- two undo steps\n", (void*)manager,
                (void*)cf, pad);
        return push(manager, take_ptr);
    }
    char label[8], name[32];
    snprintf(label, sizeof label, "%c%02d", 'A' + (pad / 16) % 8, pad % 16 + 1);
    undo_name(name, sizeof name, "To Seq", label);
    host_string hname{}, hempty{};
    hostcall_string_make(&hname, name);
    hostcall_string_make(&hempty, "");
    host_undo_scope scope = g_hc.undo_begin(manager, &hname, &hempty);
    g_tseq.marker.store(1);
    const u64 r = push(manager, take_ptr);
    if (g_tseq.marker.load() == 2) tseq_add_note_job(nullptr);
    g_tseq.marker.store(0);
    g_hc.undo_end(&scope);
    hostcall_string_free(&hname);
    hostcall_string_free(&hempty);
    zov_log("tseq: one undo group \"To Seq %s\"\n", label);
    return r;
}

void tseq_replace_hook(zov_saved_regs* regs) {
    const int pad = g_tseq.replace_pad.load();
    if (pad < 0 || !regs || regs->x[1] != g_tseq.replace_list.load()) return;
    const u64 list = regs->x[1], set = regs->x[2], program = g_tseq.replace_program.load();
    const u64 header = list + 104;
    const long count = (long)tseq_peek_i64(list + 136, 0);
    using find_fn = u64 (*)(u64, u64);
    using insert_fn = void (*)(u64, u64);
    int added = 0;
    u64 node = zov_peek_ptr(list + 120);
    for (long i = 0; i < count && node && node != header; i++) {
        uint8_t type = 0;
        int8_t note = -1;
        zov_peek_mem(node + 40, &type, 1);
        zov_peek_mem(node + 80, &note, 1);
        if (type == 3 && note >= 0 && peek_i32(program + 5288 + 4 * (u64)note, -1) == pad &&
            reinterpret_cast<find_fn>(host(tseq_off::set_find))(set, node + 32) == set + 8) {
            reinterpret_cast<insert_fn>(host(tseq_off::set_insert))(set, node + 32);
            added++;
        }
        node = tree_next(node, header);
    }
    zov_log("tseq: replace pad=%d added=%d remove total=%ld\n", pad, added,
            (long)tseq_peek_i64(set + 40, 0));
}

void tseq_add_note_job(void*) {
    const int pad = g_tseq.job.pad.exchange(-1);
    if (pad < 0) return;
    const int64_t T = g_tseq.job.start.load(), L = g_tseq.job.length.load();
    const u64 player = g_tseq.job.player.load();
    const u64 ctrl = context_stepedit_object();
    const u64 ectx = ctrl ? zov_peek_ptr(ctrl + 584) : 0;
    const u64 clip = ectx ? zov_peek_ptr(ectx + 976) : 0;
    const u64 base = g_tseq.base.load();
    if (!ctrl || !ectx || !clip || !base) {
        zov_log("tseq: no note (pad=%d ctrl=%p clip=%p)\n", pad, (void*)ctrl, (void*)clip);
        return;
    }
    auto* pos = reinterpret_cast<int64_t*>(ctrl + 112);
    auto* len = reinterpret_cast<int64_t*>(ctrl + 120);
    auto* list = reinterpret_cast<u64*>(ctrl + 192);
    const int64_t old_pos = *pos, old_len = *len;
    const u64 old_list = *list;
    *pos = T;
    *len = L;
    if (!old_list) *list = clip + 1672;
    const u64 program = zov_peek_ptr(ectx + 184);
    g_tseq.replace_list.store(*list);
    g_tseq.replace_program.store(program);
    g_tseq.replace_pad.store(pad);
    reinterpret_cast<void (*)(u64, int, int, float)>(base + tseq_off::add_event)(ctrl, pad, 0,
                                                                                1.0f);
    g_tseq.replace_pad.store(-1);
    *pos = old_pos;
    *len = old_len;
    *list = old_list;
    zov_log("tseq: note added pad=%d T=%ld len=%ld (step edit %s)\n", pad, (long)T, (long)L,
            old_list ? "open" : "closed");
    if (!player) return;
    u64 in = 0;
    const u64 b = program ? zov_peek_ptr(program + 10248) : 0;
    const u64 e = program ? zov_peek_ptr(program + 10256) : 0;
    if (b && e > b && (u64)pad < (e - b) / 8) in = zov_peek_ptr(b + 8 * (u64)pad);
    g_tseq_trig.velocity.store(1.0f);
    g_tseq_trig.start.store(T);
    g_tseq_trig.loop.store(L);
    g_tseq_trig.instrument.store(in);
    g_tseq_trig.player.store(player);
    g_tseq_trig.pad.store(pad);
}

void tseq_thread_pass() {
    // No tick since the last pass: the stream stopped, so no tick will put the offsets back.
    const uint64_t ticks = g_tseq.hit.ticks.load(std::memory_order_relaxed);
    if (ticks == g_tseq.hit.thread_ticks) tseq_restore_offsets();
    g_tseq.hit.thread_ticks = ticks;
    const u64 take = g_tseq.take.load();
    const int state = take ? recorder_state(take) : -2;
    if (g_tseq.armed.load() && !g_tseq.sync.load() && take) {
        if (state == 3 && g_tseq.T.load() < 0) {
            g_tseq.T.store(player_tick(player_of(take)));
            zov_log("tseq: free start at signal T=%ld\n", (long)g_tseq.T.load());
        } else if (state == 1 && g_tseq.t_at_now.load()) {
            g_tseq.T.store(-1);
            g_tseq.t_at_now.store(0);
        }
    }
    if (state != g_tseq.last_state) {
        const u64 rec = recorder_of(take);
        uint8_t b848 = 0;
        if (!rec || zov_peek_mem(rec + 0x848, &b848, 1) != 0) b848 = 0;
        zov_log("tseq: recorder state %d -> %d (armed=%d now=%ld t=%ldms ar+0x848=%d "
                "ar+0x840=%ld)\n",
                g_tseq.last_state, state, g_tseq.armed.load(),
                (long)(take ? player_tick(player_of(take)) : 0), (long)(tseq_now_ns() / 1000000),
                b848, (long)tseq_peek_i64(rec + 0x840, 0));
        if (g_tseq.armed.load() && state == 0 &&
            (g_tseq.last_state == 1 || g_tseq.last_state == 2) && !g_tseq.finished.load()) {
            disarm();
            zov_log("tseq: cancelled before the recording started -- disarmed\n");
        }
        g_tseq.last_state = state;
    }
    if (g_tseq.started_log.exchange(0))
        zov_log("tseq: started the sequence (COUNT-IN mode %d, counting=%d) and start-after(%ld "
                "ticks) state=%d\n",
                g_tseq.started_mode.load(), g_tseq.started_counting.load(),
                (long)g_tseq.started_ticks.load(), state);
    if (g_tseq.relocate.exchange(0) && context_relocate_sequencer) context_relocate_sequencer();
    const uint32_t seq = g_tseq_trig.status_seq.load();
    if (seq != g_tseq.status_seen) {
        g_tseq.status_seen = seq;
        static const char* const k_words[] = {"played", "released", "skipped (too late or stopped)",
                                              "skipped (no player)"};
        const int s = g_tseq_trig.status.load();
        const char* w = s == 1 ? k_words[0] : s == 2 ? k_words[1] : s == 3 ? k_words[2]
                                                                           : k_words[3];
        zov_log("tseq: pad trigger %s (ticks since T=%ld, offset +%ld frames on %d layers, layer "
                "Offset was %d)\n",
                w, (long)g_tseq.hit.elapsed.load(), (long)g_tseq.hit.offset.load(),
                g_tseq.hit.shifted_count.load(), g_tseq.hit.first_saved.load());
    }
    const int v = label_value();
    const int old = g_tseq.label_value.exchange(v);
    g_tseq.label_shown.store(v >= 0);
    if (v != old) {
        if (v >= 0)
            overlay_update(k_row_label, nullptr, 1);
        else if (old >= 0)
            overlay_update(k_row_label, nullptr, 0);
    }
}

void tseq_init(uint64_t base) {
    if (!base || g_tseq.ready.load()) return;
    g_tseq.base.store(base);
    if (zov_peek_u32(base + tseq_off::add_event, 0) != insn::paciasp) {
        zov_log("tseq: Add Event not PACIASP -- To Seq off\n");
        return;
    }
    struct entry_row {
        u64 off;
        void* handler;
        const char* name;
    };
    const entry_row rows[] = {
        {tseq_off::finish, reinterpret_cast<void*>(tseq_finish_hook), "tseq_finish"},
        {tseq_off::done, reinterpret_cast<void*>(tseq_done_hook), "tseq_done"},
        {tseq_off::now, reinterpret_cast<void*>(tseq_now_hook), "tseq_now"},
        {tseq_off::start, reinterpret_cast<void*>(tseq_start_hook), "tseq_start"},
    };
    for (const entry_row& r : rows)
        if (zov_hook_entry(base + r.off, r.handler, r.name) != 0) return;
    if (zov_hook_call_pre(base + tseq_off::replace_site, base + tseq_off::replace_callee,
                          reinterpret_cast<void*>(tseq_replace_hook), "tseq_replace") != 0)
        zov_log("tseq: no replace hook -- old notes stay\n");
    if (install_call_redirect(base + tseq_off::undo_site, base + tseq_off::undo_push,
                              reinterpret_cast<void*>(tseq_undo_hook), "tseq_undo") != 0)
        zov_log("tseq: no take group -- two undo steps\n");
    g_tseq.ready.store(1);
    if (zov_thread_start(tseq_thread, nullptr, "tseq") != 0) zov_log("tseq: thread not started\n");
    zov_log("tseq: init (To Seq %s)\n", on(settings_toseq) ? "on" : "off");
}

int tseq_busy() {
    if (g_tseq.finished.load() && g_tseq.armed.load()) return 1;
    if (g_tseq.job.pad.load() >= 0) return 1;
    const u64 take = g_tseq.take.load();
    return take && recorder_state(take) != 0 ? 1 : 0;
}

int tseq_take(uint64_t* take, int64_t* loop, float* bpm) {
    const u64 t = g_tseq.take.load();
    if (take) *take = t;
    if (loop) *loop = g_tseq.loop.load();
    if (bpm) *bpm = t ? take_bpm(t) : 0.0f;
    return g_tseq.armed.load() && t ? 1 : 0;
}

int tseq_label_shown() { return g_tseq.label_shown.load(); }

int tseq_note(int note, int pressed) {
    if (!g_tseq.ready.load() || note != 13) return 0;
    if (!pressed) return g_tseq.b2_consumed.exchange(0) ? 1 : 0;
    if (!on(context_riruve_record_active)) return 0;
    if (settings_set_toseq) settings_set_toseq(!on(settings_toseq));
    g_tseq.b2_consumed.store(1);
    return 1;
}

void tseq_paint(uint32_t* px, int stride, int height) {
    if (!px) return;
    const int fx = recfx_label ? recfx_label() : -1;
    if (fx >= 0)
        label_box(px, stride, height, "Input FX", fx ? 1 : 0);
    else
        label_box(px, stride, height, "To Seq", on(settings_toseq));
}

void tseq_attach_for_test(uint64_t base, int64_t (*clock_ns)()) {
    g_tseq.base.store(base);
    g_tseq.clock_ns = clock_ns;
    g_tseq.ready.store(base ? 1 : 0);
}

void tseq_reset_for_test() {
    tseq_restore_offsets();
    g_tseq.take.store(0);
    g_tseq.armed.store(0);
    g_tseq.finished.store(0);
    g_tseq.sync.store(0);
    g_tseq.loop.store(0);
    g_tseq.T.store(-1);
    g_tseq.t_at_now.store(0);
    g_tseq.handoff.store(0);
    g_tseq.countin_pending.store(0);
    g_tseq.job.pad.store(-1);
    g_tseq.marker.store(0);
    g_tseq.replace_pad.store(-1);
    g_tseq.measure = tseq_measure{};
    g_tseq.hit.sounding = -1;
    g_tseq.hit.hold.store(0);
    g_tseq.hit.thread_ticks = ~0ull;
    g_tseq.hit.player = 0;
    g_tseq.hit.last_seen = -1;
    g_tseq.hit.step = 0;
    g_tseq.label_shown.store(0);
    g_tseq.label_value.store(-1);
    g_tseq.b2_consumed.store(0);
    g_tseq.last_state = -2;
    g_tseq.relocate.store(0);
    g_tseq.started_log.store(0);
    g_tseq_trig.pad.store(-1);
    g_tseq_trig.player.store(0);
    g_tseq_trig.status.store(0);
    g_tseq.status_seen = g_tseq_trig.status_seq.load();
}
