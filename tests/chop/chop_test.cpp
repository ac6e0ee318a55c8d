// Chop mode: the slice-limit and K3-range patches, Threshold Max and Zero Snap, SHIFT+K3 Link
// Slices, the rechop question and its replay, Manual when a pad is left, the lazy pad bank.
#include "core/log.h"
#include "core/patch.h"
#include "fakeui.h"
#include "sampling/chop.h"
#include "standin.h"
#include "testenv.h"
#include "world.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/mman.h>
#include <string>
#include <vector>

namespace {

using u64 = uint64_t;

// Host functions.
u64 f_k3(u64, float pos) {
    // %g drops the trailing zeros, so a turn to 3.0f is recorded as "k3 3".
    char line[32];
    snprintf(line, sizeof line, "k3 %g", (double)pos);
    rec(line);
    return 3;
}
// The result 4 tells the two outcomes of chop_reset_wrap apart: 4 when the host's reset ran, 0
// when it was skipped.
u64 f_reset(u64, u64, u64, u64) {
    rec("reset");
    return 4;
}
// The hook runs before the new mode is stored, so it can still read the old one from the chop
// object.
void f_setmode(u64 chop, u64 mode) {
    // The host's own set-chop-mode runs through the entry hook first.
    chop_setmode_hook(chop, mode);
    rec("setmode " + std::to_string(mode));
    put<int32_t>(chop + chop_off::chop_mode, (int32_t)mode);
}
void f_refresh(u64) { rec("refresh"); }
// Stores the value as well as recording it, so the next engine sync finds the property in step and
// posts nothing.
void f_prop(u64 prop, u64 value) {
    rec("prop " + std::to_string(value));
    put<uint8_t>(prop + chop_off::prop_value, (uint8_t)value);
}
void f_bank(u64 bank, u64 index) {
    rec("bank " + std::to_string(index));
    put<int32_t>(bank + chop_off::bank_current, (int32_t)index);
}
// The text pointer refers to the object's own buffer, so the string is valid only where it was
// built.
void f_make_text(chop_text* dst, const char* text) {
    snprintf(dst->inline_buf, sizeof dst->inline_buf, "%s", text);
    dst->text = dst->inline_buf;
    dst->len = strlen(text);
}

// One pad with the objects the chop code walks through: instr leads to chop, which holds the mode,
// and through layer, sample and data to the slice table. The pointers are addresses of members, so
// a pad must not be moved after init().
struct pad {
    alignas(16) uint8_t instr[0x2500] = {};
    alignas(16) uint8_t chop[0x80] = {};
    alignas(16) uint8_t layer[0x500] = {};
    alignas(16) uint8_t sample[0x200] = {};
    alignas(16) uint8_t data[0x100] = {};
    // Room for 130 entries, the largest count a test asks for. The entries stay zero, as the tests
    // vary only how many there are.
    u64 slices[130] = {};
    // Can be called again in the middle of a test to give a pad a new mode and slice count. The
    // chop object gets the host's own vt, by which chop_set_manual recognises it.
    void init(u64 base, u64 program, int mode, int n) {
        put<u64>(addr(instr) + chop_off::instr_chop, addr(chop));
        put<u64>(addr(chop), base + chop_off::chop_vt);
        put<int32_t>(addr(chop) + chop_off::chop_mode, mode);
        put<u64>(addr(instr) + chop_off::instr_program, program);
        put<u64>(addr(instr) + chop_off::instr_layer, addr(layer));
        put<u64>(addr(layer) + chop_off::layer_sample, addr(sample));
        put<u64>(addr(sample) + chop_off::sample_chop, addr(data));
        slice_count(n);
    }
    // The count is stored as a begin and an end address, 8 bytes per slice: 15 slices put the end
    // 120 bytes after the start.
    void slice_count(int n) {
        put<u64>(addr(data) + chop_off::chop_slices, addr(slices));
        put<u64>(addr(data) + chop_off::chop_slices_end, addr(slices) + 8ull * n);
    }
    int mode() { return get<int32_t>(addr(chop) + chop_off::chop_mode); }
    u64 a() { return addr(instr); }
};

struct Chop : ::testing::Test {
    test_root root;
    alignas(16) uint8_t smode[0x4100] = {};
    alignas(16) uint8_t model[0x200] = {};
    alignas(16) uint8_t settings[0x100] = {};
    alignas(16) uint8_t props[0x200] = {};
    alignas(16) uint8_t params[0x3000] = {};
    alignas(16) uint8_t padbank[0x200] = {}, bank[0x200] = {};
    alignas(16) uint8_t program[0x2900] = {}, track[0xc00] = {};
    alignas(16) uint8_t k3obj[0x80] = {};
    u64 program_pads[4] = {};
    pad p[4];
    // Links the fake screen, model, settings, pad bank, track and program together and publishes
    // them through g_w. The host is laid first because the fakes and the attach use its base. The
    // log is cleared last, so a test sees just its own lines.
    void SetUp() override {
        lay_host();
        fake_host& h = host();
        fakehost_fn(h, chop_off::k3, f_k3);
        fakehost_fn(h, chop_off::reset, f_reset);
        fakehost_fn(h, chop_off::setmode, f_setmode);
        fakehost_fn(h, chop_off::k3_refresh, f_refresh);
        fakehost_fn(h, chop_off::prop_set, f_prop);
        fakehost_fn(h, chop_off::set_bank, f_bank);
        fakehost_fn(h, chop_off::make_text, f_make_text);
        chop_reset_for_test();
        chop_attach_for_test(h.base, 1, 1);
        g_w.smode = addr(smode);
        put<u64>(addr(smode) + chop_off::sm_model, addr(model));
        put<u64>(addr(smode) + chop_off::sm_settings, addr(settings));
        // Marks the chop screen as shown; ShiftK3SetsThePadsLinkSlices writes 0 here to hide it.
        put<uint32_t>(addr(smode) + chop_off::sm_flags, 2);
        put<u64>(addr(model) + chop_off::model_props, addr(props));
        chop_mode(1);
        g_w.params = addr(params);
        g_w.padbank = addr(padbank);
        put<u64>(addr(padbank) + chop_off::padbank_bank, addr(bank));
        put<u64>(addr(track) + chop_off::track_program, addr(program));
        g_w.tracks[0] = addr(track);
        g_w.track_count = 1;
        for (int i = 0; i < 4; i++) {
            p[i].init(h.base, addr(program), 1, 8);
            program_pads[i] = p[i].a();
        }
        // The program lists the first three pads, because the end lies 3 x 8 bytes after the
        // start. p[3] is valid memory that belongs to no program, which is how the tests get a pad
        // that is gone.
        put<u64>(addr(program) + chop_off::program_pads, addr(program_pads));
        put<u64>(addr(program) + chop_off::program_pads_end, addr(program_pads) + 8 * 3);
        put<u64>(addr(k3obj) + chop_off::k3_settings, addr(settings));
        g_w.instr = p[0].a();
        g_w.chop_warn = 0;
        log_clear();
    }
    void chop_mode(int on) { put<uint8_t>(addr(model) + chop_off::model_active, (uint8_t)on); }
    void type(int t) { put<int32_t>(addr(settings) + chop_off::settings_type, t); }
    // Copies the raw float bits, as the parameter block is plain bytes.
    void link_param(float v) { memcpy(params + chop_off::params_link, &v, 4); }
    void set_bank(int b) { put<int32_t>(addr(bank) + chop_off::bank_current, b); }
};

TEST_F(Chop, TypeNamesAndTheirTextOnK3) {
    const char* want[] = {"Threshold", "Regions 4",   "Regions 8", "Regions 16", "Regions 32",
                          "Regions 64", "Regions 128", "Manual"};
    for (int i = 0; i < 8; i++) {
        EXPECT_STREQ(chop_type_names(i), want[i]);
        // The position is cut down to an index: 7.9 still names entry 7, while 8.0 is past the
        // table.
        const chop_text t = chop_type_text(0, i + 0.9);
        EXPECT_STREQ(t.text, want[i]);
    }
    EXPECT_STREQ(chop_type_names(8), "");
    EXPECT_STREQ(chop_type_text(0, 8.0).text, ""); // above 7: an empty name
    EXPECT_STREQ(chop_type_text(0, -1.0).text, "");
    EXPECT_EQ(chop_manual_position(), 7);
    // Without the wider K3 range Manual sits at position 4 instead of 7.
    chop_attach_for_test(host().base, 0, 1);
    EXPECT_EQ(chop_manual_position(), 4);
}

// The warn setting decides: 0 asks only after the user's own edits, 1 asks without any, 2 stays
// quiet even after edits. While the question is open the host's K3 handler and slice reset are
// held back, and Do It replays the last turn once.
TEST_F(Chop, RechopAsksOnlyAfterEditsOrAlwaysAndReplaysTheLastTurn) {
    type(0); // Manual: a turn away from it would replace the slices
    struct row {
        int warn, edited;
        bool asks;
    } rows[] = {{0, 0, false}, {0, 1, true}, {1, 0, true}, {2, 1, false}};
    for (const row& r : rows) {
        // Forgets the edit and the open question of the row before; without it the second row's
        // edit would also count for the later ones.
        chop_reset_for_test();
        chop_attach_for_test(host().base, 1, 1);
        g_w.chop_warn = r.warn;
        if (r.edited) f_setmode(addr(p[0].chop), 0); // the user's own slice edit: the host sets Manual
        clear_calls();
        dialogs().clear();
        standin_dialog_reset(); // the row before left its question open
        chop_k3_wrap(addr(k3obj), 3.0f);
        EXPECT_EQ(chop_question_open(), r.asks ? 1 : 0) << r.warn << r.edited;
        EXPECT_EQ(dialogs().size(), r.asks ? 1u : 0u);
        // When the question comes up the host's handler must not have run, as it would already
        // have replaced the slices.
        EXPECT_EQ(joined(), r.asks ? "" : "k3 3");
        run_ui();
    }
    // The open question: turns are dropped (the stock K3 is redrawn), the last raw value counts.
    ASSERT_EQ(dialogs().size(), 0u);
    g_w.chop_warn = 1;
    chop_k3_wrap(addr(k3obj), 2.0f);
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0].title, "CHANGE CHOP TYPE");
    EXPECT_EQ(dialogs()[0].line1, "Your own slice edits");
    EXPECT_EQ(dialogs()[0].b3, "Do It!");
    EXPECT_TRUE(log_has("chop: asked (K3 2 blocked)\n"));
    run_ui();
    clear_calls();
    // This second turn opens no second dialog; it only posts a redraw, because the knob has moved
    // while the chop type has not.
    chop_k3_wrap(addr(k3obj), 5.0f);
    chop_k3_raw(100);
    EXPECT_EQ(run_ui(), 1);
    EXPECT_EQ(joined(), "refresh");
    EXPECT_EQ(chop_reset_wrap(1, 2, 3, 4), 0u); // no slice reset under the question
    EXPECT_TRUE(log_has("chop: slice reset skipped (question open)\n"));
    clear_calls();
    dialogs()[0].answer(3);
    // The question counts as closed before the replay job runs, otherwise the replayed turn would
    // be blocked like the ones before it.
    EXPECT_EQ(chop_question_open(), 0);
    run_ui();
    EXPECT_EQ(joined(), "k3 6"); // (7 x 100 + 63) / 127
    EXPECT_TRUE(log_has("chop: Do It -- Chop Type 6 (K3 cc 100)\n"));
    // The reset reaches the host again once the question is gone.
    EXPECT_EQ(chop_reset_wrap(1, 2, 3, 4), 4u);
}

