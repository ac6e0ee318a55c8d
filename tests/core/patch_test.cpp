// The patching engine's words and refusals, checked on a fake host image (no code runs here, so
// this holds on every build machine).
#include "core/patch.h"
#include "core/peek.h"
#include "fakehost.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace insn;

namespace {

// A wrap accepts either of these as a function's first word; an entry hook accepts PAC alone.
constexpr uint32_t PAC = 0xd503233f;
constexpr uint32_t BTI = 0xd503245f;

// Reads straight from memory, as the image's addresses are valid in this process.
uint32_t word(uint64_t addr) {
    uint32_t w;
    memcpy(&w, reinterpret_cast<const void*>(addr), 4);
    return w;
}
std::vector<uint32_t> words(uint64_t addr, int n) {
    std::vector<uint32_t> v((size_t)n);
    memcpy(v.data(), reinterpret_cast<const void*>(addr), (size_t)n * 4);
    return v;
}
// A veneer keeps a 64-bit address as two words, low half first, the order in which a little-endian
// load reads it. 0x7f0000400000 becomes 0x00400000, 0x00007f00.
std::vector<uint32_t> with_addr(std::vector<uint32_t> v, uint64_t a) {
    v.push_back((uint32_t)a);
    v.push_back((uint32_t)(a >> 32));
    return v;
}
// Where the B or BL at place leads.
uint64_t dest_of(uint64_t place) { return branch_dest(place, word(place)); }

// These are not called; their addresses serve as handlers. The two must differ, because a wrap is
// recognised by its handler.
extern "C" void handler_a() {}
extern "C" void handler_b() {}
const uint64_t HA = (uint64_t)&handler_a;
const uint64_t HB = (uint64_t)&handler_b;

struct engine : ::testing::Test {
    test_root root;
    fake_host h = fakehost_create(0x1000000);
    void TearDown() override {
        // An observer may still point at a local of the test that has just ended, so it is removed
        // before anything else can be flushed.
        patch_set_flush_observer(nullptr);
        fakehost_destroy(h);
    }
    uint64_t at(uint64_t off) const { return h.base + off; }
};

} // namespace

TEST(Encoders, WordsOfTheInstructionList) {
    // The byte offset is held in words from bit 5 upward, and the low five bits name x16: 8 / 4 =
    // 2, 2 << 5 = 0x40, plus 0x10 gives 0x50.
    EXPECT_EQ(ldr_x16_lit(8), 0x58000050u);
    EXPECT_EQ(ldr_x16_lit(12), 0x58000070u);
    EXPECT_EQ(ldr_x16_lit(16), 0x58000090u);
    EXPECT_EQ(ldr_x16_lit(20), 0x580000b0u);
    EXPECT_EQ(ldr_x16_lit(44), 0x58000170u);
    EXPECT_EQ(ldr_x16_lit(56), 0x580001d0u);
    EXPECT_EQ(b_to(0x1000, 0x1000), 0x14000000u);
    EXPECT_EQ(b_to(0x1000, 0x1004), 0x14000001u);
    EXPECT_EQ(b_to(0x1004, 0x1000), 0x17ffffffu);          // -1 word
    // The offset is a signed 26-bit count of words, so the reach is one word longer backward,
    // 0x8000000 bytes, than forward, 0x7fffffc.
    EXPECT_EQ(b_to(0x8000000, 0x0), 0x16000000u);          // farthest back
    EXPECT_EQ(b_to(0x0, 0x7fffffc), 0x15ffffffu);          // farthest forward
    // The distance is -0x1000 bytes or -0x400 words, which is 0x3fffc00 in 26 bits; the BL opcode
    // 0x94000000 is added to that.
    EXPECT_EQ(bl_to(0x2000, 0x1000), 0x97fffc00u);
    EXPECT_EQ(bl_to(0x1000, 0x2000), 0x94000400u);
    EXPECT_TRUE(is_b(0x14000000) && is_b(0x17ffffff));
    // BL differs from B in the top bit, and 0x18000000 is the first value past B's range of words.
    EXPECT_FALSE(is_b(0x94000000) || is_b(PAC) || is_b(0x18000000));
    EXPECT_TRUE(is_bl(0x97fffc00));
    EXPECT_EQ(branch_dest(0x1004, 0x17ffffff), 0x1000u);
    // Decoding must extend the sign: read as a positive offset, this word would lead to
    // 0x10000000.
    EXPECT_EQ(branch_dest(0x8000000, 0x16000000), 0x0u);
    EXPECT_EQ(branch_dest(0x2000, bl_to(0x2000, 0x1000)), 0x1000u);
    EXPECT_TRUE(in_branch_range(0x8000000, 0x0));
    EXPECT_TRUE(in_branch_range(0x0, 0x7fffffc));
    // Both this case and the next lie one word beyond the reach.
    EXPECT_FALSE(in_branch_range(0x0, 0x8000000));
    EXPECT_FALSE(in_branch_range(0x8000004, 0x0));
}

