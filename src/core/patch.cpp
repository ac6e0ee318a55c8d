#include "core/patch.h"

#include "core/log.h"
#include "core/peek.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace insn;

namespace {

constexpr uint64_t k_near_first = 0x200000;
constexpr uint64_t k_near_last = 0x6ffffff;
// Highest user address an AArch64 process can map (48-bit virtual addresses).
constexpr uint64_t k_addr_top = 0x0001000000000000ull;
constexpr int k_wrap_chain_max = 16;

code_flush_fn g_flush_observer;

// Asked once; a plain atomic word, not a guarded static (that drags the runtime's throw path in).
uint64_t page_size() {
    static std::atomic<uint64_t> size{0};
    uint64_t s = size.load(std::memory_order_relaxed);
    if (!s) {
        s = (uint64_t)sysconf(_SC_PAGESIZE);
        size.store(s, std::memory_order_relaxed);
    }
    return s;
}

// Mapped ranges of the process, sorted by start, adjacent ones merged: only the union matters.
struct range {
    uint64_t lo, hi;
};
constexpr int k_max_ranges = 4096;

// The last look at /proc/self/maps plus the pages handed out since. Guarded by the allocation
// lock; every claim it makes is checked against the kernel before the walk relies on it.
struct maps_cache {
    range r[k_max_ranges];
    int n;
    bool valid;
};
maps_cache g_maps;

void cache_add(maps_cache& m, uint64_t lo, uint64_t hi) {
    int i = 0;
    while (i < m.n && m.r[i].hi < lo) i++;
    if (i < m.n && m.r[i].lo <= hi) { // touches or overlaps: widen, then swallow followers
        if (lo < m.r[i].lo) m.r[i].lo = lo;
        if (hi > m.r[i].hi) m.r[i].hi = hi;
        int j = i + 1;
        while (j < m.n && m.r[j].lo <= m.r[i].hi) {
            if (m.r[j].hi > m.r[i].hi) m.r[i].hi = m.r[j].hi;
            j++;
        }
        memmove(&m.r[i + 1], &m.r[j], sizeof(range) * (size_t)(m.n - j));
        m.n -= j - i - 1;
        return;
    }
    if (m.n == k_max_ranges) return; // unknown to the cache: the kernel still refuses the page
    memmove(&m.r[i + 1], &m.r[i], sizeof(range) * (size_t)(m.n - i));
    m.r[i] = {lo, hi};
    m.n++;
}

// The kernel's own list, not a path tests move: this is about our address space.
void cache_refresh(maps_cache& m) {
    static char buf[65536]; // callers hold the allocation lock
    m.n = 0;
    m.valid = true;
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_t have = 0;
    bool at_line_start = true;
    for (;;) {
        ssize_t got = read(fd, buf + have, sizeof buf - 1 - have);
        if (got <= 0) break;
        have += (size_t)got;
        buf[have] = 0;
        char* p = buf;
        char* end = buf + have;
        while (p < end) {
            char* nl = (char*)memchr(p, '\n', (size_t)(end - p));
            if (!nl) break;
            unsigned long lo, hi;
            if (at_line_start && sscanf(p, "%lx-%lx", &lo, &hi) == 2 && lo < hi)
                cache_add(m, lo, hi);
            at_line_start = true;
            p = nl + 1;
        }
        have = (size_t)(end - p);
        memmove(buf, p, have);
        if (have == sizeof buf - 1) { // a line longer than the buffer: keep only its start
            have = 0;
            at_line_start = false;
        }
    }
    close(fd);
}

// The range holding addr, or null.
const range* covering(const maps_cache& m, uint64_t addr) {
    int lo = 0, hi = m.n - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (addr < m.r[mid].lo)
            hi = mid - 1;
        else if (addr >= m.r[mid].hi)
            lo = mid + 1;
        else
            return &m.r[mid];
    }
    return nullptr;
}

