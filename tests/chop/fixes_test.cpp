// Rec Input Effects, STOP on Riruve Record, the tempo rewrite skip and the CHOP-off writes.
#include "core/log.h"
#include "core/patch.h"
#include "sampling/chopfix.h"
#include "sampling/recfx.h"
#include "sampling/srstop.h"
#include "sampling/tempofix.h"
#include "testenv.h"
#include "world.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

namespace {


// The Rec Input Effects property as the host keeps it, and its setter.
uint8_t g_prop[64];
// Logs a "?" after the value when the property is not g_prop, so a wrong pointer fails the
// joined() comparison. Only bit 0 of byte 27 changes; the other bits are kept.
void prop_set(uint64_t prop, uint64_t on) {
    rec("prop_set " + std::to_string(on) + (prop == addr(g_prop) ? "" : "?"));
    g_prop[27] = (uint8_t)((g_prop[27] & ~1) | (on & 1));
}

// Starts with every condition for the toggle met except SHIFT, so a test takes away one condition
// at a time and sees the press refused.
struct RecFx : ::testing::Test {
    test_root root;
    uint64_t knobfx[64] = {};
    uint64_t screen[4] = {};
    void SetUp() override {
        lay_host();
        fakehost_fn(host(), recfx_off::prop_set, prop_set);
        memset(g_prop, 0, sizeof g_prop);
        // The property pointer sits at byte 312 of the object, which is element 39 of this 64-bit
        // array. PressesLeftToOthers zeroes the same element to take the property away.
        knobfx[312 / 8] = addr(g_prop);
        g_w.knobfx = addr(knobfx);
        g_w.rrec = addr(screen);
        g_w.rrec_active = 1; // Riruve Record on top, not the Riruve screen
        g_w.riruve_mode = 0;
        recfx_reset_for_test();
        recfx_init(host().base);
        // Comes last so that lines logged by recfx_init cannot satisfy a log_has in a test.
        log_clear();
    }
};

TEST_F(RecFx, ShiftB2TogglesOnceAndSwallowsItsRelease) {
    EXPECT_EQ(recfx_label(), -1); // SHIFT up: the label is To Seq's
    recfx_shift(1);
    EXPECT_EQ(recfx_label(), 0);
    EXPECT_EQ(recfx_note(13, 127), 1);
    EXPECT_EQ(recfx_note(13, 0), 1);
    EXPECT_EQ(recfx_note(13, 127), 1); // a second press before the job ran
    // Both presses were swallowed but they share one queued job. A job for each would call
    // prop_set twice, and the joined() check below allows one call.
    EXPECT_EQ(ui_pending(), 1u);
    EXPECT_EQ(run_ui(), 1);
    EXPECT_EQ(joined(), "prop_set 1");
    EXPECT_TRUE(log_has("recfx: Rec Input Effects On\n"));
    EXPECT_EQ(recfx_label(), 1);
    recfx_shift(0); // SHIFT let go before B2: the release is still ours
    EXPECT_EQ(recfx_note(13, 0), 1);
    // The claim on a release is used up by the first one. A further release without a press of
    // ours returns 0 and goes on to the other handlers.
    EXPECT_EQ(recfx_note(13, 0), 0);
    recfx_shift(1);
    EXPECT_EQ(recfx_note(13, 127), 1);
    run_ui();
    EXPECT_TRUE(log_has("recfx: Rec Input Effects Off\n"));
    EXPECT_EQ(g_prop[27] & 1, 0);
}

TEST_F(RecFx, PressesLeftToOthers) {
    EXPECT_EQ(recfx_note(13, 127), 0); // no SHIFT: To Seq's B2
    recfx_shift(1);
    EXPECT_EQ(recfx_note(14, 127), 0);
    g_w.other_screen = 1; // another stock screen over Riruve Record
    EXPECT_EQ(recfx_note(13, 127), 0);
    EXPECT_EQ(recfx_label(), -1);
    g_w.other_screen = 0;
    g_w.rrec_active = 0;
    EXPECT_EQ(recfx_note(13, 127), 0);
    g_w.rrec_active = 1;
    knobfx[312 / 8] = 0; // no property
    EXPECT_EQ(recfx_note(13, 127), 0);
    // A refused press leaves no claim behind, so its release is refused as well. Otherwise the
    // other handler would see a press that never ends.
    EXPECT_EQ(recfx_note(13, 0), 0);
    EXPECT_EQ(ui_pending(), 0u);
}

// The STOP routine laid as the host's, and the PadRecordMode stop it would call.
uint64_t g_stopped_with;
void prm_stop(uint64_t prm) { g_stopped_with = prm; }

// Lays the pointers the hook follows: the object holds the manager at byte 48 and the
// PadRecordMode at byte 864, whose first word must be the expected vtable address.
struct SrStop : ::testing::Test {
    test_root root;
    uint64_t object[120] = {};
    uint64_t manager[20] = {};
    uint64_t prm[4] = {};
    void SetUp() override {
        lay_host();
        // All twelve stock words go in, four bytes apart, because srstop_init compares them before
        // it writes. One wrong word keeps it off.
        for (int i = 0; i < 12; i++)
            fakehost_word(host(), srstop_off::stop_routine + 4 * i, k_srstop_stock[i]);
        // srstop_init also wants PACIASP as the first instruction of the stop function, so the
        // install test needs this word too.
        fakehost_word(host(), srstop_off::prm_stop, insn::paciasp);
        srstop_reset_for_test(0);
        object[48 / 8] = addr(manager);
        object[864 / 8] = addr(prm);
        prm[0] = host().base + srstop_off::prm_vt;
        g_stopped_with = 0;
        log_clear();
    }
    // The screen mode is a 32-bit value at byte 128 of the manager, so index 32 once the array is
    // seen as int32_t.
    void mode(int m) { reinterpret_cast<int32_t*>(manager)[128 / 4] = m; }
};

TEST_F(SrStop, InstallRewritesWordsOneToFive) {
    srstop_init(host().base);
    const uint64_t at = srstop_off::stop_routine;
    EXPECT_EQ(fakehost_read_word(host(), at), 0xd503245fu); // BTI c stays
    // LDR x16 from 12 bytes ahead: this word is at +4, so it loads the 8 bytes at +16. The next
    // word is BR x16, and the NOP at +12 fills the gap so that the address starts at +16.
    EXPECT_EQ(fakehost_read_word(host(), at + 4), 0x58000070u);
    EXPECT_EQ(fakehost_read_word(host(), at + 8), 0xd61f0200u);
    EXPECT_EQ(fakehost_read_word(host(), at + 12), 0xd503201fu);
    uint64_t target;
    // The hook's address takes up words 4 and 5, read here as one 64-bit value.
    fakehost_snapshot(host(), at + 16, &target, 8);
    EXPECT_EQ(target, addr(reinterpret_cast<void*>(&srstop_hook)));
    EXPECT_EQ(fakehost_read_word(host(), at + 24), k_srstop_stock[6]); // the rest untouched
    char line[96];
    snprintf(line, sizeof line, "srstop: installed at 0x%lx (STOP stays on Riruve Record)\n",
             (unsigned long)(host().base + at));
    EXPECT_TRUE(log_has(line));
}

TEST_F(SrStop, ADifferentWordLeavesTheRoutineStock) {
    // Word 9 lies outside the five words that get replaced, yet it still has to match: the whole
    // routine is checked, not just the part overwritten.
    fakehost_word(host(), srstop_off::stop_routine + 4 * 9, 0x12345678);
    srstop_init(host().base);
    EXPECT_TRUE(log_has("srstop: word 9 is 0x12345678, not stock -- off\n"));
    // Word 1 is the first one an install would replace, so finding it stock shows that nothing was
    // written.
    EXPECT_EQ(fakehost_read_word(host(), srstop_off::stop_routine + 4), k_srstop_stock[1]);
    srstop_reset_for_test(0);
    // Word 9 is put back so that only the check of the stop function can fail this time. The word
    // laid there next is a NOP.
    fakehost_word(host(), srstop_off::stop_routine + 4 * 9, k_srstop_stock[9]);
    fakehost_word(host(), srstop_off::prm_stop, 0xd503201f);
    srstop_init(host().base);
    EXPECT_TRUE(log_has("srstop: v11 not PACIASP -- off\n"));
    EXPECT_EQ(fakehost_read_word(host(), srstop_off::stop_routine + 4), k_srstop_stock[1]);
}

TEST_F(SrStop, StopOnRiruveRecordStopsTheRecordingOnly) {
    fakehost_fn(host(), srstop_off::prm_stop, prm_stop);
    // Gives the hook its host base directly, so the test can call srstop_hook without srstop_init
    // patching the routine.
    srstop_reset_for_test(host().base);
    mode(0x20a8);
    srstop_hook(addr(object), 1);
    EXPECT_EQ(g_stopped_with, addr(prm));
    EXPECT_EQ(reinterpret_cast<int32_t*>(manager)[128 / 4], 0x20a8); // the screen stays
    g_stopped_with = 0;
    srstop_hook(addr(object), 0); // bit 0 clear: nothing, as stock
    mode(0x20a7);                 // another screen: nothing
    srstop_hook(addr(object), 1);
    // Covers both calls above: the one with bit 0 clear on the right screen, and the one with bit
    // 0 set on the wrong screen.
    EXPECT_EQ(g_stopped_with, 0u);
    mode(0x20a8);
    // The hook knows a PadRecordMode by its first word. With another value there it must not call
    // the stop function, and it logs the pointer instead.
    prm[0] = 0x1234; // not a PadRecordMode
    srstop_hook(addr(object), 1);
    EXPECT_EQ(g_stopped_with, 0u);
    char line[96];
    snprintf(line, sizeof line, "srstop: no PadRecordMode (%p) -- recording not stopped\n",
             (void*)prm);
    EXPECT_TRUE(log_has(line));
}

// A host path string with its text.
struct path_string {
    // s.text points into the text member beside it, so the path_string must stay alive and in
    // place for as long as a() or a copy of s is in use.
    host_string s;
    std::string text;
    explicit path_string(const std::string& t) : text(t) {
        memset(&s, 0, sizeof s);
        s.text = const_cast<char*>(text.c_str());
        s.len = text.size();
    }
    uint64_t a() { return addr(&s); }
};

TEST(TempoFix, EachPathLoggedOnceUntilTheTableIsFull) {
    test_root root;
    tempofix_reset_for_test();
    path_string p("/media/sd/Riruves/kick.wav");
    for (int i = 0; i < 3; i++) {
        wav_write_result r = tempofix_skip(p.a());
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.msg.len, 0u);
        EXPECT_EQ(r.msg.text, r.msg.inline_buf); // the receiver frees nothing
    }
    std::string log = log_text();
    EXPECT_EQ(log, "tempofix: skipped tempo rewrite of kick.wav\n");
    // kick.wav already holds one entry, so the loop starts at 1 and adds k_tempofix_max - 1 names,
    // which fills the table exactly.
    for (int i = 1; i < k_tempofix_max; i++) {
        path_string q("/x/f" + std::to_string(i) + ".wav");
        tempofix_skip(q.a());
    }
    log_clear();
    path_string late("/x/late.wav");
    tempofix_skip(late.a());
    tempofix_skip(late.a()); // full: every further new file each time
    EXPECT_EQ(log_text(), "tempofix: skipped tempo rewrite of late.wav\n"
                          "tempofix: skipped tempo rewrite of late.wav\n");
    log_clear();
    // A full table is still searched, so kick.wav stays silent. The one line expected below comes
    // from the path without a slash, whose name is logged as "?".
    tempofix_skip(p.a()); // stored before the table filled
    path_string bare("nofolder.wav");
    tempofix_skip(bare.a());
    EXPECT_EQ(log_text(), "tempofix: skipped tempo rewrite of ?\n");
}

