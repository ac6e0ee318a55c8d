// Color Comp binding: the stock screen shows the master's insert; a wish from Pad Mix points it at
// a track's or a submix's Color Comp until that insert goes away or the host re-points it.
#include "padmix/colorcomp.h"

#include "core/hostcall.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "padmix/insert.h"
#include "effects/fxdump.h"
#include "effects/knobfx.h"
#include "files/sidecar.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>


namespace {

using show_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
using dtor_fn = uint64_t (*)(uint64_t);
using meter_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
using count_fn = uint32_t (*)(uint64_t);
using effect_fn = uint64_t (*)(uint64_t, uint32_t);
using chmeter_fn = uint64_t (*)(uint64_t, uint32_t);
using ref_fn = void (*)(uint64_t);
using model_fx_fn = void (*)(uint64_t, uint64_t);
using model_prog_fn = void (*)(uint64_t, uint64_t);
using post_fn = void (*)(const ui_job*);

// The wish and the binding are separate. `wanted` holds the program asked for, with 0 for the
// stock view, and only a show turns it into a binding. `bound` and `bound_fx` are set together in
// colorcomp_show_after and cleared together in unbind. `taken` records that references on the
// bound program's meters are held. update_label publishes `label`, `gate`, `shown_copy` and
// `counter` for colorcomp_label, colorcomp_gate and colorcomp_tick.
struct cc_state {
    uint64_t base;
    show_fn show;
    dtor_fn dtor;
    meter_fn meter;
    count_fn count;
    effect_fn effect;
    chmeter_fn chmeter;
    ref_fn take, release;
    model_fx_fn set_fx;
    model_prog_fn set_prog;
    post_fn post; // kept only when every wrap is placed: the module's on switch
    colorcomp_peers peers;
    std::atomic<int> inited;
    // Written by the host's message thread and the UI thread: atomics, so neither reads a torn
    // or stale word.
    std::atomic<uint64_t> wanted, bound, bound_fx, last_screen;
    std::atomic<int> shown, taken;
    std::atomic<long> message_tid;
    std::atomic<int> shown_copy, gate, counter;
    // Keeps tick jobs from piling up: colorcomp_tick posts only when it finds the mark clear.
    ui_once tick_posted;
    // Guarded by g_label_lock; the same 12 bytes as the text update_label builds.
    char label[12];
};
cc_state g;
pthread_mutex_t g_label_lock = PTHREAD_MUTEX_INITIALIZER;

long tid() { return (long)syscall(SYS_gettid); }
bool on() { return g.post != nullptr; }

uint64_t master() {
    if (g.peers.master) return g.peers.master();
    return knobfx_master();
}
uint64_t submix(int i) {
    if (g.peers.submix) return g.peers.submix(i);
    return knobfx_submix(i);
}
int submix_count() {
    if (g.peers.submix_count) return g.peers.submix_count();
    return knobfx_submix_count();
}
int drum_tracks(uint64_t* t) {
    if (g.peers.drum_tracks) return g.peers.drum_tracks(t);
    return padroute_drum_tracks(t);
}
// Takes the first answer among the peer, perffx_cscreen where it is linked, and the screen last
// seen by the show wrap. The result counts only while its first word is the screen's vtable, so
// callers must expect 0.
uint64_t cscreen() {
    uint64_t s = g.peers.cscreen ? g.peers.cscreen() : perffx_cscreen ? perffx_cscreen() : 0;
    if (!s) s = g.last_screen;
    return s && zov_peek_ptr(s) == g.base + cc_off::screen_vt ? s : 0;
}
bool is_cscreen(uint64_t o) { return o && zov_peek_ptr(o) == g.base + cc_off::screen_vt; }
uint64_t screen_model(uint64_t s) { return zov_peek_ptr(s + cc_off::screen_model); }
// The meter object is found through the screen and checked by its vtable, because callers write
// into it at fixed offsets.
uint64_t meter_object(uint64_t s) {
    const uint64_t m = zov_peek_ptr(s + cc_off::screen_meter);
    return m && zov_peek_ptr(m) == g.base + cc_off::meter_vt ? m : 0;
}
// Writes without a check of its own: the address must come from an object that has already been
// verified, as meter_object does.
void put(uint64_t at, uint64_t v) { memcpy(reinterpret_cast<void*>(at), &v, 8); }

uint64_t chain_of(uint64_t program) { return program ? zov_peek_ptr(program + cc_off::program_chain) : 0; }
// The lowest slot wins: with Color Comps in slots 1 and 3, slot 1's effect is returned. The count
// is taken as signed, so a negative one ends the search at once.
uint64_t first_cc(uint64_t program) {
    const uint64_t chain = chain_of(program);
    if (!chain || !g.count || !g.effect) return 0;
    const int n = (int)(int32_t)g.count(chain);
    for (int s = 0; s < n; s++) {
        const uint64_t fx = g.effect(chain, (uint32_t)s);
        if (fx && knobfx_perf_of(padmix_fx_uid(fx)) == 3) return fx;
    }
    return 0;
}
uint64_t channel_meter(uint64_t program, int ch) {
    return program && g.chmeter ? g.chmeter(program + cc_off::program_meters, (uint32_t)ch) : 0;
}
// Reference count of one channel's meter, or -1 when there is no meter or it can't be read. Used
// for the log only.
int refs(uint64_t program, int ch) {
    const uint64_t m = channel_meter(program, ch);
    return m ? (int)zov_peek_u32(m + 32, (uint32_t)-1) : -1;
}

// Points the screen back at the master and forgets the binding. With `release` set it first gives
// back the meter references; the destructor wrap passes 0 because those meters go with the chain.
// Without a valid screen the host objects are left alone and only references and state are
// settled.
void unbind(int release) {
    if (!g.bound) return;
    // `taken` pairs this loop with the take loop in colorcomp_show_after: the same four channels,
    // once per binding.
    if (release && g.taken && g.release)
        for (int ch = 0; ch < 4; ch++) {
            const uint64_t m = channel_meter(g.bound, ch);
            if (m) g.release(m);
        }
    g.taken = 0;
    const uint64_t s = cscreen();
    const uint64_t mo = s ? meter_object(s) : 0;
    if (mo) {
        put(mo + 128, 0);
        put(mo + 120, master());
    }
    const uint64_t model = s ? screen_model(s) : 0;
    if (model) {
        // The model's effect holder starts at +40, and the effect shown is read back at +0x48,
        // which is 32 bytes into it.
        if (g.set_fx) g.set_fx(model + 40, 0);
        if (g.set_prog) g.set_prog(model, master());
    }
    // Cleared last, since the release loop above still needs the bound program to find its meters.
    g.bound = g.bound_fx = 0;
}

// Rebuilds the text outside the lock, which then covers just the copy. A bound third track gives
// "T03" as long as the model still shows the bound effect; if the host has re-pointed it, the text
// is empty and the gate closes. The counter goes up on each call, even when the text is the same.
void update_label() {
    char text[12] = {};
    int valid = 0;
    const uint64_t s = cscreen();
    if (g.shown && s) {
        const uint64_t model = screen_model(s);
        if (g.bound && model && zov_peek_ptr(model + 0x48) == g.bound_fx)
            valid = colorcomp_target_label(g.bound, text);
        else if (!g.bound && sidecar_row(3) == 2)
            valid = snprintf(text, sizeof text, "Hidden") > 0;
        if (!valid) text[0] = 0;
    }
    {
        zov_guard lock(g_label_lock);
        memcpy(g.label, text, sizeof text);
    }
    g.gate.store(valid ? 1 : 0);
    g.shown_copy.store(g.shown);
    g.counter.fetch_add(1);
}

void log_state(const char* reason) {
    const uint64_t s = cscreen();
    const uint64_t model = s ? screen_model(s) : 0;
    const uint64_t mo = s ? meter_object(s) : 0;
    const uint64_t m = master();
    zov_log("colorcomp: %s: screen %p shown %d h+0x48 %p (master cc %p) meter %p prog %p fx %p, "
            "sel %p bound %p fx %p, master refs %d/%d, bound refs %d/%d\n",
            reason, (void*)s, g.shown.load(), (void*)(model ? zov_peek_ptr(model + 0x48) : 0),
            (void*)first_cc(m), (void*)mo, (void*)(mo ? zov_peek_ptr(mo + 120) : 0),
            (void*)(mo ? zov_peek_ptr(mo + 128) : 0), (void*)g.wanted.load(), (void*)g.bound.load(),
            (void*)g.bound_fx.load(), m ? refs(m, 0) : -1, m ? refs(m, 3) : -1,
            g.taken ? refs(g.bound, 0) : -1, g.taken ? refs(g.bound, 3) : -1);
}

// Hide, then show, through the stock pointer. The wrap's own part is not run, so `shown`, `wanted`
// and the binding stay as the caller left them.
void reshow(uint64_t s) {
    if (!s || !g.show) return;
    g.show(s, 0, 0, 0, 0, 0);
    g.show(s, 1, 0, 0, 0, 0);
}

// Does not test g.post: callers check on() first. The two words travel inside the job, so nothing
// they hold has to outlive the caller's stack.
void post(void (*fn)(void*), uint64_t a, uint64_t b) {
    ui_job job{{a, b}, zov_job_copy, fn};
    g.post(&job);
}

void tick_job(void*) {
    // Stands before the early return, so a tick that finds no screen passes through it as well.
    ui_once_begin(g.tick_posted);
    const uint64_t s = cscreen();
    if (!s || !g.shown) return;
    const uint64_t model = screen_model(s);
    // The host has put another effect on the screen, or the model is gone. The wish is dropped
    // together with the binding, otherwise the next show would bind the old target again.
    if (g.bound && (!model || zov_peek_ptr(model + 0x48) != g.bound_fx)) {
        unbind(1);
        g.wanted = 0;
        reshow(s);
        log_state("stock re-pointed the screen, back to master");
    }
    update_label();
}

// Track and slot count from 1. Slot 0 becomes -1 after the subtraction, which makes
// padmix_track_add choose a free slot; a failed add is logged as slot 0.
void ccadd_job(void* data) {
    int a, b;
    memcpy(&a, data, 4);
    memcpy(&b, static_cast<char*>(data) + 4, 4);
    uint64_t tracks[k_drum_tracks_max] = {};
    const int n = drum_tracks(tracks);
    const uint64_t program =
        a >= 1 && a <= n ? zov_peek_ptr(tracks[a - 1] + cc_off::track_program) : 0;
    const int id = (int)padmix_effect_id(k_uid_color_comp);
    if (!program || !id) {
        zov_log("colorcomp: ccadd %d %d refused (prog %p, id %d)\n", a, b, (void*)program, id);
        return;
    }
    const int slot = padmix_track_add(program, id, b - 1);
    zov_log("colorcomp: ccadd track %d slot %d -> %d, fx %p\n", a, b, slot + 1,
            (void*)first_cc(program));
}

void cclog_job(void*) { log_state("cclog"); }

template <typename T> T at(uint64_t off) { return reinterpret_cast<T>(g.base + off); }

// Fills in what init and the test attach share. Show, destructor, meter and post are left to the
// callers, because init gets the first three from the wraps and the tests take them straight from
// the image.
void fill(uint64_t base) {
    g.base = base;
    g.count = at<count_fn>(host_off::insert_count);
    g.effect = at<effect_fn>(host_off::insert_effect);
    g.chmeter = at<chmeter_fn>(cc_off::channel_meter);
    g.take = at<ref_fn>(cc_off::meter_take);
    g.release = at<ref_fn>(cc_off::meter_release);
    g.set_fx = at<model_fx_fn>(cc_off::model_effect);
    g.set_prog = at<model_prog_fn>(cc_off::model_program);
}

} // namespace

