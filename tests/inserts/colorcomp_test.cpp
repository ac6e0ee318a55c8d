// The Color Comp binding over a fake screen, its model and meter object, and programs whose
// channel meters count references.
#include "core/patch.h"
#include "core/uijob.h"
#include "model.h"
#include "padmix/colorcomp.h"
#include "padmix/insert.h"
#include "files/sidecar.h"
#include "testenv.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <gtest/gtest.h>

namespace {

// Only the three named words matter to the fake: the 8-byte vt plus the padding put model at
// 0x2690, and meter follows 8 bytes later.
struct fscreen {
    uint64_t vt;
    uint8_t body[0x2690 - 8];
    uint64_t model;  // +0x2690
    uint64_t meter;  // +0x2698
};
static_assert(__builtin_offsetof(fscreen, model) == 0x2690, "model at +0x2690");

struct fmeterobj {
    uint64_t vt;
    uint8_t body[112];
    uint64_t program; // +120
    uint64_t effect;  // +128
};

alignas(16) uint8_t g_model[128];
fscreen* g_screen;
fmeterobj g_meter;
std::vector<int> g_shows;
// Posted jobs wait here until run_jobs(), so a test decides when the UI work happens.
std::vector<ui_job> g_jobs;
fprogram g_master, g_track, g_sub;
fchain g_mc, g_tc, g_sc;
uint64_t g_tracks[3];
// The last 8 of the 3008 bytes, at +3000, hold the pointer to the track's program; SetUp fills it
// for index 1 only.
alignas(16) uint8_t g_track_obj[3][3008];

uint64_t h_show(uint64_t, uint64_t flag, uint64_t, uint64_t, uint64_t, uint64_t) {
    g_shows.push_back((int)flag);
    return 0;
}
std::atomic<int> g_dtors{0};
uint64_t h_dtor(uint64_t) {
    g_dtors++;
    return 0;
}
// Undoes what a binding wrote into the meter object, which is what colorcomp_meter_hook has to put
// right afterwards.
uint64_t h_meter(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    g_meter.program = (uint64_t)&g_master; // stock points it at the master
    return 0;
}
// Meters lie 64 bytes apart, and h_take and h_release change a 32-bit count at +32 of one. Nothing
// stops the count at 0, so one release too many wraps to 4294967295 and fails the refs() checks.
uint64_t h_chmeter(uint64_t set, uint32_t ch) { return set + 64 * ch; }
void h_take(uint64_t m) { (*reinterpret_cast<uint32_t*>(m + 32))++; }
void h_release(uint64_t m) { (*reinterpret_cast<uint32_t*>(m + 32))--; }
// The holder is the model's address plus 40, so the effect lands at model + 0x48, where shown_fx()
// reads it.
void h_set_fx(uint64_t holder, uint64_t fx) { memcpy(reinterpret_cast<void*>(holder - 40 + 0x48), &fx, 8); }
void h_set_prog(uint64_t, uint64_t) {}
void h_post(const ui_job* j) { g_jobs.push_back(*j); }

uint64_t p_master() { return (uint64_t)&g_master; }
uint64_t p_submix(int i) { return i == 0 ? (uint64_t)&g_sub : 0; }
int p_submix_count() { return 1; }
uint64_t p_screen() { return (uint64_t)g_screen; }
int p_tracks(uint64_t* t) {
    memcpy(t, g_tracks, sizeof g_tracks);
    return 3;
}

// The program's meters start at 0x458; the count for channel 1 is at 0x458 + 64 + 32 = 0x4b8. It
// is 1 per channel while bound and 0 once released.
uint32_t refs(fprogram& p, int ch) {
    uint32_t v;
    memcpy(&v, reinterpret_cast<uint8_t*>(&p) + 0x458 + 64 * ch + 32, 4);
    return v;
}

struct ColorComp : ::testing::Test {
    test_root root;
    feffect* track_cc;
    // Lays out the host functions, then the screen, model and programs, and attaches the module
    // after them. Clearing the records last keeps whatever attaching logged or called out of the
    // tests' checks.
    void SetUp() override {
        model_reset();
        fake_host& h = model().h;
        fakehost_fn(h, cc_off::show, h_show);
        fakehost_fn(h, cc_off::insdtor, h_dtor);
        fakehost_fn(h, cc_off::meter, h_meter);
        fakehost_fn(h, cc_off::channel_meter, h_chmeter);
        fakehost_fn(h, cc_off::meter_take, h_take);
        fakehost_fn(h, cc_off::meter_release, h_release);
        fakehost_fn(h, cc_off::model_effect, h_set_fx);
        fakehost_fn(h, cc_off::model_program, h_set_prog);
        fakehost_fn(h, cc_off::ui_post, h_post);
        if (!g_screen) g_screen = new fscreen();
        memset(g_screen, 0, sizeof *g_screen);
        g_screen->vt = h.base + cc_off::screen_vt;
        g_screen->model = (uint64_t)g_model;
        g_screen->meter = (uint64_t)&g_meter;
        memset(g_model, 0, sizeof g_model);
        memset(&g_meter, 0, sizeof g_meter);
        g_meter.vt = h.base + cc_off::meter_vt;
        model_program(g_master, g_mc, 8);
        model_program(g_track, g_tc, 4);
        model_program(g_sub, g_sc, 4, false);
        // Master, track and submix each have a Color Comp in a different slot, 2, 1 and 0, so a
        // lookup in the wrong chain or at a fixed slot would show.
        g_mc.fx[2] = model_effect(k_uid_color_comp, 6, "Color Comp");
        track_cc = model_effect(k_uid_color_comp, 6, "Color Comp");
        g_tc.fx[1] = track_cc;
        g_sc.fx[0] = model_effect(k_uid_color_comp, 6, "Color Comp");
        for (int i = 0; i < 3; i++) {
            memset(g_track_obj[i], 0, sizeof g_track_obj[i]);
            g_tracks[i] = (uint64_t)g_track_obj[i];
        }
        const uint64_t tp = (uint64_t)&g_track;
        // Only the track at index 1 has a program. Numbering for people starts at 1, which gives
        // the label "T02" and track 2 in the ccadd command.
        memcpy(g_track_obj[1] + 3000, &tp, 8);
        colorcomp_peers peers{p_master, p_submix, p_submix_count, p_screen, p_tracks};
        colorcomp_attach_for_test(h.base, &peers);
        g_shows.clear();
        g_jobs.clear();
        log_clear();
    }
    void TearDown() override { colorcomp_reset_for_test(); }
    void show(int flag) { colorcomp_show_hook((uint64_t)g_screen, (uint64_t)flag, 0, 0, 0, 0); }
    uint64_t shown_fx() {
        uint64_t v;
        memcpy(&v, g_model + 0x48, 8);
        return v;
    }
    std::string label() {
        char b[12];
        colorcomp_label(b, sizeof b);
        return b;
    }
    void run_jobs() {
        std::vector<ui_job> jobs;
        // Swapping first means a job posted while these run lands in the emptied g_jobs and waits
        // for the next call, and the loop's vector never grows under it.
        jobs.swap(g_jobs);
        for (ui_job& j : jobs) j.invoker(j.data);
    }
};

TEST_F(ColorComp, ShowingForATrackBindsItsInsertAndMeters) {
    // The wish is stored, yet the caller is handed the master's program; the binding itself waits
    // for the next show.
    EXPECT_EQ(colorcomp_want((uint64_t)&g_track), (uint64_t)&g_master);
    show(1);
    EXPECT_EQ(g_shows, (std::vector<int>{1, 0, 1})) << "stock, then hidden and shown again";
    EXPECT_EQ(colorcomp_bound_program(), (uint64_t)&g_track);
    EXPECT_EQ(shown_fx(), (uint64_t)track_cc);
    for (int ch = 0; ch < 4; ch++) EXPECT_EQ(refs(g_track, ch), 1u);
    EXPECT_EQ(label(), "T02");
    EXPECT_EQ(colorcomp_gate(), 1);
    EXPECT_NE(log_text().find("colorcomp: show, bound: screen "), std::string::npos);
    // The meter wrap keeps the meters on the bound program after stock reset them.
    colorcomp_meter_hook((uint64_t)g_screen, (uint64_t)track_cc, 0, 0, 0, 0);
    EXPECT_EQ(g_meter.program, (uint64_t)&g_track);
    // Hiding returns to the master and gives the references back.
    show(0);
    EXPECT_EQ(colorcomp_bound_program(), 0u);
    for (int ch = 0; ch < 4; ch++) EXPECT_EQ(refs(g_track, ch), 0u);
    EXPECT_EQ(g_meter.program, (uint64_t)&g_master);
    EXPECT_EQ(label(), "");
    EXPECT_EQ(colorcomp_gate(), 0);
}

TEST_F(ColorComp, SubmixLabelAndMasterWish) {
    colorcomp_want((uint64_t)&g_sub);
    show(1);
    EXPECT_EQ(label(), "Sub 1");
    show(0);
    colorcomp_want((uint64_t)&g_master);
    // Wishing for the master is stored as no wish, so the show passes straight to stock: one call
    // instead of three.
    EXPECT_EQ(colorcomp_wanted_program(), 0u);
    g_shows.clear();
    show(1);
    EXPECT_EQ(g_shows, (std::vector<int>{1}));
    EXPECT_EQ(colorcomp_bound_program(), 0u);
}

TEST_F(ColorComp, AProgramWithoutLabelIsDropped) {
    fprogram other;
    fchain oc;
    model_program(other, oc, 4);
    oc.fx[0] = model_effect(k_uid_color_comp, 6, "Color Comp");
    // This program is neither the submix nor one of the tracks the peers report, so no label can
    // be made for it even though it has the effect.
    colorcomp_want((uint64_t)&other);
    show(1);
    EXPECT_EQ(colorcomp_bound_program(), 0u);
    EXPECT_EQ(colorcomp_wanted_program(), 0u);
}

TEST_F(ColorComp, DestroyedChainReturnsToTheMasterWithoutReleasing) {
    colorcomp_want((uint64_t)&g_track);
    show(1);
    g_shows.clear();
    // The hook gets the chain, not the program. Unlike show(0) it leaves the counts alone, because
    // a release would write into meters that are being destroyed; hiding and showing again, {0,
    // 1}, brings the screen back to the master.
    colorcomp_insdtor_hook((uint64_t)&g_tc);
    EXPECT_EQ(colorcomp_bound_program(), 0u);
    EXPECT_EQ(colorcomp_wanted_program(), 0u);
    EXPECT_EQ(refs(g_track, 0), 1u) << "the meters went with the program";
    EXPECT_EQ(g_shows, (std::vector<int>{0, 1}));
    EXPECT_EQ(label(), "");
    EXPECT_NE(log_text().find("colorcomp: bound Inserts "), std::string::npos);
}

// A chain destroyed on another thread than the one that showed the screen: logged, the binding
// left as it is, and the stock destructor still runs.
TEST_F(ColorComp, ADestructorOnAnotherThreadIsLoggedAndLeftToStock) {
    colorcomp_want((uint64_t)&g_track);
    show(1);
    ASSERT_EQ(colorcomp_bound_program(), (uint64_t)&g_track);
    g_shows.clear();
    g_dtors = 0;
    log_clear();
    std::thread other([] { colorcomp_insdtor_hook((uint64_t)&g_tc); });
    other.join();
    EXPECT_EQ(g_dtors.load(), 1);
    EXPECT_NE(log_text().find("colorcomp: bound Inserts "), std::string::npos) << log_text();
    EXPECT_EQ(colorcomp_bound_program(), (uint64_t)&g_track);
    EXPECT_EQ(colorcomp_wanted_program(), (uint64_t)&g_track);
    EXPECT_TRUE(g_shows.empty());
    for (int ch = 0; ch < 4; ch++) EXPECT_EQ(refs(g_track, ch), 1u);
    EXPECT_EQ(label(), "T02");
    // Another chain than the bound one says nothing, on any thread.
    log_clear();
    std::thread third([] { colorcomp_insdtor_hook((uint64_t)&g_sc); });
    third.join();
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(g_dtors.load(), 2);
}

// "Hidden" labels the master's screen only when the side file hides its Color Comp; a bound
// target keeps its own label.
TEST_F(ColorComp, HiddenLabelForTheMastersHiddenColorComp) {
    sidecar_reset_for_test(1);
    // Row state 2 is the hidden one. The case with a wish comes last, so no wish carries over into
    // the cases for the master.
    struct {
        int row_state;
        uint64_t wish;
        const char* label;
        int gate;
    } cases[] = {{2, 0, "Hidden", 1},
                 {1, 0, "", 0},
                 {0, 0, "", 0},
                 {2, (uint64_t)&g_track, "T02", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.row_state << " " << c.label);
        sidecar_set_row(3, c.row_state);
        ASSERT_EQ(sidecar_row(3), c.row_state);
        if (c.wish) colorcomp_want(c.wish);
        show(1);
        EXPECT_EQ(label(), c.label);
        EXPECT_EQ(colorcomp_gate(), c.gate);
        show(0);
        EXPECT_EQ(label(), "");
        EXPECT_EQ(colorcomp_gate(), 0);
    }
    sidecar_reset_for_test(0);
}

TEST_F(ColorComp, AnotherEffectIntoTheBoundSlotUnbindsFirst) {
    colorcomp_want((uint64_t)&g_track);
    show(1);
    colorcomp_slot_pre((uint64_t)&g_tc, 1, (uint64_t)track_cc); // the same effect: nothing
    EXPECT_EQ(colorcomp_bound_program(), (uint64_t)&g_track);
    colorcomp_slot_pre((uint64_t)&g_tc, 0, 0); // another slot: nothing
    EXPECT_EQ(colorcomp_bound_program(), (uint64_t)&g_track);
    // Called before the slot changes: the program is still alive, so here the references are given
    // back, which the destructor case must not do.
    colorcomp_slot_pre((uint64_t)&g_tc, 1, 0);
    EXPECT_EQ(colorcomp_bound_program(), 0u);
    EXPECT_EQ(refs(g_track, 3), 0u);
    EXPECT_NE(log_text().find("bound effect leaves its Program, reset to master"), std::string::npos);
}

TEST_F(ColorComp, TickFindsTheScreenRepointed) {
    colorcomp_want((uint64_t)&g_track);
    show(1);
    colorcomp_tick();
    colorcomp_tick();
    EXPECT_EQ(g_jobs.size(), 1u) << "one tick job at a time";
    run_jobs();
    EXPECT_EQ(colorcomp_bound_program(), (uint64_t)&g_track);
    // Plays stock pointing the model at another effect: the tick's job compares what the screen
    // shows with the bound effect and drops the binding on a mismatch.
    uint64_t other = 0x5555;
    memcpy(g_model + 0x48, &other, 8);
    colorcomp_tick();
    run_jobs();
    EXPECT_EQ(colorcomp_bound_program(), 0u);
    EXPECT_NE(log_text().find("stock re-pointed the screen, back to master"), std::string::npos);
}

TEST_F(ColorComp, LeavingTheScreenDropsTheWish) {
    colorcomp_want((uint64_t)&g_track);
    colorcomp_mode_switch(k_mode_color_comp);
    EXPECT_EQ(colorcomp_wanted_program(), (uint64_t)&g_track);
    // Switching to the Color Comp mode kept the wish; switching to a different one, here 0x20a7,
    // drops it, so the later show binds nothing.
    colorcomp_mode_switch(0x20a7);
    show(1);
    EXPECT_EQ(colorcomp_bound_program(), 0u);
}

TEST_F(ColorComp, CommandsPostJobs) {
    // The last argument counts the command word too: ccadd with a track and a slot makes 3. The
    // return value only tells whether the command was taken; track 9 gets 1 and the refusal comes
    // later, in the job, since the peers report three tracks.
    EXPECT_EQ(colorcomp_cmd("ccadd", 2, 0, 2), 0) << "needs both numbers";
    EXPECT_EQ(colorcomp_cmd("ccadd", 9, 0, 3), 1);
    run_jobs();
    EXPECT_NE(log_text().find("colorcomp: ccadd 9 0 refused (prog "), std::string::npos);
    // Empties the track's slot so that ccadd finds a track without a Color Comp.
    g_tc.fx[1] = nullptr;
    EXPECT_EQ(colorcomp_cmd("ccadd", 2, 0, 3), 1);
    run_jobs();
    EXPECT_NE(log_text().find("colorcomp: ccadd track 2 slot 0 -> 4, fx "), std::string::npos);
    EXPECT_EQ(colorcomp_cmd("cclog", 0, 0, 1), 1);
    EXPECT_EQ(colorcomp_cmd("other", 0, 0, 1), 0);
    colorcomp_reset_for_test();
    EXPECT_EQ(colorcomp_cmd("cclog", 0, 0, 1), 0);
}

TEST_F(ColorComp, InitOffWhenTheWrapsCannotBePlaced) {
    colorcomp_reset_for_test();
    // The meter function is not the expected code: the module stays off even where the other
    // two could be placed.
    fakehost_word(model().h, cc_off::meter, insn::nop);
    colorcomp_init(model().h.base);
    EXPECT_NE(log_text().find("colorcomp: wrap failed (show "), std::string::npos);
    EXPECT_EQ(colorcomp_gate(), 0);
    EXPECT_EQ(colorcomp_cmd("cclog", 0, 0, 1), 0);
}

} // namespace

