/*
 * Checks the step edit and erase modules against a fake host: which words they patch, what their
 * hooks do with the registers, and what they draw. Each fixture lays the words and functions a
 * module expects, resets the module's own state, and builds host objects out of byte arrays whose
 * fields sit at fixed offsets. A test then calls init, hooks or notes directly and compares the
 * patched words, the log and the recorder's text. The log and the recorder are shared, so they are
 * cleared at the end of each set-up and again before a step that is judged alone.
 */
#include "core/patch.h"
#include "core/start.h"
#include "stepedit/eraseall.h"
#include "stepedit/stepmap.h"
#include "testenv.h"
#include "world.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

namespace {


// The words the module compares before it touches anything. Index 14 is the one it switches, at
// byte 56 of the block; the other 19 only prove that this is the expected code.
constexpr uint32_t k_stock[20] = {
    0xd503245f, 0xaa0003e2, 0x360001c1, 0xf9403441, 0xf9401800, 0x91400821, 0x394a8023,
    0xb9408004, 0xb903a044, 0x370000a3, 0x39424021, 0x360000c1, 0x52841541, 0x141d8c23,
    0x52861e21, 0x141d8c21, 0xd65f03c0, 0x528414e1, 0x141d8c1e, 0xd503201f};

struct StepMap : ::testing::Test {
    test_root root;
    void SetUp() override {
        lay_host();
        g_w = world{};
        // All 20 words are laid again for each test, so a word switched or spoilt by the test
        // before does not stay.
        for (int i = 0; i < 20; i++) fakehost_word(host(), stepmap_off::code + 4 * i, k_stock[i]);
        stepmap_reset_for_test();
        log_clear();
    }
    // Byte 56 is word 14, because each word takes 4 bytes.
    uint32_t target() { return fakehost_read_word(host(), stepmap_off::code + 56); }
};

TEST_F(StepMap, SettingSwitchesTheWordBothWaysWithoutARestart) {
    // The setting is on before init, so init itself must make the switch, with no separate apply.
    g_w.riruve_step_edit = 1;
    stepmap_init(host().base);
    EXPECT_EQ(target(), 0x528415a1u);
    char line[96];
    // The address in the line is where the word was written, so it has to be built from this run's
    // base.
    snprintf(line, sizeof line, "stepmap: SHIFT+RIRUVE = Step Edit (0x%lx)\n",
             (unsigned long)(host().base + stepmap_off::code + 56));
    EXPECT_TRUE(log_has(line));
    stepmap_apply(0);
    EXPECT_EQ(target(), 0x52861e21u);
    EXPECT_TRUE(log_has("stepmap: SHIFT+RIRUVE = Input Config"));
    log_clear();
    stepmap_apply(0); // already stock: no write, no line
    // An empty log shows that the call stopped early because the word already had the wanted
    // value.
    EXPECT_EQ(log_text(), "");
    // the other 19 words are never touched
    for (int i = 0; i < 20; i++) {
        if (i == 14) continue;
        EXPECT_EQ(fakehost_read_word(host(), stepmap_off::code + 4 * i), k_stock[i]);
    }
}

TEST_F(StepMap, AHostWithOtherWordsStaysStock) {
    // Byte 12 is word 3, the number named in the log line. One odd word is enough to refuse the
    // whole block.
    fakehost_word(host(), stepmap_off::code + 12, 0x12345678);
    g_w.riruve_step_edit = 1;
    stepmap_init(host().base);
    EXPECT_TRUE(log_has("stepmap: word 3 is 0x12345678, not stock -- off\n"));
    // A later change of the setting must not patch either: the refusal of init lasts, and the
    // target keeps its stock value.
    stepmap_apply(1);
    EXPECT_EQ(target(), 0x52861e21u);
}

// The host's on/off setter of control handlers.
void setter(uint64_t object, uint32_t on) {
    // Only the low 12 bits of the address are printed, without leading zeros, so 0x1010 becomes
    // "10". Expected texts for real buffers are masked in the same way.
    char line[48];
    snprintf(line, sizeof line, "set %lx %u", (unsigned long)(object & 0xfff), on);
    rec(line);
}

// Aligned to 8 because 64-bit pointers are written into them at offsets such as 760 and 248.
alignas(8) uint8_t g_handler[1024], g_fr[512], g_sfr[512], g_map[128], g_other[64];

// The handler points to two responders, g_fr at 760 and g_sfr at 768. g_fr in turn points to its
// mapping, g_map at 248, and to g_other at 272. Tests cut one of these links by writing 0 to it.
struct FaderStep : ::testing::Test {
    test_root root;
    void SetUp() override {
        lay_host();
        g_w = world{};
        const fake_host& h = host();
        fakehost_word(h, faderstep_off::trackvol_a, 0x52802004);
        fakehost_word(h, faderstep_off::trackvol_b, 0x52800023);
        fakehost_word(h, faderstep_off::trackvol_c, 0x1a9f07e1);
        fakehost_bl(h, faderstep_off::label_site, faderstep_off::label_callee);
        fakehost_word(h, faderstep_off::switch_fn, insn::paciasp);
        fakehost_fn(h, faderstep_off::setter, setter);
        // The module remembers the handler it last saw, so without the reset a query could answer
        // from the test before.
        faderstep_reset_for_test();
        memset(g_handler, 0, sizeof g_handler);
        memset(g_fr, 0, sizeof g_fr);
        memset(g_sfr, 0, sizeof g_sfr);
        memset(g_map, 0, sizeof g_map);
        memset(g_other, 0, sizeof g_other);
        put<uint64_t>(g_handler, 760, addr(g_fr));
        put<uint64_t>(g_handler, 768, addr(g_sfr));
        put<uint64_t>(g_fr, 248, addr(g_map));
        put<uint64_t>(g_fr, 272, addr(g_other));
        log_clear();
        clear_calls();
    }
};

TEST_F(FaderStep, InitPatchesTheTrackVolumeWordsAndReplacesTheLabel) {
    faderstep_init(host().base);
    EXPECT_EQ(fakehost_read_word(host(), faderstep_off::trackvol_a), 0x52802024u);
    EXPECT_EQ(fakehost_read_word(host(), faderstep_off::trackvol_b), 0x52800003u);
    EXPECT_EQ(fakehost_read_word(host(), faderstep_off::trackvol_c), 0x52800021u);
    EXPECT_TRUE(log_has("faderstep: kit volume -> strip vol, 3 of 3 words\n"));
    EXPECT_TRUE(log_has("faderstep: init (Step Edit fader = Nudge)\n"));
    // The hook works on saved registers: the text pointer is in x1, and replacing the label means
    // pointing x1 at another string.
    zov_saved_regs r{};
    const char kit[] = "Kit Volume", kit2[] = "Kit Volumes", other[] = "Volume";
    // Only the exact text is replaced. "Kit Volumes" begins with it and "Volume" ends it, and both
    // must come back unchanged, which rules out a prefix or substring match.
    for (const char* t : {kit, kit2, other}) {
        r.x[1] = addr(t);
        faderstep_label_hook(&r);
        EXPECT_STREQ(reinterpret_cast<const char*>(r.x[1]), t == kit ? "Track Volume" : t);
    }
}

TEST_F(FaderStep, AnyOtherHostWordLeavesAllThreeStock) {
    using namespace faderstep_off;
    // Each round lays all three stock words and spoils one. With trackvol_b odd, a and c still
    // match by themselves but must stay stock too: a partly patched host would mix both
    // behaviours.
    for (uint64_t odd : {trackvol_a, trackvol_b, trackvol_c}) {
        SCOPED_TRACE(odd);
        fakehost_word(host(), trackvol_a, 0x52802004);
        fakehost_word(host(), trackvol_b, 0x52800023);
        fakehost_word(host(), trackvol_c, 0x1a9f07e1);
        fakehost_word(host(), odd, 0x11111111);
        log_clear();
        faderstep_reset_for_test();
        faderstep_init(host().base);
        EXPECT_EQ(fakehost_read_word(host(), trackvol_a), odd == trackvol_a ? 0x11111111u : 0x52802004u);
        EXPECT_EQ(fakehost_read_word(host(), trackvol_b), odd == trackvol_b ? 0x11111111u : 0x52800023u);
        EXPECT_EQ(fakehost_read_word(host(), trackvol_c), odd == trackvol_c ? 0x11111111u : 0x1a9f07e1u);
        EXPECT_TRUE(log_has("faderstep: kit volume -> strip vol, 0 of 3 words\n"));
    }
}

TEST_F(FaderStep, EnteringStepEditWithSameKeepsTheFaderMapping) {
    faderstep_init(host().base);
    g_w.fader_follow = 1;
    // 0x101 counts as on and 0x100 further down as off, so the upper bits of the argument have no
    // say. The result 1 means the hook did the switching itself; 0 leaves it to the stock
    // function.
    EXPECT_EQ(faderstep_switch_hook(addr(g_handler), 0x101), 1);
    char want[64];
    // The setter gets the address 16 bytes into each responder, first g_fr turned on, then g_sfr
    // turned off.
    snprintf(want, sizeof want, "set %lx 1 set %lx 0", (unsigned long)((addr(g_fr) + 16) & 0xfff),
             (unsigned long)((addr(g_sfr) + 16) & 0xfff));
    EXPECT_EQ(joined(), want);
    clear_calls();
    // leaving Step Edit, or Nudge, or a responder missing: stock switches
    EXPECT_EQ(faderstep_switch_hook(addr(g_handler), 0x100), 0);
    g_w.fader_follow = 0;
    EXPECT_EQ(faderstep_switch_hook(addr(g_handler), 1), 0);
    g_w.fader_follow = 1;
    put<uint64_t>(g_handler, 768, 0);
    EXPECT_EQ(faderstep_switch_hook(addr(g_handler), 1), 0);
    // The three refused calls must not have touched a responder, so the record is still empty.
    EXPECT_EQ(joined(), "");
    EXPECT_TRUE(log_has("faderstep: switch stepEdit=1 follow=1 fr="));
}

TEST_F(FaderStep, QueriesReadTheResponderAndItsMapping) {
    // before the host switched the handler: the finder's responder, or nothing at all
    EXPECT_EQ(faderstep_fader_on(), 1);
    EXPECT_EQ(faderstep_follow(), 0);
    g_w.fader_resp = addr(g_fr);
    // Bit 24 of this word is the on flag, the byte at offset 27 in memory. Here it is off, and the
    // fader with it.
    put<uint32_t>(g_map, 24, 0x00000000);
    EXPECT_EQ(faderstep_fader_on(), 0);
    put<uint32_t>(g_map, 24, 0x01000000);
    // Mapping 6 at offset 60 is the one that counts as track volume; 5 a few lines down does not,
    // although the mapping is still on.
    put<uint32_t>(g_map, 60, 6);
    EXPECT_EQ(faderstep_fader_on(), 1);
    EXPECT_EQ(faderstep_track_volume(), 1);
    put<uint32_t>(g_map, 60, 5);
    EXPECT_EQ(faderstep_track_volume(), 0);
    put<uint32_t>(g_map, 24, 0xffffffff); // an unset word says nothing
    put<uint32_t>(g_map, 60, 6);
    EXPECT_EQ(faderstep_track_volume(), 0);
    // follow needs the handler, Same and the responder on
    faderstep_switch_hook(addr(g_handler), 0);
    g_w.fader_follow = 1;
    put<uint32_t>(g_fr, 40, 0x01000000);
    EXPECT_EQ(faderstep_follow(), 1);
    // As with the mapping, a word with all bits set is taken as unset, not as on, although bit 24
    // is set in it as well.
    put<uint32_t>(g_fr, 40, 0xffffffff);
    EXPECT_EQ(faderstep_follow(), 0);
    put<uint32_t>(g_fr, 40, 0x01000000);
    // Each field gets a value of its own source: "fr on" and "sfr on" come from offset 40 of the
    // responders, "menu-on" and "map" from offsets 24 and 60 of g_map, and g110 from g_other,
    // which hangs at 272, or 0x110.
    put<uint32_t>(g_sfr, 40, 0);
    put<uint32_t>(g_other, 24, 0x01000000);
    put<uint32_t>(g_map, 24, 0x01000000);
    faderstep_log_state(77);
    EXPECT_TRUE(log_has("faderstep: FADER 77 fr on 1 g110 1 menu-on 1 sfr on 0 map 6\n"));
    // Without a mapping the log shows -1 for both values read through it, and the fader counts as
    // on, the same answer as before any handler was known.
    put<uint64_t>(g_fr, 248, 0);
    faderstep_log_state(3);
    EXPECT_TRUE(log_has("faderstep: FADER 3 fr on 1 g110 1 menu-on -1 sfr on 0 map -1\n"));
    EXPECT_EQ(faderstep_fader_on(), 1);
}

TEST_F(FaderStep, B2InTheFaderMenuTogglesAndTheLabelFollows) {
    faderstep_init(host().base);
    EXPECT_EQ(faderstep_note(13, 100), 0); // menu not shown: passed on
    EXPECT_EQ(faderstep_note(13, 0), 0);
    g_w.fader_menu = 1;
    // Note Repeat over the open menu has precedence, so the press goes on to the host.
    g_w.note_repeat = 1;
    EXPECT_EQ(faderstep_note(13, 100), 0);
    g_w.note_repeat = 0;
    EXPECT_EQ(faderstep_note(14, 100), 0); // only B2
    EXPECT_EQ(faderstep_note(13, 100), 1);
    EXPECT_EQ(faderstep_note(13, 0), 1); // its release swallowed too
    // Exactly one release is swallowed for each swallowed press. Were the mark not cleared, the
    // release of a press that the host did get would be lost to it.
    EXPECT_EQ(faderstep_note(13, 0), 0);
    EXPECT_EQ(joined(), "set_follow 1");
    clear_calls();
    faderstep_label_pass();
    faderstep_label_pass(); // nothing changed: no redraw
    EXPECT_EQ(joined(), "text 23,15 Step: Same #ffffff 768");
    // The label's colour follows the brightness of the row beneath it, so this alone, with the
    // same text, must cause a redraw.
    g_w.peek_pixel = 0x10; // a dark menu row: a grey label
    clear_calls();
    faderstep_label_pass();
    EXPECT_EQ(joined(), "text 23,15 Step: Same #333333 768");
    g_w.fader_menu = 0;
    faderstep_label_pass();
    // Hiding happens once as well. Two draws and one hide make the three rows counted below, and
    // the count is asserted first because the rows are then read by index.
    faderstep_label_pass();
    auto& rows = row_updates();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].row == 25 && rows[0].show == 1 && rows[0].pixels);
    EXPECT_TRUE(rows[2].row == 25 && rows[2].show == 0);
}

