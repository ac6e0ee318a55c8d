// Chord tones and voice keeping: pad tone records filled during 16 Levels pad plays, and the
// voice release that lets go only the voices of the releasing tone or pad chord.
#include "sampling/keyschord.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/thread.h"

#include <atomic>
#include <cstring>
#include <unistd.h>

namespace {
using fn8 = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t);
using fn16l = uint64_t (*)(uint64_t, uint64_t, float, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t, uint64_t);

struct kc_state {
    std::atomic<uint64_t> base{0};
    std::atomic<int> started{0};
    std::atomic<int> enabled{0};
    std::atomic<int> off_placed{0};
    std::atomic<fn8> rel{nullptr}, voice{nullptr}, off{nullptr}, held{nullptr}, mods{nullptr};
    std::atomic<fn16l> play16{nullptr};
    std::atomic<uint32_t> filtered{0}, live{0}, kept{0}, off16{0};
};
kc_state g;

// Records are written by the thread that plays the pad and read by the release paths; the count
// is published after the tone it covers.
struct pad_record {
    std::atomic<uint32_t> count;
    kchord_tone tones[8];
};
pad_record g_pads[16];
thread_local uint64_t t_test_caller = 0;

uint64_t caller_off(uint64_t ra) {
    return t_test_caller ? t_test_caller : zov_strip_pac(ra) - g.base.load();
}

uint32_t count_of(int pad) {
    const uint32_t n = g_pads[pad].count.load(std::memory_order_acquire);
    return n > 8 ? 0 : n;
}

void append(int pad, uint64_t event) {
    pad_record& r = g_pads[pad];
    const uint32_t n = count_of(pad);
    if (n >= 8) return;
    memcpy(r.tones[n].b, reinterpret_cast<const uint8_t*>(event + 20), k_tone_bytes);
    r.count.store(n + 1, std::memory_order_release);
}

bool same(const kchord_tone& a, const uint8_t* b) { return memcmp(a.b, b, k_tone_bytes) == 0; }

bool in_list(const kchord_tone* list, uint32_t n, const uint8_t* tone) {
    for (uint32_t i = 0; i < n; i++)
        if (same(list[i], tone)) return true;
    return false;
}

// A tone some pad other than `live` holds in its record.
bool other_pad_has(int live, const uint8_t* tone) {
    for (int p = 0; p < 16; p++) {
        if (p == live) continue;
        const uint32_t n = count_of(p);
        if (n >= 1 && in_list(g_pads[p].tones, n, tone)) return true;
    }
    return false;
}

uint64_t plain_release(fn8 stock, uint64_t obj, uint64_t a, uint64_t b, uint64_t c, uint64_t note,
                       uint64_t a5, uint64_t a6, uint64_t a7) {
    pad_play_context* x = pad_play_ctx();
    const uint32_t saved = x->kc_filter_mode;
    x->kc_filter_mode = 0;
    const uint64_t r = stock(obj, a, b, c, note, a5, a6, a7);
    x->kc_filter_mode = saved;
    return r;
}

void* stats_thread(void*) {
    keyschord_stats last{};
    for (;;) {
        usleep(500000);
        const keyschord_stats s = keyschord_stats_now();
        if (memcmp(&s, &last, sizeof s) != 0) {
            zov_log("kchord: filtered releases=%u live=%u voices kept=%u (16L note-offs %d)\n",
                    s.filtered, s.live, s.kept, (int)s.off16);
            last = s;
        }
    }
    return nullptr;
}
} // namespace

int keyschord_tone_tune(const kchord_tone& t) { return (t.b[0] & 1) ? (int)t.b[2] - 120 : 1000; }

void keyschord_add_tone(uint64_t event) {
    const pad_play_context* x = pad_play_ctx();
    if (!event || !g.enabled.load() || !x->kc_live || !x->kc_press) return;
    if (x->kc_live_pad < 0 || x->kc_live_pad > 15) return;
    append(x->kc_live_pad, event);
}

int keyschord_live(int* pad, int* press) {
    const pad_play_context* x = pad_play_ctx();
    if (!g.enabled.load() || !x->kc_live) return 0;
    if (pad) *pad = x->kc_live_pad;
    if (press) *press = (int)x->kc_press;
    return 1;
}