// Three ways Do It can end. Raw 127 gives (7 x 127 + 63) / 127 = 7, which is Manual, so the slices
// stay. With no raw value the blocked position 2 is replayed. After a pad change nothing is
// replayed, because the question was about another pad's slices.
TEST_F(Chop, ReplayKeepsSlicesOnManualAndNotOnAnotherPad) {
    type(0);
    g_w.chop_warn = 1;
    struct row {
        int raw;
        bool change_pad;
        const char* calls;
        const char* line;
    } rows[] = {
        {127, false, "", "chop: Do It, but K3 is on Manual -- slices kept\n"},
        {-1, false, "k3 2", "chop: Do It -- Chop Type 2 (K3 cc -1)\n"},
        {64, true, "", "chop: Do It, but the pad or screen changed -- not replayed\n"},
    };
    for (const row& r : rows) {
        g_w.instr = p[0].a();
        dialogs().clear();
        chop_k3_wrap(addr(k3obj), 2.0f);
        ASSERT_EQ(dialogs().size(), 1u);
        run_ui();
        if (r.raw >= 0) chop_k3_raw(r.raw);
        if (r.change_pad) g_w.instr = p[1].a();
        // The dialog's check reports whether the question still fits the current pad.
        EXPECT_EQ(dialogs()[0].check(), r.change_pad ? 0 : 1);
        clear_calls();
        log_clear();
        dialogs()[0].answer(3);
        run_ui();
        EXPECT_EQ(joined(), r.calls) << r.raw;
        EXPECT_TRUE(log_has(r.line)) << log_text();
    }
    // Cancel replays nothing; a refused dialog drops the turn.
    g_w.instr = p[0].a();
    dialogs().clear();
    chop_k3_wrap(addr(k3obj), 2.0f);
    run_ui();
    clear_calls();
    dialogs()[0].answer(1);
    run_ui();
    EXPECT_EQ(joined(), "");
    // With another dialog up the question cannot open, so it must not be left marked as open: that
    // would block K3 with nothing on screen to answer.
    g_w.dialog = 1; // another question is up: the turn is dropped, K3 redrawn
    chop_k3_wrap(addr(k3obj), 2.0f);
    run_ui();
    EXPECT_EQ(chop_question_open(), 0);
    EXPECT_EQ(joined(), "refresh");
}