// The multiplier is the usual 64-bit FNV prime, but the start value is not the standard offset
// basis, so a stock FNV-1a routine would fail here. Each byte is XORed in before the multiply.
TEST(TempoFix, HashIsTheFixedFnvVariant) {
    EXPECT_EQ(tempofix_hash(""), 0x14650fb0739d0383ull);
    uint64_t h = 0x14650fb0739d0383ull;
    h = (h ^ 'a') * 0x100000001b3ull;
    EXPECT_EQ(tempofix_hash("a"), h);
    EXPECT_NE(tempofix_hash("ab"), tempofix_hash("ba"));
}

// The host's two writers and the control-block release.
std::string g_long_msg = "a message longer than sixteen";
// Logs the path as its distance from the sample: the path string sits at byte 288, which prints as
// 120 in hex.
wav_write_result host_write(uint64_t path, uint64_t sample, uint64_t zero) {
    char line[64];
    snprintf(line, sizeof line, "write %lx %lx %lu", (unsigned long)(path - sample),
             (unsigned long)sample & 0xf, (unsigned long)zero);
    rec(line);
    wav_write_result r;
    wav_result_ok(&r);
    return r;
}
uint64_t g_fm_a, g_fm_b;
uint8_t* g_flags = nullptr; // the sample's changed flags, which the host's writer clears
// Adds a "?" to the call unless both file objects are the expected ones, the third argument is 0
// and the 32 bytes behind the last pointer are all zero.
wav_write_result host_reopen(uint64_t a, uint64_t b, uint64_t zero, uint64_t, uint64_t,
                             const void* zeros) {
    uint8_t z[32];
    memcpy(z, zeros, 32);
    bool all_zero = true;
    for (uint8_t c : z) all_zero = all_zero && c == 0;
    rec(std::string("reopen") + (a == g_fm_a && b == g_fm_b && !zero && all_zero ? "" : "?"));
    // Clears the changed bit even though this writer goes on to report error 5. Without that, the
    // test could not tell whether chopfix marks the sample again after a failure.
    if (g_flags) *g_flags &= (uint8_t)~1;
    wav_write_result r;
    memset(&r, 0, sizeof r);
    r.code = 5;
    r.msg.text = new char[g_long_msg.size() + 1]; // outside the inline buffer: ours to free
    strcpy(r.msg.text, g_long_msg.c_str());
    r.msg.len = g_long_msg.size();
    return r;
}
void ctrl_release(uint64_t ctrl) {
    // The use count is the 32-bit value at byte 8 of the control block, the same one the tests
    // read as ctrl[2].
    reinterpret_cast<int32_t*>(ctrl)[2]--;
    rec("release");
}