TEST_F(ColorComp, TheSecondColorCompIdBindsToo) {
    // Takes the place of track_cc in slot 1, so the bind must recognise this id as well as
    // k_uid_color_comp.
    feffect* second = model_effect(0x43436D70, 6, "Color Comp");
    g_tc.fx[1] = second;
    colorcomp_want((uint64_t)&g_track);
    show(1);
    EXPECT_EQ(colorcomp_bound_program(), (uint64_t)&g_track);
    EXPECT_EQ(shown_fx(), (uint64_t)second);
    EXPECT_EQ(label(), "T02");
}

#if defined(__aarch64__)
namespace {
// A stock show or meter function as the host declares it: more arguments than the wrap names,
// among them floating-point registers and two words on the stack.
struct seen_args {
    uint64_t screen, x7, s0, s1;
    double d0, d7;
    int calls;
} g_seen;
// The eight doubles fill every floating-point argument register of the AArch64 calling convention,
// and the test checks the two ends of that range. The call count is carried over from the old
// g_seen before it is overwritten.
uint64_t h_full(uint64_t screen, uint64_t, double d0, double, double, double, double, double,
                double, double d7, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t x7,
                uint64_t s0, uint64_t s1) {
    g_seen = {screen, x7, s0, s1, d0, d7, g_seen.calls + 1};
    return 0x5eed;
}
using full_fn = uint64_t (*)(uint64_t, uint64_t, double, double, double, double, double, double,
                             double, double, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t, uint64_t);
} // namespace