// Each of the two setters has its own slot holding the stock mode value. With the Step Edit value
// the 0 passed in becomes 1; with another value 0 and 1 go through as they are.
TEST(NrStep, StepEditForcesOnAndOtherModesPassTheValue) {
    lay_host();
    fakehost_fn(host(), nrstep_off::setter, setter);
    nrstep_reset_for_test();
    nrstep_init(host().base);
    clear_calls();
    *nrstep_slot_for_test(0) = 0xabc00000000020adull; // low 32 bits: Step Edit
    // The upper half of the slot holds other bits, so comparing all 64 bits would miss Step Edit
    // and record "set 10 0".
    nrstep_set1(0x1010, 0);
    *nrstep_slot_for_test(1) = 0x30f1;
    nrstep_set2(0x1020, 0);
    nrstep_set2(0x1030, 1);
    EXPECT_EQ(joined(), "set 10 1 set 20 0 set 30 1");
}

// The host's text append and the eraser's objects.
std::string g_appended;
// Text appended to any other string than the one the test put in x0 is marked with "? ", so a
// mixed-up register shows in the comparison.
void text_append(uint64_t string, const char* text) {
    rec(std::string("append ") + (string == 0x5550000 ? "" : "? ") + text);
}

alignas(8) uint8_t g_eraser[128], g_eobj[512], g_seq[1200], g_project[512], g_dialog[32];