// Lays the route from the caller's frame to the sample: caller[1] points to slot, slot to the
// task, and the task holds the sample at byte 40 and its control block at byte 48.
struct ChopFix : ::testing::Test {
    test_root root;
    alignas(8) uint8_t sample[512] = {};
    int32_t ctrl[4] = {};
    uint64_t task[8] = {}, slot = 0, caller[4] = {};
    uint64_t fm[40] = {}, fa = 1, fb = 2;
    path_string path{"/media/sd/Riruves/loop.wav"};
    void SetUp() override {
        lay_host();
        fakehost_fn(host(), chopfix_off::wav_write, host_write);
        fakehost_fn(host(), chopfix_off::wav_reopen, host_reopen);
        fakehost_fn(host(), chopfix_off::ctrl_release, ctrl_release);
        chopfix_reset_for_test(host().base);
        // Copies the string header only. Its text pointer still leads into path, which lives as
        // long as the fixture.
        memcpy(sample + 288, &path.s, sizeof path.s);
        ctrl[2] = 1;
        task[40 / 8] = addr(sample);
        task[48 / 8] = addr(ctrl);
        slot = addr(task);
        caller[1] = addr(&slot);
        fm[0] = host().base + chopfix_off::filemgmt_vt;
        fm[240 / 8] = addr(&fa);
        fm[160 / 8] = addr(&fb);
        g_fm_a = addr(&fa), g_fm_b = addr(&fb);
        g_flags = sample + 296;
        g_w.filemgmt = addr(fm);
        log_clear();
    }
    void changed(bool on) { sample[296] = on ? 1 : 0; }
};

