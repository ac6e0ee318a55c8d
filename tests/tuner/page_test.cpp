// The tuner page: buttons and knobs offered by the dispatchers, the source and Apply jobs on a
// small host, and the needle of a drawn frame.
#include "peers.h"
#include "sampling/pcmtap.h"
#include "sampling/rearusb.h"
#include "sampling/tuner.h"
#include "testenv.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// The job is run after the poster has returned, so the queue needs its own callable. The manager,
// called with 2, fills the copy from the original before the copy is pushed.
void fake_ui_post(const ui_job* job) {
    ui_job copy{};
    copy.manager = job->manager;
    copy.invoker = job->invoker;
    job->manager(&copy, job, 2);
    peers().jobs.push_back(copy);
}

// SetUp sets this to the properties address expected from the model's pointer P, so the recorded
// call shows whether the source job worked out the right object.
uint64_t g_props = 0;
void fake_set_input(uint64_t props, int source) {
    peers().calls.push_back("input(" + std::to_string(source) +
                            (props == g_props ? ",props" : ",other") + ")");
}

// The Knob FX inserts object with its input pointer P; InputSelection at P - 0x9c.
struct host_model {
    // The model stores addresses of its own arrays in other arrays, so an instance must stay where
    // it was constructed; a copy would still point into the original.
    alignas(16) uint8_t knobfx[0x200] = {};
    alignas(16) uint8_t props[0x200] = {};
    alignas(16) uint8_t setter[0x40] = {};
    alignas(16) uint8_t ctx[0x700] = {};
    alignas(16) uint8_t program[0x10] = {};
    alignas(16) uint8_t track[0xc00] = {};
    uint64_t p() const { return (uint64_t)props + 0xc0; }
    // P is props + 0xc0, so the selection word lands at props + 0x24. The object start that SetUp
    // expects, P - 0xb8, is props + 8.
    void selection(uint32_t v) { memcpy(props + 0xc0 - 0x9c, &v, 4); }
    host_model() {
        // The setter leads to ctx, and ctx and track hold the same program pointer. That shared
        // pointer ties the selected pad to the second track, which Apply must then report as track
        // 1.
        const uint64_t pp = p(), c = (uint64_t)ctx, prog = (uint64_t)program;
        memcpy(knobfx + 0x138, &pp, 8);
        memcpy(setter + 0x18, &c, 8);
        memcpy(ctx + 0xb8, &prog, 8);
        memcpy(track + 0xbb8, &prog, 8);
        // Pads count from zero, so 21 is 16 + 5: one bank of sixteen, then the sixth pad of the
        // next.
        const int32_t pad = 21; // B06
        memcpy(ctx + 0x5f8, &pad, 4);
    }
};

struct Page : ::testing::Test {
    test_root root;
    host_model m;
    void SetUp() override {
        peers_reset();
        pcmtap_reset_for_test();
        tuner_reset_for_test();
        rearusb_reset_for_test();
        fake_host& h = tuner_host();
        fakehost_fn(h, tuner_off::ui_post, fake_ui_post);
        fakehost_fn(h, tuner_off::set_input_source, fake_set_input);
        tuner_attach_for_test(h.base);
        g_props = m.p() - 0xb8;
        peers().knobfx = (uint64_t)m.knobfx;
        peers().setter = (uint64_t)m.setter;
        // A nonzero value stands for a pad with an instrument; the Apply test sets it to 0 to
        // reach the "no pad" log.
        peers().instr = 0x77770000;
        peers().tracks[0] = 0x1000;
        peers().tracks[1] = (uint64_t)m.track;
        peers().track_count = 2;
        // Cleared last, so the log checks see just what the test itself caused.
        log_clear();
    }
    // A test may end with its page open. Closing it first sets the tap kind back to 0 before the
    // tap table is reset.
    void TearDown() override {
        tuner_close();
        pcmtap_reset_for_test();
    }
    // The page must be closed on entry, since the toggle would otherwise close it. A failed ASSERT
    // here returns from this helper, not from the calling test.
    void open_page(uint32_t selection) {
        m.selection(selection);
        tuner_toggle();
        ASSERT_EQ(tuner_is_open(), 1);
    }
    // Writes 8000 samples, about 181 ms at 44100 Hz, then runs one detector step. The phase comes
    // from the running count w, so a second feed continues the wave without a jump.
    void feed_a440() {
        tuner_tap_state& t = tuner_taps();
        uint32_t w = t.written.load();
        for (int i = 0; i < 8000; i++, w++)
            t.ring[w & k_tuner_ring_mask].store(0.5f * (float)std::sin(2 * M_PI * 440.0 * w / 44100));
        // The count is stored after the samples, so a reader that trusts it finds them already in
        // the ring.
        t.written.store(w);
        tuner_detect_step();
    }
};