struct EraseText : ::testing::Test {
    test_root root;
    void SetUp() override {
        lay_host();
        g_w = world{};
        fakehost_fn(host(), 0xf213c0, text_append);
        // No start-up runs here, so the address it would keep is set by hand, at the offset where
        // the function was just laid.
        g_host.text_append = host().base + 0xf213c0;
        memset(g_eraser, 0, sizeof g_eraser);
        memset(g_eobj, 0, sizeof g_eobj);
        memset(g_seq, 0, sizeof g_seq);
        // The chain the hook follows: eraser at 48 to an object, that object at 456 to the
        // sequence. The current track is read from the project at 320.
        put<uint64_t>(g_eraser, 48, addr(g_eobj));
        put<uint64_t>(g_eobj, 456, addr(g_seq));
        put<uint64_t>(g_project, 320, 0xa000200);
        g_w.eraser = addr(g_eraser);
        g_w.project = addr(g_project);
        g_w.tracks[0] = 0xa000100;
        g_w.tracks[1] = 0xa000200;
        g_w.track_count = 2;
        zov_debug = 1;
        clear_calls();
        log_clear();
    }
    // The flag is a global of the whole program, so it has to go back to 0 for the tests that come
    // after.
    void TearDown() override { zov_debug = 0; }
};

TEST_F(EraseText, TrackAndSequenceAreAppended) {
    // Both numbers are shown counting from 1. Index 0 gives S01 and 415 gives S416, the last valid
    // one; the track at position 1 of the list gives T02. A track that is not in the list loses
    // only its own part, while a bad index drops the whole text.
    struct {
        int32_t index;
        uint64_t track;
        const char* want;
    } cases[] = {
        {0, 0xa000200, "append /T02/S01"},
        {415, 0xa000100, "append /T01/S416"},
        {4, 0xa000300, "append /S05"}, // not a drum track
        {416, 0xa000100, ""},          // index out of range: stock text
        {-1, 0xa000100, ""},
    };
    for (const auto& c : cases) {
        put<int32_t>(g_seq, 1152, c.index);
        put<uint64_t>(g_project, 320, c.track);
        zov_saved_regs r{};
        r.x[0] = 0x5550000;
        clear_calls();
        stepedit_text_hook(&r);
        EXPECT_EQ(joined(), c.want) << c.index;
    }
    EXPECT_TRUE(log_has("stepedit: text + \"/T02/S01\"\n"));
    // A missing sequence must leave the stock text alone, with no attempt to read an index through
    // the null pointer.
    put<uint64_t>(g_eobj, 456, 0); // no sequence
    zov_saved_regs r{};
    r.x[0] = 0x5550000;
    clear_calls();
    stepedit_text_hook(&r);
    EXPECT_EQ(joined(), "");
}

