// Per-voice EQ: the voice-render redirects, the voice table, the selected-pad accessors and the
// parameter writes and erase dialog posted to the host's UI thread.
#include "effects/eq.h"
#include "core/context.h"
#include "core/hostcall.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "core/undo.h"
#include "screen/settings.h"
#include "sampling/stereo.h"
#include <cmath>
#include <cstdio>
#include <cstring>


namespace {
using render_fn = uint64_t (*)(uint64_t, float*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t);
using assign_fn = uint64_t (*)(void*, const char*, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t);
using eq_set_fn = void (*)(uint64_t setter, uint32_t id, float value);
using erase_dialog_fn = void (*)(uint64_t eraser_part, uint32_t id);
using table_fn = uint64_t (*)(uint64_t eraser);
using lookup_fn = uint64_t (*)(uint64_t table, uint32_t id);

// A write waiting for the UI thread: for the pad selected when it was posted.
struct eq_set_entry {
    int32_t id; // 0: free
    int32_t pad;
    float value;
};
constexpr int k_set_queue = 16;

// Host entry points, computed as the load base plus offsets from eq_off. The global starts zeroed,
// so until eq_init has run the pointers are null, which is why callers test them.
struct eq_host {
    uint64_t base;
    host_ui_post_fn ui_post;
    host_undo_begin_fn undo_begin;
    host_undo_end_fn undo_end;
    host_release_fn release;
    eq_set_fn set_param;
    erase_dialog_fn erase_dialog;
    table_fn eraser_table;
    lookup_fn table_lookup;
    assign_fn string_assign;
    render_fn render;
};

eq_host g_eq;
// Open-addressed table keyed by voice address, where key 0 means free. Only eq_reset_for_test
// clears a key, so a claimed slot stays with its voice and a probe may stop at the first free one.
eq_voice_slot g_slots[k_eq_voice_slots];
std::atomic<int> g_bypass{0};
std::atomic<int> g_full{0};
// Posters are UI and page threads, never the audio thread, so a small mutex is fine here.
pthread_mutex_t g_queue_lock = PTHREAD_MUTEX_INITIALIZER;
eq_set_entry g_queue[k_set_queue];
// Set while a posted set_job has yet to drain the queue, so further writes join that job instead
// of posting another.
int g_job_pending; // under g_queue_lock
std::atomic<const char*> g_name_override{nullptr};
std::atomic<int> g_names_set{0};

template <typename T> T at(uint64_t base, uint64_t off) {
    return reinterpret_cast<T>(base + off);
}

inline uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
inline float from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// Slot lookup; claims a free slot only when claim is set.
eq_voice_slot* find_slot(uint64_t voice, bool claim) {
    // Drops the low four address bits, then multiplies by an odd constant to spread neighbours.
    // Voice 0x1230 gives 0x123 = 291, 291 * 433 = 126003, and masking with 511 starts the probe at
    // slot 51.
    const uint32_t h = ((uint32_t)voice >> 4) * 433u;
    for (uint32_t j = 0; j < (uint32_t)k_eq_voice_slots; j++) {
        eq_voice_slot& s = g_slots[(h + j) & (k_eq_voice_slots - 1)];
        uint64_t k = s.key.load(std::memory_order_acquire);
        if (k == voice) return &s;
        if (k != 0) continue;
        if (!claim) return nullptr;
        // If the exchange fails, expect receives the key that got there first. The same voice
        // means the slot can be shared; another voice means the probe moves on.
        uint64_t expect = 0;
        if (s.key.compare_exchange_strong(expect, voice, std::memory_order_acq_rel) ||
            expect == voice)
            return &s;
    }
    // The audio thread only raises the flag (1); the page thread logs it once (2).
    int none = 0;
    if (claim) g_full.compare_exchange_strong(none, 1, std::memory_order_acq_rel);
    return nullptr;
}

void compute_targets(eq_voice_slot* s, const uint32_t raw[5]) {
    // This runs per block on the audio thread, so the powers are recomputed only when a raw
    // parameter word changes. Comparing bits rather than floats also lets an unchanged NaN match.
    if (s->computed && memcmp(s->seen, raw, sizeof s->seen) == 0) return;
    for (int i = 0; i < 3; i++)
        s->target[i] = eq_gain_from_knob(eq_knob_from_value(i, from_bits(raw[i])));
    // Knob 0 to 1 spans 40 to 1000 Hz here and 600 to 15000 Hz below; the middle, 0.5, gives 200
    // and 3000 Hz because 25^0.5 is 5.
    float lo = 40.0f * powf(25.0f, eq_knob_from_value(3, from_bits(raw[3])));
    float hi = 600.0f * powf(25.0f, eq_knob_from_value(4, from_bits(raw[4])));
    // The two ranges overlap between 600 and 1000 Hz. With low at 1000 and high at 600, both
    // become 600, so the crossovers cannot change places.
    if (lo > hi) lo = hi;
    s->low_hz = lo;
    s->high_hz = hi;
    memcpy(s->seen, raw, sizeof s->seen);
    s->computed = 1;
}

// The EQ part of one voice block (steps 3-10); the caller has rendered the block.
void voice_eq(uint64_t render, float* buf, int frames, int channels) {
    // Also bounds the stack copy below: dry holds k_eq_max_block frames of two channels, so a
    // longer block is left as it came in.
    if (frames < 1 || frames > k_eq_max_block || !buf) return;
    const uint64_t owner = *reinterpret_cast<const uint64_t*>(render - eq_off::owner_from_render);
    if (!owner) return;
    const uint64_t params = *reinterpret_cast<const uint64_t*>(owner + eq_off::params);
    if (!params) return;
    const uint64_t voice = render - eq_off::voice_from_render;
    const uint32_t start = *reinterpret_cast<const uint32_t*>(render + eq_off::start_word);
    uint32_t raw[5];
    for (int i = 0; i < 5; i++) raw[i] = *reinterpret_cast<const uint32_t*>(params + k_eq_param_off[i]);
    const uint32_t centre = bits(0.375f);
    // The EQ passes when the setting is off, the bypass is set, or all three gain words hold
    // exactly 0.375; the crossover words play no part in that choice.
    const bool pass = !settings_kill_eq() || g_bypass.load(std::memory_order_relaxed) ||
                      (raw[0] == centre && raw[1] == centre && raw[2] == centre);
    // A passing voice only looks up its slot, so voices that never need the EQ do not use up the
    // table.
    eq_voice_slot* s = find_slot(voice, !pass);
    if (!s) return;
    if (pass) {
        // An active voice that turns flat is not dropped while it sounds: its gains ramp to 1 and
        // it keeps running until the start word is 0 or the owner changes. Leaving the filters at
        // once could jump from their output to the raw signal.
        if (!s->active) return;
        if (start == 0 || s->owner != owner) {
            s->active = 0;
            return;
        }
    }
    compute_targets(s, raw);
    float target[3] = {1.0f, 1.0f, 1.0f};
    bool fade = false;
    if (!pass) {
        memcpy(target, s->target, sizeof target);
        // True for a slot that is not active, a voice that is starting (start word 0) and a voice
        // address now used by another owner. Old filter state must not leak into any of these.
        const bool fresh = !(s->active && start != 0 && s->owner == owner);
        if (fresh) {
            eq_reset(&s->xo);
            // With cur equal to target the gain step is zero, so a fresh voice begins at its final
            // gains instead of sweeping from stale ones.
            memcpy(s->cur, target, sizeof target);
            s->owner = owner;
            s->active = 1;
            // A nonzero start word means the voice was already sounding without the EQ, so this
            // block blends from dry to filtered; a voice at its start has nothing to blend from.
            fade = start != 0;
        }
    }
    eq_design(&s->xo, s->low_hz / 44100.0f, s->high_hz / 44100.0f);
    float dry[2 * k_eq_max_block];
    const int n = frames * channels;
    if (fade) memcpy(dry, buf, sizeof(float) * n);
    for (int c = 0; c < channels; c++) eq_run_channel(&s->xo, c, buf + c, channels, frames, s->cur, target);
    eq_tidy(&s->xo);
    if (fade) {
        for (int k = 0; k < frames; k++) {
            // t runs from 1/frames to exactly 1: with 64 frames the first keeps 63/64 of the dry
            // signal and the last is fully filtered, so the next block needs no blend.
            const float t = (float)(k + 1) / (float)frames;
            for (int c = 0; c < channels; c++) {
                float& y = buf[k * channels + c];
                const float d = dry[k * channels + c];
                y = d + t * (y - d);
            }
        }
    }
    // The end gains become the next block's start, so the ramps join up. It must wait until each
    // channel has ramped from the same cur.
    memcpy(s->cur, target, sizeof target);
}

// Shared body of both voice redirects. The host renders first, then the stereo stage gets the
// buffer, the EQ filters it in place, and the spectrum is fed last so that it shows the filtered
// sound. The host's result is returned unchanged.
uint64_t voice_hook(uint64_t render, float* buf, uint64_t frames, uint64_t a3, uint64_t a4,
                    uint64_t a5, uint64_t a6, uint64_t a7, int channels) {
    const uint64_t r = g_eq.render ? g_eq.render(render, buf, frames, a3, a4, a5, a6, a7) : 0;
    const int n = (int)(int32_t)frames;
    if (channels == 2 && stereo_voice_block)
        stereo_voice_block(render - eq_off::voice_from_render, buf, n);
    if (render > k_peek_null_limit) {
        voice_eq(render, buf, n, channels);
        if (n >= 1 && n <= k_eq_max_block && buf) {
            const uint64_t owner =
                *reinterpret_cast<const uint64_t*>(render - eq_off::owner_from_render);
            const uint32_t start = *reinterpret_cast<const uint32_t*>(render + eq_off::start_word);
            eq_vis_feed_voice(owner, render - eq_off::voice_from_render, start, buf, n,
                              channels == 2);
        }
    }
    return r;
}

int selected_pad() {
    const uint64_t setter = context_setter_object();
    const uint64_t ctx = setter ? zov_peek_ptr(setter + eq_off::setter_context) : 0;
    return ctx ? (int)zov_peek_u32(ctx + eq_off::context_pad, (uint32_t)-1) : -1;
}

void set_job(void*) {
    eq_set_entry taken[k_set_queue];
    int n = 0;
    {
        zov_guard hold(g_queue_lock);
        // Cleared in the same locked section that empties the queue: a write posted later finds 0
        // and posts a new job, while one posted earlier is already in taken.
        g_job_pending = 0;
        for (eq_set_entry& e : g_queue) {
            if (!e.id) continue;
            taken[n++] = e;
            e.id = 0;
        }
    }
    // The lock is free again here, so host code that runs during a write can call eq_set_post
    // without deadlocking.
    const uint64_t setter = context_setter_object();
    for (int i = 0; i < n; i++) {
        const int id = taken[i].id;
        const float value = taken[i].value;
        if (!setter || !g_eq.set_param) continue;
        const int pad = selected_pad();
        // The host writes to the pad selected now: a write meant for another pad is dropped.
        if (pad != taken[i].pad) {
            zov_log("eq: pad changed (%d -> %d) -- id %d not written\n", taken[i].pad, pad, id);
            continue;
        }
        uint64_t history = 0;
        // The undo history is read only from an object whose first word is the expected vtable;
        // otherwise history stays 0 and the write goes ahead without an undo step.
        if (zov_peek_ptr(setter) == g_eq.base + eq_off::setter_vtable)
            history = zov_peek_ptr(setter + 40);
        const char* label = nullptr;
        switch (id) {
        case 612: label = "Stereo"; break;
        case 613: label = "EQ High X"; break;
        case 614: label = "EQ Low X"; break;
        case 617: label = "EQ Low"; break;
        case 618: label = "EQ Mid"; break;
        case 619: label = "EQ High"; break;
        default: break;
        }
        if (label && history && pad >= 0 && pad < 128 && g_eq.undo_begin && g_eq.undo_end &&
            g_eq.string_assign) {
            char padl[8], name[32];
            // Sixteen pads to a bank: pad 17 becomes B02 and pad 127 becomes H16.
            snprintf(padl, sizeof padl, "%c%02d", 'A' + pad / 16, pad % 16 + 1);
            undo_name(name, sizeof name, label, padl);
            host_string hn, hd;
            memset(&hn, 0, sizeof hn);
            memset(&hd, 0, sizeof hd);
            g_eq.string_assign(&hn, name, 0, 0, 0, 0, 0, 0);
            g_eq.string_assign(&hd, "", 0, 0, 0, 0, 0, 0);
            // The guard spans the write: it is taken before set_param and handed to undo_end after
            // it, so the change falls inside the named step.
            host_undo_scope guard = g_eq.undo_begin(history, &hn, &hd);
            if (g_eq.release) {
                g_eq.release(&hn);
                g_eq.release(&hd);
            }
            g_eq.set_param(setter, (uint32_t)id, value);
            g_eq.undo_end(&guard);
        } else {
            g_eq.set_param(setter, (uint32_t)id, value);
        }
    }
}

void erase_job(void* data) {
    const int id = (int)*static_cast<uint64_t*>(data);
    const uint64_t eraser = context_eraser_object();
    if (!eraser || !g_eq.erase_dialog) return;
    if (!g_names_set.exchange(1, std::memory_order_acq_rel) && g_eq.eraser_table &&
        g_eq.table_lookup && g_eq.string_assign) {
        const uint64_t table = g_eq.eraser_table(eraser);
        static const struct {
            int id;
            const char* label;
        } names[] = {{617, "EQ Low"},   {618, "EQ Mid"},    {619, "EQ High"},
                     {614, "EQ Low X"}, {613, "EQ High X"}, {612, "Stereo"}};
        if (table)
            for (const auto& n : names) {
                const uint64_t entry = g_eq.table_lookup(table, (uint32_t)n.id);
                if (entry) g_eq.string_assign(reinterpret_cast<void*>(entry + 8), n.label, 0, 0, 0, 0, 0, 0);
            }
    }
    // Ids 1178 and 1182 get their text through eq_eunknown_hook instead of the table. The override
    // must be set before the dialog call and cleared after it, or the hook would go on replacing
    // later texts.
    g_name_override.store(id == 1178 ? "Tail Length" : id == 1182 ? "Tail Start" : nullptr,
                          std::memory_order_release);
    g_eq.erase_dialog(eraser + 8, (uint32_t)id);
    g_name_override.store(nullptr, std::memory_order_release);
    zov_log("eq: erase dialog id %d\n", id);
}

void post(void (*invoker)(void*), uint64_t a) {
    ui_job job{{a, 0}, zov_job_copy, invoker};
    g_eq.ui_post(&job);
}
} // namespace