TEST_F(ChopFix, TheWriteMovesToTheUiThread) {
    // The hook answers success before anything is written. The real result is known only when the
    // job runs, so a later failure has to be reported some other way.
    wav_write_result r = chopfix_stop_hook(addr(sample + 288), addr(sample), addr(caller));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.msg.text, r.msg.inline_buf);
    EXPECT_EQ(ctrl[2], 2); // held for the job
    EXPECT_EQ(joined(), "");
    EXPECT_EQ(run_ui(), 1);
    EXPECT_EQ(joined(), "write 120 0 0 release"); // unchanged sample: the stock write
    EXPECT_EQ(ctrl[2], 1);
    EXPECT_TRUE(log_has("chopfix: CHOP off: loop.wav: no change, stock write (nothing written) "
                        "(error 0, "));
}

TEST_F(ChopFix, ChangedSamplesByUseCount) {
    changed(true);
    // The hook raises the count from 0 to 1 and the job sees itself as the only holder, so the
    // stock write will do. Starting from 1 the job sees 2, and the file must be reopened after the
    // write.
    ctrl[2] = 0; // the task let go: only the job holds it
    chopfix_stop_hook(addr(sample + 288), addr(sample), addr(caller));
    run_ui();
    EXPECT_TRUE(log_has("loop.wav: stock write (sample not in use) (error 0"));
    EXPECT_TRUE(popups().empty());
    clear_calls();
    EXPECT_EQ(ctrl[2], 0);
    ctrl[2] = 1; // a pad plays it
    chopfix_stop_hook(addr(sample + 288), addr(sample), addr(caller));
    run_ui();
    EXPECT_EQ(joined(), "reopen release");
    EXPECT_TRUE(log_has("loop.wav: write + reopen (error 5"));
    // The host heard "written" long ago: the sample is marked changed again for the next save,
    // and the user is told.
    EXPECT_EQ(sample[296] & 1, 1);
    ASSERT_EQ(popups().size(), 1u);
    EXPECT_EQ(popups()[0], "Sample not saved|loop.wav");
    clear_calls();
    // The failed reopen left the sample marked changed and the count is back at 1, so the missing
    // FileManagement alone turns this run to the stock write.
    fm[0] = 0; // no FileManagement
    chopfix_stop_hook(addr(sample + 288), addr(sample), addr(caller));
    run_ui();
    EXPECT_EQ(joined(), "write 120 0 0 release");
    EXPECT_TRUE(log_has("loop.wav: stock write (no FileManagement) (error 0"));
}

