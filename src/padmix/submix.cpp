// Submix 2-8. The audio side only reads the program table's keys (published with release after
// their records) and works through the host's own buffer functions: no lock, no allocation.
#include "padmix/submix.h"

#include "core/lock.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using fn4 = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);
using buf1_fn = void (*)(uint64_t, uint32_t);
using buf2_fn = void (*)(uint64_t, uint64_t, uint32_t);
using addtrack_fn = void (*)(uint64_t, int, int);

constexpr size_t k_rec = 304, k_set = 360;
constexpr uint64_t k_ob_records = 16, k_ob_route = 0x148, k_prog_ob = 0xb98;
constexpr uint64_t k_mixer_ob = 0x130, k_mixer_vec = 0x100, k_proj_list = 0x1288;

enum wrap_id { W_RESIZE, W_CLEAR, W_RESOLVE, W_BUS, W_V57, W_TAP, W_ECLEAR, W_STEM, W_REC,
               W_CREATE, W_PSUM, W_DTOR, W_ISSUE, W_OBCTOR, W_COUNT };

struct slot {
    std::atomic<uint64_t> key;
    uint64_t set; // F_p's bus_set
};

struct submix_state {
    uint64_t base;
    int debug;
    std::atomic<int> on, inited;
    fn4 stock[W_COUNT];
    buf1_fn zero;
    buf2_fn copy, add;
    std::atomic<uint64_t> ob, fg, a;
    uint64_t mixer;
    slot table[k_submix_table];
    std::atomic<int> hwm;
    int live;
    int refused;
    uint64_t caller_for_test;
    int test_buses; // tests: bus count of the mixer when no vector is there
};
submix_state g;
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;

long tid() { return (long)syscall(SYS_gettid); }

uint64_t caller_off(uint64_t ra) {
    if (g.caller_for_test) return g.caller_for_test;
    return zov_strip_pac(ra) - g.base;
}

uint8_t* rec(uint64_t records, int k) { return reinterpret_cast<uint8_t*>(records + k_rec * k); }
bool is_clear(uint64_t r) { return *reinterpret_cast<uint8_t*>(r + 296) & 1; }
void set_clear(uint64_t r, bool c) {
    uint8_t* b = reinterpret_cast<uint8_t*>(r + 296);
    *b = (uint8_t)((*b & ~1) | (c ? 1 : 0));
}
int channels(uint64_t r) { int32_t n; memcpy(&n, (void*)r, 4); return n; }
uint32_t frames_of(uint64_t r) { uint32_t n; memcpy(&n, (void*)(r + 4), 4); return n; }
uint64_t channel(uint64_t r, int c) {
    uint64_t arr;
    memcpy(&arr, (void*)(r + 16), 8);
    uint64_t p = 0;
    if (arr) memcpy(&p, (void*)(arr + 8 * (uint64_t)c), 8);
    return p;
}
uint64_t set_records(uint64_t set) { uint64_t r; memcpy(&r, (void*)(set + 8), 8); return r; }

// A zero-filled set of n records sized by the host's own resize; 0 when memory ran out.
uint64_t make_set(int n, uint32_t frames) {
    auto* set = static_cast<uint8_t*>(calloc(1, k_set));
    auto* recs = static_cast<uint8_t*>(calloc((size_t)n, k_rec));
    if (!set || !recs) {
        free(set);
        free(recs);
        return 0;
    }
    memcpy(set + 8, &recs, 8);
    set[312] = 1;
    int32_t count = n;
    memcpy(set + 320, &count, 4);
    for (int k = 0; k < n; k++) {
        int32_t two = 2;
        memcpy(recs + k_rec * k, &two, 4);
        recs[k_rec * k + 296] = 1;
    }
    if (g.stock[W_RESIZE]) g.stock[W_RESIZE]((uint64_t)set, frames, 0, 0);
    return (uint64_t)set;
}
void free_set(uint64_t set, int n) {
    if (!set) return;
    const uint64_t recs = set_records(set);
    for (int k = 0; recs && k < n; k++) {
        void* block;
        memcpy(&block, rec(recs, k) + 24, 8);
        free(block);
    }
    free(reinterpret_cast<void*>(recs));
    free(reinterpret_cast<void*>(set));
}