void eq_init(uint64_t base) {
    // The pointers are filled before the call sites are redirected: a hook can run as soon as its
    // site is patched, and voice_hook without g_eq.render would return 0 with nothing rendered.
    g_eq.base = base;
    g_eq.ui_post = at<host_ui_post_fn>(base, eq_off::ui_post);
    g_eq.undo_begin = at<host_undo_begin_fn>(base, eq_off::undo_begin);
    g_eq.undo_end = at<host_undo_end_fn>(base, eq_off::undo_end);
    g_eq.release = at<host_release_fn>(base, eq_off::release);
    g_eq.set_param = at<eq_set_fn>(base, eq_off::set_param);
    g_eq.erase_dialog = at<erase_dialog_fn>(base, eq_off::erase_dialog);
    g_eq.eraser_table = at<table_fn>(base, eq_off::eraser_table);
    g_eq.table_lookup = at<lookup_fn>(base, eq_off::table_lookup);
    g_eq.string_assign = at<assign_fn>(base, eq_off::string_assign);
    g_eq.render = at<render_fn>(base, eq_off::voice_render);
    install_call_redirect(base + eq_off::site_eunknown, base + eq_off::string_assign,
                          reinterpret_cast<void*>(&eq_eunknown_hook), "eq_eunknown");
    const uint64_t render = base + eq_off::voice_render;
    install_call_redirect(base + eq_off::site_stereo_a, render,
                          reinterpret_cast<void*>(&eq_voice_stereo_hook), "eq");
    install_call_redirect(base + eq_off::site_stereo_b, render,
                          reinterpret_cast<void*>(&eq_voice_stereo_hook), "eq");
    install_call_redirect(base + eq_off::site_mono_a, render,
                          reinterpret_cast<void*>(&eq_voice_mono_hook), "eq");
    install_call_redirect(base + eq_off::site_mono_b, render,
                          reinterpret_cast<void*>(&eq_voice_mono_hook), "eq");
}