// Still every page of [lo, hi) mapped? msync answers ENOMEM for any hole and does nothing else.
bool still_mapped(uint64_t lo, uint64_t hi) {
    return msync(reinterpret_cast<void*>(lo), hi - lo, MS_ASYNC) == 0;
}

// One page at exactly want, or nothing (MAP_FIXED_NOREPLACE is only a hint under qemu).
void* map_exact(uint64_t want) {
    void* p = mmap(reinterpret_cast<void*>(want), page_size(), PROT_READ | PROT_WRITE,
                   MAP_ANONYMOUS | MAP_PRIVATE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if ((uint64_t)p != want) {
        munmap(p, page_size());
        return nullptr;
    }
    return p;
}

int protect(uint64_t addr, int prot) {
    uint64_t page = addr & ~(page_size() - 1);
    return mprotect(reinterpret_cast<void*>(page), page_size(), prot);
}

uint32_t word_at(uint64_t addr) { return zov_peek_u32(addr, 0); }
// An unreadable place reads as 0 but never matches, even a 0 that was asked for.
bool read_word(uint64_t addr, uint32_t* w) {
    *w = 0;
    return addr > k_peek_null_limit && zov_peek_mem(addr, w, 4) == 0;
}

// Writes the veneer into its page, makes it read and execute, and flushes it.
bool seal_veneer(void* page, const uint32_t* words, int count) {
    zov_code_write(page, words, (size_t)count * 4);
    return mprotect(page, page_size(), PROT_READ | PROT_EXEC) == 0;
}

// The last step of every patch: the one branch word at the patched place.
bool write_branch(uint64_t place, uint32_t word) {
    if (protect(place, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) return false;
    zov_code_write(reinterpret_cast<void*>(place), &word, 4);
    // Plain read and execute again; this also drops a BTI guard on the page.
    protect(place, PROT_READ | PROT_EXEC);
    return true;
}

} // namespace

void zov_code_write(void* dst, const void* src, size_t len) {
    memcpy(dst, src, len);
    __builtin___clear_cache(static_cast<char*>(dst), static_cast<char*>(dst) + len);
    if (g_flush_observer) g_flush_observer(dst, len);
}

void patch_set_flush_observer(code_flush_fn fn) { g_flush_observer = fn; }

// The same page the walk "2 MiB out, one page further each try, down first" finds, but mapped
// ranges are skipped with a cached look at /proc/self/maps instead of a failing mmap per page.
// A skipped range is confirmed with one msync; a page the cache calls free but the kernel
// refuses makes the cache read again. Past a few re-reads the walk goes page by page.
void* alloc_near(uint64_t addr) {
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    const uint64_t ps = page_size();
    const uint64_t page = addr & ~(ps - 1);
    // Both the start distance and the page are page multiples, so every candidate is a page.
    const uint64_t span = k_near_first + ((k_near_last - k_near_first) / ps) * ps;
    if (page >= k_addr_top) return nullptr;

    pthread_mutex_lock(&lock);
    maps_cache& m = g_maps;
    int rereads = 3;
    bool fresh = false;
    if (!m.valid) {
        cache_refresh(m);
        fresh = true;
    }
    // Stale cache: read it again while the budget lasts, else trust the kernel page by page.
    auto reread = [&]() {
        if (fresh || rereads == 0) return false;
        rereads--;
        cache_refresh(m);
        fresh = true;
        return true;
    };
    void* found = nullptr;
    if (page > k_near_first) { // downwards, never below the first page
        const uint64_t lowest = page > span ? page - span : ps;
        uint64_t c = page - k_near_first;
        while (!found && c >= lowest) {
            const range* r = covering(m, c);
            if (r) {
                const uint64_t skip_lo = r->lo > lowest ? r->lo : lowest;
                if (still_mapped(skip_lo, c + ps)) {
                    if (r->lo < lowest + ps) break;
                    c = r->lo - ps;
                    continue;
                }
                if (reread()) continue;
            }
            found = map_exact(c);
            if (found) break;
            if (!r && reread()) continue;
            c -= ps;
        }
    }
    // Upwards, never past the top of the address space.
    const uint64_t highest = k_addr_top - page - ps < span ? k_addr_top - ps : page + span;
    for (uint64_t c = page + k_near_first; !found && c <= highest;) {
        const range* r = covering(m, c);
        if (r) {
            const uint64_t skip_hi = r->hi < highest + ps ? r->hi : highest + ps;
            if (still_mapped(c, skip_hi)) {
                c = r->hi;
                continue;
            }
            if (reread()) continue;
        }
        found = map_exact(c);
        if (found) break;
        if (!r && reread()) continue;
        c += ps;
    }
    if (found) {
        cache_add(m, (uint64_t)found, (uint64_t)found + ps);
        fresh = false;
    }
    pthread_mutex_unlock(&lock);
    return found;
}

int zov_page_protect(uint64_t addr, int prot) { return protect(addr, prot); }

int patch_entry_veneer(uint32_t v[22], uint64_t veneer, uint64_t target, uint64_t handler) {
    const uint32_t head[] = {0xd10143ff, 0xa90007e0, 0xa9010fe2, 0xa90217e4, 0xa9031fe6,
                             0xa9047be8, ldr_x16_lit(56), blr_x16,  0x2a0003f1, 0xa94007e0,
                             0xa9410fe2, 0xa94217e4, 0xa9431fe6, 0xa9447be8, 0x910143ff,
                             0x35000071, paciasp};
    memcpy(v, head, sizeof head);
    v[17] = b_to(veneer + 68, target + 4);
    v[18] = ret;
    v[19] = nop;
    memcpy(&v[20], &handler, 8);
    return 22;
}

void patch_wrap_veneer(uint32_t v[6], uint64_t veneer, uint64_t handler, uint32_t first,
                       uint64_t next) {
    v[0] = ldr_x16_lit(8);
    v[1] = br_x16;
    memcpy(&v[2], &handler, 8);
    if (first) { // first patch: the displaced word, then back into the function
        v[4] = first;
        v[5] = b_to(veneer + 20, next);
    } else { // chained in front of an older patch
        v[4] = b_to(veneer + 16, next);
        v[5] = nop;
    }
}

void patch_redirect_template(uint32_t v[4], uint64_t handler) {
    v[0] = ldr_x16_lit(8);
    v[1] = br_x16;
    memcpy(&v[2], &handler, 8);
}

void patch_redirect_reg_template(uint32_t v[8], uint64_t handler, uint64_t* slot, int reg) {
    uint64_t s = (uint64_t)slot;
    v[0] = ldr_x16_lit(16);
    v[1] = str_x_at_x16 + (uint32_t)reg;
    v[2] = ldr_x16_lit(16);
    v[3] = br_x16;
    memcpy(&v[4], &s, 8);
    memcpy(&v[6], &handler, 8);
}

void patch_pre_template(uint32_t v[22], uint64_t handler, uint64_t callee) {
    const uint32_t head[] = {0xd10143ff, 0xa90007e0, 0xa9010fe2, 0xa90217e4, 0xa9031fe6,
                             0xa9047be8, 0x910003e0, ldr_x16_lit(44), blr_x16, 0xa94007e0,
                             0xa9410fe2, 0xa94217e4, 0xa9431fe6, 0xa9447be8, 0x910143ff,
                             ldr_x16_lit(20), br_x16, nop};
    memcpy(v, head, sizeof head);
    memcpy(&v[18], &handler, 8);
    memcpy(&v[20], &callee, 8);
}

int zov_hook_entry(uint64_t target, void* handler, const char* name) {
    uint32_t first = word_at(target);
    if (first != paciasp) {
        zov_log("%s: 0x%lx not PACIASP (0x%08x) -- hook off\n", name, (unsigned long)target,
                first);
        return -1;
    }
    void* page = alloc_near(target);
    if (!page) {
        zov_log("%s: alloc_near failed -- hook off\n", name);
        return -1;
    }
    uint64_t veneer = (uint64_t)page;
    uint32_t v[22];
    patch_entry_veneer(v, veneer, target, (uint64_t)handler);
    if (!seal_veneer(page, v, 22)) {
        zov_log("%s: mprotect veneer failed\n", name);
        return -1;
    }
    if (!in_branch_range(target, veneer) || !in_branch_range(veneer + 68, target + 4)) {
        zov_log("%s: veneer out of branch range\n", name);
        return -1;
    }
    if (!write_branch(target, b_to(target, veneer))) {
        zov_log("%s: mprotect target failed\n", name);
        return -1;
    }
    zov_log("%s: capture installed target=0x%lx veneer=0x%lx\n", name, (unsigned long)target,
            (unsigned long)veneer);
    return 0;
}

void* zov_hook_wrap(uint64_t target, void* handler, const char* name) {
    uint32_t first = word_at(target);
    uint64_t old_dest = 0;
    if (is_b(first)) {
        old_dest = branch_dest(target, first);
        uint64_t link = old_dest;
        for (int i = 0; i < k_wrap_chain_max; i++) {
            if (word_at(link) != ldr_x16_lit(8) || word_at(link + 4) != br_x16) break;
            if (zov_peek_ptr(link + 8) == (uint64_t)handler) {
                zov_log("%s: 0x%lx already wrapped by this handler -- skip\n", name,
                        (unsigned long)target);
                return nullptr;
            }
            uint32_t w16 = word_at(link + 16);
            if (!is_b(w16) || word_at(link + 20) != nop) break;
            link = branch_dest(link + 16, w16);
        }
    } else if (first != paciasp && first != bti_c) {
        zov_log("%s: 0x%lx not PACIASP/BTI c -- wrap off\n", name, (unsigned long)target);
        return nullptr;
    }
    void* page = alloc_near(target);
    if (!page) {
        zov_log("%s: alloc_near failed -- wrap off\n", name);
        return nullptr;
    }
    uint64_t veneer = (uint64_t)page;
    uint64_t next = old_dest ? old_dest : target + 4;
    uint64_t from = old_dest ? veneer + 16 : veneer + 20;
    if (!in_branch_range(target, veneer) || !in_branch_range(from, next)) {
        zov_log("%s: veneer out of branch range\n", name);
        return nullptr;
    }
    uint32_t v[6];
    patch_wrap_veneer(v, veneer, (uint64_t)handler, old_dest ? 0 : first, next);
    if (!seal_veneer(page, v, 6)) {
        zov_log("%s: mprotect veneer failed\n", name);
        return nullptr;
    }
    if (!write_branch(target, b_to(target, veneer))) {
        zov_log("%s: mprotect target failed\n", name);
        return nullptr;
    }
    zov_log("%s: wrap installed target=0x%lx veneer=0x%lx\n", name, (unsigned long)target,
            (unsigned long)veneer);
    return reinterpret_cast<void*>(veneer + 16);
}

int zov_hook_call_site(uint64_t site, uint64_t callee, const uint32_t* words, int count,
                       const char* name) {
    uint32_t w = word_at(site);
    if (w != bl_to(site, callee)) {
        zov_log("%s: 0x%lx not the expected BL (0x%08x) -- hook off\n", name,
                (unsigned long)site, w);
        return -1;
    }
    if (count < 1 || (uint64_t)count * 4 > page_size()) {
        zov_log("%s: bad veneer size\n", name);
        return -1;
    }
    void* page = alloc_near(site);
    if (!page) {
        zov_log("%s: alloc_near failed -- hook off\n", name);
        return -1;
    }
    uint64_t veneer = (uint64_t)page;
    if (!in_branch_range(site, veneer)) {
        zov_log("%s: veneer out of branch range\n", name);
        return -1;
    }
    if (!seal_veneer(page, words, count)) {
        zov_log("%s: mprotect veneer failed\n", name);
        return -1;
    }
    if (!write_branch(site, bl_to(site, veneer))) {
        zov_log("%s: mprotect site failed\n", name);
        return -1;
    }
    zov_log("%s: call hook installed site=0x%lx veneer=0x%lx\n", name, (unsigned long)site,
            (unsigned long)veneer);
    return 0;
}

int install_call_redirect(uint64_t site, uint64_t callee, void* handler, const char* name) {
    uint32_t v[4];
    patch_redirect_template(v, (uint64_t)handler);
    return zov_hook_call_site(site, callee, v, 4, name);
}

int install_call_redirect_reg(uint64_t site, uint64_t callee, void* handler, uint64_t* slot,
                              int reg, const char* name) {
    if (reg < 0 || reg > 30) {
        zov_log("%s: bad register x%d -- hook off\n", name, reg);
        return -1;
    }
    uint32_t v[8];
    patch_redirect_reg_template(v, (uint64_t)handler, slot, reg);
    return zov_hook_call_site(site, callee, v, 8, name);
}

int zov_hook_call_pre(uint64_t site, uint64_t callee, void* handler, const char* name) {
    uint32_t v[22];
    patch_pre_template(v, (uint64_t)handler, callee);
    return zov_hook_call_site(site, callee, v, 22, name);
}

int zov_patch_word(uint64_t addr, uint32_t stock, uint32_t word, const char* name) {
    uint32_t found;
    const bool readable = read_word(addr, &found);
    if (readable && found == word) return 0;
    if (!readable || found != stock) {
        zov_log("%s: 0x%lx is 0x%08x, not 0x%08x -- not patched\n", name, (unsigned long)addr,
                found, stock);
        return -1;
    }
    if (protect(addr, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
        zov_log("%s: mprotect 0x%lx failed\n", name, (unsigned long)addr);
        return -1;
    }
    zov_code_write(reinterpret_cast<void*>(addr), &word, 4);
    protect(addr, PROT_READ | PROT_EXEC);
    return 0;
}

int zov_patch_insn(uint64_t site, uint32_t stock, const uint32_t* words, int count, int back,
                   const char* name) {
    uint32_t w;
    const bool readable = read_word(site, &w);
    // Our veneer's first word: the given one, or the branch back when it sits at index 0.
    if (is_b(w) && count >= 1 && count <= 64) {
        const uint64_t dest = branch_dest(site, w);
        const uint32_t first = back == 0 ? b_to(dest, site + 4) : words[0];
        if (word_at(dest) == first) {
            zov_log("%s: 0x%lx already patched -- skip\n", name, (unsigned long)site);
            return 0;
        }
    }
    if (!readable || w != stock) {
        zov_log("%s: 0x%lx is 0x%08x, not 0x%08x -- not patched\n", name, (unsigned long)site, w,
                stock);
        return -1;
    }
    if (count < 1 || count > 64 || back < 0 || back >= count) {
        zov_log("%s: bad veneer size\n", name);
        return -1;
    }
    void* page = alloc_near(site);
    if (!page) {
        zov_log("%s: alloc_near failed -- not patched\n", name);
        return -1;
    }
    uint64_t veneer = (uint64_t)page;
    uint64_t back_at = veneer + (uint64_t)back * 4;
    if (!in_branch_range(site, veneer) || !in_branch_range(back_at, site + 4)) {
        zov_log("%s: veneer out of branch range\n", name);
        return -1;
    }
    uint32_t v[64];
    memcpy(v, words, (size_t)count * 4);
    v[back] = b_to(back_at, site + 4);
    if (!seal_veneer(page, v, count)) {
        zov_log("%s: mprotect veneer failed\n", name);
        return -1;
    }
    if (!write_branch(site, b_to(site, veneer))) {
        zov_log("%s: mprotect site failed\n", name);
        return -1;
    }
    zov_log("%s: insn veneer installed site=0x%lx veneer=0x%lx\n", name, (unsigned long)site,
            (unsigned long)veneer);
    return 0;
}