// The stock filter: true for automation of parameter 7 only (its other tests are the host's).
uint64_t stock_filter(const void* storage, const void* event) {
    // The storage's first word is a pointer to the capture, so it is followed once before the
    // fields are read.
    const auto* rec_ = *reinterpret_cast<eraseall_capture* const*>(storage);
    const auto* ev = reinterpret_cast<const uint8_t*>(event);
    int32_t param;
    memcpy(&param, ev + 24, 4);
    char line[80];
    snprintf(line, sizeof line, "stock p%d/%d pad%d", rec_->parameter, param, rec_->pad);
    rec(line);
    // The answer is a bool in the lowest byte, with other bits set above it on purpose. A caller
    // that tests the whole value would take 0xff00, a refusal, for a yes.
    return 0xff00 | (rec_->parameter == param && param != 99 ? 1 : 0);
}

alignas(8) uint8_t g_program[6000];

struct EraseAll : ::testing::Test {
    test_root root;
    bool init_logged = false;
    void SetUp() override {
        lay_host();
        g_w = world{};
        fakehost_fn(host(), eraseall_off::stock_filter, stock_filter);
        fakehost_bl(host(), eraseall_off::site, eraseall_off::callee);
        eraseall_reset_for_test();
        eraseall_init(host().base);
        // Noted here because the log is cleared at the end of the set-up, which would remove the
        // line before a test could look for it.
        init_logged = log_has("eraseall: init\n");
        memset(g_eraser, 0, sizeof g_eraser);
        memset(g_dialog, 0, sizeof g_dialog);
        put<uint64_t>(g_eraser, 72, addr(g_dialog));
        g_w.eraser = addr(g_eraser);
        // Filling with 0xff makes every entry of the note table -1, so a note has no pad until one
        // is given to it. The table starts at 5288 with 4 bytes a note, which puts note 36 at
        // 5432.
        memset(g_program, 0xff, sizeof g_program);
        put<int32_t>(g_program, 5288 + 4 * 36, 5); // note 36 plays pad 5
        put<int32_t>(g_program, 5288 + 4 * 37, 6);
        clear_calls();
        log_clear();
    }
    // Sets the dialog's shown flag and then makes the pass the dialog thread would make, so a test
    // decides when the module notices the change.
    void show(int on) {
        put<int32_t>(g_dialog, 8, on);
        eraseall_dialog_pass();
    }
};