// The parameter has three states: 0 is the default, 0.3333 an explicit Off and 0.6667 an explicit
// On. Turning low from the default therefore writes 0.3333, while turning low from an explicit Off
// is consumed without a write.
TEST_F(Chop, ShiftK3SetsThePadsLinkSlices) {
    struct row {
        int shift;
        float param;
        int value;
        int consumed;
        const char* calls;
    } rows[] = {
        {1, 0.0f, 100, 1, "eq_set 611 0.6667"},  // default -> On
        {1, 0.0f, 10, 1, "eq_set 611 0.3333"},   // default -> Off
        {1, 0.3333f, 10, 1, ""},                 // already explicitly Off
        {1, 0.6667f, 10, 1, "eq_set 611 0.3333"},
        {0, 0.0f, 100, 0, ""},                   // no SHIFT: not ours
    };
    for (const row& r : rows) {
        // chop_cc asks for SHIFT as it is at the time of the turn, so each row sets it anew.
        chop_shift(r.shift);
        link_param(r.param);
        clear_calls();
        EXPECT_EQ(chop_cc(18, r.value), r.consumed) << r.param << " " << r.value;
        EXPECT_EQ(joined(), r.calls) << r.param << " " << r.value;
    }
    chop_shift(1);
    // K2's controller number is left to the host even with SHIFT held.
    EXPECT_EQ(chop_cc(17, 100), 0);
    put<uint32_t>(addr(smode) + chop_off::sm_flags, 0); // chop screen not shown
    EXPECT_EQ(chop_cc(18, 100), 0);
}

