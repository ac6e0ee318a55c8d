// Copy Pad to another track against a fake host: the Copy Pad window, drum tracks with programs,
// the command target and the host functions the copy calls. The question goes through the real
// dialog layer; the tests play its drawing thread with dialog_thread_pass.
#include "fakehost.h"
#include "testenv.h"
#include "core/hostcall.h"
#include "core/records.h"
#include "screen/dialog.h"
#include "tracks/copyx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace copyx_off;

struct world {
    fake_host h;
    alignas(16) uint8_t project[400];
    alignas(16) uint8_t tracks[6][3100];
    alignas(16) uint8_t programs[6][64];
    alignas(16) uint8_t setter[64], target[128], history[64];
    alignas(16) uint8_t window[320], mgr[256], padsel[16], cmd[256];
    int count = 5;
    int question = 0;
    uint64_t used[6][2] = {}; // pads holding a sample, per program
    std::vector<std::string> calls;
    std::vector<void (*)(void*)> jobs;
    dialog_request asked{};
    std::string line2;
    int asks = 0, ask_result = 99;
    uint64_t win_now = 0;
} *W;

uint64_t u(const void* p) { return (uint64_t)p; }
void put64(void* at, uint64_t v) { memcpy(at, &v, 8); }
void put32(void* at, uint32_t v) { memcpy(at, &v, 4); }
int track_no(uint64_t t) {
    for (int i = 0; i < 6; i++)
        if (u(W->tracks[i]) == t) return i;
    return -1;
}
int prog_no(uint64_t p) {
    for (int i = 0; i < 6; i++)
        if (u(W->programs[i]) == p) return i;
    return -1;
}

// host functions
uint64_t f_submit(uint64_t, uint64_t holder, uint64_t, uint64_t) {
    W->calls.push_back("stock submit " + std::to_string(*reinterpret_cast<uint64_t*>(holder) == u(W->cmd)));
    return 5;
}
void f_copy(uint64_t, uint64_t sp, uint64_t dp, uint64_t spad, uint64_t dpad) {
    W->calls.push_back("copy P" + std::to_string(prog_no(sp)) + "." + std::to_string(spad) + ">P" +
                       std::to_string(prog_no(dp)) + "." + std::to_string(dpad));
}
void f_current(uint64_t, uint64_t t) {
    W->calls.push_back("current T" + std::to_string(track_no(t)));
    put64(W->project + 320, t);
}
void f_select(uint64_t obj, uint32_t pad) {
    W->calls.push_back("select " + std::to_string(pad) + (obj == u(W->padsel) ? "" : " (other)"));
}
uint32_t f_has_sample(uint64_t p, uint32_t pad) {
    const int i = prog_no(p);
    return i >= 0 && ((W->used[i][pad / 64] >> (pad % 64)) & 1);
}
void f_redraw(uint64_t) { W->calls.push_back("redraw"); }
void f_label(uint64_t, const char* text) { W->calls.push_back(std::string("label ") + text); }
void f_assign(host_string* s, const char* text) {
    s->text = strdup(text);
    s->len = strlen(text);
}
void f_release(void* s) { free(static_cast<host_string*>(s)->text); }
host_undo_scope f_begin(uint64_t, const host_string* name, const host_string*) {
    W->calls.push_back(std::string("group ") + name->text);
    return host_undo_scope{};
}
void f_end(host_undo_scope*) { W->calls.push_back("end"); }

class CopyxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        W = new world();
        W->h = fakehost_create();
        const fake_host& h = W->h;
        fakehost_fn(h, copyx_off::submit, f_submit);
        fakehost_fn(h, copy_pad, f_copy);
        fakehost_fn(h, make_current, f_current);
        fakehost_fn(h, host_off::select_pad_fn, f_select);
        fakehost_fn(h, host_off::pad_test, f_has_sample);
        fakehost_fn(h, redraw, f_redraw);
        fakehost_fn(h, label_set, f_label);
        fakehost_fn(h, host_off::string_assign, f_assign);
        fakehost_fn(h, host_off::release, f_release);
        fakehost_fn(h, host_off::undo_begin, f_begin);
        fakehost_fn(h, host_off::undo_end, f_end);
        hostcall_init(h.base);
        for (int i = 0; i < 6; i++) {
            put64(W->programs[i], h.base + drum_vt);
            put64(W->tracks[i] + 3000, u(W->programs[i]));
        }
        put64(W->project + 320, u(W->tracks[2])); // track 3 of 5 current
        put64(W->setter, h.base + setter_vt);
        put64(W->setter + 32, u(W->target));
        put64(W->setter + 40, u(W->history));
        put64(W->target + 96, u(W->history));
        put64(W->window, h.base + window_vt);
        put32(W->window + 168, 2);
        put64(W->window + 264, u(W->mgr));
        put32(W->mgr + 216, 0x30ed);
        put32(W->mgr + 128, 0x20a7);
        put64(W->window + 272, u(W->padsel));
        W->win_now = u(W->window);
        copyx_peers p{};
        p.project = [] { return u(W->project); };
        p.drum_tracks = [](uint64_t* out) {
            for (int i = 0; i < W->count; i++) out[i] = u(W->tracks[i]);
            return W->count;
        };
        p.setter = [] { return u(W->setter); };
        p.window = [] { return W->win_now; };
        p.question = [] { return W->question; };
        // The real dialog layer answers; this only keeps a copy of what was asked.
        p.ask = [](const dialog_request* r) {
            W->asked = *r;
            W->line2 = r->line2;
            W->asks++;
            return W->ask_result = dialog_ask(r);
        };
        p.post = [](void (*job)(void*)) { W->jobs.push_back(job); };
        dialog_reset_for_test();
        copyx_attach_for_test(h.base, &p);
        log_clear();
    }
    void TearDown() override {
        dialog_reset_for_test();
        copyx_detach_for_test();
        hostcall_init(0);
        fakehost_destroy(W->h);
        delete W;
    }
    void run_jobs() {
        auto j = W->jobs;
        W->jobs.clear();
        for (auto* f : j) f(nullptr);
    }
    // Copy Pad's command: source pad of the current track's program onto the mask's pads.
    uint64_t submit(int src_pad, std::initializer_list<int> pads) {
        const int cur = track_no(*reinterpret_cast<uint64_t*>(W->project + 320));
        put64(W->cmd + 160, u(W->programs[cur]));
        put32(W->cmd + 216, (uint32_t)src_pad);
        uint64_t m[2] = {};
        for (int p : pads) m[p / 64] |= 1ull << (p % 64);
        put64(W->cmd + 224, m[0]);
        put64(W->cmd + 232, m[1]);
        static uint64_t holder;
        holder = u(W->cmd);
        return copyx_submit_hook(u(W->history), u(&holder), 0, 0);
    }
    std::string label(int pad) {
        host_string s{};
        copyx_text_hook(&s, (uint64_t)pad);
        std::string r = s.text ? s.text : "";
        free(s.text);
        return r;
    }
    // A dialog button pressed and released on the control surface (12 Cancel, 14 Do It!).
    static void press(int note) {
        EXPECT_EQ(dialog_note(note, 127), 1);
        EXPECT_EQ(dialog_note(note, 0), 1);
    }
    std::string calls() {
        std::string s;
        for (auto& c : W->calls) s += c + "; ";
        W->calls.clear();
        // undo names join their words with no-break spaces
        for (size_t p; (p = s.find("\xc2\xa0")) != std::string::npos;) s.replace(p, 2, " ");
        return s;
    }
    test_root root;
};

TEST_F(CopyxTest, WheelPicksAClampedDestinationAndLabelsFollow) {
    EXPECT_EQ(label(16), "B01"); // the current track: the stock label
    EXPECT_EQ(copyx_cc(100, 2), 1);
    EXPECT_EQ(copyx_cc(100, 1), 1);
    EXPECT_EQ(copyx_offset_for_test(), 3);
    ASSERT_EQ(W->jobs.size(), 1u); // one redraw for the burst
    run_jobs();
    EXPECT_EQ(calls(), "redraw; ");
    copyx_cc(100, 127); // -1
    EXPECT_EQ(label(2), "Track 05 A03");
    copyx_none_hook(0, "None");
    EXPECT_EQ(calls(), "label Track 05 None; ");
    copyx_cc(100, 10);
    EXPECT_EQ(label(0), "Track 05 A01");
    copyx_cc(100, 128 - 40);
    EXPECT_EQ(label(0), "Track 01 A01");
    // SHIFT+ERASE: back to the current track, never consumed
    EXPECT_EQ(copyx_note(9, 127, 1), 0);
    EXPECT_EQ(label(0), "A01");
    copyx_none_hook(0, "None");
    EXPECT_EQ(calls(), "label None; ");
    // the window not shown: the wheel is stock's
    put32(W->window + 168, 0);
    EXPECT_EQ(copyx_cc(100, 1), 0);
    EXPECT_EQ(copyx_cc(101, 1), 0);
}

TEST_F(CopyxTest, SameTrackEmptyPadsIsStock) {
    EXPECT_EQ(submit(0, {3, 4}), 5u);
    EXPECT_EQ(calls(), "stock submit 1; ");
    EXPECT_NE(log_text().find("copyx: submit mgr"), std::string::npos);
    EXPECT_NE(log_text().find("track 3 -> 3\n"), std::string::npos);
}

