/*
 * Presses pads on a made-up sampling screen and checks whether the module auditions the browser's
 * entry, selects the pad or leaves the press to the host. SetUp() links raw buffers into the
 * host's object chain: setter, context, program, instruments, layers. A press that is taken posts
 * a job, and run_ui() runs it against fake browser and audition functions that record their calls
 * for joined(); a "?" in a record marks a wrong argument. Time comes from a variable, so age
 * limits are tested without waiting.
 */
#include "core/hostcall.h"
#include "core/log.h"
#include "core/start.h"
#include "sampling/sspads.h"
#include "testenv.h"
#include "world.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>

namespace {

using namespace sspads_off;

// T sets the width of the write: put<int32_t> changes four bytes, put<uint64_t> eight. Name it
// explicitly where the literal's own type would be narrower than the field, or the upper bytes
// keep their old value.
template <typename T> void put(void* obj, uint64_t off, T v) {
    memcpy(static_cast<uint8_t*>(obj) + off, &v, sizeof v);
}
uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

// The browser's selected entry as the host hands it back: through the result register.
struct optional_entry {
    uint64_t entry;
    uint64_t present;
    optional_entry(uint64_t e, uint64_t p) : entry(e), present(p) {}
    // Without a usable copy constructor the ABI returns this type through memory that the caller
    // provides. A plain struct of two words would come back in registers, and the call would no
    // longer look like the host's.
    optional_entry(const optional_entry&) = delete;
};
struct fake_entry {
    int file;
};
fake_entry g_entry;
int g_has_entry;
uint8_t* g_sfa;
uint8_t* g_fsel;

optional_entry selected(uint64_t list) {
    rec(list == addr(g_fsel) + fsel_list ? "sel" : "sel?");
    // Just bit 0 is the answer: 3 means an entry is present, 2 means none. Code that tested for
    // nonzero would take the 2 for an entry.
    return optional_entry(addr(&g_entry), g_has_entry ? 3 : 2);
}
// The record's entry is the one the browser gave: its address reaches every entry call.
bool ours(uint64_t record) {
    uint64_t e;
    memcpy(&e, reinterpret_cast<void*>(record), 8);
    return e == addr(&g_entry);
}
uint64_t is_file(uint64_t record) {
    rec(ours(record) ? "is_file" : "is_file?");
    // As above, 5 and 4 differ in bit 0 alone, so a folder's 4 must not be read as true.
    return g_entry.file ? 5 : 4;
}
void audition_start(uint64_t sfa, uint64_t record, uint64_t zero) {
    rec(std::string(sfa == addr(g_sfa) && ours(record) && zero == 0 ? "start" : "start?"));
}
void audition_stop(uint64_t sfa) { rec(sfa == addr(g_sfa) ? "stop" : "stop?"); }
void entry_destroy(uint64_t record) { rec(ours(record) ? "destroy" : "destroy?"); }

// In milliseconds: the tests move it by 999 and by 1000 to land on either side of the one-second
// limit.
int64_t g_now = 5001;
int64_t fake_clock() { return g_now; }

// Room for eight layers: the sample field of layer 7 starts one whole stride before the end.
constexpr size_t k_layers_size = layer_sample + layer_stride * 8;

struct SsPads : ::testing::Test {
    test_root root;
    alignas(16) uint8_t setter[64] = {};
    alignas(16) uint8_t ctx[2048] = {};
    alignas(16) uint8_t padbank[512] = {};
    alignas(16) uint8_t bank[512] = {};
    alignas(16) uint8_t sfa[1024] = {};
    alignas(16) uint8_t fsel[8192] = {};
    std::vector<uint8_t> program = std::vector<uint8_t>(instr_end + 16);
    uint64_t instr[128] = {};
    // SetUp() stores the addresses of these inner buffers in instr and in the instruments, so
    // resizing one later would leave a dangling pointer in the chain.
    std::vector<std::vector<uint8_t>> instruments, layers;

