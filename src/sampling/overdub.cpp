// Looper fold: the stop hook works out the loop in frames, the fold hook rewrites the take's
// file and cuts the host's idea of its length, the trim hook ends its chop with the loop.
#include "sampling/overdub.h"

#include "core/dispatch.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/thread.h"
#include "sampling/chopfix.h"
#include "sampling/wavfold.h"
#include "screen/rows.h"
#include "core/context.h"
#include "sampling/tseq.h"
#include "screen/overlay.h"
#include "screen/settings.h"
#include "screen/text.h"

#include <atomic>
#include <cstring>
#include <unistd.h>


namespace {

std::atomic<int> g_init{0};
std::atomic<uint64_t> g_take{0}; // the pending take record, published last
std::atomic<int64_t> g_L{0}, g_n{0};
std::atomic<int64_t> g_folded{0};
std::atomic<int> g_consumed{0};
int g_shown = -1; // the label thread's last shown value (-1 hidden)

int on(int (*f)()) { return f && f() ? 1 : 0; }

void* label_thread(void*) {
    for (;;) {
        overdub_label_pass();
        usleep(30000);
    }
    return nullptr;
}

void rect(uint32_t* px, int stride, int height, int x0, int y0, int x1, int y1, uint32_t c) {
    for (int y = y0; y <= y1 && y < height; y++)
        for (int x = x0; x <= x1 && x < stride; x++) px[(size_t)y * stride + x] = c;
}

} // namespace

void overdub_init(uint64_t base) {
    if (g_init.load(std::memory_order_acquire)) return;
    if (zov_hook_call_pre(base + overdub_off::trim_site, base + overdub_off::chop_maker,
                          reinterpret_cast<void*>(overdub_trim_hook), "overdub_trim") != 0 ||
        zov_hook_entry(base + overdub_off::fold_fn, reinterpret_cast<void*>(overdub_fold_hook),
                       "overdub_fold") != 0 ||
        zov_hook_entry(base + overdub_off::stop_fn, reinterpret_cast<void*>(overdub_stop_hook),
                       "overdub_stop") != 0)
        return;
    g_init.store(1, std::memory_order_release);
    if (zov_thread_start(label_thread, nullptr, "overdub") != 0) zov_log("overdub: thread not started\n");
    zov_log("overdub: init (Overdub %s)\n", on(settings_overdub) ? "on" : "off");
}

int overdub_stop_hook(uint64_t recorder, uint64_t take) {
    g_take.store(0, std::memory_order_release);
    g_folded.store(0, std::memory_order_release);
    if (!on(settings_toseq) || !on(settings_overdub) || !tseq_take) return 0;
    uint64_t obj = 0;
    int64_t ticks = 0;
    float bpm = 0;
    if (!tseq_take(&obj, &ticks, &bpm) || !obj ||
        zov_peek_ptr(obj + overdub_off::take_recorder) != recorder)
        return 0;
    int64_t n = 0;
    const uint64_t lobj = take ? zov_peek_ptr(take + overdub_off::length_obj) : 0;
    if (lobj) zov_peek_mem(lobj + 72, &n, 8);
    const uint64_t meta = take ? zov_peek_ptr(take + overdub_off::meta) : 0;
    const int rate = meta ? (int)zov_peek_u32(meta + 8, 0) : 0;
    int64_t L = 0;
    if (ticks > 0 && bpm > 0 && rate >= 8000 && rate <= 192000)
        L = (int64_t)((double)ticks * 60.0 * rate / (bpm * 960.0));
    const uint64_t cb = zov_peek_ptr(recorder + overdub_off::recorder_chops);
    const uint64_t ce = zov_peek_ptr(recorder + overdub_off::recorder_chops + 8);
    const int chops = ce > cb ? (int)((ce - cb) / 8) : 0;
    zov_log("overdub: take n=%ld L=%ld (ticks=%ld bpm=%.3f rate=%d chops=%d sr=%p)\n", (long)n,
            (long)L, (long)ticks, bpm, rate, chops, (void*)take);
    if (take && L > 0 && chops == 0 && L < n) {
        g_L.store(L, std::memory_order_relaxed);
        g_n.store(n, std::memory_order_relaxed);
        g_take.store(take, std::memory_order_release);
    }
    return 0;
}

