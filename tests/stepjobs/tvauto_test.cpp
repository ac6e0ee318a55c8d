// Track View automation (job 15) against a model of three drum tracks, each with its own program
// and four insert slots, and lanes of automation points per event list.
#include "core/hostcall.h"
#include "stepedit/automate.h"
#include "stepedit/stepjobs.h"
#include "stepedit/stepscr.h"
#include "screen/ktake.h"
#include "standin.h"
#include "testenv.h"
#include "world.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>

namespace {

using namespace stepjobs_off;

constexpr int k_tracks = 3;

struct fx_slot {
    int id;
    float freq;
};

struct auto_model {
    alignas(8) uint8_t project[5000], tracks[k_tracks][3100], programs[k_tracks][200],
        padbank[400], bankobj[400], controller[700], writer[128], seq[1200], seq2[1200];
    uint8_t lists[2][k_tracks][64]; // event lists per sequence: only their addresses matter
    fx_slot slots[k_tracks][4];
    int add_fails = 0;
    uint64_t ramp_fails = 0; // the list whose ramp writes nothing
};
auto_model* M;

// The automation lanes: per list, (param, tick) points.
std::map<uint64_t, std::multiset<std::pair<uint32_t, int64_t>>> g_lanes;

int track_of_program(uint64_t program) {
    for (int t = 0; t < k_tracks; t++)
        if (addr(M->programs[t]) == program) return t;
    return -1;
}
int list_track(uint64_t list) {
    for (int s = 0; s < 2; s++)
        for (int t = 0; t < k_tracks; t++)
            if (addr(M->lists[s][t]) == list) return t;
    return -1;
}

uint64_t h_event_list(uint64_t seq, uint64_t track, uint64_t) {
    const int s = seq == addr(M->seq) ? 0 : seq == addr(M->seq2) ? 1 : -1;
    for (int t = 0; t < k_tracks && s >= 0; t++)
        if (track == addr(M->tracks[t])) return addr(M->lists[s][t]);
    return 0;
}
host_undo_scope h_undo_begin(uint64_t, const host_string* name, const host_string*) {
    rec("undo{" + standin_plain_name(name->text));
    return host_undo_scope{};
}
void h_undo_end(host_undo_scope*) { rec("}"); }

} // namespace

