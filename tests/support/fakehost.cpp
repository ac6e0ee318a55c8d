/*
 * Builds a fake host image in one anonymous mapping and writes code and data into it at offsets
 * from its base. The writers all end in put, which makes the pages writable, copies the bytes and
 * flushes the instruction cache, so what is laid can be called at once. Offsets aren't checked
 * against the region's size.
 */
#include "fakehost.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {
void writable(const fake_host& h, uint64_t off, size_t len) {
    uint64_t ps = (uint64_t)sysconf(_SC_PAGESIZE);
    // Rounds out to whole pages, as mprotect needs: with 4096-byte pages, 4 bytes at offset 0xffe
    // cover the first two pages.
    uint64_t lo = (h.base + off) & ~(ps - 1);
    uint64_t hi = (h.base + off + len + ps - 1) & ~(ps - 1);
    mprotect(reinterpret_cast<void*>(lo), hi - lo, PROT_READ | PROT_WRITE | PROT_EXEC);
}
void put(const fake_host& h, uint64_t off, const void* src, size_t len) {
    writable(h, off, len);
    memcpy(reinterpret_cast<void*>(h.base + off), src, len);
    // AArch64 doesn't keep the instruction cache in step with data writes, so without this a
    // rewritten thunk could run its old code.
    __builtin___clear_cache(reinterpret_cast<char*>(h.base + off),
                            reinterpret_cast<char*>(h.base + off + len));
}
} // namespace

fake_host fakehost_create(size_t size) {
    fake_host h;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // A failed mapping returns base 0, which fakehost_destroy takes as nothing to unmap.
    if (p == MAP_FAILED) return h;
    h.base = (uint64_t)p;
    h.size = size;
    return h;
}

void fakehost_destroy(fake_host& h) {
    if (h.base) munmap(reinterpret_cast<void*>(h.base), h.size);
    h = fake_host{};
}

void fakehost_word(const fake_host& h, uint64_t off, uint32_t word) { put(h, off, &word, 4); }

uint32_t fakehost_read_word(const fake_host& h, uint64_t off) {
    uint32_t w;
    memcpy(&w, reinterpret_cast<const void*>(h.base + off), 4);
    return w;
}

void fakehost_u64(const fake_host& h, uint64_t off, uint64_t value) { put(h, off, &value, 8); }

void fakehost_bl(const fake_host& h, uint64_t site, uint64_t callee) {
    // BL holds a signed distance in words, in 26 bits. The mask keeps backward calls right despite
    // the unsigned division: 8 bytes back becomes 0x3fffffe, which is -2.
    uint32_t w = 0x94000000u | (uint32_t)(((callee - site) / 4) & 0x3ffffff);
    fakehost_word(h, site, w);
}

void fakehost_thunk(const fake_host& h, uint64_t off, const void* fn) {
    uint64_t target = (uint64_t)fn;
#if defined(__aarch64__)
    // PACIASP; AUTIASP (so the return address is plain again); LDR x16, =fn; BR x16
    uint32_t code[6] = {0xd503233f, 0xd50323bf, 0x58000050, 0xd61f0200, 0, 0};
    // The LDR at byte 8 loads from 8 bytes further on, so the address must start at byte 16, the
    // fifth word.
    memcpy(&code[4], &target, 8);
    put(h, off, code, sizeof code);
#else
    unsigned char code[12] = {0x48, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xe0}; // movabs rax; jmp rax
    memcpy(&code[2], &target, 8);
    put(h, off, code, sizeof code);
#endif
}

void fakehost_snapshot(const fake_host& h, uint64_t off, void* out, size_t len) {
    memcpy(out, reinterpret_cast<const void*>(h.base + off), len);
}