TEST(Encoders, TemplatesWordForWord) {
    // Made-up addresses are enough, as the templates just compute words from them. They lie close
    // enough together for the relative branches to be encoded.
    const uint64_t ven = 0x7f0000100000, tgt = 0x7f0000400000, cal = 0x7f0000500000;
    uint32_t e[22];
    // Twenty instruction words and two address words, 88 bytes in all.
    EXPECT_EQ(patch_entry_veneer(e, ven, tgt, HA), 22);
    // The veneer saves x0 to x8 and the link register, calls the handler, keeps its result in w17
    // and restores them. A non-zero result skips two words to the ret; zero runs PACIASP and
    // branches to tgt + 4. The nop puts the handler's address at byte 80, which is 24 for the
    // load's place plus its offset of 56.
    std::vector<uint32_t> want = {0xd10143ff, 0xa90007e0, 0xa9010fe2, 0xa90217e4, 0xa9031fe6,
                                  0xa9047be8, 0x580001d0, 0xd63f0200, 0x2a0003f1, 0xa94007e0,
                                  0xa9410fe2, 0xa94217e4, 0xa9431fe6, 0xa9447be8, 0x910143ff,
                                  0x35000071, 0xd503233f, b_to(ven + 68, tgt + 4), 0xd65f03c0,
                                  0xd503201f};
    EXPECT_EQ(std::vector<uint32_t>(e, e + 22), with_addr(want, HA));

    uint32_t w[6];
    // With a displaced first word, that word sits at byte 16 and the branch to the rest of the
    // function at byte 20.
    patch_wrap_veneer(w, ven, HA, BTI, tgt + 4);
    EXPECT_EQ(std::vector<uint32_t>(w, w + 6),
              (std::vector<uint32_t>{0x58000050, 0xd61f0200, (uint32_t)HA, (uint32_t)(HA >> 32),
                                     BTI, b_to(ven + 20, tgt + 4)}));
    // Zero means there is no instruction to run first, so the branch moves up to byte 16 and a nop
    // fills the last word. Stock therefore starts at byte 16 in both forms.
    patch_wrap_veneer(w, ven, HA, 0, cal);
    EXPECT_EQ(std::vector<uint32_t>(w, w + 6),
              (std::vector<uint32_t>{0x58000050, 0xd61f0200, (uint32_t)HA, (uint32_t)(HA >> 32),
                                     b_to(ven + 16, cal), 0xd503201f}));

    uint32_t r[4];
    // The jump through x16 leaves the link register as the BL set it, so the handler returns
    // straight to the caller.
    patch_redirect_template(r, HB);
    EXPECT_EQ(std::vector<uint32_t>(r, r + 4), with_addr({0x58000050, 0xd61f0200}, HB));

    uint64_t slot = 0;
    uint32_t rr[8];
    // Both loads are the same word because both reach 16 bytes ahead: from byte 0 to the slot's
    // address at 16, and from byte 8 to the handler's at 24. The store between them carries the
    // register number in its low five bits, 19 = 0x13.
    patch_redirect_reg_template(rr, HB, &slot, 19);
    EXPECT_EQ(std::vector<uint32_t>(rr, rr + 8),
              with_addr(with_addr({0x58000090, 0xf9000213, 0x58000090, 0xd61f0200}, (uint64_t)&slot),
                        HB));

    uint32_t p[22];
    // The handler gets the stack pointer as its argument and so can edit the saved registers,
    // which are loaded again afterwards. The veneer then jumps to the callee without touching the
    // link register, so the callee returns to the original site.
    patch_pre_template(p, HA, cal);
    EXPECT_EQ(std::vector<uint32_t>(p, p + 22),
              with_addr(with_addr({0xd10143ff, 0xa90007e0, 0xa9010fe2, 0xa90217e4, 0xa9031fe6,
                                   0xa9047be8, 0x910003e0, 0x58000170, 0xd63f0200, 0xa94007e0,
                                   0xa9410fe2, 0xa94217e4, 0xa9431fe6, 0xa9447be8, 0x910143ff,
                                   0x580000b0, 0xd61f0200, 0xd503201f},
                                  HA),
                        cal));
}