// The automate module, the Pad Mix slot calls and the dialog's setters, as job 15 sees them.
extern "C" {
int automate_target(uint64_t program, int pad, automation_target* out) {
    if (pad != -1 || track_of_program(program) < 0) return 0;
    *out = automation_target{257, 7, 0.8f, 0.8f, program, 257};
    return 1;
}
int automate_has(uint64_t list, const automation_target* t, int64_t from, int64_t to, int64_t) {
    for (const auto& p : g_lanes[list])
        if (p.first == t->param && p.second >= from && p.second <= to) return 1;
    return 0;
}
int automate_remove(uint64_t writer, uint64_t list, const automation_target* t, int64_t from,
                    int64_t to, int64_t, int all) {
    auto& lane = g_lanes[list];
    int n = 0;
    for (auto it = lane.begin(); it != lane.end();) {
        if (it->first == t->param && (all || (it->second >= from && it->second < to))) {
            n++;
            it = writer ? lane.erase(it) : std::next(it);
        } else {
            ++it;
        }
    }
    if (writer) {
        char b[64];
        snprintf(b, sizeof b, "remove T%d %#x %d", list_track(list) + 1, t->param, n);
        rec(b);
    }
    return n;
}
void automate_name(char* buf, int size, const char* name, int seq, int track, int extra,
                   const char* a, const char* b) {
    snprintf(buf, (size_t)size, "Automate %s S%02d/T%02d+%d %s to %s", name, seq, track, extra, a, b);
}
int automate_ramp(uint64_t, uint64_t list, const automation_target* t, int64_t from, int64_t to,
                  int p0, int p1, int shape, int64_t) {
    char b[96];
    snprintf(b, sizeof b, "ramp T%d %#x %ld..%ld %d..%d shape %d rest %.2f", list_track(list) + 1,
             t->param, (long)from, (long)to, p0, p1, shape, (double)t->rest);
    rec(b);
    if (list == M->ramp_fails) return 0;
    g_lanes[list].insert({t->param, from});
    g_lanes[list].insert({t->param, to});
    return 2;
}
void autoseq_history_done() { rec("history_done"); }
int padmix_track_find(uint64_t program, int id) {
    const int t = track_of_program(program);
    for (int s = 0; t >= 0 && s < 4; s++)
        if (M->slots[t][s].id == id) return s;
    return -1;
}
int padmix_track_free(uint64_t program) {
    const int t = track_of_program(program);
    for (int s = 3; t >= 0 && s >= 0; s--)
        if (!M->slots[t][s].id) return s;
    return -1;
}
int padmix_track_inserts_on(uint64_t program) {
    rec("inserts_on T" + std::to_string(track_of_program(program) + 1));
    return 1;
}
int padmix_track_add(uint64_t program, int id, int slot) {
    const int t = track_of_program(program);
    if (slot < 0) slot = padmix_track_free(program);
    if (t < 0 || slot < 0 || M->add_fails) return -1;
    M->slots[t][slot] = fx_slot{id, 0.5f};
    rec("add T" + std::to_string(t + 1) + " fx" + std::to_string(id) + " slot" + std::to_string(slot));
    return slot;
}
float padmix_track_get(uint64_t program, int slot, int index) {
    const int t = track_of_program(program);
    if (t < 0 || slot < 0 || slot > 3 || index != 12 || !M->slots[t][slot].id) return -1.0f;
    return M->slots[t][slot].freq;
}
void padmix_track_set(uint64_t program, int slot, int index, float value) {
    const int t = track_of_program(program);
    if (t >= 0 && slot >= 0 && slot < 4 && index == 12) M->slots[t][slot].freq = value;
}
void padmix_show_track(uint64_t track) {
    for (int t = 0; t < k_tracks; t++)
        if (track == addr(M->tracks[t])) rec("show_track T" + std::to_string(t + 1));
}
void dialog_set(const char* right, const char* b3, int highlight) {
    rec(std::string("set ") + (right ? right : "-") + "|" + (b3 ? b3 : "-") + "|" +
        std::to_string(highlight));
}
void dialog_set_b2(const char* b2, const char* shift_b2) {
    rec(std::string("set_b2 ") + b2 + "|" + shift_b2);
}
int g_takeover_mode = KTAKE_JUMP;
int context_param_takeover() { return g_takeover_mode; }
}

