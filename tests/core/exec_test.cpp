// Every patch kind placed on real AArch64 functions in a fake host image, and then run.
#if defined(__aarch64__)
#include "core/patch.h"
#include "core/start.h"
#include "fakehost.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
// Start and end labels bound each function's bytes, so its length is the difference between the
// two.
extern const char a64_sum9[], a64_sum9_end[], a64_pac_inc[], a64_pac_inc_end[];
extern const char a64_bti_inc2[], a64_bti_inc2_end[];
// A plain C call passes eight integers in registers, so x8 needs this helper to be set from
// regs[8].
uint64_t a64_call9(uint64_t fn, const uint64_t* regs);
int a64_probe();
extern uint64_t a64_probe_regs[9];
extern uint32_t a64_probe_calls, a64_probe_result;
}

namespace {

using fn1 = uint64_t (*)(uint64_t);
using fn2 = uint64_t (*)(uint64_t, uint64_t);

std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "0x%lx", (unsigned long)v);
    return b;
}

struct exec : ::testing::Test {
    test_root root;
    fake_host h = fakehost_create(0x1000000);
    void TearDown() override { fakehost_destroy(h); }
    uint64_t at(uint64_t off) const { return h.base + off; }
    // Copies a function's bytes into the image.
    uint64_t copy(uint64_t off, const char* lo, const char* hi) {
        // Goes word by word, as instructions are four bytes long; memcpy is used because a char
        // pointer promises no alignment.
        for (const char* p = lo; p < hi; p += 4) {
            uint32_t w;
            memcpy(&w, p, 4);
            fakehost_word(h, off + (uint64_t)(p - lo), w);
        }
        return at(off);
    }
    void words(uint64_t off, std::initializer_list<uint32_t> ws) {
        for (uint32_t w : ws) {
            fakehost_word(h, off, w);
            off += 4;
        }
    }
};

// Wrap handlers: each notes its turn and calls on through its own stock pointer.
std::vector<int> g_order;
// Holds what zov_hook_wrap returned. A handler must go on through this pointer, since calling the
// patched address would enter the handler again.
void* g_stock_a;
void* g_stock_b;
// The two handlers add different amounts, so the result alone shows which of them ran.
uint64_t wrap_a(uint64_t x) {
    g_order.push_back(1);
    return reinterpret_cast<fn1>(g_stock_a)(x) + 100;
}
uint64_t wrap_b(uint64_t x) {
    g_order.push_back(2);
    return reinterpret_cast<fn1>(g_stock_b)(x) + 1000;
}
uint64_t redirect_to(uint64_t x) { return x + 7; }
// Filled by the redirect's veneer before the handler runs; the handler reads it as a second input.
uint64_t g_slot;
uint64_t redirect_reg_to(uint64_t x) { return x + g_slot; }
uint64_t g_pre_lr;
void pre_handler(zov_saved_regs* r) {
    // The saved registers are loaded again after the handler, so this change reaches the callee as
    // its argument.
    r->x[0] += 1000;
    g_pre_lr = r->lr;
}

// A caller at off whose BL at off+12 goes to callee: returns callee(x0) + 100.
void lay_caller(exec& t, uint64_t off, uint64_t callee_off) {
    // The zero at off+12 is a placeholder that the BL overwrites. The link register is saved
    // first, because that BL replaces it.
    t.words(off, {0xd503233f, 0xa9bf7bfd, 0x910003fd, 0});
    fakehost_bl(t.h, off + 12, callee_off);
    t.words(off + 16, {0x91019000, 0xa8c17bfd, 0xd50323bf, 0xd65f03c0});
}
// x0 * 2, a plain leaf.
void lay_double(exec& t, uint64_t off) { t.words(off, {0x8b000000, 0xd65f03c0}); }

} // namespace