    void SetUp() override {
        lay_host();
        fake_host& h = host();
        // Each offset appears twice and must agree: here the fake is laid into the host image, and
        // below g_host gets the address by which the module calls it.
        fakehost_fn(h, 0x15b7090, selected);
        fakehost_fn(h, 0xf41ac0, is_file);
        fakehost_fn(h, 0x20be8c0, audition_start);
        fakehost_fn(h, 0x20beec0, audition_stop);
        fakehost_fn(h, 0xf0a290, entry_destroy);
        g_host.browser_selected = h.base + 0x15b7090;
        g_host.entry_is_file = h.base + 0xf41ac0;
        g_host.audition_start = h.base + 0x20be8c0;
        g_host.audition_stop = h.base + 0x20beec0;
        g_host.entry_destroy = h.base + 0xf0a290;
        sspads_attach_for_test(h.base);
        sspads_set_clock_for_test(fake_clock);
        sspads_reset_for_test();
        zov_debug = 1;
        g_w = world{};
        g_w.ctx = addr(ctx);
        g_w.setter = addr(setter);
        g_w.padbank = addr(padbank);
        g_w.fsel = addr(fsel);
        g_sfa = sfa;
        g_fsel = fsel;
        *zov_sfa_slot() = addr(sfa);
        g_entry.file = 1;
        g_has_entry = 1;
        put<uint64_t>(setter, setter_context, addr(ctx));
        // The selected pad is counted across the banks, so 3 is the fourth pad of bank A.
        put<int32_t>(ctx, ctx_selected, 3);
        put<uint64_t>(ctx, ctx_program, addr(program.data()));
        put<uint64_t>(padbank, padbank_bank, addr(bank));
        // The absolute pad is bank * 16 + pad: with 1 here, pad 4 becomes 20 and pad 3 becomes 19.
        put<int32_t>(bank, bank_value, 1); // bank B
        // The first word marks the program as a drum program. With another value there, its pads'
        // samples are reported as unknown.
        put<uint64_t>(program.data(), 0, h.base + drum_vtable);
        put<uint64_t>(program.data(), instr_begin, addr(instr));
        // The end pointer lies one past the last entry, which makes 127 the highest valid pad and
        // 128 out of range.
        put<uint64_t>(program.data(), instr_end, addr(instr + 128));
        instruments.assign(128, std::vector<uint8_t>(instr_layers + 8));
        layers.assign(128, std::vector<uint8_t>(k_layers_size));
        for (int p = 0; p < 128; p++) {
            instr[p] = addr(instruments[p].data());
            put<uint64_t>(instruments[p].data(), instr_layers, addr(layers[p].data()));
        }
        log_clear();
    }
    // The slot is global but points into this fixture's sfa buffer, so it must be emptied before
    // the fixture is destroyed.
    void TearDown() override {
        *zov_sfa_slot() = 0;
        zov_debug = 0;
        sspads_set_clock_for_test(nullptr);
    }
    // A nonzero word in the sample field is what makes a layer count as filled; the other layers
    // stay zero.
    void sample_on(int abs_pad, int layer) {
        put<uint64_t>(layers[abs_pad].data(), layer_sample + layer_stride * layer, 0x7f0000001000);
    }
    bool has(const std::string& s) { return log_text().find(s) != std::string::npos; }
};

TEST_F(SsPads, PreviewSelectsTheHitPadAuditionsAndSwallowsTheRelease) {
    // Pad 5 in bank B: absolute pad 20, not the selected one.
    EXPECT_EQ(zov_ss_pad_press(4, 1, 0), 1);
    EXPECT_TRUE(has("pad 4 (abs 20) sel=0 sample=0\n"));
    EXPECT_TRUE(has("pad 4 preview posted (bank B, selects)\n"));
    EXPECT_EQ(joined(), ""); // nothing before the UI thread
    ASSERT_EQ(run_ui(), 1);
    // The pad is selected before the audition, and the entry is destroyed last because is_file and
    // start still use it.
    EXPECT_EQ(joined(), "select 20 sel is_file start destroy");
    EXPECT_TRUE(has("pv: sel has=1 file=0x"));
    EXPECT_EQ(zov_ss_pad_press(4, 0, 1), 1);
    EXPECT_EQ(zov_ss_pad_press(4, 0, 1), 0); // only the one release
    EXPECT_EQ(zov_ss_pad_press(5, 0, 1), 0); // a pad never pressed here
}

TEST_F(SsPads, HittingTheSelectedPadAuditionsWithoutSelecting) {
    // Bank 0 gives 0 * 16 + 3 = 3, the value in ctx_selected, so the job has no select to make.
    put<int32_t>(bank, bank_value, 0);
    EXPECT_EQ(zov_ss_pad_press(3, 1, 0), 1);
    EXPECT_TRUE(has("pad 3 preview posted (bank A, selected)\n"));
    run_ui();
    EXPECT_EQ(joined(), "sel is_file start destroy");
}

TEST_F(SsPads, OwnRiruvePlaysAPadWithASampleAndKeepsTheSelection) {
    g_w.ss_own = 1;
    // Layer 7 is the last of the eight, so a scan that stopped early would call the pad empty and
    // audition.
    sample_on(20, 7);
    EXPECT_EQ(zov_ss_pad_press(4, 1, 0), 0); // the host plays the pad
    EXPECT_TRUE(has("pad 4 (abs 20) sel=0 sample=1\n"));
    EXPECT_EQ(ui_pending(), 0u);
    EXPECT_EQ(zov_ss_pad_press(4, 0, 1), 0); // its release is the host's too
    // The host's select for that pad hit, right after: kept.
    g_now += 999;
    // The press left a keep mark for pad 20. At 999 ms it still holds, so the hook drops this
    // select and the host's function is not called.
    padhit_select_hook(addr(ctx), 20);
    EXPECT_EQ(joined(), "");
    EXPECT_TRUE(has("padhit: pad abs 20 keeps the selection\n"));
    // The mark is used up: the next select of that pad goes through.
    padhit_select_hook(addr(ctx), 20);
    EXPECT_EQ(joined(), "mixview 20 select 20");
}

TEST_F(SsPads, OwnRiruveAuditionsOnTheSelectedOrAnEmptyPad) {
    g_w.ss_own = 1;
    sample_on(19, 0);
    put<int32_t>(ctx, ctx_selected, 19);
    EXPECT_EQ(zov_ss_pad_press(3, 1, 0), 1); // the selected pad, even with a sample
    // sample=0 although pad 19 has one: for the selected pad the layers do not matter, and the log
    // does not report them.
    EXPECT_TRUE(has("pad 3 (abs 19) sel=1 sample=0\n"));
    EXPECT_EQ(zov_ss_pad_press(6, 1, 0), 1); // abs 22: empty
    run_ui();
    // Two jobs ran in the order of the presses. The first has no select because 19 was selected
    // already.
    EXPECT_EQ(joined(), "sel is_file start destroy select 22 sel is_file start destroy");
}

TEST_F(SsPads, AKeepMarkOlderThanASecondOrOffTheScreenSelectsNormally) {
    g_w.ss_own = 1;
    sample_on(20, 2);
    sample_on(21, 3);
    zov_ss_pad_press(4, 1, 0);
    // Exactly 1000 ms is too old: the mark holds only while its age is below that.
    g_now += 1000; // the browser's load, a second later
    padhit_select_hook(addr(ctx), 20);
    EXPECT_EQ(joined(), "mixview 20 select 20");
    clear_calls();
    zov_ss_pad_press(5, 1, 0);
    // The mark for pad 21 is fresh, but leaving the screen is enough to make the select go
    // through.
    g_w.riruve_select = 0;
    padhit_select_hook(addr(ctx), 21);
    EXPECT_EQ(joined(), "mixview 21 select 21");
    clear_calls();
    padhit_select_hook(addr(ctx), 128); // beyond the pads: straight to the host
    EXPECT_EQ(joined(), "select 128");
}

TEST_F(SsPads, PressesThisModuleLeavesToTheHost) {
    struct {
        const char* what;
        void (*set)(SsPads*);
    } cases[] = {
        {"SHIFT held", [](SsPads*) { sspads_shift(1); }},
        {"not on Riruve Select", [](SsPads*) { g_w.riruve_select = 0; }},
        {"under Note Repeat", [](SsPads*) { g_w.note_repeat = 1; }},
        {"no UI post", [](SsPads*) { g_hc.ui_post = nullptr; }},
        {"no pad bank object", [](SsPads*) { g_w.padbank = 0; }},
        {"no setter", [](SsPads*) { g_w.setter = 0; }},
        {"not a drum program",
         [](SsPads* t) {
             // Own Riruve is the mode in which the pad's sample decides who takes the press, so a
             // program that cannot be read matters here.
             g_w.ss_own = 1;
             put<uint64_t>(t->program.data(), 0, 0x1234);
         }},
    };
    for (const auto& c : cases) {
        // Builds the objects and g_w afresh, so that what one row breaks does not carry over into
        // the next.
        SetUp();
        c.set(this);
        EXPECT_EQ(zov_ss_pad_press(4, 1, 0), 0) << c.what;
        EXPECT_EQ(ui_pending(), 0u) << c.what;
        // A press left to the host must leave no trace, or its release would be swallowed and the
        // host would miss it.
        EXPECT_EQ(zov_ss_pad_press(4, 0, 1), 0) << c.what;
        sspads_shift(0);
    }
}

// Three answers: 1 for a sample in some layer, 0 for none, and -1 when the chain from program to
// layers cannot be followed. A caller must not take -1 for an empty pad.
TEST_F(SsPads, PadHasSampleReadsTheEightLayers) {
    const uint64_t prog = addr(program.data());
    EXPECT_EQ(zov_pad_has_riruve(prog, 9), 0);
    sample_on(9, 7);
    EXPECT_EQ(zov_pad_has_riruve(prog, 9), 1);
    EXPECT_EQ(zov_pad_has_riruve(prog, 127), 0);
    EXPECT_EQ(zov_pad_has_riruve(prog, 128), -1); // beyond the instrument array
    EXPECT_EQ(zov_pad_has_riruve(prog, -1), -1);
    EXPECT_EQ(zov_pad_has_riruve(0, 9), -1);
    // A null pointer in the chain gives -1 and not 0, since nothing was learned about the layers.
    put<uint64_t>(instruments[10].data(), instr_layers, 0);
    EXPECT_EQ(zov_pad_has_riruve(prog, 10), -1);
    instr[11] = 0;
    EXPECT_EQ(zov_pad_has_riruve(prog, 11), -1);
    // An instrument whose layers lie in memory that cannot be read.
    void* gone = mmap(nullptr, 1 << 16, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    // The unreadable page is tried at three levels in turn: as the layers, as the instrument and
    // as the program itself. Each must give -1 instead of a fault.
    put<uint64_t>(instruments[12].data(), instr_layers, addr(gone));
    EXPECT_EQ(zov_pad_has_riruve(prog, 12), -1);
    instr[13] = addr(gone);
    EXPECT_EQ(zov_pad_has_riruve(prog, 13), -1);
    EXPECT_EQ(zov_pad_has_riruve(addr(gone), 1), -1);
    munmap(gone, 1 << 16);
    // Pad 9 still has its sample from above, so the -1 comes from the first word alone.
    put<uint64_t>(program.data(), 0, host().base + 0x6ec6868);
    EXPECT_EQ(zov_pad_has_riruve(prog, 9), -1);
}

TEST_F(SsPads, B3JobOpensNewFolderUnlessAFileIsSelected) {
    ui_job_post(zov_ss_preview_job, 0); // no entry selected
    // Set after posting on purpose: the job asks the browser when it runs, not when it is posted.
    g_has_entry = 0;
    run_ui();
    // No destroy here: without an entry there is no record to release. The folder below was handed
    // out, so it is destroyed although it is not played.
    EXPECT_EQ(joined(), "sel newfolder");
    clear_calls();
    g_has_entry = 1;
    g_entry.file = 0; // a folder
    ui_job_post(zov_ss_preview_job, 0);
    run_ui();
    EXPECT_EQ(joined(), "sel is_file newfolder destroy");
    clear_calls();
    g_entry.file = 1; // a file, with an audition playing: stopped first
    put<uint32_t>(sfa, sfa_playing, 1);
    ui_job_post(zov_ss_preview_job, 0);
    run_ui();
    EXPECT_EQ(joined(), "sel is_file stop start destroy");
    EXPECT_TRUE(has("pv: sel has=1 file=0x"));
    EXPECT_TRUE(has(" is_file=1 stop=1\n"));
}

TEST_F(SsPads, AuditionJobWithoutItsObjects) {
    // Off the screen or without the browser object: nothing at all.
    g_w.riruve_select = 0;
    // The job's argument carries the pad: 22 selects pad 20, 1 auditions without selecting, and 0
    // is the B3 case above.
    ui_job_post(zov_ss_preview_job, 22);
    run_ui();
    g_w.riruve_select = 1;
    g_w.fsel = 0;
    ui_job_post(zov_ss_preview_job, 22);
    run_ui();
    EXPECT_EQ(joined(), "");
    EXPECT_TRUE(has("pv: skip sfa=0x"));
    EXPECT_TRUE(has(" fsel=0x0\n"));
    // No audition object known: the pad is selected and the entry released, nothing plays.
    g_w.fsel = addr(fsel);
    *zov_sfa_slot() = 0;
    ui_job_post(zov_ss_preview_job, 22);
    run_ui();
    EXPECT_EQ(joined(), "select 20 sel is_file destroy");
    EXPECT_TRUE(has("pv: sfa capture=(nil) located=0x0\n"));
    // The located object when the capture has none.
    clear_calls();
    g_w.sfa_located = addr(sfa);
    ui_job_post(zov_ss_preview_job, 1);
    run_ui();
    EXPECT_EQ(joined(), "sel is_file start destroy");
}

TEST_F(SsPads, CurrentVolumeIsTheAuditionObjectsFloat) {
    put<float>(sfa, sfa_volume, 0.25f);
    EXPECT_FLOAT_EQ(zov_current_volume(), 0.25f);
    *zov_sfa_slot() = 0;
    // -1 stands for no audition object at all. The captured slot is tried first, then the located
    // object, as the next check shows.
    EXPECT_FLOAT_EQ(zov_current_volume(), -1.0f);
    g_w.sfa_located = addr(sfa);
    EXPECT_FLOAT_EQ(zov_current_volume(), 0.25f);
}

TEST_F(SsPads, ShiftK2PicksOwnRiruveAbove63) {
    EXPECT_EQ(sspads_cc(17, 64), 0); // SHIFT up
    sspads_shift(1);
    EXPECT_EQ(sspads_cc(16, 64), 0);
    EXPECT_EQ(sspads_cc(17, 64), 1);
    EXPECT_EQ(g_w.ss_own, 1);
    EXPECT_TRUE(has("sspads: Own Riruve\n"));
    // The turn is still taken, so the host does not get it, but the store is skipped: joined()
    // below shows one set for each real change.
    EXPECT_EQ(sspads_cc(17, 100), 1); // no change: not stored again
    EXPECT_EQ(sspads_cc(17, 63), 1);
    EXPECT_EQ(g_w.ss_own, 0);
    EXPECT_TRUE(has("sspads: Preview\n"));
    EXPECT_EQ(joined(), "set_ss_own 1 set_ss_own 0");
    g_w.other_screen = 1;
    EXPECT_EQ(sspads_cc(17, 64), 0);
    g_w.other_screen = 0;
    g_w.riruve_select = 0;
    EXPECT_EQ(sspads_cc(17, 64), 0);
    // Refused turns return 0 and leave the choice as it was.
    EXPECT_EQ(g_w.ss_own, 0);
}

// Pixels are stored row by row, k_sspads_w to a row, so x and y count from the top left of the
// drawn area. There is no bounds check.
uint32_t px(const row_update& u, int x, int y) { return u.pixels[y * k_sspads_w + x]; }

TEST_F(SsPads, SwitchShowsTheChoiceWhileShiftIsHeld) {
    sspads_switch_pass();
    EXPECT_TRUE(row_updates().empty()); // SHIFT up: nothing to hide yet
    sspads_shift(1);
    sspads_switch_pass();
    ASSERT_EQ(row_updates().size(), 1u);
    // A reference into the list of updates, so it is read in full before a later pass adds another
    // one.
    const row_update& u = row_updates()[0];
    EXPECT_EQ(u.row, 48);
    EXPECT_EQ(u.show, 1);
    EXPECT_EQ(joined(), "text 117,21 Preview #ffffff 704");
    // The two bars meet without a gap: x 115 to 150 and 151 to 186, 36 pixels each, on rows 30 to
    // 33. The checks take corners of both bars and then pixels just outside them, which must stay
    // black.
    EXPECT_EQ(px(u, 115, 30), 0xFFFFFFu);
    EXPECT_EQ(px(u, 150, 33), 0xFFFFFFu);
    EXPECT_EQ(px(u, 151, 30), 0x45454Du);
    EXPECT_EQ(px(u, 186, 33), 0x45454Du);
    EXPECT_EQ(px(u, 114, 31), 0u);
    EXPECT_EQ(px(u, 187, 31), 0u);
    EXPECT_EQ(px(u, 130, 29), 0u);
    EXPECT_EQ(px(u, 130, 34), 0u);
    sspads_switch_pass(); // unchanged: not drawn again
    EXPECT_EQ(row_updates().size(), 1u);
    g_w.ss_own = 1;
    sspads_switch_pass();
    ASSERT_EQ(row_updates().size(), 2u);
    // With Own Riruve chosen the colours swap: the left bar goes dim and the right one lights up.
    EXPECT_EQ(px(row_updates()[1], 115, 30), 0x45454Du);
    EXPECT_EQ(px(row_updates()[1], 151, 30), 0xFFFFFFu);
    EXPECT_EQ(px(row_updates()[1], 117, 21), 0xFFFFFFu); // the old text was cleared first
    // A program dialog, another screen, SHIFT up: hidden once each time it goes away.
    for (int which = 0; which < 3; which++) {
        if (which == 0) g_w.dialog = 1;
        if (which == 1) g_w.other_screen = 1;
        if (which == 2) sspads_shift(0);
        const size_t before = row_updates().size();
        sspads_switch_pass();
        // The second pass must add nothing, so the hide is sent once and not on every pass.
        sspads_switch_pass();
        ASSERT_EQ(row_updates().size(), before + 1) << which;
        EXPECT_EQ(row_updates().back().show, 0) << which;
        // Undoes whichever cause was set, so that the next round starts from a visible switch.
        g_w.dialog = g_w.other_screen = 0;
        sspads_shift(1);
        sspads_switch_pass(); // shown again: drawn again
        ASSERT_EQ(row_updates().size(), before + 2) << which;
        EXPECT_EQ(row_updates().back().show, 1) << which;
    }
}

} // namespace