TEST_F(Chop, TapsMarkNewSlicesAndTheSixteenthAdvancesTheBank) {
    alignas(16) uint8_t tap[48] = {};
    // The tap event is raw bytes: offset 16 is set to 1 and offset 32 names the sample being
    // sliced.
    put<u64>(addr(tap) + 16, 1);
    put<u64>(addr(tap) + 32, addr(p[0].sample));
    // With 15 slices present the new one gets index 15, so bit 15 is the one marked.
    p[0].slice_count(15);
    chop_tap_hook(addr(tap));
    EXPECT_EQ(chop_new_slice_bit(15), 1);
    EXPECT_TRUE(log_has("chop: pad " ));
    alignas(16) uint8_t play[24] = {};
    // The play event carries the slice index at offset 16; index 15 is the sixteenth slice and the
    // last one of bank A.
    put<uint32_t>(addr(play) + 16, 15);
    set_bank(0);
    clear_calls();
    chop_tapplay_hook(addr(play));
    EXPECT_EQ(joined(), "bank 1");
    EXPECT_TRUE(log_has("chop: slice 16 fills bank A: bank B\n"));
    // Advancing uses the mark up, so playing the slice again leaves the bank alone.
    EXPECT_EQ(chop_new_slice_bit(15), 0);
    clear_calls();
    chop_tapplay_hook(addr(play)); // an old slice played again: no bank change
    EXPECT_EQ(joined(), "");
    // Slice 10 of a pad on bank C: back to A when the pad's slices do not reach it.
    struct row {
        // Bank 1 begins at slice index 16, so 17 slices reach it and 16 do not. Bank 0 is kept
        // even for a pad without slices.
        int bank, slices;
        const char* calls;
    } rows[] = {{2, 10, "bank 0"}, {1, 17, ""}, {1, 16, "bank 0"}, {0, 0, ""}, {1, 0, "bank 0"}};
    p[0].slice_count(130); // the pad we come back to reaches every bank
    for (const row& r : rows) {
        set_bank(r.bank);
        p[1].slice_count(r.slices);
        g_w.instr = p[1].a();
        clear_calls();
        chop_thread_pass(); // a new pad in chop mode: the bank check
        run_ui();
        std::string banks;
        // Filters the record, because leaving a pad in the same pass can also record a change to
        // Manual.
        for (const std::string& c : calls_list())
            if (c.rfind("bank", 0) == 0) banks += (banks.empty() ? "" : " ") + c;
        EXPECT_EQ(banks, r.calls) << r.bank << " " << r.slices;
        // Going back to p[0] makes p[1] a newly entered pad for the next row, which is what
        // triggers the bank check.
        g_w.instr = p[0].a();
        chop_thread_pass();
        run_ui();
    }
}

TEST_F(Chop, LeavingPadsTurnsTheirAutomaticChopsToManual) {
    p[0].init(host().base, addr(program), 1, 8);
    p[1].init(host().base, addr(program), 2, 8);
    p[2].init(host().base, addr(program), 0, 8);
    p[3].init(host().base, addr(program), 1, 8); // not in the program: gone
    // Each pass takes one pad as current and thereby leaves the one before; the changes are queued
    // and carried out together by run_ui().
    for (int i : {0, 1, 2, 3}) {
        g_w.instr = p[i].a();
        chop_thread_pass();
    }
    clear_calls();
    run_ui();
    // Pads 0-2 changed to Manual where automatic, the gone one skipped, the current one kept.
    EXPECT_EQ(p[0].mode(), 0);
    EXPECT_EQ(p[1].mode(), 0);
    EXPECT_EQ(p[2].mode(), 0);
    EXPECT_EQ(p[3].mode(), 1);
    EXPECT_TRUE(log_has("chop: pad change: pad " ));
    EXPECT_TRUE(log_has(" type 2 -> Manual (now 0)\n"));
    char gone[80];
    snprintf(gone, sizeof gone, "chop: pad change: pad %p gone -- skipped\n", (void*)p[3].a());
    EXPECT_FALSE(log_has(gone)); // the current pad stays remembered
    // Our own Manual writes are no user edits.
    EXPECT_FALSE(log_has("has own edits"));
    // Leaving chop mode also deals with the current pad. p[3] is not in the program's list, so it
    // is reported as gone and not written to.
    chop_mode(0);
    chop_thread_pass();
    run_ui();
    snprintf(gone, sizeof gone, "chop: exit: pad %p gone -- skipped\n", (void*)p[3].a());
    EXPECT_TRUE(log_has(gone)) << log_text();
    // chop_set_manual: one pad, no program check, a foreign object refused.
    p[3].init(host().base, addr(program), 2, 8);
    // The direct call changes p[3] although no program lists it; the program check belongs to the
    // pad-change and exit paths.
    chop_set_manual(p[3].a(), "resample");
    EXPECT_EQ(p[3].mode(), 0);
    char line[96];
    snprintf(line, sizeof line, "chop: resample: pad %p type 2 -> Manual (now 0)\n",
             (void*)p[3].a());
    EXPECT_TRUE(log_has(line)) << log_text(); // the caller's own name, not another's
    // Replaces the chop object's vt, so the pad no longer points to a chop object the code knows
    // and its mode stays 1.
    put<u64>(addr(p[1].chop), 0x1234);
    put<int32_t>(addr(p[1].chop) + chop_off::chop_mode, 1);
    chop_set_manual(p[1].a(), "extract");
    EXPECT_EQ(p[1].mode(), 1);
}