// A zero base returns before the exchange, so a later call with a real base still gets its turn.
// After that the module is set up once, and a failed attempt is not repeated.
void colorcomp_init(uint64_t base) {
    if (!base || g.inited.exchange(1)) return;
    fill(base);
#if defined(__aarch64__)
    void* const show_handler = reinterpret_cast<void*>(colorcomp_show_entry);
    void* const meter_handler = reinterpret_cast<void*>(colorcomp_meter_entry);
#else
    void* const show_handler = reinterpret_cast<void*>(colorcomp_show_hook);
    void* const meter_handler = reinterpret_cast<void*>(colorcomp_meter_hook);
#endif
    void* s = zov_hook_wrap(base + cc_off::show, show_handler, "colorcomp_show");
    void* d = zov_hook_wrap(base + cc_off::insdtor, reinterpret_cast<void*>(colorcomp_insdtor_hook),
                            "colorcomp_insdtor");
    void* m = zov_hook_wrap(base + cc_off::meter, meter_handler, "colorcomp_meter");
    if (!s || !d || !m) {
        zov_log("colorcomp: wrap failed (show %p, dtor %p, meter %p) -- off\n", s, d, m);
        return;
    }
    g.show = reinterpret_cast<show_fn>(s);
    g.dtor = reinterpret_cast<dtor_fn>(d);
    g.meter = reinterpret_cast<meter_fn>(m);
    colorcomp_show_stock_word = reinterpret_cast<uint64_t>(s);
    colorcomp_meter_stock_word = reinterpret_cast<uint64_t>(m);
    // Stored last: on() becomes true only when the stock pointers above are in place.
    g.post = at<post_fn>(cc_off::ui_post);
}