TEST_F(CopyxTest, SameTrackOntoASampleAsksAndCopiesWithoutTheSource) {
    W->used[2][0] = 1ull << 4;
    EXPECT_EQ(submit(0, {0, 3, 4}), 0u);
    EXPECT_EQ(calls(), "");
    ASSERT_EQ(W->asks, 1);
    EXPECT_STREQ(W->asked.title, "COPY PAD");
    EXPECT_STREQ(W->asked.line1, "These pads have a sample:");
    EXPECT_EQ(W->line2, "Track 03 A05");
    EXPECT_STREQ(W->asked.line3, "Replace them?");
    EXPECT_STREQ(W->asked.b3_label, "Do It!");
    EXPECT_NE(log_text().find("copyx: asked (1 used pad(s): Track 03 A05)"), std::string::npos);
    // the question stays up over the drawing thread's passes, nothing copied meanwhile
    for (int i = 0; i < 3; i++) dialog_thread_pass();
    EXPECT_EQ(dialog_open(), 1);
    run_jobs();
    EXPECT_EQ(calls(), "");
    press(14);
    EXPECT_EQ(dialog_open(), 0);
    run_jobs();
    EXPECT_EQ(calls(), "group Copy A01\nto A04 +1 ; copy P2.0>P2.3; copy P2.0>P2.4; end; ");
    EXPECT_NE(log_text().find("copyx: answer Do It!"), std::string::npos);
    EXPECT_NE(log_text().find("copyx: copied pad 0 to 2 pad(s) on track 3 (first 3)"),
              std::string::npos);
}

TEST_F(CopyxTest, AnotherTrackOntoEmptyPadsCopiesSelectsAndIsOneStep) {
    copyx_cc(100, 2);
    run_jobs();
    calls();
    EXPECT_EQ(submit(0, {18, 20, 21}), 0u);
    EXPECT_EQ(W->asks, 0);
    EXPECT_EQ(copyx_offset_for_test(), 0); // the submit ends the chosen destination
    run_jobs();
    EXPECT_EQ(calls(), "group Copy A01\nto T05 B03 +2 ; copy P2.0>P4.18; copy P2.0>P4.20; "
                       "copy P2.0>P4.21; end; current T4; select 18; ");
}

TEST_F(CopyxTest, ManyUsedPadsShortenTheQuestion) {
    copyx_cc(100, 1);
    W->used[3][0] = 0x1f; // five pads with a sample on track 4
    submit(0, {0, 1, 2, 3, 4});
    ASSERT_EQ(W->asks, 1);
    EXPECT_EQ(W->line2, "Track 04 A01, A02, A03, A04, A05 ...");
    press(12);
    W->used[3][0] = 0xff;
    copyx_cc(100, 1);
    submit(0, {0, 1, 2, 3, 4, 5, 6, 7});
    // grown while at most 33 characters: one more pad past that, then it stops
    EXPECT_EQ(W->line2, "Track 04 A01, A02, A03, A04, A05, A06 ...");
}

TEST_F(CopyxTest, ChangesBeforeTheJob) {
    // the destination track deleted while the question is open
    copyx_cc(100, 1);
    W->used[3][0] = 1;
    submit(0, {0});
    W->count = 3;
    press(14);
    run_jobs();
    EXPECT_NE(log_text().find("copyx: Do It, but the tracks changed -- not copied"),
              std::string::npos);
    EXPECT_EQ(calls(), "redraw; "); // the wheel's redraw, nothing copied
    // the window closed before the copy job: copied and made current, no pad selected
    W->count = 5;
    log_clear();
    copyx_cc(100, 2);
    submit(1, {5});
    W->win_now = 0;
    run_jobs();
    EXPECT_EQ(calls(), "group Copy A02\nto T05 A06 ; copy P2.1>P4.5; end; current T4; ");
    EXPECT_NE(log_text().find("copyx: Copy Pad window changed -- pad 5 not selected"),
              std::string::npos);
}