namespace {

struct TrackAutomate : ::testing::Test {
    test_root root;
    auto_model m{};
    void SetUp() override {
        M = &m;
        lay_host();
        g_w = world{};
        const fake_host& h = host();
        fakehost_fn(h, event_list, h_event_list);
        fakehost_fn(h, host_off::undo_begin, h_undo_begin);
        fakehost_fn(h, host_off::undo_end, h_undo_end);
        fakehost_fn(h, host_off::string_assign, h_string);
        fakehost_fn(h, host_off::release, h_release);
        hostcall_init(h.base);
        stepscr_jobs_init(h.base);
        stepjobs_reset_for_test();
        stepscr_automate_reset_for_test();
        g_lanes.clear();
        put<uint64_t>(m.project, 320, addr(m.tracks[0]));
        put<uint64_t>(m.project, 456, addr(m.seq));
        put<int32_t>(m.seq, 1152, 0);
        put<int32_t>(m.seq2, 1152, 1);
        for (int t = 0; t < k_tracks; t++) {
            put<uint64_t>(m.tracks[t], 3000, addr(m.programs[t]));
            put<uint64_t>(m.programs[t], 0, h.base + drum_vt);
            g_w.tracks[t] = addr(m.tracks[t]);
        }
        g_w.track_count = k_tracks;
        put<uint64_t>(m.padbank, 320, addr(m.bankobj));
        put<int64_t>(m.controller, 120, 240);
        put<int64_t>(m.controller, 144, 4 * 3840);
        put<uint64_t>(m.controller, 192, addr(m.lists[0][0]));
        put<uint64_t>(m.controller, 576, addr(m.writer));
        put<uint64_t>(m.writer, 96, addr(m.writer) + 64);
        g_w.project = addr(m.project);
        g_w.stepedit = addr(m.controller);
        g_w.padbank = addr(m.padbank);
        stepjobs_link().shown->store(1);
        stepjobs_link().view->store(1);
        clear_calls();
        log_clear();
    }
    void TearDown() override {
        ktake_set_clock(nullptr);
        g_takeover_mode = KTAKE_JUMP;
    }
    // Asks over [start, end) of the masked tracks and runs the first update.
    void ask(int mask, int64_t start = 3840, int64_t end = 7680) {
        stepscr_job j{};
        j.type = 15;
        j.mask = mask;
        j.start = start;
        j.end = end;
        stepscr_job_body(&j);
        run_ui();
    }
    std::string knob(int k, int value) {
        char text[32] = "";
        int count = 0;
        g_w.last_q.knob_fn(k, value, text, sizeof text, &count);
        run_ui();
        return text;
    }
    // The answer as the dialog gives it, then the job it queued.
    void answer(int a) {
        g_w.pushed.clear();
        g_w.last_q.answer(a);
        run_ui();
        for (const auto& j : g_w.pushed) stepscr_job_body(&j);
        run_ui();
    }
    void lane(int seq, int t, uint32_t param, int64_t tick) {
        g_lanes[addr(m.lists[seq][t])].insert({param, tick});
    }
    size_t points(int t, uint32_t param) {
        size_t n = 0;
        for (const auto& p : g_lanes[addr(m.lists[0][t])]) n += p.first == param;
        return n;
    }
    bool called(const std::string& s) { return joined().find(s) != std::string::npos; }
};

TEST_F(TrackAutomate, LowPassPreviewAddsAFilterThatCancelPutsBackAndAnnounces) {
    m.slots[0][0] = fx_slot{7, 0.3f}; // another effect in slot 1: the highest free is slot 4
    ask(0x1);
    EXPECT_EQ(std::string(g_w.last_q.title), "AUTOMATE");
    EXPECT_EQ(std::string(g_w.last_q.line1), "T01  2.1.1-3.1.1");
    EXPECT_EQ(std::string(g_w.last_q.b3_label), "Do It!");
    EXPECT_EQ(knob(2, 64), "LP Filter");
    EXPECT_EQ(knob(0, 64), "50%");
    EXPECT_EQ(m.slots[0][3].id, 45);
    EXPECT_FLOAT_EQ(m.slots[0][3].freq, 0.5f);
    EXPECT_TRUE(log_has("stepscr: automate T01 LP Filter added in slot 4, Frequency 1.0000\n"));
    EXPECT_TRUE(log_has("stepscr: automate T01 preview LP Filter 50%: Frequency 0.5000 (back 1.0000)\n"));
    EXPECT_TRUE(called("set LP Filter added|Do It!|1"));
    clear_calls();
    answer(1);
    EXPECT_FLOAT_EQ(m.slots[0][3].freq, 1.0f);
    EXPECT_EQ(m.slots[0][3].id, 45); // the filter stays on the track
    EXPECT_EQ(joined(), "popup LP Filter added|T01 Insert 4");
    EXPECT_FALSE(log_has("no stock popup")) << "the popup was shown";
    EXPECT_TRUE(g_w.pushed.empty());
}

// The "no stock popup" line says the host had no popup to show the message with, never that it
// showed it.
TEST_F(TrackAutomate, NoStockPopupIsLoggedOnlyWhenThePopupCouldNotBeShown) {
    m.slots[0][0] = fx_slot{7, 0.3f};
    ask(0x1);
    EXPECT_EQ(knob(2, 64), "LP Filter");
    EXPECT_EQ(knob(0, 64), "50%"); // the preview adds the filter
    standin_popup_available(0);
    answer(1);
    EXPECT_TRUE(log_has("stepscr: automate: no stock popup for \"LP Filter added\"\n"));
    log_clear();
    m.ramp_fails = addr(m.lists[0][1]);
    ask(0x3);
    answer(3);
    // The kind picked last stays for the next question.
    EXPECT_TRUE(log_has("stepscr: automate: no stock popup for \"Automate LP Filter\"\n"));
}

TEST_F(TrackAutomate, BackToVolumeRestoresEveryPreviewedFrequency) {
    m.slots[0][1] = fx_slot{45, 0.7f};
    m.slots[1][2] = fx_slot{45, 0.2f};
    ask(0x3);
    knob(2, 64);
    knob(0, 127); // Start % stays 100: no preview
    EXPECT_FLOAT_EQ(m.slots[0][1].freq, 0.7f);
    knob(0, 32);
    EXPECT_FLOAT_EQ(m.slots[0][1].freq, 0.25f);
    EXPECT_FLOAT_EQ(m.slots[1][2].freq, 0.25f);
    EXPECT_TRUE(called("inserts_on T1"));
    EXPECT_EQ(knob(2, 0), "Volume");
    EXPECT_FLOAT_EQ(m.slots[0][1].freq, 0.7f);
    EXPECT_FLOAT_EQ(m.slots[1][2].freq, 0.2f);
}

TEST_F(TrackAutomate, B3ReadsReplaceOverExistingAutomationOfTheKind) {
    struct {
        uint32_t param;
        int64_t tick;
        const char* b3;
        int highlight;
    } cases[] = {{7, 4000, "Replace", 0}, {7, 100, "Do It!", 1}, {0x600C, 4000, "Do It!", 1}};
    for (const auto& c : cases) {
        g_lanes.clear();
        lane(0, 1, c.param, c.tick);
        ask(0x3);
        EXPECT_EQ(std::string(g_w.last_q.b3_label), c.b3) << c.param << " " << c.tick;
        EXPECT_EQ(g_w.last_q.b3_highlight, c.highlight);
        answer(1); // the question closes before the next case asks again
    }
}

TEST_F(TrackAutomate, RemoveAllTakesVolumeAndBothFilterLanesWhateverTheRange) {
    m.slots[0][0] = fx_slot{45, 0.6f};
    m.slots[0][1] = fx_slot{41, 0.1f};
    lane(0, 0, 7, 100);
    lane(0, 0, 7, 9000);
    lane(0, 0, 0x600C, 200);
    lane(0, 0, 0x700C, 14000);
    lane(0, 1, 7, 50);
    ask(0x3);
    EXPECT_EQ(std::string(g_w.last_q.shift_b2_label), "Remove All");
    EXPECT_EQ(std::string(g_w.last_q.b2_label), ""); // no Volume point inside the range
    clear_calls();
    answer(4);
    EXPECT_EQ(points(0, 7) + points(0, 0x600C) + points(0, 0x700C) + points(1, 7), 0u);
    EXPECT_TRUE(called("undo{Remove All\nS01/T01+1  remove T1 0x7 2 remove T1 0x600c 1 remove T1 "
                       "0x700c 1 remove T2 0x7 1 } history_done"));
    EXPECT_TRUE(log_has("stepscr: track automate remove all ticks 3840..7680: 5 points on 2 tracks\n"));
    EXPECT_TRUE(called("popup Remove All|S01/T01+1 2.1.1 to 3.1.1"));
}

TEST_F(TrackAutomate, AnswersRefuseWhenTheTracksOrTheSequenceChanged) {
    for (int change = 0; change < 3; change++) {
        SetUp();
        ask(0x3);
        if (change == 0) g_w.track_count = 1; // track 2 deleted
        if (change == 1) put<uint64_t>(m.tracks[1], 3000, addr(m.programs[2])); // re-programmed
        if (change == 2) put<uint64_t>(m.project, 456, addr(m.seq2)); // another sequence
        clear_calls();
        answer(3);
        EXPECT_TRUE(log_has("stepscr: track automate: the tracks changed -- nothing\n")) << change;
        EXPECT_FALSE(called("ramp")) << change;
        EXPECT_FALSE(called("undo{")) << change;
    }
}

TEST_F(TrackAutomate, RampsEveryTrackInOneGroupAndFiltersTakeLogAsLinear) {
    struct {
        int kind_raw;
        const char* shape;
        uint32_t param;
    } cases[] = {{0, "shape 1 rest 0.80", 7}, {64, "shape 0 rest 0.40", 0x600C}};
    for (const auto& c : cases) {
        SetUp();
        m.slots[0][0] = fx_slot{45, 0.4f};
        m.slots[1][0] = fx_slot{45, 0.4f};
        ask(0x3);
        knob(2, c.kind_raw);
        knob(5, 64); // Log
        knob(0, 127);
        knob(1, 0);
        clear_calls();
        answer(3);
        char want[96];
        snprintf(want, sizeof want, "ramp T1 %#x 3840..7680 100..0 %s", c.param, c.shape);
        EXPECT_TRUE(called(want)) << joined();
        EXPECT_EQ(points(0, c.param), 2u);
        EXPECT_EQ(points(1, c.param), 2u);
    }
    EXPECT_TRUE(called("undo{Automate LP Filter S01/T01+1 2.1.1 to 3.1.1"));
    EXPECT_TRUE(log_has("stepscr: track automate LP Filter mask 0003 ticks 3840..7680 100%..0% "
                        "Linear: 2 tracks\n"));
    EXPECT_TRUE(called("popup Automate LP Filter|S01/T01+1 2.1.1 to 3.1.1"));
}

TEST_F(TrackAutomate, OneOfTwoFailingSaysSoInThePopup) {
    m.ramp_fails = addr(m.lists[0][1]);
    ask(0x3);
    clear_calls();
    answer(3);
    EXPECT_TRUE(log_has("stepscr: track automate Volume mask 0003 ticks 3840..7680 100%..0% "
                        "Linear: 1 tracks\n"));
    EXPECT_TRUE(called("popup Automate Volume|1 of 2 tracks"));
    EXPECT_FALSE(log_has("no stock popup")) << "the popup was shown";
}

TEST_F(TrackAutomate, FullInsertsAskForTheMixerAndWriteNothing) {
    for (int s = 0; s < 4; s++) m.slots[1][s] = fx_slot{10 + s, 0.5f};
    ask(0x3);
    knob(2, 127); // HP Filter
    EXPECT_TRUE(called("set T02 inserts full|"));
    clear_calls();
    answer(3);
    EXPECT_TRUE(log_has("stepscr: track automate HP Filter: T02 inserts full -- nothing\n"));
    EXPECT_EQ(std::string(g_w.last_q.title), "TRACK INSERTS FULL");
    EXPECT_EQ(std::string(g_w.last_q.line1), "Free an insert slot of T02");
    EXPECT_FALSE(called("ramp"));
    EXPECT_FALSE(called("add T1")); // nothing added before the refusal
    clear_calls();
    g_w.last_q.answer(3);
    run_ui();
    EXPECT_EQ(joined(), "show_track T2");
}

TEST_F(TrackAutomate, AFailedAddStopsBeforeAnyRamp) {
    ask(0x3);
    knob(2, 64);
    m.add_fails = 1;
    clear_calls();
    answer(3);
    EXPECT_TRUE(log_has("stepscr: track automate LP Filter: T01 add failed -- nothing\n"));
    EXPECT_FALSE(called("ramp"));
    EXPECT_FALSE(called("undo{"));
}

TEST_F(TrackAutomate, NoDrumTrackWithAClipAsksNothing) {
    put<int32_t>(m.tracks[0], 3008, 4);
    ask(0x1);
    EXPECT_TRUE(log_has("stepscr: track automate mask 0001: no drum track with a clip -- nothing\n"));
    EXPECT_FALSE(called("ask"));
}

} // namespace