// The reset has to come first, since it also clears the base, the peers and the pointers set here.
// No wraps are placed; tests call the hooks directly.
void colorcomp_attach_for_test(uint64_t base, const colorcomp_peers* peers) {
    colorcomp_reset_for_test();
    fill(base);
    g.peers = peers ? *peers : colorcomp_peers{};
    g.show = at<show_fn>(cc_off::show);
    g.dtor = at<dtor_fn>(cc_off::insdtor);
    g.meter = at<meter_fn>(cc_off::meter);
    colorcomp_show_stock_word = reinterpret_cast<uint64_t>(g.show);
    colorcomp_meter_stock_word = reinterpret_cast<uint64_t>(g.meter);
    g.post = at<post_fn>(cc_off::ui_post);
    g.inited.store(1);
}

// Clears the state directly instead of through unbind, so no host object is touched and no meter
// reference is given back.
void colorcomp_reset_for_test() {
    g.base = 0;
    g.show = nullptr;
    g.dtor = nullptr;
    g.meter = nullptr;
    colorcomp_show_stock_word = colorcomp_meter_stock_word = 0;
    g.post = nullptr;
    g.peers = {};
    g.wanted = g.bound = g.bound_fx = g.last_screen = 0;
    g.shown = g.taken = 0;
    g.message_tid = 0;
    g.shown_copy.store(0);
    g.gate.store(0);
    g.counter.store(0);
    g.tick_posted.posted.store(0);
    memset(g.label, 0, sizeof g.label);
    g.inited.store(0);
}