// A pad tapped in chop mode and left before any 30 ms pass took it as the current pad is still
// turned to Manual on the way out.
TEST_F(Chop, APadTappedBeforeAnyPassStillGoesManualOnExit) {
    // The tap hook is the only thing that sees this pad while chop mode is on, so the pad has to
    // be remembered there. The event is all zero: the tap alone counts, even without a new slice.
    p[0].init(host().base, addr(program), 1, 8);
    g_w.instr = p[0].a();
    alignas(16) uint8_t tap[48] = {};
    chop_tap_hook(addr(tap));
    chop_mode(0);
    chop_thread_pass();
    run_ui();
    EXPECT_EQ(p[0].mode(), 0);
    EXPECT_TRUE(log_has("chop: exit: pad ")) << log_text();
    EXPECT_TRUE(log_has(" type 1 -> Manual (now 0)\n")) << log_text();
}

TEST_F(Chop, EngineSyncWritesLinkZeroSnapAndThresholdMax) {
    // The host words as shipped.
    fakehost_word(host(), chop_off::thrmax, 0x710202bf);
    fakehost_word(host(), chop_off::zerosnap, chop_off::zerosnap_stock);
    g_w.thr_max = 32;
    g_w.zero_snap = 1;
    g_w.link_slices = 1;
    // Both properties start at 0 while the settings want 1, which gives the two property writes
    // expected below.
    put<uint8_t>(addr(props) + chop_off::props_link + chop_off::prop_value, 0);
    put<uint8_t>(addr(props) + chop_off::props_zero + chop_off::prop_value, 0);
    chop_thread_pass();
    EXPECT_EQ(joined(), ""); // only posted: the writes run on the UI thread
    EXPECT_EQ(fakehost_read_word(host(), chop_off::thrmax), 0x710202bfu);
    run_ui();
    EXPECT_EQ(joined(), "prop 1 prop 1");
    // The cap sits in the instruction word from bit 10 up: 32 << 10 is 0x8000, while the stock
    // word carries 0x20000, which is 128 << 10.
    EXPECT_EQ(fakehost_read_word(host(), chop_off::thrmax), (32u << 10) | 0x710002bf);
    EXPECT_EQ(fakehost_read_word(host(), chop_off::zerosnap), chop_off::zerosnap_always);
    EXPECT_TRUE(log_has("chop: Threshold Max 32\n"));
    EXPECT_TRUE(log_has("chop: Zero Snap Always On\n"));
    clear_calls();
    chop_thread_pass();
    // f_prop stored the values and the words were written, so the second pass finds no difference
    // and queues no job.
    EXPECT_EQ(run_ui(), 0); // in step: nothing to do
    g_w.zero_snap = 0;
    g_w.thr_max = 128;
    chop_thread_pass();
    run_ui();
    EXPECT_EQ(fakehost_read_word(host(), chop_off::zerosnap), chop_off::zerosnap_stock);
    // A cap of 128 gives the stock word again, bit for bit.
    EXPECT_EQ(fakehost_read_word(host(), chop_off::thrmax), 0x710202bfu);
    // A word that is not ours stops Threshold Max for good.
    fakehost_word(host(), chop_off::thrmax, 0x12345678);
    g_w.thr_max = 64;
    chop_thread_pass();
    run_ui();
    EXPECT_EQ(chop_thrmax_cap(), 0);
    EXPECT_TRUE(log_has("chop: Threshold Max not set -- Threshold stays at 128\n"));
    EXPECT_EQ(fakehost_read_word(host(), chop_off::thrmax), 0x12345678u);
}

