// The mixer's output buses as the submix wraps find them. An output bus (OB) keeps its record
// vector at +8, pointing at its one inline record (+16), its record count at +320
// and its own route {type, index} at +0x148; the global OB is the mixer's +0x130, the mixer's bus
// vector is at +0x100, and a drum program's local OB is the program's +0xb98. A record holds its
// channel count (+0), frames (+4), planar channel pointers (+16), its block (+24) and the clear
// bit (+296). The stock functions act on these records: the constructor gives an OB its record,
// resize gives every record of a set new blocks (a set whose records are not inline moves them
// too), clear zeroes the global OB's record, resolve knows Submix 1 only, the program sum folds a
// program's Submix 1 into the global one and the bus pass plays each bus's record out.
#include "host/bytes.h"
#include "host/lines.h"
#include "host/record.h"

#include <cstdio>
#include <new>
#include <pthread.h>
#include <cstdlib>
#include <cstring>

extern "C" {
void hs_site_ret_ob_global(uint64_t ob, uint64_t a1, uint64_t config);
void hs_site_ret_ob_local1(uint64_t ob, uint64_t a1, uint64_t config);
void hs_site_ret_ob_local2(uint64_t ob, uint64_t a1, uint64_t config);
uint64_t hs_site_submix_resize(uint64_t ob, uint64_t n);
uint64_t hs_site_submix_clear(uint64_t mixer);
uint64_t hs_site_submix_resolve(uint64_t ob, uint64_t route);
uint64_t hs_site_submix_psum(uint64_t program, uint64_t ob, uint64_t frames);
uint64_t hs_site_submix_bus(uint64_t frames, uint64_t list, uint64_t ob);
uint64_t hs_site_submix_create(uint64_t mixer, uint64_t a1);
}

namespace {

constexpr uint64_t k_rec = 304, k_records = 16, k_count = 320, k_route = 0x148, k_prog_ob = 0xb98;
constexpr int k_progs_max = 16, k_buses = 8;

struct program {
    alignas(16) uint8_t bytes[0x1000];
    int32_t route[2]; // {1, bus - 1}
    float value;
};

alignas(16) uint8_t g_gob[4096];
alignas(16) uint8_t g_mixer[0x200];
alignas(16) uint8_t g_bus1[0x2000]; // the mixer's own bus, Submix 1
program g_progs[k_progs_max];
int g_nprogs;
uint32_t g_frames = 256;

uint32_t frames_of(uint64_t r) { return get<uint32_t>(r + 4); }
int channels_of(uint64_t r) { return get<int32_t>(r); }
float* chan(uint64_t r, int c) {
    const uint64_t arr = get(r + 16);
    return arr ? reinterpret_cast<float*>(get(arr + 8 * (uint64_t)c)) : nullptr;
}
bool is_clear(uint64_t r) { return *reinterpret_cast<uint8_t*>(r + 296) & 1; }
void set_clear(uint64_t r, bool c) {
    uint8_t* b = reinterpret_cast<uint8_t*>(r + 296);
    *b = (uint8_t)((*b & ~1) | (c ? 1 : 0));
}

// A record's two channels of n frames in one block: the channel pointers, then the samples.
void give_block(uint64_t r, uint32_t n) {
    free(reinterpret_cast<void*>(get(r + 24)));
    auto* block = static_cast<float**>(calloc(1, 16 + 2 * (size_t)n * sizeof(float)));
    if (!block) return;
    block[0] = reinterpret_cast<float*>(block + 2);
    block[1] = block[0] + n;
    const int32_t two = 2;
    memcpy((void*)r, &two, 4);
    memcpy((void*)(r + 4), &n, 4);
    put(r + 16, (uint64_t)block);
    put(r + 24, (uint64_t)block);
}

} // namespace

// The host's planar buffer calls the library mixes with: zero, copy and add n samples.
extern "C" uint64_t hs_stock_buf_zero(uint64_t dst, uint64_t n) {
    if (dst) memset((void*)dst, 0, (uint32_t)n * sizeof(float));
    return 0;
}

extern "C" uint64_t hs_stock_buf_copy(uint64_t dst, uint64_t src, uint64_t n) {
    if (dst && src) memmove((void*)dst, (void*)src, (uint32_t)n * sizeof(float));
    return 0;
}

extern "C" uint64_t hs_stock_buf_add(uint64_t dst, uint64_t src, uint64_t n) {
    float* d = reinterpret_cast<float*>(dst);
    const float* s = reinterpret_cast<const float*>(src);
    for (uint32_t i = 0; d && s && i < (uint32_t)n; i++) d[i] += s[i];
    return 0;
}