namespace {

TEST_F(TrackAutomate, AnotherQuestionOpenLeavesNothingPending) {
    g_w.dialog = 1; // another question holds the dialog
    m.slots[0][0] = fx_slot{45, 0.6f};
    ask(0x1);
    EXPECT_TRUE(log_has("stepscr: track automate: a question is open -- nothing\n"));
    EXPECT_FALSE(called("set ")); // no update of a question that is not ours
    EXPECT_FLOAT_EQ(m.slots[0][0].freq, 0.6f);
}

} // namespace

namespace {

TEST_F(TrackAutomate, RemoveTakesOnlyTheKindInTheRangeAndNothingIsNoGroup) {
    lane(0, 0, 7, 4000);
    lane(0, 0, 7, 9000); // outside the range
    lane(0, 0, 0x600C, 4000);
    m.slots[0][0] = fx_slot{45, 0.6f};
    ask(0x1);
    EXPECT_EQ(std::string(g_w.last_q.b2_label), "Remove");
    clear_calls();
    answer(2);
    EXPECT_EQ(points(0, 7), 1u);
    EXPECT_EQ(points(0, 0x600C), 1u);
    EXPECT_TRUE(called("undo{Remove Volume\nS01/T01 2.1.1 to 3.1.1  remove T1 0x7 1 } history_done"));
    EXPECT_TRUE(called("popup Remove Volume|S01/T01 2.1.1 to 3.1.1"));
    ask(0x1);
    clear_calls();
    answer(2);
    EXPECT_TRUE(log_has("stepscr: track automate remove Volume: nothing\n"));
    EXPECT_FALSE(called("undo{"));
}

} // namespace