int overdub_fold_hook(uint64_t sample, uint64_t holder) {
    const uint64_t take = g_take.exchange(0, std::memory_order_acq_rel);
    if (!take || zov_peek_ptr(take + overdub_off::sample) != sample) return 0;
    const int64_t L = g_L.load(std::memory_order_relaxed), n = g_n.load(std::memory_order_relaxed);
    char path[4096];
    const bool ours = holder && zov_peek_ptr(take + overdub_off::holder) == holder;
    if (!ours || !wav_peek_text(zov_peek_ptr(holder), path, sizeof path) || path[0] != '/') {
        zov_log("overdub: no WAV path (file=%p) -- stock\n", (void*)holder);
        return 0;
    }
    const uint64_t meta = zov_peek_ptr(sample + overdub_off::sample_meta);
    const uint64_t take_meta = zov_peek_ptr(take + overdub_off::meta);
    if (!meta || meta != take_meta) {
        zov_log("overdub: sample meta %p is not the take meta %p -- stock\n", (void*)meta,
                (void*)take_meta);
        return 0;
    }
    const int ch = (int)(zov_peek_u32(meta, 0) & 0xffff);
    const int rate = (int)zov_peek_u32(meta + 8, 0);
    const int bits = (int)(zov_peek_u32(meta + 12, 0) & 0xff);
    const int64_t meta_frames = zov_peek_u32(meta + 4, 0);
    const uint64_t vec = zov_peek_ptr(take + overdub_off::preview);
    uint64_t pv[3] = {};
    float* preview = nullptr;
    int64_t preview_frames = 0;
    if (ch > 0 && vec && zov_peek_mem(vec, pv, sizeof pv) == 0 && pv[0] && pv[0] < pv[1] &&
        pv[1] <= pv[2] && (pv[1] - pv[0]) % (4 * (uint64_t)ch) == 0) {
        preview = reinterpret_cast<float*>(pv[0]);
        preview_frames = (int64_t)((pv[1] - pv[0]) / 4 / (uint64_t)ch);
    }
    wavfold_result r;
    char msg[200];
    const int rc = wavfold(path, L, ch, rate, 0, preview, preview_frames, &r, msg, sizeof msg);
    if (rc != 0) {
        zov_log("overdub: %s frames=%ld L=%ld (n=%ld meta=%ld) path=%s%s%s -- stock\n",
                rc == 1 ? "no fold" : "fold failed", (long)r.frames, (long)L, (long)n,
                (long)meta_frames, path, rc == 1 ? "" : ": ", rc == 1 ? "" : msg);
        return 0;
    }
    const uint32_t newframes = (uint32_t)L;
    memcpy(reinterpret_cast<void*>(meta + 4), &newframes, 4);
    if (preview && L < preview_frames) {
        const uint64_t end = pv[0] + (uint64_t)L * (uint64_t)ch * 4;
        memcpy(reinterpret_cast<void*>(vec + 8), &end, 8);
    }
    g_folded.store(L, std::memory_order_release);
    zov_log("overdub: fold frames=%ld L=%ld passes=%d clip=%ld path=%s (n=%ld meta=%ld ch=%d "
            "rate=%d bits=%d%s preload=%ld)\n",
            (long)r.frames, (long)L, r.passes, (long)r.clipped, path, (long)n, (long)meta_frames,
            ch, rate, bits, r.is_float ? " float" : "", (long)preview_frames);
    return 0;
}

void overdub_trim_hook(zov_saved_regs* regs) {
    const int64_t folded = g_folded.exchange(0, std::memory_order_acq_rel);
    if (folded <= 0 || !regs) return;
    const int64_t old = (int64_t)regs->x[3];
    regs->x[3] = (uint64_t)(folded - 1);
    zov_log("overdub: trim end %ld -> %ld (n-1=%ld)\n", (long)old, (long)(folded - 1),
            (long)(g_n.load(std::memory_order_relaxed) - 1));
}

int overdub_note(int note, int pressed) {
    if (!g_init.load(std::memory_order_acquire) || note != cs::b3) return 0;
    if (!pressed) return g_consumed.exchange(0, std::memory_order_acq_rel) ? 1 : 0;
    if (!on(tseq_label_shown) || !on(settings_toseq) || on(context_question_active)) return 0;
    if (settings_set_overdub) settings_set_overdub(on(settings_overdub) ? 0 : 1);
    g_consumed.store(1, std::memory_order_release);
    return 1;
}

void overdub_paint(uint32_t* px, int stride, int height) {
    if (!px) return;
    const bool lit = on(settings_overdub);
    rect(px, stride, height, 213, 13, 319, 34, 0);
    rect(px, stride, height, 222, 15, 309, 15, 0xFFFFFF);
    rect(px, stride, height, 222, 32, 309, 32, 0xFFFFFF);
    rect(px, stride, height, 222, 15, 222, 32, 0xFFFFFF);
    rect(px, stride, height, 309, 15, 309, 32, 0xFFFFFF);
    if (lit) rect(px, stride, height, 223, 16, 308, 31, 0xFFFFFF);
    const int w = text_width("Looper", 768);
    text_draw(px, stride, height, 222 + (88 - w) / 2, 28, "Looper", lit ? 0 : 0xFFFFFF, 768);
}

void overdub_label_pass() {
    const int want = on(tseq_label_shown) && on(settings_toseq) ? on(settings_overdub) : -1;
    if (want == g_shown) return;
    g_shown = want;
    overlay_update(k_overdub_row, nullptr, want >= 0 ? 1 : 0);
}

void overdub_reset_for_test(int init) {
    g_init.store(init);
    g_take.store(0);
    g_folded.store(0);
    g_consumed.store(0);
    g_shown = -1;
}