TEST_F(EraseAll, B2TogglesAllOnlyInsideTheDialogAndLastUsedCarriesOver) {
    EXPECT_TRUE(init_logged);
    EXPECT_EQ(eraseall_note(13, 100), 0); // no dialog: passed on
    show(1);
    EXPECT_EQ(eraseall_all(), 0);
    // The press toggles All and is swallowed with its release, so the host does not act on the pad
    // while the dialog is open.
    EXPECT_EQ(eraseall_note(13, 100), 1);
    EXPECT_EQ(eraseall_note(13, 0), 1);
    EXPECT_EQ(eraseall_all(), 1);
    EXPECT_EQ(joined(), "set_erase_last 1");
    eraseall_dialog_pass();
    show(0);
    // rows: B2 shown, message hidden; then both shown; then both hidden
    std::string seen;
    for (const auto& u : row_updates()) seen += std::to_string(u.row) + ":" + std::to_string(u.show) + " ";
    EXPECT_EQ(seen, "9:1 10:0 9:1 10:1 10:0 9:0 ");
    EXPECT_EQ(eraseall_note(13, 100), 0);
    // the next dialog starts from the setting (Last Used gives what was toggled)
    g_w.erase_all_start = 1;
    show(1);
    EXPECT_EQ(eraseall_all(), 1);
}