// The two groups follow different rules. Limit words are patched one by one, so a foreign word
// costs just its own row, 16 of 17. The four K3 words belong together: one foreign word leaves all
// four as they were, and Manual stays at 4. A word that already holds its new value counts as
// good.
TEST_F(Chop, InitPatchesTheLimitsAndTheK3RangeAllOrNothing) {
    struct row {
        int bad_limit;  // index of a limit row holding a foreign word, -1 none
        int bad_range;  // index of a K3 range row holding a foreign word, -1 none
        int pre_new;    // a K3 range row already holding its new word
        const char* limits_line;
        bool range;
    } rows[] = {
        {-1, -1, -1, "chop: slice limits: 17 of 17 words patched\n", true},
        {4, -1, 2, "chop: slice limits: 16 of 17 words patched\n", true},
        {-1, 1, -1, "chop: slice limits: 17 of 17 words patched\n", false},
    };
    for (const row& r : rows) {
        chop_reset_for_test();
        for (int i = 0; i < k_chop_limit_rows; i++)
            fakehost_word(host(), k_chop_limits[i].off,
                          i == r.bad_limit ? 0x11111111 : k_chop_limits[i].stock);
        for (int i = 0; i < 4; i++)
            fakehost_word(host(), k_chop_k3_range[i].off,
                          i == r.bad_range ? 0x22222222
                          : i == r.pre_new ? k_chop_k3_range[i].word
                                           : k_chop_k3_range[i].stock);
        fakehost_word(host(), chop_off::thrmax, 0x710202bf);
        log_clear();
        chop_patch(host().base);
        EXPECT_TRUE(log_has(r.limits_line)) << log_text();
        for (int i = 0; i < k_chop_limit_rows; i++)
            EXPECT_EQ(fakehost_read_word(host(), k_chop_limits[i].off),
                      i == r.bad_limit ? 0x11111111u : k_chop_limits[i].word);
        // Mirrors the all-or-nothing rule: with range false the rows around the foreign word must
        // still hold their stock values.
        for (int i = 0; i < 4; i++) {
            const uint32_t want = i == r.bad_range ? 0x22222222u
                                  : r.range        ? k_chop_k3_range[i].word
                                  : i == r.pre_new ? k_chop_k3_range[i].word
                                                   : k_chop_k3_range[i].stock;
            EXPECT_EQ(fakehost_read_word(host(), k_chop_k3_range[i].off), want) << i;
        }
        EXPECT_EQ(chop_manual_position(), r.range ? 7 : 4);
        EXPECT_EQ(log_has("chop: K3 regions up to 128 (Manual = 7)\n"), r.range);
        if (!r.range) {
            // The log names the address of the K3 row that held the foreign word, here row 1.
            EXPECT_TRUE(log_has("chop: K3 regions: 0x15d11ac is 0x22222222 -- not patched\n"));
        }
    }
}

// The protection of the page holding addr, as the kernel shows it.
int maps_prot(uint64_t addr) {
    // Returns the PROT_ bits, or -1 when the file cannot be opened or no mapping covers the
    // address. A mapping without any permission gives 0, which also ends the search.
    FILE* f = fopen("/proc/self/maps", "r");
    if (!f) return -1;
    char line[512];
    int prot = -1;
    while (prot < 0 && fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        char perms[8];
        // The end address belongs to the next mapping, hence the strict comparison with hi.
        if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && addr >= lo && addr < hi)
            prot = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
                   (perms[2] == 'x' ? PROT_EXEC : 0);
    }
    fclose(f);
    return prot;
}

// The double's page is put back as it was found: read-only data stays read-only, and a page it
// shares with code stays executable.
TEST_F(Chop, K3DataPageKeepsTheProtectionItHad) {
    const uint64_t data = host().base + chop_off::k3_data;
    const size_t ps = (size_t)sysconf(_SC_PAGESIZE);
    // Page sizes are powers of two, so masking the low bits gives the page start that mprotect
    // requires.
    const uint64_t page = data & ~(uint64_t)(ps - 1);
    const int rwx = PROT_READ | PROT_WRITE | PROT_EXEC;
    // One round for a page of pure data and one for a page shared with code; restoring a fixed
    // protection would fail one of the two.
    for (const int prot : {PROT_READ, PROT_READ | PROT_EXEC}) {
        SCOPED_TRACE(prot);
        chop_reset_for_test();
        // The words below are written straight into the host's memory, so the page has to be
        // writable before the rows are laid.
        mprotect(reinterpret_cast<void*>(page), ps, rwx);
        for (int i = 0; i < k_chop_limit_rows; i++)
            fakehost_word(host(), k_chop_limits[i].off, k_chop_limits[i].stock);
        for (int i = 0; i < 4; i++)
            fakehost_word(host(), k_chop_k3_range[i].off, k_chop_k3_range[i].stock);
        fakehost_word(host(), chop_off::thrmax, 0x710202bf);
        // Set after the words are in place. chop_patch must now make the page writable itself in
        // order to change the double.
        ASSERT_EQ(mprotect(reinterpret_cast<void*>(page), ps, prot), 0);
        ASSERT_EQ(maps_prot(data), prot);
        log_clear();
        chop_patch(host().base);
        ASSERT_TRUE(log_has("chop: K3 regions up to 128 (Manual = 7)\n")) << log_text();
        EXPECT_EQ(fakehost_read_word(host(), chop_off::k3_data), k_chop_k3_range[0].word);
        EXPECT_EQ(maps_prot(data), prot);
        // Opened again so that the next round and later tests can write to this page.
        mprotect(reinterpret_cast<void*>(page), ps, rwx);
    }
}