int keyschord_pad_tunes(int pad, int* out, int max) {
    if (!g.enabled.load() || pad < 0 || pad > 15 || !out || max <= 0) return 0;
    const int n = (int)count_of(pad) < max ? (int)count_of(pad) : max;
    for (int i = 0; i < n; i++) out[i] = keyschord_tone_tune(g_pads[pad].tones[i]);
    return n;
}

int keyschord_off_tune(int* tune) {
    const pad_play_context* x = pad_play_ctx();
    if (!x->kc_releasing) return 0;
    if (tune) *tune = keyschord_tone_tune(x->kc_tone);
    return 1;
}

int keyschord_keep_owner() {
    if (!g.enabled.load()) return 0;
    pad_play_ctx()->kc_keep = 1;
    return 1;
}

uint64_t kchord_16l_hook(uint64_t obj, uint64_t pad, float velocity, uint64_t a2, uint64_t a3,
                         uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    const uint64_t ra = (uint64_t)__builtin_return_address(0);
    const fn16l stock = g.play16.load();
    if (!stock) return 0;
    const uint64_t off = caller_off(ra);
    if (off == kchord_off::untracked_ra[0] || off == kchord_off::untracked_ra[1])
        return stock(obj, pad, velocity, a2, a3, a4, a5, a6, a7);
    pad_play_context* x = pad_play_ctx();
    const uint32_t s_live = x->kc_live, s_press = x->kc_press, s_pending = x->kc_pending;
    const int32_t s_pad = x->kc_live_pad;
    const int p = (int)(int32_t)pad;
    const bool press = velocity > 0.0f;
    x->kc_live = 1;
    x->kc_press = press;
    x->kc_live_pad = p;
    x->kc_pending = 1;
    if (press && p >= 0 && p <= 15) g_pads[p].count.store(0, std::memory_order_release);
    const uint64_t r = stock(obj, pad, velocity, a2, a3, a4, a5, a6, a7);
    if (!press && p >= 0 && p <= 15) g_pads[p].count.store(0, std::memory_order_release);
    x->kc_live = s_live;
    x->kc_press = s_press;
    x->kc_live_pad = s_pad;
    x->kc_pending = s_pending;
    return r;
}

uint64_t kchord_mods_hook(uint64_t levels, uint64_t pad, uint64_t event, uint64_t a3, uint64_t a4,
                          uint64_t a5, uint64_t a6, uint64_t a7) {
    const fn8 stock = g.mods.load();
    const uint64_t r = stock ? stock(levels, pad, event, a3, a4, a5, a6, a7) : 0;
    const pad_play_context* x = pad_play_ctx();
    const int p = (int)(int32_t)pad;
    if (x->kc_live && x->kc_press && x->kc_live_pad == p && event && p >= 0 && p <= 15)
        append(p, event);
    return r;
}

uint64_t kchord_off_hook(uint64_t obj, uint64_t a, uint64_t b, uint64_t note, uint64_t a4,
                         uint64_t a5, uint64_t a6, uint64_t a7) {
    const uint64_t ra = (uint64_t)__builtin_return_address(0);
    const fn8 stock = g.off.load();
    if (!stock) return 0;
    const uint64_t off = caller_off(ra);
    uint64_t event = 0;
    for (uint64_t site : kchord_off::off_ra)
        if (off == site) event = *reinterpret_cast<const uint64_t*>(obj + kchord_off::off_event);
    pad_play_context* x = pad_play_ctx();
    const int32_t s_note = x->kc_note;
    const uint32_t s_rel = x->kc_releasing, s_keep = x->kc_keep, s_16 = x->kc_rel16;
    const kchord_tone s_tone = x->kc_tone;
    if (!event && x->kc_live && !x->kc_press) {
        x->kc_rel16 = x->kc_pending ? 1 : 0;
        if (x->kc_pending) g.off16.fetch_add(1, std::memory_order_relaxed);
        x->kc_pending = 0;
    } else {
        x->kc_rel16 = 0;
        if (event) memcpy(x->kc_tone.b, reinterpret_cast<const uint8_t*>(event + 20), k_tone_bytes);
    }
    x->kc_keep = 0;
    x->kc_note = (int32_t)note;
    x->kc_releasing = event ? 1 : 0;
    const uint64_t r = stock(obj, a, b, note, a4, a5, a6, a7);
    x->kc_note = s_note;
    x->kc_releasing = s_rel;
    x->kc_keep = s_keep;
    x->kc_rel16 = s_16;
    x->kc_tone = s_tone;
    return r;
}