// Audio side: a scan of the published keys up to the high-water mark.
uint64_t lookup(uint64_t ob) {
    const int n = g.hwm.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
        if (g.table[i].key.load(std::memory_order_acquire) == ob) return g.table[i].set;
    return 0;
}

void zero_record(uint64_t r) {
    const int n = channels(r);
    for (int c = 0; c < n; c++)
        if (g.zero) g.zero(channel(r, c), frames_of(r));
    set_clear(r, true);
}
// Adds src into dst (copies when dst is clear), over the smaller channel count.
void fold(uint64_t dst, uint64_t src, uint32_t frames) {
    const int n = channels(dst) < channels(src) ? channels(dst) : channels(src);
    const bool fresh = is_clear(dst);
    for (int c = 0; c < n; c++) {
        if (fresh) { if (g.copy) g.copy(channel(dst, c), channel(src, c), frames); }
        else if (g.add) g.add(channel(dst, c), channel(src, c), frames);
    }
    set_clear(dst, false);
}

int mixer_buses() {
    if (!g.mixer) return g.test_buses;
    const uint64_t b = zov_peek_ptr(g.mixer + k_mixer_vec), e = zov_peek_ptr(g.mixer + k_mixer_vec + 8);
    return b && e >= b ? (int)((e - b) / 8) : g.test_buses;
}

void clear_a(uint64_t mixer) {
    const uint64_t a = g.a.load(std::memory_order_acquire);
    if (!a || zov_peek_ptr(mixer + k_mixer_ob) != g.ob.load()) return;
    g.mixer = mixer;
    for (int k = 0; k < k_submix_buses; k++)
        if (!is_clear((uint64_t)rec(a, k))) zero_record((uint64_t)rec(a, k));
}

struct wrap_def {
    const char* name;
    uint64_t off;
    void* handler;
};

} // namespace

void submix_attach_for_test(uint64_t base, int debug) {
    submix_reset_for_test();
    g.base = base;
    g.debug = debug;
    const uint64_t offs[W_COUNT] = {submix_off::resize, submix_off::clear, submix_off::resolve,
                                    submix_off::bus,    submix_off::v57,   submix_off::tap,
                                    submix_off::eclear, submix_off::stem,  submix_off::rec,
                                    submix_off::create, submix_off::psum,  submix_off::dtor,
                                    submix_off::issue,  submix_off::obctor};
    for (int i = 0; i < W_COUNT; i++) g.stock[i] = reinterpret_cast<fn4>(base + offs[i]);
    g.zero = reinterpret_cast<buf1_fn>(base + submix_off::buf_zero);
    g.copy = reinterpret_cast<buf2_fn>(base + submix_off::buf_copy);
    g.add = reinterpret_cast<buf2_fn>(base + submix_off::buf_add);
    g.on.store(1);
    g.inited.store(1);
}

void submix_reset_for_test() {
    zov_guard lock(g_table_lock);
    for (int i = 0; i < k_submix_table; i++) {
        if (g.table[i].key.load()) free_set(g.table[i].set, 7);
        g.table[i].key.store(0);
        g.table[i].set = 0;
    }
    free_set(g.fg.load(), k_submix_buses);
    g.ob.store(0);
    g.fg.store(0);
    g.a.store(0);
    g.hwm.store(0);
    g.live = g.refused = 0;
    g.mixer = 0;
    g.on.store(0);
    g.inited.store(0);
    g.caller_for_test = 0;
    g.test_buses = 0;
}

void submix_caller_for_test(uint64_t off) { g.caller_for_test = off; }
uint64_t submix_global_records() { return g.a.load(); }
uint64_t submix_local_records(uint64_t ob) {
    const uint64_t set = lookup(ob);
    return set ? set_records(set) : 0;
}
void submix_mixer_for_test(uint64_t mixer, int buses) {
    g.mixer = mixer;
    g.test_buses = buses;
}