TEST_F(Page, OpeningReadsTheHostsInputSelection) {
    // Selection 1 gives source 1 or 2 depending on the rear USB flag, and an unknown selection
    // such as 99 ends up as source 3, like 6.
    struct scase {
        uint32_t selection;
        int rear_usb;
        int source;
        int kind;
    } cases[] = {{0, 0, 0, 1}, {1, 0, 1, 1}, {1, 1, 2, 1}, {3, 0, 1, 1},
                 {4, 0, 4, 2}, {6, 0, 3, 3}, {99, 0, 3, 3}};
    for (const scase& c : cases) {
        // The flag has to be set before opening, because the source is worked out when the page
        // opens.
        rearusb_set(c.rear_usb);
        open_page(c.selection);
        EXPECT_EQ(tuner_source(), c.source) << c.selection;
        EXPECT_EQ(tuner_taps().kind.load(), c.kind) << c.selection;
        tuner_close();
        EXPECT_EQ(tuner_taps().kind.load(), 0);
    }
    EXPECT_NE(log_text().find("tuner: open (source USB)\n"), std::string::npos);
    EXPECT_NE(log_text().find("tuner: close\n"), std::string::npos);
}

TEST_F(Page, ButtonsTheTunerTakesPassesAndCloses) {
    open_page(0);
    struct ncase {
        int note;
        int consumed;
        int open_after;
    } cases[] = {
        {13, 1, 1}, {111, 1, 1}, {54, 1, 1}, {9, 0, 1}, {0, 0, 1}, {82, 0, 1}, {130, 0, 1},
    };
    for (const ncase& c : cases) {
        EXPECT_EQ(tuner_note(c.note, 100), c.consumed) << c.note;
        // A release must go where its press went, or stock would see half of a button action.
        EXPECT_EQ(tuner_note(c.note, 0), c.consumed) << "release of " << c.note;
        EXPECT_EQ(tuner_is_open(), c.open_after) << c.note;
    }
    // SHIFT held: next and previous go to stock.
    EXPECT_EQ(tuner_note(49, 127), 0);
    EXPECT_EQ(tuner_note(55, 127), 0);
    EXPECT_EQ(tuner_note(49, 0), 0);
    // Any other button closes the page and reaches stock; B1 closes and is taken.
    EXPECT_EQ(tuner_note(7, 127), 0);
    EXPECT_EQ(tuner_is_open(), 0);
    EXPECT_EQ(tuner_note(7, 0), 0);
    open_page(0);
    EXPECT_EQ(tuner_note(12, 127), 1);
    EXPECT_EQ(tuner_is_open(), 0);
    // The press was taken and closed the page, so its release is still owed to the tuner. That
    // debt is paid once: the second release goes to stock.
    EXPECT_EQ(tuner_note(12, 0), 1) << "the release of a taken press is taken";
    EXPECT_EQ(tuner_note(12, 0), 0);
    // Closed, under a Question, or B1-B3 under Note Repeat: stock.
    EXPECT_EQ(tuner_note(13, 127), 0);
    open_page(0);
    peers().question = 1;
    EXPECT_EQ(tuner_note(13, 127), 0);
    EXPECT_EQ(tuner_cc(100, 1), 0);
    peers().question = 0;
    peers().note_repeat = 1;
    EXPECT_EQ(tuner_note(14, 127), 0);
    // Note Repeat takes back 14, but 111 is outside that group and stays with the tuner.
    EXPECT_EQ(tuner_note(111, 127), 1);
}