uint64_t colorcomp_bound_program() { return g.bound; }
uint64_t colorcomp_wanted_program() { return g.wanted; }

// Records a wish without touching the screen; the binding follows at the next show. A wish for the
// master is stored as 0. The master is returned whether or not the module is on.
uint64_t colorcomp_want(uint64_t program) {
    const uint64_t m = master();
    if (on()) g.wanted = program == m ? 0 : program;
    return m;
}

// Leaving for another mode drops the wish only. An existing binding lasts until the next show or
// hide call unbinds it.
void colorcomp_mode_switch(uint32_t mode) {
    if (on() && mode != k_mode_color_comp) g.wanted = 0;
}

// Compares addresses without reading through `program`, so an outdated wish can be passed in.
// `out` needs 12 bytes and is left untouched when 0 is returned. Tracks are tried before submixes:
// index 4 gives "T05", submix index 2 gives "Sub 3".
int colorcomp_target_label(uint64_t program, char* out) {
    if (!program) return 0;
    uint64_t tracks[k_drum_tracks_max] = {};
    const int n = drum_tracks(tracks);
    for (int i = 0; i < n && i < k_drum_tracks_max; i++)
        if (tracks[i] && zov_peek_ptr(tracks[i] + cc_off::track_program) == program) {
            snprintf(out, 12, "T%02d", i + 1);
            return 1;
        }
    const int subs = submix_count() > 8 ? 8 : submix_count();
    for (int i = 0; i < subs; i++)
        if (submix(i) == program) {
            // `i` is at most 7 here, so the mask leaves the number as it is.
            snprintf(out, 12, "Sub %d", (i + 1) & 15);
            return 1;
        }
    return 0;
}