uint64_t kchord_held_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                          uint64_t a5, uint64_t a6, uint64_t a7) {
    pad_play_context* x = pad_play_ctx();
    if (x->kc_keep) {
        x->kc_keep = 0;
        return 0;
    }
    const fn8 stock = g.held.load();
    return stock ? stock(a0, a1, a2, a3, a4, a5, a6, a7) : 0;
}

uint64_t kchord_rel_hook(uint64_t obj, uint64_t a, uint64_t b, uint64_t c, uint64_t note,
                         uint64_t a5, uint64_t a6, uint64_t a7) {
    const fn8 stock = g.rel.load();
    if (!stock) return 0;
    pad_play_context* x = pad_play_ctx();
    const int n = (int)(int32_t)note;
    const uint8_t* o = reinterpret_cast<const uint8_t*>(obj);
    if (!g.off_placed.load() || n < 0 || n > 127 || n != x->kc_note || (o[kchord_off::rel_all] & 1))
        return plain_release(stock, obj, a, b, c, note, a5, a6, a7);
    uint32_t mode = 0, count = 0;
    kchord_tone list[8];
    const int live = x->kc_live_pad;
    if (x->kc_releasing) {
        mode = 1;
        list[0] = x->kc_tone;
        count = 1;
    } else if (g.enabled.load() && x->kc_rel16 && live >= 0 && live <= 15) {
        count = count_of(live);
        if (count >= 1) {
            mode = 2;
            memcpy(list, g_pads[live].tones, sizeof(kchord_tone) * count);
        }
    }
    if (!mode) return plain_release(stock, obj, a, b, c, note, a5, a6, a7);
    const uint64_t* vb = *reinterpret_cast<uint64_t* const*>(obj + kchord_off::voices_begin);
    const uint64_t* ve = *reinterpret_cast<uint64_t* const*>(obj + kchord_off::voices_end);
    uint32_t released = 0, kept = 0;
    // The end word is the host's and read on the audio thread: the walk stops at the bound the
    // release probe uses whatever it says.
    for (const uint64_t* v = vb; v && v < ve && v < vb + kchord_off::max_voices; v++) {
        const uint64_t voice = *v;
        if (!voice) continue;
        const uint8_t* vp = reinterpret_cast<const uint8_t*>(voice);
        uint32_t vnote;
        memcpy(&vnote, vp + kchord_off::voice_note, 4);
        if ((int)vnote != n || !(vp[kchord_off::voice_active] & 1)) continue;
        const uint8_t* tone = vp + kchord_off::voice_tone;
        if (in_list(list, count, tone)) released++;
        else if (mode == 1 || other_pad_has(live, tone)) kept++;
    }
    if (!kept || (mode == 1 && !released))
        return plain_release(stock, obj, a, b, c, note, a5, a6, a7);
    uint64_t* bits = *reinterpret_cast<uint64_t* const*>(obj + kchord_off::held_bits);
    const uint64_t bit = 1ull << (n % 64);
    const bool held_before = bits && (bits[n / 64] & bit);
    const uint32_t s_mode = x->kc_filter_mode, s_count = x->kc_filter_count;
    kchord_tone s_list[8];
    memcpy(s_list, x->kc_filter, sizeof s_list);
    x->kc_filter_mode = mode;
    x->kc_filter_count = count;
    memcpy(x->kc_filter, list, sizeof(kchord_tone) * count);
    const uint64_t r = stock(obj, a, b, c, note, a5, a6, a7);
    x->kc_filter_mode = s_mode;
    x->kc_filter_count = s_count;
    memcpy(x->kc_filter, s_list, sizeof s_list);
    if (held_before && !(bits[n / 64] & bit)) {
        bits[n / 64] |= bit;
        *reinterpret_cast<uint64_t*>(obj + kchord_off::held_count) += 1;
    }
    if (mode == 2) x->kc_keep = 1;
    (mode == 1 ? g.filtered : g.live).fetch_add(1, std::memory_order_relaxed);
    g.kept.fetch_add(kept, std::memory_order_relaxed);
    return r;
}