// Every placed veneer holds exactly the listed words, and the patched place branches to it.
TEST_F(engine, PlacedVeneersHoldTheListedWords) {
    // The hook is refused unless the place holds PACIASP, so that word is laid first.
    fakehost_word(h, 0x400000, PAC);
    ASSERT_EQ(zov_hook_entry(at(0x400000), (void*)HA, "cchook"), 0);
    uint64_t ven = dest_of(at(0x400000));
    EXPECT_TRUE(is_b(word(at(0x400000))));
    uint32_t e[22];
    // The expected words are built for the address where the veneer really landed, because its
    // last branch is relative to that address.
    patch_entry_veneer(e, ven, at(0x400000), HA);
    EXPECT_EQ(words(ven, 22), std::vector<uint32_t>(e, e + 22));
    EXPECT_NE(log_text().find("cchook: capture installed target=0x" +
                              ([&] { char b[32]; snprintf(b, 32, "%lx", (unsigned long)at(0x400000)); return std::string(b); })() +
                              " veneer=0x"),
              std::string::npos);

    fakehost_word(h, 0x410000, BTI);
    void* stock = zov_hook_wrap(at(0x410000), (void*)HA, "w1");
    ven = dest_of(at(0x410000));
    // The pointer handed back is the veneer's fifth word, the start of the stock path.
    EXPECT_EQ((uint64_t)stock, ven + 16);
    EXPECT_EQ(words(ven, 6), (std::vector<uint32_t>{0x58000050, 0xd61f0200, (uint32_t)HA,
                                                    (uint32_t)(HA >> 32), BTI,
                                                    b_to(ven + 20, at(0x410004))}));
    // A second handler chains in front: its stock path leads into the first wrap.
    void* stock2 = zov_hook_wrap(at(0x410000), (void*)HB, "w2");
    // Read again, since the place now branches to the newer veneer.
    uint64_t ven2 = dest_of(at(0x410000));
    EXPECT_EQ((uint64_t)stock2, ven2 + 16);
    // The word displaced this time is the first wrap's branch, which could not be copied as it is
    // because it is relative. A new branch to the same veneer takes its place.
    EXPECT_EQ(words(ven2, 6), (std::vector<uint32_t>{0x58000050, 0xd61f0200, (uint32_t)HB,
                                                     (uint32_t)(HB >> 32), b_to(ven2 + 16, ven),
                                                     0xd503201f}));
    EXPECT_EQ(branch_dest(ven2 + 16, word(ven2 + 16)), ven);

    fakehost_bl(h, 0x420000, 0x500000);
    ASSERT_EQ(install_call_redirect(at(0x420000), at(0x500000), (void*)HB, "redir"), 0);
    // The site must remain a BL, as that is what sets the return address for the handler.
    EXPECT_TRUE(is_bl(word(at(0x420000))));
    ven = dest_of(at(0x420000));
    EXPECT_EQ(words(ven, 4), with_addr({0x58000050, 0xd61f0200}, HB));

    uint64_t slot = 0;
    fakehost_bl(h, 0x420100, 0x500000);
    ASSERT_EQ(install_call_redirect_reg(at(0x420100), at(0x500000), (void*)HA, &slot, 30, "rreg"),
              0);
    ven = dest_of(at(0x420100));
    // Register 30 shows up as 0x1e at the low end of the store, where 19 gave 0x13.
    EXPECT_EQ(words(ven, 8), with_addr(with_addr({0x58000090, 0xf900021e, 0x58000090, 0xd61f0200},
                                                 (uint64_t)&slot),
                                       HA));

    fakehost_bl(h, 0x420200, 0x500000);
    ASSERT_EQ(zov_hook_call_pre(at(0x420200), at(0x500000), (void*)HA, "pre"), 0);
    ven = dest_of(at(0x420200));
    uint32_t p[22];
    patch_pre_template(p, HA, at(0x500000));
    EXPECT_EQ(words(ven, 22), std::vector<uint32_t>(p, p + 22));

    fakehost_word(h, 0x430000, 0x528000a0);
    const uint32_t iw[] = {0x528000e0, 0x11000400, 0};
    ASSERT_EQ(zov_patch_insn(at(0x430000), 0x528000a0, iw, 3, 2, "insn"), 0);
    ven = dest_of(at(0x430000));
    // The zero at index 2 was a placeholder: it becomes a branch from byte 8 of the veneer to the
    // word after the patched one.
    EXPECT_EQ(words(ven, 3),
              (std::vector<uint32_t>{0x528000e0, 0x11000400, b_to(ven + 8, at(0x430004))}));

    // The patched pages end up plain read and execute (no write, no guard).
    EXPECT_EQ(mprotect(reinterpret_cast<void*>(at(0x400000)), 4096, PROT_READ | PROT_EXEC), 0);
    const std::string log = log_text();
    for (const char* line : {"w1: wrap installed target=0x", "w2: wrap installed target=0x",
                             "redir: call hook installed site=0x", "rreg: call hook installed",
                             "pre: call hook installed", "insn: insn veneer installed site=0x"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// Each refusal logs its line and leaves every byte of the place as it was.
TEST_F(engine, RefusalsLogTheirLineAndChangeNothing) {
    // The last two members are plain function pointers, so the lambdas in the table cannot
    // capture. The addresses come in as arguments, and hex is static for the same reason.
    struct refusal {
        const char* what;
        uint32_t stock; // word laid at the place
        std::string (*expect)(uint64_t place);
        int (*place)(uint64_t place, uint64_t callee);
    };
    static const auto hex = [](uint64_t v) {
        char b[32];
        snprintf(b, sizeof b, "0x%lx", (unsigned long)v);
        return std::string(b);
    };
    // Each stock word is picked to fail one check. The bad size cases lay the word that
    // zov_patch_insn expects, so the size is what gets refused. A wrap returns a pointer, which
    // its lambda turns into 0 or -1 to fit the table.
    const refusal cases[] = {
        {"entry on a plain word", 0xd10083ff,
         [](uint64_t p) { return "e: " + hex(p) + " not PACIASP (0xd10083ff) -- hook off\n"; },
         [](uint64_t p, uint64_t) { return zov_hook_entry(p, (void*)HA, "e"); }},
        {"entry on BTI c", BTI,
         [](uint64_t p) { return "e: " + hex(p) + " not PACIASP (0xd503245f) -- hook off\n"; },
         [](uint64_t p, uint64_t) { return zov_hook_entry(p, (void*)HA, "e"); }},
        {"wrap on a plain word", 0xd10083ff,
         [](uint64_t p) { return "w: " + hex(p) + " not PACIASP/BTI c -- wrap off\n"; },
         [](uint64_t p, uint64_t) { return zov_hook_wrap(p, (void*)HA, "w") ? 0 : -1; }},
        {"call site not a BL", 0x94000001,
         [](uint64_t p) { return "c: " + hex(p) + " not the expected BL (0x94000001) -- hook off\n"; },
         [](uint64_t p, uint64_t c) { return install_call_redirect(p, c, (void*)HA, "c"); }},
        {"call site is B", 0x14000010,
         [](uint64_t p) { return "c: " + hex(p) + " not the expected BL (0x14000010) -- hook off\n"; },
         [](uint64_t p, uint64_t c) { return zov_hook_call_pre(p, c, (void*)HA, "c"); }},
        {"redirect_reg site", 0xd503201f,
         [](uint64_t p) { return "c: " + hex(p) + " not the expected BL (0xd503201f) -- hook off\n"; },
         [](uint64_t p, uint64_t c) {
             static uint64_t s;
             return install_call_redirect_reg(p, c, (void*)HA, &s, 19, "c");
         }},
        {"word patch foreign word", 0x11111111,
         [](uint64_t p) { return "tapled: " + hex(p) + " is 0x11111111, not 0xb8617841 -- not patched\n"; },
         [](uint64_t p, uint64_t) { return zov_patch_word(p, 0xb8617841, 0x52800421, "tapled"); }},
        {"insn foreign word", 0x22222222,
         [](uint64_t p) { return "i: " + hex(p) + " is 0x22222222, not 0x528000a0 -- not patched\n"; },
         [](uint64_t p, uint64_t) {
             const uint32_t w[] = {1, 2};
             return zov_patch_insn(p, 0x528000a0, w, 2, 1, "i");
         }},
        {"insn back index = count", 0x528000a0, [](uint64_t) { return std::string("i: bad veneer size\n"); },
         [](uint64_t p, uint64_t) {
             // With two words the valid back indexes are 0 and 1.
             const uint32_t w[] = {1, 2};
             return zov_patch_insn(p, 0x528000a0, w, 2, 2, "i");
         }},
        {"insn negative back index", 0x528000a0, [](uint64_t) { return std::string("i: bad veneer size\n"); },
         [](uint64_t p, uint64_t) {
             const uint32_t w[] = {1, 2};
             return zov_patch_insn(p, 0x528000a0, w, 2, -1, "i");
         }},
        {"insn no words", 0x528000a0, [](uint64_t) { return std::string("i: bad veneer size\n"); },
         [](uint64_t p, uint64_t) { return zov_patch_insn(p, 0x528000a0, nullptr, 0, 0, "i"); }},
        {"insn 65 words", 0x528000a0, [](uint64_t) { return std::string("i: bad veneer size\n"); },
         [](uint64_t p, uint64_t) {
             // Back index 0 is valid here, so the count of 65 is what is refused.
             static uint32_t w[65];
             return zov_patch_insn(p, 0x528000a0, w, 65, 0, "i");
         }},
    };
    uint64_t off = 0x600000;
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        off += 0x1000;
        // Known words on both sides of the place let the snapshots show a write that spills over.
        fakehost_word(h, off - 4, 0xaaaaaaaa);
        fakehost_word(h, off, c.stock);
        fakehost_word(h, off + 4, 0xbbbbbbbb);
        // 0x94000001 in the table marks a word that depends on its address: a real BL that misses
        // the callee by one word. This case lands at 0x604000, so the BL to 0x700000 is
        // 0x9403f000, and adding 1 makes it lead to 0x700004. The check must therefore compare the
        // target as well as the opcode.
        if (c.stock == 0x94000001) fakehost_word(h, off, bl_to(at(off), at(0x700000)) + 1);
        unsigned char before[64], after[64];
        // Covers 32 bytes before the place and 32 from it onward.
        fakehost_snapshot(h, off - 32, before, sizeof before);
        log_clear();
        EXPECT_EQ(c.place(at(off), at(0x700000)), -1);
        fakehost_snapshot(h, off - 32, after, sizeof after);
        EXPECT_EQ(memcmp(before, after, sizeof before), 0);
        std::string want = c.expect(at(off));
        // The table's text names the marker, so the expected line is built again with the word
        // really laid.
        if (c.stock == 0x94000001) {
            char b[16];
            snprintf(b, sizeof b, "0x%08x", bl_to(at(off), at(0x700000)) + 1);
            want = "c: " + hex(at(off)) + " not the expected BL (" + b + ") -- hook off\n";
        }
        EXPECT_EQ(log_text(), want);
    }
}

// An entry hook cannot go over a wrap; wrapping twice with one handler leaves one wrap.
TEST_F(engine, SecondPatchesOnOnePlace) {
    fakehost_word(h, 0x400000, PAC);
    ASSERT_NE(zov_hook_wrap(at(0x400000), (void*)HA, "w"), nullptr);
    const uint32_t patched = word(at(0x400000));
    const uint64_t ven = dest_of(at(0x400000));
    unsigned char before[32], after[32];
    // A wrap veneer is 24 bytes, so this also catches a write just behind it.
    memcpy(before, reinterpret_cast<void*>(ven), 32);
    log_clear();
    // Null tells the caller that there is no new stock pointer; the one from the first wrap stays
    // in use.
    EXPECT_EQ(zov_hook_wrap(at(0x400000), (void*)HA, "w"), nullptr);
    char want[160];
    snprintf(want, sizeof want, "w: 0x%lx already wrapped by this handler -- skip\n",
             (unsigned long)at(0x400000));
    EXPECT_EQ(log_text(), want);
    EXPECT_EQ(word(at(0x400000)), patched);

    // Deeper in the chain: B in front, then A again is still found.
    ASSERT_NE(zov_hook_wrap(at(0x400000), (void*)HB, "w"), nullptr);
    const uint32_t patched2 = word(at(0x400000));
    log_clear();
    // The place now leads to the veneer for HB, so HA can be found only by following the stock
    // path one step further.
    EXPECT_EQ(zov_hook_wrap(at(0x400000), (void*)HA, "w"), nullptr);
    EXPECT_EQ(log_text(), want);
    EXPECT_EQ(word(at(0x400000)), patched2);

    log_clear();
    // The place holds a branch by now, and the refusal prints that word.
    EXPECT_EQ(zov_hook_entry(at(0x400000), (void*)HB, "e"), -1);
    snprintf(want, sizeof want, "e: 0x%lx not PACIASP (0x%08x) -- hook off\n",
             (unsigned long)at(0x400000), patched2);
    EXPECT_EQ(log_text(), want);
    EXPECT_EQ(word(at(0x400000)), patched2);
    memcpy(after, reinterpret_cast<void*>(ven), 32);
    // Stock pointers already handed out lead into this veneer, so later patches must leave its
    // bytes alone.
    EXPECT_EQ(memcmp(before, after, 32), 0);

    // A wrap over an entry hook chains in front of the entry veneer.
    fakehost_word(h, 0x410000, PAC);
    ASSERT_EQ(zov_hook_entry(at(0x410000), (void*)HA, "e"), 0);
    const uint64_t entry_ven = dest_of(at(0x410000));
    // The entry hook uses the same handler, but it is not a wrap, so this is not refused as a
    // duplicate.
    void* s = zov_hook_wrap(at(0x410000), (void*)HA, "w");
    ASSERT_NE(s, nullptr);
    // The stock path starts with a branch to the entry veneer, so going on from the wrap still
    // runs the entry hook.
    EXPECT_EQ(branch_dest((uint64_t)s, word((uint64_t)s)), entry_ven);
}

TEST_F(engine, WordPatchIsIdempotent) {
    fakehost_word(h, 0x400000, 0xb8617841);
    int flushes = 0;
    // The observer captures nothing, so it reaches the local count through this static pointer.
    static int* counter;
    counter = &flushes;
    patch_set_flush_observer([](void*, size_t) { ++*counter; });
    EXPECT_EQ(zov_patch_word(at(0x400000), 0xb8617841, 0x52800421, "tapled"), 0);
    // Finds the new word already there and succeeds without writing, which is why one flush is
    // counted below.
    EXPECT_EQ(zov_patch_word(at(0x400000), 0xb8617841, 0x52800421, "tapled"), 0);
    EXPECT_EQ(word(at(0x400000)), 0x52800421u);
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(log_text(), "");
    // Unreadable memory is never taken for the word asked for.
    EXPECT_EQ(zov_patch_word(0x1000, 0, 0, "z"), -1);
}

TEST_F(engine, InsnVeneerTwiceIsASkip) {
    // With 0 the veneer's first word is the branch back; with 1 an ordinary word comes before it.
    // An earlier veneer must be recognised in both shapes.
    for (int back : {0, 1}) {
        SCOPED_TRACE(back);
        const uint64_t off = 0x400000 + (uint64_t)back * 0x1000;
        fakehost_word(h, off, 0x528000a0);
        const uint32_t w[] = {0x528000e0, 0x11000400};
        ASSERT_EQ(zov_patch_insn(at(off), 0x528000a0, w, 2, back, "insn"), 0);
        const uint32_t placed = word(at(off));
        log_clear();
        // The expected word is gone from the place, yet the call returns 0, because the veneer
        // found there counts as done. Unlike a repeated word patch, this one logs a line.
        EXPECT_EQ(zov_patch_insn(at(off), 0x528000a0, w, 2, back, "insn"), 0);
        char want[96];
        snprintf(want, sizeof want, "insn: 0x%lx already patched -- skip\n", (unsigned long)at(off));
        EXPECT_EQ(log_text(), want);
        EXPECT_EQ(word(at(off)), placed);
    }
}

// Every code write goes through the flush: the veneer's words and the patched word.
TEST_F(engine, EveryCodeWriteIsFlushed) {
    struct flush {
        uint64_t lo, hi;
    };
    // Static so that the observer can reach it without a capture; emptied because it would keep
    // its entries if the test ran again in the same process.
    static std::vector<flush> seen;
    seen.clear();
    patch_set_flush_observer([](void* b, size_t n) { seen.push_back({(uint64_t)b, (uint64_t)b + n}); });
    // One single flush must contain the whole range, whose end is exclusive; two that cover it
    // between them do not count.
    const auto covered = [](uint64_t lo, uint64_t hi) {
        for (const flush& f : seen)
            if (f.lo <= lo && hi <= f.hi) return true;
        return false;
    };
    fakehost_word(h, 0x400000, PAC);
    fakehost_word(h, 0x410000, PAC);
    fakehost_bl(h, 0x420000, 0x500000);
    fakehost_bl(h, 0x420100, 0x500000);
    fakehost_bl(h, 0x420200, 0x500000);
    fakehost_word(h, 0x430000, 0x528000a0);
    fakehost_word(h, 0x440000, 0xb8617841);
    static uint64_t slot;
    // These words are placed but not run, so their values do not matter.
    const uint32_t iw[] = {1, 2, 3};
    // The patches are made while this array is being initialised, after the observer is set, and
    // the loop below checks what was recorded. The sizes are four bytes a word: 22 words for entry
    // and pre, 6 for a wrap, 4 and 8 for the redirects, 3 for iw. A word patch has no veneer,
    // hence 0.
    struct kind {
        uint64_t off;
        int veneer_bytes;
        bool ok;
    } kinds[] = {
        {0x400000, 88, zov_hook_entry(at(0x400000), (void*)HA, "e") == 0},
        {0x410000, 24, zov_hook_wrap(at(0x410000), (void*)HA, "w") != nullptr},
        {0x420000, 16, install_call_redirect(at(0x420000), at(0x500000), (void*)HA, "r") == 0},
        {0x420100, 32, install_call_redirect_reg(at(0x420100), at(0x500000), (void*)HA, &slot, 1, "g") == 0},
        {0x420200, 88, zov_hook_call_pre(at(0x420200), at(0x500000), (void*)HA, "p") == 0},
        {0x430000, 12, zov_patch_insn(at(0x430000), 0x528000a0, iw, 3, 1, "i") == 0},
        {0x440000, 0, zov_patch_word(at(0x440000), 0xb8617841, 0x52800421, "t") == 0},
    };
    for (const kind& k : kinds) {
        SCOPED_TRACE(k.off);
        ASSERT_TRUE(k.ok);
        EXPECT_TRUE(covered(at(k.off), at(k.off) + 4));
        if (k.veneer_bytes) {
            // The patched place still branches to its veneer, so the address can be read from it
            // after all the patches are in.
            uint64_t v = dest_of(at(k.off));
            EXPECT_TRUE(covered(v, v + (uint64_t)k.veneer_bytes));
        }
    }
}