uint64_t eq_voice_stereo_hook(uint64_t render, float* buffer, uint64_t frames, uint64_t a3,
                              uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    return voice_hook(render, buffer, frames, a3, a4, a5, a6, a7, 2);
}

uint64_t eq_voice_mono_hook(uint64_t render, float* buffer, uint64_t frames, uint64_t a3,
                            uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    return voice_hook(render, buffer, frames, a3, a4, a5, a6, a7, 1);
}

uint64_t eq_eunknown_hook(void* dst, const char* text, uint64_t a2, uint64_t a3, uint64_t a4,
                          uint64_t a5, uint64_t a6, uint64_t a7) {
    const char* o = g_name_override.load(std::memory_order_acquire);
    if (!g_eq.string_assign) return 0;
    return g_eq.string_assign(dst, o ? o : text, a2, a3, a4, a5, a6, a7);
}

uint64_t eq_current_program() {
    const uint64_t setter = context_setter_object();
    if (!setter) return 0;
    const uint64_t ctx = zov_peek_ptr(setter + eq_off::setter_context);
    return ctx ? zov_peek_ptr(ctx + eq_off::context_program) : 0;
}

uint64_t eq_pad_instr(int n) {
    const uint64_t program = eq_current_program();
    if (!program) return 0;
    if (n < 0) n = selected_pad();
    if (n < 0) return 0;
    const uint64_t begin = zov_peek_ptr(program + eq_off::program_pads_begin);
    const uint64_t end = zov_peek_ptr(program + eq_off::program_pads_end);
    if (!begin || !end) return 0;
    // The list holds 8-byte pointers, so pad 3 lies at begin + 24. The end check turns away pads
    // beyond the program's list before the entry is read.
    const uint64_t place = begin + 8 * (uint64_t)n;
    if (place >= end) return 0;
    return zov_peek_ptr(place);
}

