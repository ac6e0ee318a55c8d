// alloc_near against the plain page-by-page walk it must agree with.
#include "core/patch.h"
#include "fakehost.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace {

const uint64_t ps = (uint64_t)sysconf(_SC_PAGESIZE);
constexpr uint64_t first = 0x200000, last = 0x6ffffff;

void* try_page(uint64_t want) {
    void* p = mmap(reinterpret_cast<void*>(want), ps, PROT_READ | PROT_WRITE,
                   MAP_ANONYMOUS | MAP_PRIVATE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if ((uint64_t)p != want) {
        munmap(p, ps);
        return nullptr;
    }
    return p;
}

// The walk as written: down from 2 MiB a page at a time, then up; guarded against wrapping.
uint64_t reference_walk(uint64_t addr) {
    const uint64_t page = addr & ~(ps - 1);
    for (uint64_t d = first; d <= last; d += ps)
        if (d < page)
            if (void* p = try_page(page - d)) return (uint64_t)p;
    for (uint64_t d = first; d <= last; d += ps)
        if (void* p = try_page(page + d)) return (uint64_t)p;
    return 0;
}

// A region of reserved address space we place mappings into.
struct arena {
    uint64_t base = 0, size = 0;
    explicit arena(uint64_t sz) : size(sz) {
        void* p = mmap(nullptr, sz, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        base = p == MAP_FAILED ? 0 : (uint64_t)p;
    }
    ~arena() {
        if (base) munmap(reinterpret_cast<void*>(base), size);
    }
    void hole(uint64_t off, uint64_t len) { munmap(reinterpret_cast<void*>(base + off), len); }
};

} // namespace

// Layouts of mapped and free space around a target; both walks must pick the same page.
TEST(AllocNear, SamePageAsThePageByPageWalk) {
    struct layout {
        const char* what;
        uint64_t target_off;                         // within a 256 MiB reservation
        std::vector<std::pair<uint64_t, uint64_t>> holes; // free (off, len) pieces
    };
    const uint64_t M = 0x100000;
    const std::vector<layout> cases = {
        {"first try below is free", 128 * M, {{126 * M, 4 * ps}}},
        {"first free page far below", 128 * M, {{20 * M, 2 * ps}, {15 * M, ps}}},
        {"hole just above the low limit", 128 * M, {{128 * M - 0x6ffffff + ps - ps, 3 * ps}}},
        {"below is full, above the first try", 128 * M, {{130 * M, ps}}},
        {"below is full, far above", 128 * M, {{200 * M, ps}, {230 * M, ps}}},
        {"one page between two mappings", 100 * M, {{60 * M + ps, ps}, {98 * M - ps, ps}}},
    };
    for (const layout& c : cases) {
        SCOPED_TRACE(c.what);
        arena a(256 * M);
        ASSERT_NE(a.base, 0u);
        for (auto [off, len] : c.holes) a.hole(off & ~(ps - 1), len);
        const uint64_t target = a.base + c.target_off + 0x123;
        const uint64_t want = reference_walk(target);
        ASSERT_NE(want, 0u);
        munmap(reinterpret_cast<void*>(want), ps);
        void* got = alloc_near(target);
        EXPECT_EQ((uint64_t)got, want);
        // And again: the page just handed out is now taken, so the next one differs.
        const uint64_t want2 = reference_walk(target);
        if (want2) munmap(reinterpret_cast<void*>(want2), ps);
        EXPECT_EQ((uint64_t)alloc_near(target), want2);
    }
}

// Mappings made or removed behind the engine's back do not change the answer.
TEST(AllocNear, FollowsMappingsMadeAndRemovedMeanwhile) {
    const uint64_t M = 0x100000;
    arena a(256 * M);
    ASSERT_NE(a.base, 0u);
    a.hole(50 * M, 8 * ps);
    const uint64_t target = a.base + 128 * M;
    void* p1 = alloc_near(target);
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ((uint64_t)p1, a.base + 50 * M + 7 * ps);
    // Someone else takes the next page down; another frees a page nearer the target.
    ASSERT_NE(try_page(a.base + 50 * M + 6 * ps), nullptr);
    a.hole(100 * M, ps);
    EXPECT_EQ((uint64_t)alloc_near(target), a.base + 100 * M);
    // The page we were handed is given back: it is found again.
    munmap(p1, ps);
    EXPECT_EQ((uint64_t)alloc_near(target), a.base + 50 * M + 7 * ps);
}

TEST(AllocNear, NeverWrapsBelowZeroOrPastTheTop) {
    // Near address 0 only pages above are candidates.
    void* low = alloc_near(0x100000);
    if (low) {
        EXPECT_GE((uint64_t)low, 0x100000u + first);
        EXPECT_LE((uint64_t)low, 0x100000u + last);
        munmap(low, ps);
    }
    // At and past the top nothing is offered (page + d would wrap to low addresses).
    EXPECT_EQ(alloc_near(0xfffffffffffff000ull), nullptr);
    EXPECT_EQ(alloc_near(0x0001000000000000ull), nullptr);
    // Just below the top only pages below.
    const uint64_t top = 0x0000fffffffff000ull;
    void* high = alloc_near(top);
    if (high) {
        EXPECT_LT((uint64_t)high, top);
        EXPECT_GE((uint64_t)high, top - last);
        munmap(high, ps);
    }
}

// Nothing free within reach: every patch kind refuses with its alloc_near line.
TEST(AllocNear, FullRangeRefusesWithTheAllocNearLine) {
    test_root root;
    const uint64_t M = 0x100000;
    arena a(0x7000000 + 0x7000000 + 32 * M);
    ASSERT_NE(a.base, 0u);
    const uint64_t target = a.base + 0x7000000 + 16 * M;
    // The target page itself is code.
    void* code = mmap(reinterpret_cast<void*>(target), ps, PROT_READ | PROT_WRITE | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    ASSERT_EQ((uint64_t)code, target);
    uint32_t* w = static_cast<uint32_t*>(code);
    w[0] = 0xd503233f;
    w[1] = insn::bl_to(target + 4, target + 64);
    w[2] = 0xb8617841;
    w[3] = 0x528000a0;
    unsigned char before[16];
    memcpy(before, code, 16);
    EXPECT_EQ(alloc_near(target), nullptr);
    const uint32_t iw[] = {1, 2};
    log_clear();
    EXPECT_EQ(zov_hook_entry(target, code, "e"), -1);
    EXPECT_EQ(zov_hook_wrap(target, code, "w"), nullptr);
    EXPECT_EQ(install_call_redirect(target + 4, target + 64, code, "c"), -1);
    EXPECT_EQ(zov_patch_insn(target + 12, 0x528000a0, iw, 2, 1, "i"), -1);
    EXPECT_EQ(memcmp(before, code, 16), 0);
    EXPECT_EQ(log_text(), "e: alloc_near failed -- hook off\n"
                          "w: alloc_near failed -- wrap off\n"
                          "c: alloc_near failed -- hook off\n"
                          "i: alloc_near failed -- not patched\n");
}
