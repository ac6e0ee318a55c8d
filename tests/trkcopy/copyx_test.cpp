// Copy Pad to another track against a fake host: the Copy Pad window, drum tracks with programs,
// the command target and the host functions the copy calls.
#include "fakehost.h"
#include "testenv.h"
#include "core/hostcall.h"
#include "core/records.h"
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
    int question = 0, dialog_open = 0;
    uint64_t used[6][2] = {}; // pads holding a sample, per program
    std::vector<std::string> calls;
    std::vector<void (*)(void*)> jobs;
    dialog_request asked{};
    std::string line2;
    int asks = 0;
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
        p.dialog_open = [] { return W->dialog_open; };
        p.ask = [](const dialog_request* r) {
            W->asked = *r;
            W->line2 = r->line2;
            W->asks++;
            return 1;
        };
        p.post = [](void (*job)(void*)) { W->jobs.push_back(job); };
        copyx_attach_for_test(h.base, &p);
        log_clear();
    }
    void TearDown() override {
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
    W->asked.answer(3);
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
    W->asked.answer(3);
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

} // namespace