uint64_t submix_obctor_hook(uint64_t ob, uint64_t a1, uint64_t config, uint64_t a3) {
    const uint64_t ra = (uint64_t)__builtin_return_address(0);
    const uint64_t r = g.stock[W_OBCTOR] ? g.stock[W_OBCTOR](ob, a1, config, a3) : 0;
    if (!g.on.load()) return r;
    const uint64_t off = caller_off(ra);
    if (off == submix_off::global_ob_ret) {
        if (g.ob.load()) {
            zov_log("submix: WARNING second global OB ctor ob=0x%lx (first 0x%lx) -- ignored\n",
                    (unsigned long)ob, (unsigned long)g.ob.load());
            return r;
        }
        const uint32_t frames = zov_peek_u32(config + 168, 0);
        const uint64_t set = make_set(k_submix_buses, frames);
        if (!set) {
            zov_log("submix: calloc failed -- no extra submixes\n");
            return r;
        }
        const uint64_t a = set_records(set);
        g.fg.store(set);
        g.a.store(a, std::memory_order_release);
        g.ob.store(ob, std::memory_order_release);
        zov_log("submix: global OB=0x%lx F_g=0x%lx A=0x%lx K=%d frames=%d tid=%ld\n",
                (unsigned long)ob, (unsigned long)set, (unsigned long)a, k_submix_buses,
                (int)frames_of(a), tid());
    } else if (off == submix_off::local_ob_ret1 || off == submix_off::local_ob_ret2) {
        const uint32_t frames = zov_peek_u32(config + 168, 0);
        const uint64_t set = make_set(7, frames);
        if (!set) {
            zov_log("submix: F_p calloc failed ob=0x%lx -- pads of this program keep stock routes\n",
                    (unsigned long)ob);
            return r;
        }
        pthread_mutex_lock(&g_table_lock);
        const int hwm = g.hwm.load();
        int i = 0;
        while (i < hwm && g.table[i].key.load()) i++;
        if (i >= k_submix_table) {
            pthread_mutex_unlock(&g_table_lock);
            if (g.refused++ == 0)
                zov_log("submix: table full (%d) -- new programs keep stock routes\n", k_submix_table);
            free_set(set, 7);
            return r;
        }
        g.table[i].set = set;
        g.table[i].key.store(ob, std::memory_order_release);
        if (i == hwm) g.hwm.store(hwm + 1, std::memory_order_release);
        const int progs = ++g.live;
        pthread_mutex_unlock(&g_table_lock);
        if (g.debug)
            zov_log("submix: local OB=0x%lx F_p=0x%lx slot=%d progs=%u tid=%ld\n", (unsigned long)ob,
                    (unsigned long)set, i, (unsigned)progs, tid());
    }
    return r;
}

uint64_t submix_dtor_hook(uint64_t object, uint64_t a1, uint64_t a2, uint64_t a3) {
    if (!g.on.load()) return g.stock[W_DTOR] ? g.stock[W_DTOR](object, a1, a2, a3) : 0;
    const uint64_t ob = object + k_prog_ob;
    uint64_t set = 0;
    int progs;
    {
        zov_guard lock(g_table_lock);
        const int n = g.hwm.load();
        for (int i = 0; i < n && !set; i++)
            if (g.table[i].key.load() == ob) {
                set = g.table[i].set;
                g.table[i].key.store(0, std::memory_order_release);
                g.live--;
            }
        progs = g.live;
    }
    const uint64_t r = g.stock[W_DTOR] ? g.stock[W_DTOR](object, a1, a2, a3) : 0;
    if (set) {
        free_set(set, 7);
        if (g.debug)
            zov_log("submix: dtor local OB=0x%lx F_p freed progs=%u tid=%ld\n", (unsigned long)ob,
                    (unsigned)progs, tid());
    }
    return r;
}

uint64_t submix_resize_hook(uint64_t ob, uint64_t n, uint64_t a2, uint64_t a3) {
    const uint64_t r = g.stock[W_RESIZE] ? g.stock[W_RESIZE](ob, n, a2, a3) : 0;
    const uint64_t gob = g.ob.load(std::memory_order_acquire);
    if (!gob) return r;
    if (ob == gob) {
        if (g.stock[W_RESIZE]) g.stock[W_RESIZE](g.fg.load(), n, 0, 0);
        zov_log("submix: resize n=%u tid=%ld\n", (unsigned)n, tid());
    } else if (g.on.load()) {
        const uint64_t set = lookup(ob);
        if (set && g.stock[W_RESIZE]) g.stock[W_RESIZE](set, n, 0, 0);
    }
    return r;
}