TEST_F(Page, WheelAndK1PickTheSourceThroughOneJob) {
    open_page(0);
    // The source goes 0, 1, 0, 0, 1: a value of 127 is one step down, 0 is taken without moving,
    // and 3 moves a single step.
    EXPECT_EQ(tuner_cc(100, 1), 1);
    EXPECT_EQ(tuner_cc(100, 127), 1); // back down
    EXPECT_EQ(tuner_cc(100, 0), 1);
    EXPECT_EQ(tuner_cc(100, 3), 1);
    EXPECT_EQ(tuner_source(), 1);
    EXPECT_EQ(peers().jobs.size(), 1u) << "a waiting source job takes the latest source";
    EXPECT_EQ(tuner_cc(16, 127), 1); // step 4: Resample
    EXPECT_EQ(tuner_source(), 4);
    EXPECT_EQ(tuner_taps().kind.load(), 2);
    EXPECT_EQ(peers().jobs.size(), 1u);
    // The job reads the source when it runs, so the four changes end in one host call with the
    // last choice, 4.
    EXPECT_EQ(run_jobs(), 1);
    EXPECT_EQ(peer_calls(), "input(4,props)");
    EXPECT_NE(log_text().find("tuner: stock input source 4 (InputSelection 0, route 0)\n"),
              std::string::npos);
    // K1 only moves when its step changes; Rear+USB turns the flag on.
    EXPECT_EQ(tuner_cc(16, 127), 1);
    EXPECT_TRUE(peers().jobs.empty());
    // Five sources share the knob's range, so 60 falls in step 2 and 127 in step 4.
    EXPECT_EQ(tuner_cc(16, 60), 1); // step 2
    EXPECT_EQ(tuner_source(), 2);
    peers().calls.clear();
    run_jobs();
    EXPECT_EQ(rearusb_on(), 1);
    // Source 2 has no host input of its own: it is input 1 plus the flag, the reverse of the
    // mapping used on opening.
    EXPECT_EQ(peer_calls(), "setting(1) input(1,props)");
    EXPECT_EQ(tuner_cc(100, 1), 1);
    EXPECT_EQ(tuner_cc(100, 1), 1);
    EXPECT_EQ(tuner_cc(100, 1), 1);
    EXPECT_EQ(tuner_source(), 4) << "the wheel stops at the last source";
    // Knobs pass to stock while Knob FX is shown; other controllers always pass.
    peers().knob_fx = 1;
    EXPECT_EQ(tuner_cc(17, 5), 0);
    peers().knob_fx = 0;
    EXPECT_EQ(tuner_cc(17, 5), 1);
    EXPECT_EQ(tuner_cc(20, 5), 0);
    // Without the input pointer the job only logs.
    peers().knobfx = 0;
    // The wheel goes from 4 down to 3. The log gives the host's number for that source, 5, not the
    // page's.
    tuner_cc(100, 127);
    run_jobs();
    EXPECT_NE(log_text().find("tuner: no AudioRecordingProperties, source 5 not set\n"),
              std::string::npos);
}

TEST_F(Page, ApplySetsTheDetectedRootOfTheSelectedPad) {
    open_page(0);
    tuner_note(14, 127);
    tuner_note(14, 0);
    EXPECT_TRUE(peers().jobs.empty()) << "no note offered yet";
    std::vector<uint32_t> canvas(320 * 231);
    feed_a440();
    tuner_page_frame_for_test(canvas.data());
    // Drawing the frame posts a job too. Running it here keeps it out of the count of Apply jobs
    // below.
    run_jobs(); // the pad label
    peers().root = 60;
    tuner_note(14, 127);
    // A second press without a release finds the first job still waiting and posts nothing. A 440
    // Hz tone is MIDI note 69, hence root(69).
    tuner_note(14, 127);
    EXPECT_EQ(run_jobs(), 1) << "one Apply job while one waits";
    EXPECT_EQ(peer_calls(), "root(69)");
    EXPECT_NE(log_text().find("tuner: apply root 69 to track 1 pad 21 (was 60)\n"),
              std::string::npos)
        << log_text();
    peers().instr = 0;
    tuner_note(14, 127);
    run_jobs();
    EXPECT_NE(log_text().find("tuner: apply: no pad (pad 21, track 1)\n"), std::string::npos);
}

TEST_F(Page, AnInTuneNoteDrawsAGreenNeedleAtTheCentre) {
    open_page(0);
    feed_a440();
    // The canvas starts full of a nonzero pattern, so a pixel that reads 0 afterwards was cleared
    // by the frame.
    std::vector<uint32_t> canvas(320 * 231, 0xdeadbeef);
    EXPECT_EQ(tuner_page_frame_for_test(canvas.data()), 0);
    auto at = [&](int x, int y) { return canvas[(size_t)y * 320 + x] & 0xffffff; };
    tuner_reading r;
    tuner_read(&r);
    ASSERT_EQ(r.valid, 1);
    // The needle moves 2.8 pixels a cent from the centre at 160: a reading of +5 cents would put
    // it at 174.
    const int x = 160 + (int)std::lround(r.cents * 2.8);
    for (int y = 104; y <= 132; y++) EXPECT_EQ(at(x, y), 0x29B574u) << y;
    EXPECT_EQ(at(40, 109), 0x45454Du) << "the track";
    EXPECT_EQ(at(300, 5), 0u) << "cleared canvas";
    // The held reading after the tap goes quiet is grey.
    for (int i = 0; i < 3; i++) {
        tuner_tap_state& t = tuner_taps();
        uint32_t w = t.written.load();
        for (int k = 0; k < 4000; k++, w++) t.ring[w & k_tuner_ring_mask].store(0.0f);
        t.written.store(w);
        tuner_detect_step();
    }
    tuner_read(&r);
    ASSERT_EQ(r.valid, 0);
    tuner_page_frame_for_test(canvas.data());
    EXPECT_EQ(at(x, 120), 0x808080u);
    peers().question = 1;
    // A Question on screen gives 3 in place of the 0 of a drawn frame.
    EXPECT_EQ(tuner_page_frame_for_test(canvas.data()), 3);
}

} // namespace