TEST_F(EraseAll, AllEndsWithTheDialogAndAnEraseAfterItStaysStock) {
    // The hook finds the call's function object through x2. Its fourth word is the address of the
    // filter to run, and swapping that word is the whole change.
    uint64_t fnobj[4] = {0, 0, 0, host().base + eraseall_off::stock_filter};
    zov_saved_regs r{};
    r.x[2] = addr(fnobj);
    show(1);
    eraseall_note(13, 100);
    eraseall_note(13, 0);
    ASSERT_EQ(eraseall_all(), 1);
    show(0);
    // All belongs to the open dialog and ends with it; otherwise an erase on another screen would
    // wipe every lane.
    EXPECT_EQ(eraseall_all(), 0);
    eraseall_pre(&r); // a later erase of another screen
    EXPECT_EQ(fnobj[3], host().base + eraseall_off::stock_filter);
    EXPECT_FALSE(log_has("eraseall: erase ALL automation of the pad\n"));
    // the setting still starts the next dialog with All on
    g_w.erase_all_start = 1;
    show(1);
    eraseall_pre(&r);
    EXPECT_EQ(fnobj[3], reinterpret_cast<uint64_t>(&eraseall_filter));
}

// The dialog thread looks only every pass: an erase from a dialog it has not seen yet (the one
// before closed just before) still takes the new dialog's All.
TEST_F(EraseAll, AnEraseBeforeTheDialogThreadSeesTheDialogTakesItsAll) {
    uint64_t fnobj[4] = {0, 0, 0, host().base + eraseall_off::stock_filter};
    zov_saved_regs r{};
    r.x[2] = addr(fnobj);
    g_w.erase_all_start = 1;
    show(1);
    show(0); // closed, and the thread saw it
    // The flag is written directly, without show(), because show() would also run the pass whose
    // absence is tested here.
    put<int32_t>(g_dialog, 8, 1); // open again; no pass yet
    eraseall_pre(&r);
    EXPECT_EQ(fnobj[3], reinterpret_cast<uint64_t>(&eraseall_filter));
    EXPECT_TRUE(log_has("eraseall: erase ALL automation of the pad\n"));
    // the thread's pass then draws the rows for the All the erase took
    row_updates().clear();
    eraseall_dialog_pass();
    std::string seen;
    for (const auto& u : row_updates()) seen += std::to_string(u.row) + ":" + std::to_string(u.show) + " ";
    EXPECT_EQ(seen, "9:1 10:1 ");
}