TEST_F(ColorComp, WrapsHandStockEveryArgumentTheHostPassed) {
    fake_host& h = model().h;
    for (uint64_t off : {cc_off::show, cc_off::meter}) {
        fakehost_fn(h, off, h_full);
        colorcomp_peers peers{p_master, p_submix, p_submix_count, p_screen, p_tracks};
        colorcomp_attach_for_test(h.base, &peers);
        auto entry = reinterpret_cast<full_fn>(off == cc_off::show ? &colorcomp_show_entry
                                                                   : &colorcomp_meter_entry);
        // Cleared on each pass, so a count of 1 means stock ran exactly once for this entry.
        g_seen = {};
        const uint64_t r = entry(0x1234, 0, 1.5, 0, 0, 0, 0, 0, 0, -7.25, 2, 3, 4, 5, 0x77, 0xaaaa,
                                 0xbbbb);
        EXPECT_EQ(r, 0x5eedu) << "stock's result comes back";
        EXPECT_EQ(g_seen.calls, 1);
        EXPECT_EQ(g_seen.screen, 0x1234u);
        EXPECT_EQ(g_seen.d0, 1.5);
        EXPECT_EQ(g_seen.d7, -7.25);
        EXPECT_EQ(g_seen.x7, 0x77u);
        EXPECT_EQ(g_seen.s0, 0xaaaau) << "the caller's stack arguments";
        EXPECT_EQ(g_seen.s1, 0xbbbbu);
    }
    // The module's part still runs after stock: a show for the track binds it.
    fakehost_fn(h, cc_off::show, h_show);
    colorcomp_peers peers{p_master, p_submix, p_submix_count, p_screen, p_tracks};
    colorcomp_attach_for_test(h.base, &peers);
    colorcomp_want((uint64_t)&g_track);
    // h_full never writes g_shows, so the list holds just this show: stock's own call, then the
    // module's hide and show.
    reinterpret_cast<uint64_t (*)(uint64_t, uint64_t)>(&colorcomp_show_entry)((uint64_t)g_screen, 1);
    EXPECT_EQ(colorcomp_bound_program(), (uint64_t)&g_track);
    EXPECT_EQ(g_shows, (std::vector<int>{1, 0, 1}));
}
#endif

// Pad Mix asks for a binding on its threads while the host shows and hides the screen on its
// own: the binding words are shared by both (a race here is a sanitizer report).
TEST_F(ColorComp, WishesAgainstShowsOnTwoThreads) {
    std::atomic<int> stop{0};
    // Odd rounds wish for the track, even ones for the submix, and every third round drops the
    // wish again, so a show can meet any of the three states.
    std::thread pad_mix([&] {
        for (int i = 0; !stop.load(); i++) {
            colorcomp_want(i % 2 ? (uint64_t)&g_track : (uint64_t)&g_sub);
            if (i % 3 == 0) colorcomp_mode_switch(0x20a7);
        }
    });
    // The 2000 calls alternate hide and show and end on a show (1999 is odd), so a binding may be
    // left until the show(0) after the join.
    for (int i = 0; i < 2000; i++) show(i % 2);
    stop.store(1);
    pad_mix.join();
    show(0);
    EXPECT_EQ(colorcomp_bound_program(), 0u) << "hiding always returns to the master";
    for (int ch = 0; ch < 4; ch++) {
        EXPECT_EQ(refs(g_track, ch), 0u) << "every reference taken was given back";
        EXPECT_EQ(refs(g_sub, ch), 0u);
    }
}