uint64_t eq_current_instr() { return eq_pad_instr(-1); }

uint64_t eq_current_params() {
    const uint64_t instr = eq_current_instr();
    return instr ? zov_peek_ptr(instr + eq_off::params) : 0;
}

void eq_set_post(int id, float value) {
    if (!g_eq.ui_post || !context_setter_object()) {
        zov_log("eq: not ready\n");
        return;
    }
    if (id == 0) return; // 0 marks a free entry
    const int pad = selected_pad();
    bool queued = false, post_job = false;
    {
        zov_guard hold(g_queue_lock);
        eq_set_entry* e = nullptr;
        // A waiting write for the same id and pad is overwritten, so a fast knob turn takes one
        // entry and keeps only its newest value. A free entry is sought only when there is no
        // match.
        for (eq_set_entry& q : g_queue)
            if (q.id == id && q.pad == pad) e = &q;
        for (int i = 0; !e && i < k_set_queue; i++)
            if (!g_queue[i].id) e = &g_queue[i];
        if (e) {
            e->id = id;
            e->pad = pad;
            e->value = value;
            queued = true;
            post_job = !g_job_pending;
            g_job_pending = 1;
        }
    }
    if (!queued) {
        zov_log("eq: set queue full -- id %d dropped\n", id);
        return;
    }
    // Posted after the lock is released, so the host's post function never runs under
    // g_queue_lock.
    if (post_job) post(set_job, 0);
}