TEST_F(exec, EntryHookSeesX0ToX8AndDecidesAboutStock) {
    const uint64_t f = copy(0x400000, a64_sum9, a64_sum9_end);
    const uint64_t regs[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The unhooked result, 1 + 2 + ... + 9 = 45, is checked first so that a later difference comes
    // from the hook.
    ASSERT_EQ(a64_call9(f, regs), 45u);
    ASSERT_EQ(zov_hook_entry(f, (void*)&a64_probe, "cchook"), 0);
    a64_probe_calls = 0;
    a64_probe_result = 0;
    EXPECT_EQ(a64_call9(f, regs), 45u); // zero: stock from its start, with the saved registers
    EXPECT_EQ(std::vector<uint64_t>(a64_probe_regs, a64_probe_regs + 9),
              std::vector<uint64_t>(regs, regs + 9));
    a64_probe_result = 1;
    EXPECT_EQ(a64_call9(f, regs), 1u); // non-zero: returns at once, x0 as it came
    // Stock would return 50 + 5 = 55, so an answer of 50 shows that its body did not run.
    const uint64_t regs2[9] = {50, 0, 0, 0, 0, 0, 0, 0, 5};
    EXPECT_EQ(a64_call9(f, regs2), 50u);
    EXPECT_EQ(a64_probe_regs[8], 5u);
    EXPECT_EQ(a64_probe_calls, 3u);
}

TEST_F(exec, WrapRunsTheDisplacedFirstWord) {
    const uint64_t pac = copy(0x400000, a64_pac_inc, a64_pac_inc_end);
    const uint64_t bti = copy(0x410000, a64_bti_inc2, a64_bti_inc2_end);
    // The stock pointer leads to a copy of the displaced first word and then to the function's
    // second word, so both functions still run whole.
    g_stock_a = zov_hook_wrap(pac, (void*)&wrap_a, "wpac");
    g_stock_b = zov_hook_wrap(bti, (void*)&wrap_b, "wbti");
    ASSERT_NE(g_stock_a, nullptr);
    ASSERT_NE(g_stock_b, nullptr);
    g_order.clear();
    // 5 + 1 from the function and 100 from wrap_a give 106; below, 5 + 2 + 1000 gives 1007.
    EXPECT_EQ(reinterpret_cast<fn1>(pac)(5), 106u);
    EXPECT_EQ(reinterpret_cast<fn1>(bti)(5), 1007u);
    // Calling the stock pointer directly passes by the handler, so g_order gains no third entry.
    EXPECT_EQ(reinterpret_cast<fn1>(g_stock_a)(5), 6u);
    EXPECT_EQ(g_order, (std::vector<int>{1, 2}));
}

TEST_F(exec, TwoWrapsRunNewestFirstAndOneHandlerOnlyOnce) {
    const uint64_t f = copy(0x400000, a64_pac_inc, a64_pac_inc_end);
    g_stock_a = zov_hook_wrap(f, (void*)&wrap_a, "wa");
    ASSERT_NE(g_stock_a, nullptr);
    g_stock_b = zov_hook_wrap(f, (void*)&wrap_b, "wb");
    ASSERT_NE(g_stock_b, nullptr);
    // Drops the lines logged by the two installs, so the exact comparison sees the refusal alone.
    log_clear();
    // The result is not stored: g_stock_a must keep the pointer of the first wrap, which wrap_a
    // still uses.
    EXPECT_EQ(zov_hook_wrap(f, (void*)&wrap_a, "wa"), nullptr);
    EXPECT_EQ(log_text(), "wa: " + hex(f) + " already wrapped by this handler -- skip\n");
    g_order.clear();
    // wrap_b runs first and calls wrap_a, which calls stock: 1 + 1 = 2, then 102, then 1102.
    EXPECT_EQ(reinterpret_cast<fn1>(f)(1), 1102u);
    EXPECT_EQ(g_order, (std::vector<int>{2, 1}));
}

TEST_F(exec, WrapOverEntryHookWorksEntryOverWrapIsRefused) {
    const uint64_t f = copy(0x400000, a64_pac_inc, a64_pac_inc_end);
    ASSERT_EQ(zov_hook_entry(f, (void*)&a64_probe, "e"), 0);
    g_stock_a = zov_hook_wrap(f, (void*)&wrap_a, "w");
    ASSERT_NE(g_stock_a, nullptr);
    a64_probe_calls = 0;
    a64_probe_result = 0;
    g_order.clear();
    // The wrap calls on into the entry hook, which lets stock run: 1 + 1 + 100 = 102.
    EXPECT_EQ(reinterpret_cast<fn1>(f)(1), 102u);
    EXPECT_EQ(a64_probe_calls, 1u);
    EXPECT_EQ(a64_probe_regs[0], 1u);
    EXPECT_EQ(g_order, (std::vector<int>{1}));

    // The other order fails because a wrapped function starts with a branch, and an entry hook
    // asks for PACIASP there.
    const uint64_t g = copy(0x410000, a64_pac_inc, a64_pac_inc_end);
    ASSERT_NE(zov_hook_wrap(g, (void*)&wrap_b, "w2"), nullptr);
    unsigned char before[16], after[16];
    fakehost_snapshot(h, 0x410000, before, 16);
    log_clear();
    EXPECT_EQ(zov_hook_entry(g, (void*)&a64_probe, "e2"), -1);
    char want[96];
    snprintf(want, sizeof want, "e2: %s not PACIASP (0x%08x) -- hook off\n", hex(g).c_str(),
             fakehost_read_word(h, 0x410000));
    EXPECT_EQ(log_text(), want);
    fakehost_snapshot(h, 0x410000, after, 16);
    EXPECT_EQ(memcmp(before, after, 16), 0);
}

TEST_F(exec, CallSiteKinds) {
    lay_double(*this, 0x500000);
    lay_caller(*this, 0x400000, 0x500000);
    lay_caller(*this, 0x400100, 0x500000);
    // The callee doubles 5 and the caller adds 100. With redirect_to in the callee's place the sum
    // is 5 + 7 + 100 = 112.
    ASSERT_EQ(reinterpret_cast<fn1>(at(0x400000))(5), 110u);
    ASSERT_EQ(install_call_redirect(at(0x40000c), at(0x500000), (void*)&redirect_to, "r"), 0);
    EXPECT_EQ(reinterpret_cast<fn1>(at(0x400000))(5), 112u);

    ASSERT_EQ(zov_hook_call_pre(at(0x40010c), at(0x500000), (void*)&pre_handler, "pre"), 0);
    // The handler raises x0 before the real callee doubles it: (5 + 1000) * 2 + 100 = 2110.
    EXPECT_EQ(reinterpret_cast<fn1>(at(0x400100))(5), 2110u);
    // The BL is at 0x40010c, so its return address is the next word, 0x400110.
    EXPECT_EQ(g_pre_lr, at(0x400110));

    // x19 = x1 before the call; the redirect stores x19 in the slot before the handler runs.
    words(0x400200, {0xd503233f, 0xa9be7bfd, 0x910003fd, 0xf9000bf3, 0xaa0103f3, 0});
    // Overwrites the zero laid as the sixth word, 0x400200 + 20.
    fakehost_bl(h, 0x400214, 0x500000);
    words(0x400218, {0xf9400bf3, 0xa8c27bfd, 0xd50323bf, 0xd65f03c0});
    ASSERT_EQ(reinterpret_cast<fn2>(at(0x400200))(5, 0x1234), 10u);
    ASSERT_EQ(install_call_redirect_reg(at(0x400214), at(0x500000), (void*)&redirect_reg_to,
                                        &g_slot, 19, "rreg"),
              0);
    EXPECT_EQ(reinterpret_cast<fn2>(at(0x400200))(5, 0x1234), 0x1239u);
    EXPECT_EQ(g_slot, 0x1234u);
    // Other arguments show that the slot is written again on each call: 6 + 0x99 = 0x9f.
    EXPECT_EQ(reinterpret_cast<fn2>(at(0x400200))(6, 0x99), 0x9fu);
}

TEST_F(exec, WordPatchAndInsnVeneer) {
    // mov w0, #5 in the middle of a real function.
    words(0x400000, {0xd503233f, 0x528000a0, 0xd50323bf, 0xd65f03c0});
    words(0x410000, {0xd503233f, 0x528000a0, 0xd50323bf, 0xd65f03c0});
    auto f = reinterpret_cast<uint64_t (*)()>(at(0x400000));
    auto g = reinterpret_cast<uint64_t (*)()>(at(0x410000));
    ASSERT_EQ(f(), 5u);
    EXPECT_EQ(zov_patch_word(at(0x400004), 0x528000a0, 0x52800120, "wp"), 0);
    EXPECT_EQ(f(), 9u);
    // The place already holds the new word, which counts as success.
    EXPECT_EQ(zov_patch_word(at(0x400004), 0x528000a0, 0x52800120, "wp"), 0);
    EXPECT_EQ(f(), 9u);
    log_clear();
    // The place holds neither the expected word nor the new one asked for here, so the patch is
    // refused.
    EXPECT_EQ(zov_patch_word(at(0x400004), 0x528000a0, 0x52800140, "wp"), -1);
    EXPECT_EQ(log_text(), "wp: " + hex(at(0x400004)) + " is 0x52800120, not 0x528000a0 -- not patched\n");
    EXPECT_EQ(f(), 9u);

    // mov w0, #7; add w0, w0, #1; (back) -> 8; the bad size first leaves it alone.
    const uint32_t iw[] = {0x528000e0, 0x11000400, 0};
    log_clear();
    // A back index must lie inside the array: with three words 3 is out of range and 2 is the last
    // valid one.
    EXPECT_EQ(zov_patch_insn(at(0x410004), 0x528000a0, iw, 3, 3, "iv"), -1);
    EXPECT_EQ(log_text(), "iv: bad veneer size\n");
    EXPECT_EQ(g(), 5u);
    ASSERT_EQ(zov_patch_insn(at(0x410004), 0x528000a0, iw, 3, 2, "iv"), 0);
    EXPECT_EQ(g(), 8u);
    // Back index in the middle: the words after it never run.
    words(0x420000, {0xd503233f, 0x528000a0, 0xd50323bf, 0xd65f03c0});
    const uint32_t iw2[] = {0x528000e0, 0, 0x11000400};
    // Index 1 becomes the branch back, so the add at index 2 is not reached and the result stays 7
    // instead of 8.
    ASSERT_EQ(zov_patch_insn(at(0x420004), 0x528000a0, iw2, 3, 1, "iv2"), 0);
    EXPECT_EQ(reinterpret_cast<uint64_t (*)()>(at(0x420000))(), 7u);
}
// The "sfa" capture run for real: the slot gets the first argument, stock's own body runs on.
TEST(SfaCapture, TheSlotHoldsTheFirstArgumentAndStockAnswers) {
    test_root root;
    fake_host h = fakehost_create(0x2100000);
    // The words must be laid before start_place_sfa, since writing them afterwards would overwrite
    // the patched one.
    for (const char* p = a64_pac_inc; p < a64_pac_inc_end; p += 4) {
        uint32_t w;
        memcpy(&w, p, 4);
        fakehost_word(h, host_off::sfa_capture + (uint64_t)(p - a64_pac_inc), w);
    }
    ASSERT_EQ(start_place_sfa(h.base), 0);
    const auto f = reinterpret_cast<fn1>(h.base + host_off::sfa_capture);
    // The second value needs more than 32 bits, and the closing zero shows that a null argument
    // replaces the earlier one in the slot.
    for (uint64_t x : {0x1234ull, 0x55aa00ff00ull, 0ull}) {
        EXPECT_EQ(f(x), x + 1);
        EXPECT_EQ(zov_sfa_object(), x);
    }
    fakehost_destroy(h);
}

#endif
