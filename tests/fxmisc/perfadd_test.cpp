// Add-effect questions: the KNOB FX question, the effect-off question of the performance-effect
// screens, MASTER FULL, and what each answer does on the UI thread.
#include "core/records.h"
#include "effects/perfadd.h"
#include "fixture.h"
#include "screen/dialog.h"
#include "testenv.h"

#include <gtest/gtest.h>

namespace {

// Jobs posted to the UI thread wait here until a test runs them, which makes it possible to check
// that an answer changes nothing before its job has run.
std::vector<ui_job> g_jobs;
// Keeps a copy, since the poster's job need not live until the queue is run. The manager call
// fills the copy's data from the job; the two function pointers are set by hand.
void host_ui_post(const ui_job* job) {
    ui_job copy{};
    job->manager(&copy, job, 2);
    copy.manager = job->manager;
    copy.invoker = job->invoker;
    g_jobs.push_back(copy);
}
// Takes each job out of the queue before running it, so a job may post another one, which then
// runs in the same call. The result counts those too; 0 means that nothing was posted.
int run_jobs() {
    int n = 0;
    while (!g_jobs.empty()) {
        ui_job j = g_jobs.front();
        g_jobs.erase(g_jobs.begin());
        j.invoker(j.data);
        n++;
    }
    return n;
}
void host_mode_switch(uint64_t mm, uint32_t mode) {
    note_call("mode(" + std::to_string(mm) + "," + std::to_string(mode) + ")");
}
uint64_t stock_button(uint64_t h, uint64_t pressed) {
    note_call("stock(" + std::to_string(h) + "," + std::to_string(pressed) + ")");
    return 0;
}

// The fake master and side file.
struct model {
    // -1 means that the master has no Knob FX, which is the state in which the button asks its
    // question.
    int slot = -1;
    uint64_t master = 0x123456;
    // -1 stands for a full master; any other value is the row an insert goes to.
    int free_row = 3;
    int add_result = 0;
    // Per effect kind: -2 is absent, 0 switched off, 1 an insert and 2 hidden. Only 0 leads to a
    // question.
    int sidecar[4] = {-2, -2, -2, -2};
    int question = 0;
    uint64_t shown_vt = 0;
} g_m;

// Adding, looking for a free row and opening the mixer are recorded, so their order can be
// checked. The plain state queries aren't recorded, which keeps the expected texts short.
perfadd_services fakes() {
    perfadd_services s{};
    s.knobfx_slot = [] { return g_m.slot; };
    s.knobfx_master = [] { return g_m.master; };
    s.knobfx_add = [](int kind, int row) {
        note_call("add(" + std::to_string(kind) + "," + std::to_string(row) + ")");
        return g_m.add_result;
    };
    s.knobfx_free_row = [](int n) {
        note_call("free(" + std::to_string(n) + ")");
        return g_m.free_row;
    };
    // Only kinds 0 to 3 have an entry. The Knob FX is added as kind 4, so asking for it here gives
    // -2, the answer for an absent effect.
    s.sidecar_row = [](int kind) { return kind >= 0 && kind < 4 ? g_m.sidecar[kind] : -2; };
    s.padmix_show_master = [](uint64_t mm) { note_call("padmix(" + std::to_string(mm) + ")"); };
    s.question_active = [] { return g_m.question; };
    s.screen_shown = [](uint64_t vt) { return vt == g_m.shown_vt ? 1 : 0; };
    return s;
}

// The KNOB FX handler object and what it points to.
struct button_handler {
    // The handler points to the key state at +0x60 and holds the mode manager at +0x58. The key
    // object has to be this large because the SHIFT word is at 0x22a0.
    mem h{0x100}, keys{0x2300};
    uint64_t mode_manager = 0x55aa00;
    button_handler() {
        h.put<uint64_t>(0x60, keys.at());
        h.put<uint64_t>(0x58, mode_manager);
    }
    void shift(int on) { keys.put<uint32_t>(0x22a0, on ? 1 : 0); }
    void byte83(uint8_t v) { h.put<uint8_t>(0x83, v); }
    uint64_t p() { return h.at(); }
};

struct Perfadd : ::testing::Test {
    test_root root;
    button_handler bh;
    // The defaults of the model are the case that asks: no Knob FX, a master channel and no host
    // question. A test therefore changes only what it is about. The dialog is reset as well, since
    // one left open sends the button straight to stock.
    void SetUp() override {
        const fake_host& h = fx_host();
        fakehost_fn(h, perfadd_off::ui_post, host_ui_post);
        fakehost_fn(h, perfadd_off::mode_switch, host_mode_switch);
        dialog_reset_for_test();
        g_m = model{};
        static perfadd_services s;
        s = fakes();
        perfadd_set_services_for_test(&s);
        perfadd_attach_for_test(h.base, stock_button);
        g_jobs.clear();
        calls().clear();
    }
    void TearDown() override {
        dialog_reset_for_test();
        perfadd_set_services_for_test(nullptr);
        perfadd_attach_for_test(0, nullptr);
    }
    std::string stock_of(uint64_t pressed) {
        return "stock(" + std::to_string(bh.p()) + "," + std::to_string(pressed) + ")";
    }
    // Presses and lets go of one pad. The press must be taken by an open dialog, or the assertion
    // fails. It ends only this helper, so the calling test runs on.
    void press_button(int note) {
        ASSERT_EQ(dialog_note(note, 100), 1);
        dialog_note(note, 0);
    }
};

// Each case changes one condition that would otherwise lead to the question. The press then has to
// reach stock at once, with its own pressed value.
TEST_F(Perfadd, KnobFxPressesThatGoToStock) {
    struct {
        const char* name;
        void (*setup)(button_handler&);
        uint64_t pressed;
    } cases[] = {
        {"Knob FX on the master", [](button_handler&) { g_m.slot = 3; }, 1},
        {"a release", [](button_handler&) {}, 0},
        {"byte +0x83 bit 0 set without SHIFT", [](button_handler& b) { b.byte83(1); }, 1},
        {"no master channel", [](button_handler&) { g_m.master = 0; }, 1},
        {"a host question shows", [](button_handler&) { g_m.question = 1; }, 1},
        {"another dialog is open",
         [](button_handler&) {
             dialog_request r{};
             r.title = "OTHER";
             dialog_ask(&r);
         },
         1},
    };
    for (auto& c : cases) {
        SetUp();
        c.setup(bh);
        // Compared with the state before the press instead of 0, because the last case opens a
        // dialog itself and that one has to stay open.
        const int open_before = dialog_open();
        perfadd_knobfx_button(bh.p(), c.pressed);
        EXPECT_EQ(calls_text(), stock_of(c.pressed)) << c.name;
        EXPECT_EQ(dialog_open(), open_before) << c.name;
        EXPECT_EQ(log_text().find("perfadd: KNOB FX"), std::string::npos) << c.name;
    }
}

// The press goes through three stages: the button opens the dialog and holds stock back, the
// answer posts one job, and the job finds row 3, adds kind 4 there and repeats the held press.
// Stock comes last so that it finds the Knob FX in place.
TEST_F(Perfadd, InsertPutsTheKnobFxOnAFreeRowAndReplaysThePress) {
    perfadd_knobfx_button(bh.p(), 1);
    EXPECT_EQ(calls_text(), "") << "stock waits for the answer";
    EXPECT_EQ(dialog_open(), 1);
    EXPECT_NE(log_text().find("dialog: \"ADD KNOB FX?\" open"), std::string::npos);
    EXPECT_NE(log_text().find("perfadd: KNOB FX with no Knob FX -- asked (tid "), std::string::npos)
        << log_text();
    press_button(14); // Insert
    EXPECT_EQ(calls_text(), "") << "master changes wait for the UI thread";
    EXPECT_EQ(run_jobs(), 1);
    EXPECT_EQ(calls_text(), "free(4) add(4,3) " + stock_of(1));
}

// The search for a row fails inside the first job, which opens a second question in place of
// adding. Its answer needs a job of its own. Row -1 in the add asks for a hidden Knob FX.
TEST_F(Perfadd, WithTheMasterFullUseHiddenAddsTheHiddenKnobFxAndReplays) {
    g_m.free_row = -1;
    perfadd_knobfx_button(bh.p(), 1);
    press_button(14);
    run_jobs();
    EXPECT_EQ(calls_text(), "free(4)");
    EXPECT_EQ(dialog_open(), 1);
    EXPECT_NE(log_text().find("dialog: \"MASTER FULL\" open"), std::string::npos);
    calls().clear();
    press_button(13); // Use Hidden
    run_jobs();
    EXPECT_EQ(calls_text(), "add(4,-1) " + stock_of(1));
}

// The mode manager is read from the button's handler and carried through both questions. Choosing
// the mixer neither adds anything nor repeats the press.
TEST_F(Perfadd, MasterFullMixerOpensPadMixWithTheButtonsModeManager) {
    g_m.free_row = -1;
    perfadd_knobfx_button(bh.p(), 1);
    press_button(14);
    run_jobs();
    calls().clear();
    press_button(14); // Mixer
    run_jobs();
    EXPECT_EQ(calls_text(), "padmix(" + std::to_string(bh.mode_manager) + ")");
}

// With SHIFT held, the add is followed by a mode switch and not by a repeat of the press, so no
// stock entry appears.
TEST_F(Perfadd, ShiftKnobFxHiddenSwitchesToFxSelect) {
    bh.shift(1);
    bh.byte83(1); // SHIFT asks whatever that bit says
    perfadd_knobfx_button(bh.p(), 1);
    EXPECT_NE(log_text().find("perfadd: KNOB FX (SHIFT) with no Knob FX -- asked"),
              std::string::npos);
    press_button(13); // Hidden
    run_jobs();
    EXPECT_EQ(calls_text(), "add(4,-1) mode(" + std::to_string(bh.mode_manager) + ",8356)");
}

// A negative result from the add ends the job before the repeat, as stock would otherwise run
// without a Knob FX. Cancel doesn't even post a job.
TEST_F(Perfadd, ARefusedAddIsNotReplayedAndCancelDoesNothing) {
    g_m.add_result = -1;
    perfadd_knobfx_button(bh.p(), 1);
    press_button(13);
    run_jobs();
    EXPECT_EQ(calls_text(), "add(4,-1)");
    calls().clear();
    perfadd_knobfx_button(bh.p(), 1);
    press_button(12); // Cancel
    EXPECT_EQ(run_jobs(), 0);
    EXPECT_EQ(calls_text(), "");
}

// The fake add leaves the side file at 0, so the effect still counts as off in the second pass.
// That nothing is asked then comes from the remembered screen. A pass that sees the screen gone
// clears this memory, so the next showing asks again.
TEST_F(Perfadd, OpeningAnEffectScreenWithTheEffectOffAsksOnce) {
    g_m.sidecar[2] = 0;
    g_m.shown_vt = perfadd_off::vt_flexbeat;
    perfadd_watch_pass();
    EXPECT_EQ(dialog_open(), 1);
    EXPECT_NE(log_text().find("dialog: \"FLEX BEAT IS OFF\" open"), std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find("perfadd: Flex Beat screen with the effect off -- asked\n"),
              std::string::npos);
    press_button(14); // Insert
    run_jobs();
    EXPECT_EQ(calls_text(), "free(2) add(2,3)") << "no press to replay for an effect screen";
    // Still shown: not asked again until the screen is left and shown again.
    perfadd_watch_pass();
    EXPECT_EQ(dialog_open(), 0);
    g_m.shown_vt = 0;
    perfadd_watch_pass();
    g_m.shown_vt = perfadd_off::vt_flexbeat;
    perfadd_watch_pass();
    EXPECT_EQ(dialog_open(), 1);
}

// The watch pass opens the question, but it is the dialog's own pass that checks whether the
// screen still shows and closes it. Closing this way posts no job, just like Cancel.
TEST_F(Perfadd, LeavingTheEffectScreenClosesTheQuestionAsCancel) {
    g_m.sidecar[1] = 0;
    g_m.shown_vt = perfadd_off::vt_padfx;
    perfadd_watch_pass();
    ASSERT_EQ(dialog_open(), 1);
    dialog_thread_pass();
    EXPECT_EQ(dialog_open(), 1) << "the screen still shows";
    g_m.shown_vt = 0;
    dialog_thread_pass();
    EXPECT_EQ(dialog_open(), 0);
    EXPECT_NE(log_text().find("dialog: \"PAD FX IS OFF\" closed by a screen change"),
              std::string::npos)
        << log_text();
    EXPECT_EQ(run_jobs(), 0);
}

// The screen shows in each case, so the side file value alone decides. SetUp also clears the
// memory of the screen from the case before.
TEST_F(Perfadd, EffectsNotSwitchedOffAreNeverAskedAbout) {
    struct {
        int row;
        const char* name;
    } cases[] = {{-2, "absent"}, {1, "insert"}, {2, "hidden"}};
    for (auto& c : cases) {
        SetUp();
        g_m.sidecar[3] = c.row;
        g_m.shown_vt = perfadd_off::vt_colorcomp;
        perfadd_watch_pass();
        EXPECT_EQ(dialog_open(), 0) << c.name;
    }
}

// No button was pressed, so there is no handler to read a mode manager from and the mixer gets 0.
TEST_F(Perfadd, AFullMasterForAnEffectOffersHiddenOrTheMixerWithoutAModeManager) {
    g_m.sidecar[3] = 0;
    g_m.free_row = -1;
    g_m.shown_vt = perfadd_off::vt_colorcomp;
    perfadd_watch_pass();
    EXPECT_NE(log_text().find("dialog: \"COLOR COMP. IS OFF\" open"), std::string::npos);
    press_button(14);
    run_jobs();
    EXPECT_EQ(dialog_open(), 1);
    calls().clear();
    press_button(14); // Mixer
    run_jobs();
    EXPECT_EQ(calls_text(), "padmix(0)");
    // The MASTER FULL question also closes when the effect screen goes.
    perfadd_watch_pass();
    // The screen has to be seen as gone once before the question can come up again, because its
    // first showing was already answered.
    g_m.shown_vt = 0;
    perfadd_watch_pass();
    g_m.shown_vt = perfadd_off::vt_colorcomp;
    perfadd_watch_pass();
    press_button(14);
    run_jobs();
    ASSERT_EQ(dialog_open(), 1);
    // The second question watches the same screen as the first, so it closes too, although a job
    // opened it and not the watch pass.
    g_m.shown_vt = 0;
    dialog_thread_pass();
    EXPECT_EQ(dialog_open(), 0);
}

// Init is called twice on a host where the wrap can't be placed. The second call must return
// without trying again, so the failure line stands in the log once; the search from at + 1 looks
// for a repeat.
TEST(PerfaddInit, AFailedWrapLeavesStockKnobFx) {
    test_root root;
    perfadd_pause_for_test(1);
    fake_host h = fakehost_create();
    perfadd_init(h.base); // nothing placeable at the handler
    perfadd_init(h.base);
    const std::string log = log_text();
    const char* line = "perfadd: KNOB FX wrap failed -- stock KNOB FX (no Add question)\n";
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "runs once";
    fakehost_destroy(h);
}

} // namespace
