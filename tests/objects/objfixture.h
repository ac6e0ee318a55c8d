// Host objects laid out in real anonymous memory at the field offsets the finder checks, and a
// fake host image (read-only after set-up, as the real image is never writable anonymous memory).
#pragma once
#include "core/context.h"
#include "fakehost.h"

#include <cstdint>
#include <cstring>
#include <sys/mman.h>

// One fake host image for the whole binary.
const fake_host& obj_host();

// An anonymous read-write mapping of `size` bytes, with a bump allocator for objects and the
// words their checks point to.
struct arena {
    uint64_t lo = 0, hi = 0, next = 0;
    explicit arena(size_t size);
    ~arena();
    arena(const arena&) = delete;
    uint64_t take(size_t bytes); // 16-aligned, zeroed
    void put(uint64_t at, uint64_t v) { memcpy(reinterpret_cast<void*>(at), &v, 8); }
    void put32(uint64_t at, uint32_t v) { memcpy(reinterpret_cast<void*>(at), &v, 4); }
};

// Writes a valid object of kind `k` at `at` (room for the kind's bytes), the words its checks
// follow taken from `aux`. Returns the address the finder keeps for it (a pointer the object
// holds, for the eraser and the soft-takeover properties).
uint64_t lay_object(arena& aux, int k, uint64_t at);
// The bytes the finder needs readable for kind k.
size_t object_bytes(int k);
// A stock screen of class vt (offset) at `at` (184 bytes), visible or not.
void lay_screen(arena& a, uint64_t at, uint64_t vt, int visible);
void set_visible(uint64_t screen, int visible);