// A used pad on another track: the host's copy never runs, the question waits for its answer and
// only Do It! copies, into the chosen track, in one undo group.
TEST_F(CopyxTest, AnotherTrackOntoAUsedPadCopiesOnlyOnDoIt) {
    struct {
        int button;
        const char* answer;
        const char* copied;
    } cases[] = {
        {12, "Cancel", ""},
        {14, "Do It!",
         "group Copy A01\nto T05 B03 +1 ; copy P2.0>P4.18; copy P2.0>P4.20; end; current T4; "
         "select 18; "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        put64(W->project + 320, u(W->tracks[2]));
        W->used[4][0] = 1ull << 20;
        copyx_cc(100, 2);
        run_jobs();
        calls();
        log_clear();
        EXPECT_EQ(submit(0, {18, 20}), 0u);
        EXPECT_EQ(W->ask_result, 0);
        EXPECT_EQ(W->line2, "Track 05 B05");
        EXPECT_NE(log_text().find("copyx: asked (1 used pad(s): Track 05 B05)"), std::string::npos);
        for (int i = 0; i < 3; i++) dialog_thread_pass();
        EXPECT_EQ(dialog_open(), 1);
        run_jobs();
        EXPECT_EQ(calls(), ""); // neither the stock submit nor a copy before the answer
        press(c.button);
        EXPECT_EQ(dialog_open(), 0);
        run_jobs();
        EXPECT_EQ(calls(), c.copied);
        EXPECT_NE(log_text().find(std::string("copyx: answer ") + c.answer), std::string::npos);
    }
}

// The question's check keeps it open over the drawing thread's passes; a host Question screen
// closes it as Cancel and nothing is copied.
TEST_F(CopyxTest, HostQuestionScreenClosesTheQuestion) {
    struct {
        int question, check, open_after_pass;
    } cases[] = {{0, 1, 1}, {1, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        dialog_reset_for_test();
        W->question = 0;
        W->used[2][0] = 1ull << 4;
        ASSERT_EQ(submit(0, {4}), 0u);
        ASSERT_EQ(dialog_open(), 1);
        ASSERT_NE(W->asked.check, nullptr);
        W->question = c.question;
        EXPECT_EQ(W->asked.check(), c.check);
        log_clear();
        dialog_thread_pass();
        EXPECT_EQ(dialog_open(), c.open_after_pass);
        run_jobs();
        EXPECT_EQ(calls(), "");
        EXPECT_EQ(log_text().find("copyx: answer Cancel") != std::string::npos,
                  !c.open_after_pass);
    }
}

// When the question cannot be shown, the user's copy runs as the host's own, never dropped.
TEST_F(CopyxTest, QuestionNotShownSubmitsAsStock) {
    struct {
        const char* why;
        int thread_up, other_open;
        const char* log;
    } cases[] = {
        {"no dialog thread", 0, 0, "dialog: not asked, no dialog thread"},
        {"another dialog open", 1, 1, "copyx: a question is open -- stock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        dialog_reset_for_test();
        if (c.other_open) {
            dialog_request other{};
            other.title = "OTHER";
            ASSERT_EQ(dialog_ask(&other), 0);
        }
        dialog_thread_up_for_test(c.thread_up);
        W->used[2][0] = 1ull << 4;
        log_clear();
        EXPECT_EQ(submit(0, {4}), 5u);
        EXPECT_EQ(calls(), "stock submit 1; ");
        EXPECT_NE(log_text().find(c.log), std::string::npos);
        EXPECT_EQ(log_text().find("copyx: asked"), std::string::npos);
        run_jobs();
        EXPECT_EQ(calls(), "");
    }
}

// Placing: the label redirect goes in only over a (string, pad index) call of the pad-name writer;
// a call that forms a result pointer in x8 keeps its stock, the rest of Copy Pad still placed.
TEST(CopyxPlace, PadNameRedirectOnlyOverTheStringForm) {
    struct {
        const char* what;
        uint32_t before; // the word just before the pad-name call
        int text_placed;
    } cases[] = {
        {"mov w1, w19", 0x2a1303e1, 1},
        {"add x8, sp, #16", 0x910043e8, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_root root;
        fake_host h = fakehost_create();
        fakehost_bl(h, submit_site, copyx_off::submit);
        fakehost_bl(h, none_site, label_set);
        fakehost_word(h, text_site - 4, c.before);
        fakehost_bl(h, text_site, text);
        const uint32_t s0 = fakehost_read_word(h, submit_site),
                       t0 = fakehost_read_word(h, text_site),
                       n0 = fakehost_read_word(h, none_site);
        log_clear();
        copyx_init(h.base);
        EXPECT_NE(fakehost_read_word(h, submit_site), s0);
        EXPECT_NE(fakehost_read_word(h, none_site), n0);
        EXPECT_EQ(fakehost_read_word(h, text_site) != t0, c.text_placed == 1);
        EXPECT_EQ(log_text().find("copyx_text: the pad-name call at +0x15f9e50 sets x8") !=
                      std::string::npos,
                  c.text_placed == 0);
        copyx_detach_for_test();
        fakehost_destroy(h);
    }
}

} // namespace