TEST_F(EraseAll, TheSwappedFilterPassesEveryLaneOfThePadAndNoNote) {
    // The capture says parameter 7 and pad 5, the pad that note 36 plays in the table. The object
    // points to the storage and the storage to the capture, the two steps a filter has to follow.
    eraseall_capture captured{7, 0, addr(g_program), 5, 0};
    uint64_t storage[4] = {addr(&captured), 0, 0, 0};
    uint64_t fnobj[4] = {addr(storage), 0, 0, host().base + eraseall_off::stock_filter};
    zov_saved_regs r{};
    r.x[2] = addr(fnobj);
    eraseall_pre(&r); // All off: the stock filter stays
    EXPECT_EQ(fnobj[3], host().base + eraseall_off::stock_filter);
    show(1);
    eraseall_note(13, 100);
    eraseall_note(13, 0);
    eraseall_pre(&r);
    EXPECT_EQ(fnobj[3], reinterpret_cast<uint64_t>(&eraseall_filter));
    EXPECT_TRUE(log_has("eraseall: erase ALL automation of the pad\n"));
    struct {
        uint8_t kind;
        int32_t note, param;
        bool want;
    } events[] = {
        {0, 36, 7, true},    // the dialog's own parameter
        {1, 36, 1001, true}, // filter lane of the pad
        {2, 36, 550, true},
        {3, 36, 7, false},   // a note
        {0, 37, 7, false},   // another pad's note
        {0, 200, 7, false},  // no pad note
        {0, 36, 99, false},  // the stock filter's other tests still hold
    };
    // Asked with the capture's 7, stock_filter would refuse 1001 and 550, so matching those lanes
    // takes more than passing the call on. Parameter 99 is refused whatever the capture says. Note
    // 200 would have its table entry at 5288 + 800 = 6088, beyond the 6000 bytes of g_program, so
    // it needs a range check before any lookup.
    for (const auto& e : events) {
        // An event has its kind at offset 8, the note at 16 and the parameter at 24; the rest is
        // left zero.
        uint8_t ev[56] = {};
        ev[8] = e.kind;
        memcpy(ev + 16, &e.note, 4);
        memcpy(ev + 24, &e.param, 4);
        EXPECT_EQ(eraseall_filter(storage, ev), e.want) << (int)e.kind << " " << e.note << " " << e.param;
    }
    // All is still on here, so the only reason to leave the object alone is that its function is
    // not the stock filter.
    fnobj[3] = 0x1234567; // some other filter in the call
    eraseall_pre(&r);
    EXPECT_EQ(fnobj[3], 0x1234567u);
    EXPECT_TRUE(log_has("eraseall: unexpected filter -- stock erase\n"));
}

TEST(EraseAllPaint, CaptionAndWarning) {
    eraseall_reset_for_test();
    // One value fills the picture beforehand, so any pixel that still has it was not painted. A
    // pixel is found at y * 320 + x.
    std::vector<uint32_t> fb(320 * 240, 0x123456);
    clear_calls();
    eraseall_b2_paint(fb.data(), 320, 240);
    EXPECT_EQ(fb[20 * 320 + 150], 0x123456u); // All off: no white box
    EXPECT_EQ(joined(), "text 150,28 All #ffffff 768");
    eraseall_msg_paint(fb.data(), 320, 240);
    // The message box is black and reaches (25, 140), but neither column 310 nor row 186; these
    // points hold its right and lower edges in place.
    EXPECT_EQ(fb[140 * 320 + 25], 0u);
    EXPECT_EQ(fb[140 * 320 + 310], 0x123456u);
    EXPECT_EQ(fb[186 * 320 + 25], 0x123456u);
    std::vector<uint32_t> small(320 * 100, 1);
    eraseall_msg_paint(small.data(), 320, 100); // too short: nothing
    EXPECT_EQ(small[99 * 320 + 25], 1u);
}

} // namespace