extern "C" uint64_t hs_stock_submix_obctor(uint64_t ob, uint64_t a1, uint64_t config) {
    hs_record("stock submix_obctor 0x%lx 0x%lx 0x%lx", (unsigned long)ob, (unsigned long)a1,
              (unsigned long)config);
    uint32_t frames = 0;
    if (config) memcpy(&frames, (void*)(config + 168), 4);
    memset((void*)(ob + k_records), 0, k_rec);
    put(ob + 8, ob + k_records);
    const int32_t one = 1;
    memcpy((void*)(ob + k_count), &one, 4);
    give_block(ob + k_records, frames);
    set_clear(ob + k_records, true);
    return 0;
}

extern "C" uint64_t hs_stock_submix_resize(uint64_t set, uint64_t n) {
    uint64_t recs = get(set + 8);
    int32_t count;
    memcpy(&count, (void*)(set + k_count), 4);
    if (!recs || count <= 0 || count > k_buses) return 0;
    if (recs != set + k_records) {
        // a records array of its own is reallocated: whoever kept its address must read it again
        void* moved = malloc((size_t)count * k_rec);
        if (!moved) return 0;
        memcpy(moved, (void*)recs, (size_t)count * k_rec);
        memset((void*)recs, 0xa5, (size_t)count * k_rec);
        free((void*)recs);
        recs = (uint64_t)moved;
        put(set + 8, recs);
        hs_record("submix records moved count=%d frames=%u", count, (unsigned)n);
    }
    for (int k = 0; k < count; k++) give_block(recs + k_rec * k, (uint32_t)n);
    return 0;
}

extern "C" uint64_t hs_stock_submix_clear(uint64_t mixer) {
    const uint64_t gob = get(mixer + 0x130);
    const uint64_t r = gob ? get(gob + 8) : 0;
    if (!r) return 0;
    for (int c = 0; c < channels_of(r); c++)
        if (float* x = chan(r, c)) memset(x, 0, frames_of(r) * sizeof(float));
    set_clear(r, true);
    return 0;
}

extern "C" uint64_t hs_stock_submix_resolve(uint64_t ob, uint64_t route) {
    int32_t rt[2];
    memcpy(rt, (void*)route, 8);
    return rt[0] == 1 && rt[1] == 0 ? get(ob + 8) : 0;
}

extern "C" uint64_t hs_stock_submix_psum(uint64_t program, uint64_t ob, uint64_t frames) {
    const uint64_t src = get(program + k_prog_ob + 8), dst = get(ob + 8);
    if (!src || !dst || is_clear(src)) return 0;
    uint32_t n = (uint32_t)frames;
    if (n > frames_of(src)) n = frames_of(src);
    if (n > frames_of(dst)) n = frames_of(dst);
    const bool fresh = is_clear(dst);
    for (int c = 0; c < 2; c++)
        for (uint32_t i = 0; i < n; i++)
            chan(dst, c)[i] = (fresh ? 0 : chan(dst, c)[i]) + chan(src, c)[i];
    set_clear(dst, false);
    set_clear(src, true);
    return 1;
}

// The bus pass: bus k of the mixer's vector plays the record at ob + 16 + 304 k.
extern "C" uint64_t hs_stock_submix_bus(uint64_t frames, uint64_t list, uint64_t ob) {
    const int n = (int)((get(list + 8) - get(list)) / 8);
    for (int k = 0; k < n; k++) {
        const uint64_t r = ob + k_records + k_rec * (uint64_t)k;
        if (is_clear(r) || channels_of(r) < 2 || !chan(r, 0) || !chan(r, 1)) continue;
        const uint32_t m = (uint32_t)frames < frames_of(r) ? (uint32_t)frames : frames_of(r);
        if (!m) continue;
        hs_record("submix out bus=%d frames=%u first=%.2f/%.2f last=%.2f/%.2f", k + 1, m,
                  (double)chan(r, 0)[0], (double)chan(r, 1)[0], (double)chan(r, 0)[m - 1],
                  (double)chan(r, 1)[m - 1]);
    }
    return 0;
}