#if defined(__aarch64__)
extern "C" {
// Declares three labels of an assembly function: its start, the word under test and its end. C
// linkage keeps the names unmangled so that they match the labels.
#define CHOPW(n) extern const uint8_t n[], n##_word[], n##_end[];
CHOPW(chopw_w1) CHOPW(chopw_w0) CHOPW(chopw_w23) CHOPW(chopw_pair) CHOPW(chopw_lo)
CHOPW(chopw_ls) CHOPW(chopw_ccmp) CHOPW(chopw_zero) CHOPW(chopw_fmov) CHOPW(chopw_reset)
#undef CHOPW
}

struct fixture_fn {
    const uint8_t *begin, *word, *end;
};
// Pastes the label names together, so the argument has to be one declared with CHOPW.
#define FIX(n) fixture_fn{n, n##_word, n##_end}

// Lays a fixture so that its word sits at the site, holding the site's stock word; returns the
// function's address.
u64 lay(const fixture_fn& f, u64 site, uint32_t stock) {
    // Works back from the site to the function's start: a word 8 bytes into the fixture means that
    // the function begins at site - 8.
    const u64 at = host().base + site - (u64)(f.word - f.begin);
    for (const uint8_t* p = f.begin; p < f.end; p += 4) {
        uint32_t w;
        memcpy(&w, p, 4);
        fakehost_word(host(), at - host().base + (u64)(p - f.begin), w);
    }
    // Has to follow the copy loop, which has just put the fixture's own word at the site.
    fakehost_word(host(), site, stock);
    // On AArch64 freshly written instructions can be missed by the instruction cache, so the range
    // is flushed before the code is called.
    __builtin___clear_cache(reinterpret_cast<char*>(at), reinterpret_cast<char*>(at + (f.end - f.begin)));
    return at;
}
// Relies on the C calling convention: arguments in x0 and x1, result in x0. A fixture with one
// input ignores the second.
uint64_t run1(u64 fn, uint64_t a, uint64_t b = 0) {
    return reinterpret_cast<uint64_t (*)(uint64_t, uint64_t)>(fn)(a, b);
}
float runf(u64 fn) { return reinterpret_cast<float (*)()>(fn)(); }

// Filled by zov_hook_wrap with the way back into the wrapped function; reset_handler calls through
// it, so it must be set before the wrapped function runs.
float (*g_reset_stock)() = nullptr;
float reset_handler() { return g_reset_stock(); }