uint64_t colorcomp_show_stock_word, colorcomp_meter_stock_word;

uint64_t colorcomp_show_hook(uint64_t screen, uint64_t flag, uint64_t a2, uint64_t a3, uint64_t a4,
                             uint64_t a5) {
    const uint64_t r = g.show ? g.show(screen, flag, a2, a3, a4, a5) : 0;
    return colorcomp_show_after(screen, flag, a2, a3, a4, a5, r);
}

// Runs after stock for hides as well as shows. Each accepted call undoes the old binding first and
// makes a new one only for a show with a valid wish. Stock's result is passed through unchanged.
uint64_t colorcomp_show_after(uint64_t screen, uint64_t flag, uint64_t a2, uint64_t a3,
                              uint64_t a4, uint64_t a5, uint64_t r) {
    if (!on() || !is_cscreen(screen)) return r;
    if (g.peers.cscreen || perffx_cscreen) {
        const uint64_t known = g.peers.cscreen ? g.peers.cscreen() : perffx_cscreen();
        // Another screen object with the same vtable must not take over the binding. When no
        // screen is known yet, this one is accepted.
        if (known && known != screen) return r;
    }
    g.last_screen = screen;
    // Remembered for the destructor wrap, which changes the binding only on this thread.
    g.message_tid = tid();
    g.shown = (int)(flag & 1);
    // Comes before the new binding is stored, because it needs the old program to release its
    // meters. Showing the same target again therefore releases and takes once more, and the
    // references don't add up.
    unbind(1);
    if (g.shown && g.wanted) {
        char text[12];
        const uint64_t program = g.wanted;
        // A program that is no longer among the tracks or submixes is dropped here, before
        // anything is read through it.
        if (!colorcomp_target_label(program, text)) {
            g.wanted = 0;
        } else {
            if (program != master()) {
                const uint64_t fx = first_cc(program);
                const uint64_t model = screen_model(screen);
                // A target without a Color Comp leaves the screen on the master but keeps the
                // wish, so a later show can still bind it.
                if (fx && model) {
                    if (g.set_fx) g.set_fx(model + 40, fx);
                    // Set before the hide and show below, so that a meter call made during them
                    // already matches the bound effect.
                    g.bound = program;
                    g.bound_fx = fx;
                    if (g.take)
                        for (int ch = 0; ch < 4; ch++) {
                            const uint64_t m = channel_meter(program, ch);
                            if (m) g.take(m);
                        }
                    g.taken = 1;
                    // The stock screen rebuilds on the new effect only through a hide and a show.
                    g.show(screen, 0, a2, a3, a4, a5);
                    // Called through the stock pointer: going through the hook would undo the
                    // binding just made and start over.
                    g.show(screen, 1, a2, a3, a4, a5);
                }
            }
            log_state("show, bound");
        }
    }
    update_label();
    return r;
}