namespace {

// One audio period: the clear, every program rendered into the record its route resolves to,
// the program sums, the bus pass.
void period(uint32_t frames) {
    hs_site_submix_clear((uint64_t)g_mixer);
    for (int i = 0; i < g_nprogs; i++) {
        program& p = g_progs[i];
        const uint64_t r = hs_site_submix_resolve((uint64_t)p.bytes + k_prog_ob, (uint64_t)p.route);
        if (!r) {
            hs_record("submix prog %d bus=%d unresolved", i + 1, p.route[1] + 1);
            continue;
        }
        const uint32_t n = frames < frames_of(r) ? frames : frames_of(r);
        const bool fresh = is_clear(r);
        for (uint32_t j = 0; j < n; j++) {
            chan(r, 0)[j] = (fresh ? 0 : chan(r, 0)[j]) + p.value;
            chan(r, 1)[j] = (fresh ? 0 : chan(r, 1)[j]) - p.value;
        }
        set_clear(r, false);
    }
    for (int i = 0; i < g_nprogs; i++)
        hs_site_submix_psum((uint64_t)g_progs[i].bytes, (uint64_t)g_gob, frames);
    hs_site_submix_bus(frames, (uint64_t)g_mixer + 0x100, (uint64_t)g_gob);
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    hs_record("submix period frames=%u done thread=%s", frames, name);
}

// The period runs on an audio thread of its own, as the host's does; the line waits for it.
void* audio_main(void* frames) {
    pthread_setname_np(pthread_self(), "audio");
    period((uint32_t)(uintptr_t)frames);
    return nullptr;
}

// submix mixer: the global OB built through its caller, the global bus routed to Submix 1, and
//   the mixer (its one bus in a vector from operator new) through the host's bus-creation call.
// submix prog BUS VALUE: a drum program (local OB through its caller) routed to BUS (1-8),
//   rendering VALUE on the left channel and -VALUE on the right.
// submix period [FRAMES]: one audio period on the audio thread.
// submix resize FRAMES: every OB resized as the host does on a buffer-size change.
int submix_line(char* line, int) {
    char what[16] = "";
    if (sscanf(line, "%*s %15s", what) != 1) return -1;
    alignas(16) static uint8_t config[256];
    if (!strcmp(what, "mixer")) {
        memcpy(config + 168, &g_frames, 4);
        hs_site_ret_ob_global((uint64_t)g_gob, 0, (uint64_t)config);
        const int32_t route[2] = {1, 0};
        memcpy(g_gob + k_route, route, 8);
        put((uint64_t)g_mixer + 0x130, (uint64_t)g_gob);
        auto* vec = static_cast<uint64_t*>(::operator new(8));
        vec[0] = (uint64_t)g_bus1;
        put((uint64_t)g_mixer + 0x100, (uint64_t)vec);
        put((uint64_t)g_mixer + 0x108, (uint64_t)(vec + 1));
        put((uint64_t)g_mixer + 0x110, (uint64_t)(vec + 1));
        hs_site_submix_create((uint64_t)g_mixer, 0);
        const uint64_t b = get((uint64_t)g_mixer + 0x100), e = get((uint64_t)g_mixer + 0x108);
        hs_record("submix mixer buses=%d first=%s", (int)((e - b) / 8),
                  get(b) == (uint64_t)g_bus1 ? "own" : "other");
        return 0;
    }
    if (!strcmp(what, "prog")) {
        int bus;
        float value;
        if (sscanf(line, "%*s %*s %d %f", &bus, &value) != 2 || bus < 1 || bus > k_buses ||
            g_nprogs >= k_progs_max)
            return -1;
        program& p = g_progs[g_nprogs];
        p.route[0] = 1;
        p.route[1] = bus - 1;
        p.value = value;
        memcpy(config + 168, &g_frames, 4);
        // programs alternate between the two local-bus places, so both are reached
        auto* place = g_nprogs % 2 ? hs_site_ret_ob_local2 : hs_site_ret_ob_local1;
        place((uint64_t)p.bytes + k_prog_ob, 0, (uint64_t)config);
        g_nprogs++;
        return 0;
    }
    if (!strcmp(what, "period")) {
        unsigned frames = g_frames;
        sscanf(line, "%*s %*s %u", &frames);
        pthread_t t;
        if (pthread_create(&t, nullptr, audio_main, (void*)(uintptr_t)frames) != 0) return -1;
        pthread_join(t, nullptr);
        return 0;
    }
    if (!strcmp(what, "resize")) {
        unsigned frames;
        if (sscanf(line, "%*s %*s %u", &frames) != 1) return -1;
        g_frames = frames;
        hs_site_submix_resize((uint64_t)g_gob, frames);
        for (int i = 0; i < g_nprogs; i++)
            hs_site_submix_resize((uint64_t)g_progs[i].bytes + k_prog_ob, frames);
        hs_record("submix resize frames=%u done", frames);
        return 0;
    }
    return -1;
}

HS_LINE("submix", submix_line);

} // namespace