// Executes the patched words instead of comparing their bits. Each fixture is laid at its real
// site and run with the stock word, then chop_patch runs once and the same inputs are tried again.
// For input 0xff a mask row goes from 0xf to 0x7f, that is from 16 slices to 128.
TEST_F(Chop, PatchedWordsComputeTheWiderLimits) {
    struct row {
        int limit;           // index into the slice-limit rows
        fixture_fn fn;
        uint64_t in, stock_out, new_out;
    } rows[] = {
        {0, FIX(chopw_w1), 0xff, 0xf, 0x7f},   {1, FIX(chopw_w1), 0xff, 0xf, 0x7f},
        {2, FIX(chopw_w0), 0xff, 0xf, 0x7f},   {3, FIX(chopw_w23), 0xff, 0xf, 0x7f},
        {4, FIX(chopw_w1), 0xff, 0xf, 0x7f},   {5, FIX(chopw_pair), 0xff, 0xf0f, 0x7f7f},
        {7, FIX(chopw_w1), 0, 1, 1},           {7, FIX(chopw_w1), 1, 0, 1}, // flag: constant 1
        {8, FIX(chopw_w1), 1, 0, 1},
        {9, FIX(chopw_lo), 100, 0, 1},         {9, FIX(chopw_lo), 128, 0, 0}, // bound 16 -> 128
        {10, FIX(chopw_ls), 40, 0, 1},         {10, FIX(chopw_ls), 64, 0, 0}, // 15 -> 63
        {11, FIX(chopw_ls), 63, 0, 1},
        {12, FIX(chopw_ccmp), 200, 0, 1},      {13, FIX(chopw_ccmp), 200, 0, 1}, // always passes
        {14, FIX(chopw_ccmp), 16, 0, 1},       {15, FIX(chopw_ccmp), 1000, 0, 1},
        {16, FIX(chopw_ccmp), 5, 1, 1},
    };
    for (const row& r : rows) {
        const chop_patch_row& site = k_chop_limits[r.limit];
        u64 fn = lay(r.fn, site.off, site.stock);
        // The pair fixture holds two patched words in a row, limits 5 and 6. lay() puts the stock
        // word at the first, so the second is set here; chop_patch would otherwise find a foreign
        // word there.
        if (r.limit == 5) fakehost_word(host(), k_chop_limits[6].off, k_chop_limits[6].stock);
        EXPECT_EQ(run1(fn, r.in), r.stock_out) << "row " << r.limit << " stock, in " << r.in;
    }
    // The K3 range: the compare, the two float constants and the double in read-only data.
    const u64 k3cmp = lay(FIX(chopw_ls), k_chop_k3_range[1].off, k_chop_k3_range[1].stock);
    const u64 fa = lay(FIX(chopw_fmov), k_chop_k3_range[2].off, k_chop_k3_range[2].stock);
    const u64 reset = lay(FIX(chopw_reset), k_chop_k3_range[3].off, k_chop_k3_range[3].stock);
    // The patched word must sit as deep in this fixture as in the host's reset, or the hook below
    // would wrap the wrong address.
    ASSERT_EQ(reset, host().base + chop_off::reset);
    // The K3 maximum is a little-endian double whose upper half is the patched word, so the lower
    // half is cleared here. 4.0 and 7.0 differ only in the upper half.
    fakehost_word(host(), chop_off::k3_data - 4, 0);
    fakehost_word(host(), chop_off::k3_data, k_chop_k3_range[0].stock);
    EXPECT_EQ(run1(k3cmp, 7), 0u);
    EXPECT_EQ(runf(fa), 4.0f);
    fakehost_word(host(), chop_off::thrmax, 0x710202bf);
    g_w.thr_max = 128;
    chop_patch(host().base);
    EXPECT_TRUE(log_has("chop: slice limits: 17 of 17 words patched\n")) << log_text();
    for (const row& r : rows) {
        const chop_patch_row& site = k_chop_limits[r.limit];
        // The same address that lay() returned, worked out again without laying the fixture, since
        // that would overwrite the patch.
        const u64 fn = host().base + site.off - (u64)(r.fn.word - r.fn.begin);
        EXPECT_EQ(run1(fn, r.in), r.new_out) << "row " << r.limit << " patched, in " << r.in;
    }
    EXPECT_EQ(run1(k3cmp, 7), 1u);
    // The bound moved to 7 and was not removed: position 8 is still refused.
    EXPECT_EQ(run1(k3cmp, 8), 0u);
    EXPECT_EQ(runf(fa), 7.0f);
    double d;
    memcpy(&d, reinterpret_cast<const void*>(host().base + chop_off::k3_data - 4), 8);
    EXPECT_EQ(d, 7.0);
    // The slice reset, wrapped over the body whose third word was patched, runs that word.
    g_reset_stock = reinterpret_cast<float (*)()>(
        zov_hook_wrap(reset, reinterpret_cast<void*>(reset_handler), "chopreset"));
    // An ASSERT, because the handler would otherwise call through a null pointer on the next line.
    ASSERT_NE(g_reset_stock, nullptr);
    EXPECT_EQ(runf(reset), 7.0f);
}

// Runs the two words that the engine sync rewrites while the program is going, so it also shows
// that new values take effect in code already executed.
TEST_F(Chop, ThresholdCapAndZeroSnapWordsAsTheEngineSyncWritesThem) {
    const u64 cap = lay(FIX(chopw_lo), chop_off::thrmax, 0x710202bf);
    const u64 zero = lay(FIX(chopw_zero), chop_off::zerosnap, chop_off::zerosnap_stock);
    // Link already matches its setting, which keeps that property out of the sync.
    put<uint8_t>(addr(props) + chop_off::props_link + chop_off::prop_value, 1);
    g_w.link_slices = 1;
    // Ends by going from 128 back to 16, so the sync must also accept lowering a cap it wrote
    // itself.
    for (int c : {16, 32, 64, 128, 16}) {
        g_w.thr_max = c;
        chop_thread_pass();
        run_ui();
        // The cap is exclusive: with 32, value 31 passes and 32 does not.
        EXPECT_EQ(run1(cap, (uint64_t)c - 1), 1u) << c;
        EXPECT_EQ(run1(cap, (uint64_t)c), 0u) << c;
    }
    // Stock: a value tested only when the flags already say "equal"; Always: always tested.
    struct row {
        // The row that tells the two words apart is value 5 with cond 1: the stock word gives 1
        // and the Always word gives 0. Under Always the result depends on the value alone.
        int always;
        uint64_t value, cond;
        uint64_t out;
    } rows[] = {{0, 5, 0, 0}, {0, 5, 1, 1}, {0, 0, 0, 1}, {1, 5, 1, 0}, {1, 0, 1, 1}, {1, 5, 0, 0}};
    for (const row& r : rows) {
        g_w.zero_snap = r.always;
        chop_thread_pass();
        run_ui();
        EXPECT_EQ(run1(zero, r.value, r.cond), r.out) << r.always << " " << r.value << " " << r.cond;
    }
}
#endif

} // namespace

// Supplies the drum track list to the module from g_w. It stands outside the unnamed namespace and
// has C linkage so that the linker can find it. The copy stops at 16, the size of the caller's
// array.
extern "C" int padroute_drum_tracks(uint64_t tracks[16]) {
    for (int i = 0; i < g_w.track_count && i < 16; i++) tracks[i] = g_w.tracks[i];
    return g_w.track_count;
}