uint64_t kchord_voice_hook(uint64_t voice, uint64_t a, uint64_t a2, uint64_t a3, uint64_t a4,
                           uint64_t a5, uint64_t a6, uint64_t a7) {
    const fn8 stock = g.voice.load();
    if (!stock) return 0;
    const pad_play_context* x = pad_play_ctx();
    const uint8_t* vp = reinterpret_cast<const uint8_t*>(voice);
    if (x->kc_filter_mode == 0 || !vp || !(vp[kchord_off::voice_active] & 1))
        return stock(voice, a, a2, a3, a4, a5, a6, a7);
    const uint8_t* tone = vp + kchord_off::voice_tone;
    if (in_list(x->kc_filter, x->kc_filter_count, tone))
        return stock(voice, a, a2, a3, a4, a5, a6, a7);
    if (x->kc_filter_mode == 1) return 0;
    if (other_pad_has(x->kc_live_pad, tone)) return 0;
    return stock(voice, a, a2, a3, a4, a5, a6, a7);
}

keyschord_stats keyschord_stats_now() {
    return {g.filtered.load(), g.live.load(), g.kept.load(), g.off16.load()};
}

const keyschord_pad_tones* keyschord_record(int pad) {
    static keyschord_pad_tones copy;
    if (pad < 0 || pad > 15) return nullptr;
    copy.count = count_of(pad);
    memcpy(copy.tones, g_pads[pad].tones, sizeof copy.tones);
    return &copy;
}

void keyschord_init(uint64_t base, int debug) {
    if (!base || g.started.exchange(1)) return;
    g.base.store(base);
    void* p = zov_hook_wrap(base + kchord_off::rel, reinterpret_cast<void*>(&kchord_rel_hook),
                            "kchord-rel");
    if (!p) return;
    g.rel.store(reinterpret_cast<fn8>(p));
    g.voice.store(reinterpret_cast<fn8>(base + kchord_off::voice));
    if (install_call_redirect(base + kchord_off::voice_site, base + kchord_off::voice,
                              reinterpret_cast<void*>(&kchord_voice_hook), "kchord-voice") != 0)
        return;
    p = zov_hook_wrap(base + kchord_off::off, reinterpret_cast<void*>(&kchord_off_hook),
                      "kchord-off");
    if (!p) return;
    g.off.store(reinterpret_cast<fn8>(p));
    g.off_placed.store(1);
    g.held.store(reinterpret_cast<fn8>(base + kchord_off::held));
    if (install_call_redirect(base + kchord_off::held_site, base + kchord_off::held,
                              reinterpret_cast<void*>(&kchord_held_hook), "kchord-held") != 0)
        return;
    p = zov_hook_wrap(base + kchord_off::mods, reinterpret_cast<void*>(&kchord_mods_hook),
                      "kchord-mods");
    if (!p) return;
    g.mods.store(reinterpret_cast<fn8>(p));
    p = zov_hook_wrap(base + kchord_off::play16, reinterpret_cast<void*>(&kchord_16l_hook),
                      "kchord-16l");
    if (!p) return;
    g.play16.store(reinterpret_cast<fn16l>(p));
    g.enabled.store(1);
    if (debug && zov_thread_start(stats_thread, nullptr, "kchord") != 0) zov_log("kchord: thread not started\n");
}

void keyschord_attach_for_test(uint64_t base, int enabled, int off_placed) {
    g.base.store(base);
    g.started.store(1);
    g.rel.store(reinterpret_cast<fn8>(base + kchord_off::rel));
    g.voice.store(reinterpret_cast<fn8>(base + kchord_off::voice));
    g.off.store(reinterpret_cast<fn8>(base + kchord_off::off));
    g.held.store(reinterpret_cast<fn8>(base + kchord_off::held));
    g.mods.store(reinterpret_cast<fn8>(base + kchord_off::mods));
    g.play16.store(reinterpret_cast<fn16l>(base + kchord_off::play16));
    g.enabled.store(enabled);
    g.off_placed.store(off_placed);
}

void keyschord_reset_for_test() {
    g.base.store(0);
    g.started.store(0);
    g.enabled.store(0);
    g.off_placed.store(0);
    g.rel.store(nullptr);
    g.voice.store(nullptr);
    g.off.store(nullptr);
    g.held.store(nullptr);
    g.mods.store(nullptr);
    g.play16.store(nullptr);
    g.filtered.store(0);
    g.live.store(0);
    g.kept.store(0);
    g.off16.store(0);
    for (auto& p : g_pads) p.count.store(0);
    pad_play_ctx_reset();
    t_test_caller = 0;
}

void keyschord_test_caller(uint64_t off) { t_test_caller = off; }