namespace {

// A second request while the question is open is refused and leaves the open question's
// record: its answer writes what it showed.
TEST_F(TrackAutomate, ASecondRequestLeavesTheOpenQuestionsRecord) {
    ask(0x1);
    ask(0x3, 0, 3840);
    EXPECT_TRUE(log_has("stepscr: track automate: a question is open -- nothing\n"));
    clear_calls();
    answer(3);
    EXPECT_TRUE(called("ramp T1 0x7 3840..7680")) << joined();
    EXPECT_FALSE(called("ramp T2"));
    EXPECT_FALSE(log_has("the tracks changed"));
}

// With SHIFT the third column is Curve: the record behind the arrow the dialog shows there is
// the one of the knob last used in that column (Curve's, then Target's again).
TEST_F(TrackAutomate, TheThirdColumnsArrowFollowsTheCurveKnob) {
    g_takeover_mode = KTAKE_PICKUP;
    ask(0x1);
    ASSERT_NE(g_w.last_q.takeover, nullptr);
    const knob_takeover* const shown = g_w.last_q.takeover[2]; // the dialog keeps what it got
    knob(5, 127);
    EXPECT_FLOAT_EQ(shown->last_pos, 1.0f);
    EXPECT_EQ(shown->engaged, 1);
    knob(2, -1);
    EXPECT_FLOAT_EQ(shown->last_pos, -1.0f) << "Target's record, reset";
    knob(2, 0);
    EXPECT_FLOAT_EQ(shown->last_pos, 0.0f);
}

// The Mixer answer comes later: a track that is no drum track by then is not shown.
TEST_F(TrackAutomate, TheMixerAnswerChecksTheTrackIsStillADrumTrack) {
    for (int s = 0; s < 4; s++) m.slots[1][s] = fx_slot{10 + s, 0.5f};
    ask(0x3);
    knob(2, 127); // HP Filter
    answer(3);
    ASSERT_EQ(std::string(g_w.last_q.title), "TRACK INSERTS FULL");
    g_w.track_count = 1; // track 2 deleted before the answer
    clear_calls();
    g_w.last_q.answer(3);
    run_ui();
    EXPECT_FALSE(called("show_track"));
    EXPECT_TRUE(log_has("stepscr: automate: the track is no drum track now -- no Mixer\n"));
}

} // namespace