// Does its work before the stock destructor, while the chain can still be matched to the bound
// program. Other chains go straight to stock, and a call from a thread other than the one that
// last ran the show is only logged.
uint64_t colorcomp_insdtor_hook(uint64_t chain) {
    if (on() && g.bound && chain && chain == chain_of(g.bound)) {
        zov_log("colorcomp: bound Inserts %p dtor (tid %ld, message thread %ld)\n", (void*)chain,
                tid(), g.message_tid.load());
        if (tid() == g.message_tid) {
            // The program's meters go with the chain: nothing to give back.
            unbind(0);
            g.wanted = 0;
            if (g.shown) reshow(cscreen());
            update_label();
        }
    }
    return g.dtor ? g.dtor(chain) : 0;
}

uint64_t colorcomp_meter_hook(uint64_t screen, uint64_t effect, uint64_t a2, uint64_t a3,
                              uint64_t a4, uint64_t a5) {
    const uint64_t r = g.meter ? g.meter(screen, effect, a2, a3, a4, a5) : 0;
    return colorcomp_meter_after(screen, effect, a2, a3, a4, a5, r);
}

// Once stock has handled the bound effect, the meter object's program is set to the bound one
// again. Calls for other effects keep what stock wrote.
uint64_t colorcomp_meter_after(uint64_t screen, uint64_t effect, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t r) {
    if (!on() || !g.bound || effect != g.bound_fx || !is_cscreen(screen)) return r;
    const uint64_t mo = meter_object(screen);
    if (mo) put(mo + 120, g.bound);
    return r;
}

// Has to be called before the slot changes, since it looks for the bound effect still sitting
// there. Putting the same effect back keeps the binding. The program lives on, unlike in the
// destructor wrap, so the meter references are given back.
void colorcomp_slot_pre(uint64_t chain, int slot, uint64_t incoming) {
    if (!on() || !g.bound || !chain || chain != chain_of(g.bound) || slot < 0 || !g.effect) return;
    if (g.effect(chain, (uint32_t)slot) != g.bound_fx || incoming == g.bound_fx) return;
    unbind(1);
    g.wanted = 0;
    log_state("bound effect leaves its Program, reset to master");
    if (g.shown) reshow(cscreen());
    update_label();
}

int colorcomp_gate() { return on() && g.gate.load() ? 1 : 0; }

void colorcomp_tick() {
    if (!on() || !g.shown_copy.load()) return;
    // If ten ticks arrive before the job runs, one job is queued.
    if (g.tick_posted.posted.exchange(1)) return;
    post(tick_job, 0, 0);
}

// Returns the counter even without a buffer, so a caller can poll for changes cheaply. Text longer
// than the buffer is cut and still terminated.
int colorcomp_label(char* buffer, int size) {
    if (buffer && size > 0) {
        zov_guard lock(g_label_lock);
        snprintf(buffer, (size_t)size, "%s", g.label);
    }
    return g.counter.load();
}

// Returns 1 when a job was posted, not when it succeeded: the outcome is found in the log.
int colorcomp_cmd(const char* word, int a, int b, int count) {
    if (!word) return 0;
    if (!strcmp(word, "ccadd") && count >= 3) {
        if (!on()) return 0;
        // `a` goes in the low half and `b` in the high half, the order ccadd_job unpacks: 2 and 1
        // give 0x100000002. The casts to 32 bits keep a negative `a` from spilling into `b`.
        uint64_t w = (uint32_t)a | (uint64_t)(uint32_t)b << 32;
        post(ccadd_job, w, 0);
        return 1;
    }
    if (!strcmp(word, "cclog")) {
        if (!on()) return 0;
        post(cclog_job, 0, 0);
        return 1;
    }
    return 0;
}