TEST_F(ChopFix, AnUnexpectedTaskWritesAtOnceAndWarnsOnce) {
    // The task must name the same sample the hook was given. If it does not, or if caller[1] is
    // null as below, there is no control block to hold, so the write happens inside the call.
    task[40 / 8] = 0x1234; // another sample
    chopfix_stop_hook(addr(sample + 288), addr(sample), addr(caller));
    caller[1] = 0;
    chopfix_stop_hook(addr(sample + 288), addr(sample), addr(caller));
    EXPECT_EQ(joined(), "write 120 0 0 write 120 0 0");
    EXPECT_EQ(ui_pending(), 0u);
    // The count was never raised, which matches the absence of a "release" in the calls.
    EXPECT_EQ(ctrl[2], 1);
    const std::string log = log_text();
    // Equal first and last positions rule out a second warning. They would also be equal with none
    // at all, so the next check looks for the warning's own text.
    EXPECT_EQ(log.find("stock write\n"), log.rfind("stock write\n"));
    EXPECT_NE(log.find("chopfix: CHOP off: task not as expected (task "), std::string::npos);
}

TEST_F(ChopFix, InitNeedsThePaciaspLedReopen) {
    // Replaces the first word of the reopen function with a NOP. The message still gives the
    // address of wav_write.
    fakehost_word(host(), chopfix_off::wav_reopen, 0xd503201f);
    chopfix_init(host().base);
    char line[80];
    snprintf(line, sizeof line, "chopfix: FileResource not PACIASP -- off (0x%lx)\n",
             (unsigned long)(host().base + chopfix_off::wav_write));
    EXPECT_TRUE(log_has(line));
}

} // namespace