uint64_t submix_clear_hook(uint64_t mixer, uint64_t a1, uint64_t a2, uint64_t a3) {
    const uint64_t r = g.stock[W_CLEAR] ? g.stock[W_CLEAR](mixer, a1, a2, a3) : 0;
    clear_a(mixer);
    return r;
}

uint64_t submix_eclear_hook(uint64_t mixer, uint64_t a1, uint64_t a2, uint64_t a3) {
    const uint64_t r = g.stock[W_ECLEAR] ? g.stock[W_ECLEAR](mixer, a1, a2, a3) : 0;
    clear_a(mixer);
    return r;
}

uint64_t submix_resolve_hook(uint64_t ob, uint64_t route, uint64_t a2, uint64_t a3) {
    const uint64_t a = g.a.load(std::memory_order_acquire);
    if (a && route) {
        int32_t type, b;
        memcpy(&type, (void*)route, 4);
        memcpy(&b, (void*)(route + 4), 4);
        if (type == 1) {
            if (ob == g.ob.load() && b >= 0 && b <= 7) return (uint64_t)rec(a, b);
            if (g.on.load() && b >= 1 && b <= 7) {
                const uint64_t set = lookup(ob);
                if (set) return (uint64_t)rec(set_records(set), b - 1);
            }
        }
    }
    return g.stock[W_RESOLVE] ? g.stock[W_RESOLVE](ob, route, a2, a3) : 0;
}

uint64_t submix_psum_hook(uint64_t object, uint64_t ob, uint64_t frames, uint64_t a3) {
    const uint64_t r = g.stock[W_PSUM] ? g.stock[W_PSUM](object, ob, frames, a3) : 0;
    const uint64_t a = g.a.load(std::memory_order_acquire);
    if (!a || ob != g.ob.load()) return r;
    const uint64_t set = lookup(object + k_prog_ob);
    if (!set) return r;
    const uint64_t fp = set_records(set);
    const bool folding = (uint32_t)frames >= 1 &&
                         (r || submix_resolve_hook(ob, ob + k_ob_route, 0, 0) != 0);
    for (int j = 0; j < 7; j++) {
        const uint64_t src = (uint64_t)rec(fp, j);
        if (is_clear(src)) continue;
        if (folding) fold((uint64_t)rec(a, j + 1), src, (uint32_t)frames);
        zero_record(src);
    }
    return r;
}

uint64_t submix_issue_hook(uint64_t a, uint64_t code, uint64_t name, uint64_t d) {
    if ((uint32_t)code == 4) {
        char text[64] = "?";
        const uint64_t p = name ? zov_peek_ptr(name) : 0;
        if (p) {
            size_t n = 0;
            while (n + 1 < sizeof text && zov_peek_mem(p + n, text + n, 1) == 0 && text[n]) n++;
            text[n] = 0;
        }
        const bool ours = mixer_buses() == 8 && !strncmp(text, "Submix ", 7) && text[7] >= '2' &&
                          text[7] <= '8' && !text[8];
        if (ours) {
            zov_log("submix: load issue 4 \"%s\" dropped tid=%ld\n", text, tid());
            return 0;
        }
        zov_log("submix: load issue 4 \"%s\" kept\n", text);
    }
    return g.stock[W_ISSUE] ? g.stock[W_ISSUE](a, code, name, d) : 0;
}

int submix_bus_tracks(uint64_t project) {
    const uint64_t list = project ? zov_peek_ptr(project + k_proj_list) : 0;
    if (!list) return -1;
    const uint64_t b = zov_peek_ptr(list + 0x240), e = zov_peek_ptr(list + 0x248);
    return e >= b ? (int)((e - b) / 8) : -1;
}

void submix_topup(uint64_t project) {
    if (!g.on.load() || mixer_buses() != 8) return;
    const int n = submix_bus_tracks(project);
    if (n < 0 || n >= 8) return;
    auto add = reinterpret_cast<addtrack_fn>(g.base + submix_off::add_bus_track);
    for (int bus = n; bus < 8; bus++) add(project, bus, 0);
    zov_log("submix: topup bus tracks %ld -> %ld tid=%ld\n", (long)n,
            (long)submix_bus_tracks(project), tid());
}