void eq_erase_post(int id) {
    if (!g_eq.ui_post || !context_eraser_object()) return;
    post(erase_job, (uint64_t)(uint32_t)id);
}

void eq_bypass_set(int flag) { g_bypass.store(flag ? 1 : 0, std::memory_order_release); }
int eq_bypass() { return g_bypass.load(std::memory_order_acquire); }

void eq_dump() {
    const uint64_t params = eq_current_params();
    if (!params) {
        zov_log("eq: no params\n");
        return;
    }
    static const struct {
        int id;
        uint64_t off;
    } ids[] = {{514, 0x498},  {552, 0xb0},   {617, 0x2d10}, {618, 0x2d68},
               {619, 0x2dc0}, {614, 0x29f8}, {613, 0x29a0}, {612, 0x28f0}};
    for (const auto& i : ids) {
        float v;
        if (zov_peek_mem(params + i.off, &v, 4) != 0) v = -1.0f;
        zov_log("eq: id %d = %.4f\n", i.id, v);
    }
}

eq_voice_slot* eq_slot_of(uint64_t voice) { return find_slot(voice, false); }

void eq_log_audio_notes() {
    int raised = 1;
    if (g_full.compare_exchange_strong(raised, 2, std::memory_order_acq_rel))
        zov_log("eq: voice table full -- EQ off for new voices\n");
}

void eq_reset_for_test() {
    for (eq_voice_slot& s : g_slots) {
        s.key.store(0);
        s.owner = 0;
        s.active = 0;
        eq_reset(&s.xo);
        // Clearing computed and active is enough to discard seen, target and cur: the next use
        // recomputes the first two and, as a fresh voice, overwrites cur.
        s.computed = 0;
    }
    {
        zov_guard hold(g_queue_lock);
        for (eq_set_entry& e : g_queue) e = eq_set_entry{};
        g_job_pending = 0;
    }
    g_full.store(0);
    g_bypass.store(0);
    g_names_set.store(0);
    g_name_override.store(nullptr);
}
