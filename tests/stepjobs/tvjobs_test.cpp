// Track View jobs against a Step Edit model of four drum tracks: erase, record, copy and paste.
#include "core/hostcall.h"
#include "stepedit/stepjobs.h"
#include "stepedit/stepscr.h"
#include "testenv.h"
#include "world.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>

namespace {

using namespace stepjobs_off;

constexpr int k_tracks = 4;

struct node {
    uint64_t colour, parent, left, right;
    host_event ev;
};
// One track's events, laid out as the host's tree (a chain of right children).
struct track_list {
    alignas(8) uint8_t buf[2048];
    std::vector<host_event> events;
    std::vector<node> nodes;
    uint8_t* list() { return buf + 1680; }
    void relay() {
        std::stable_sort(events.begin(), events.end(),
                         [](const host_event& a, const host_event& b) { return a.tick < b.tick; });
        uint8_t* l = list();
        const uint64_t header = addr(l + 104);
        memset(l + 104, 0, 40);
        const size_t n = events.size();
        nodes.assign(n, node{});
        for (size_t i = 0; i < n; i++)
            nodes[i] = node{0, i ? addr(&nodes[i - 1]) : header, 0,
                            i + 1 < n ? addr(&nodes[i + 1]) : 0, events[i]};
        put<uint64_t>(l, 112, n ? addr(&nodes[0]) : 0);
        put<uint64_t>(l, 120, n ? addr(&nodes[0]) : header);
        put<uint64_t>(l, 128, n ? addr(&nodes[n - 1]) : header);
        put<int64_t>(l, 136, (int64_t)n);
    }
};

struct tv_model {
    alignas(8) uint8_t project[5000], tracks[k_tracks][3100], program[6000], padbank[400],
        bankobj[400], controller[700], writer[128], seq[1200];
    track_list lists[k_tracks];
    std::string last_undo;
    track_list* by_list(uint64_t l) {
        for (auto& t : lists)
            if (addr(t.list()) == l) return &t;
        return nullptr;
    }
};
tv_model* T;

uint64_t h_event_list(uint64_t seq, uint64_t track, uint64_t) {
    for (int t = 0; t < k_tracks; t++)
        if (seq == addr(T->seq) && track == addr(T->tracks[t])) return addr(T->lists[t].list());
    return 0;
}
void h_cursor_set(uint64_t, int64_t tick) { put<int64_t>(T->controller, 112, tick); }
void h_add_note(uint64_t, uint32_t pad, uint32_t, float vel) {
    track_list* l = T->by_list(get<uint64_t>(T->controller, 192));
    const int note = get<int32_t>(T->program, 4776 + 4 * pad);
    const int64_t tick = get<int64_t>(T->controller, 112);
    if (!l) return;
    l->events.push_back(note_ev(tick, note, vel, get<int64_t>(T->controller, 120)));
    l->relay();
    char line[64];
    snprintf(line, sizeof line, "add T%d pad%u@%ld", (int)(l - T->lists) + 1, pad, (long)tick);
    rec(line);
}
uint64_t h_replace(uint64_t, uint64_t list, const host_event* o, const host_event* n) {
    track_list* l = T->by_list(list);
    for (auto& e : l->events)
        if (memcmp(&e, o, sizeof e) == 0) {
            e = *n;
            break;
        }
    l->relay();
    rec("replace");
    return 0;
}
void h_erase(uint64_t, uint64_t clip, void* fo, const host_string* name) {
    auto* words = reinterpret_cast<uint64_t*>(fo);
    auto inv = reinterpret_cast<bool (*)(const void*, const void*)>(words[3]);
    track_list* l = T->by_list(clip + 1672);
    const size_t before = l->events.size();
    l->events.erase(std::remove_if(l->events.begin(), l->events.end(),
                                   [&](const host_event& e) { return inv(fo, &e); }),
                    l->events.end());
    l->relay();
    rec("erase T" + std::to_string(l - T->lists + 1) + " " + std::to_string(before - l->events.size()) +
        " " + name->text);
}
host_undo_scope h_undo_begin(uint64_t, const host_string* name, const host_string*) {
    T->last_undo = name->text;
    rec("undo{");
    return host_undo_scope{};
}
void h_undo_end(host_undo_scope*) { rec("}"); }

// The edit-events command, per map root.
uint64_t g_fail_list = 0; // the list whose edit command fails
stepjobs_edit_result h_edit(uint64_t, uint64_t list, void*, void*, void* map, const host_string*,
                            const host_string*, int32_t, int32_t) {
    const uint64_t root = reinterpret_cast<uint64_t*>(map)[2];
    track_list* l = T->by_list(list);
    rec("edit T" + std::to_string(l - T->lists + 1));
    if (list == g_fail_list) return {0, 0};
    apply_event_map(root, l->events);
    l->relay();
    return {0xc0de, 0};
}

struct TrackJobs : ::testing::Test {
    test_root root;
    tv_model m{};
    void SetUp() override {
        T = &m;
        lay_host();
        g_w = world{};
        const fake_host& h = host();
        fakehost_fn(h, event_list, h_event_list);
        fakehost_fn(h, cursor_set, h_cursor_set);
        fakehost_fn(h, add_note, h_add_note);
        fakehost_fn(h, replace_event, h_replace);
        fakehost_fn(h, erase_pred, h_erase);
        fakehost_fn(h, host_off::undo_begin, h_undo_begin);
        fakehost_fn(h, host_off::undo_end, h_undo_end);
        fakehost_fn(h, host_off::string_assign, h_string);
        fakehost_fn(h, host_off::release, h_release);
        fakehost_fn(h, event_copy, h_event_copy);
        fakehost_fn(h, map_insert, h_map_insert);
        fakehost_fn(h, map_destroy, h_map_destroy);
        fakehost_fn(h, edit_events, h_edit);
        event_maps().clear();
        g_fail_list = 0;
        stepscr_tv_reset_for_test();
        hostcall_init(h.base);
        stepscr_jobs_init(h.base);
        stepjobs_reset_for_test();
        put<uint64_t>(m.project, 320, addr(m.tracks[0]));
        put<uint64_t>(m.project, 456, addr(m.seq));
        put<int32_t>(m.project, 4700, 8);
        put<int32_t>(m.seq, 1152, 0);
        for (int t = 0; t < k_tracks; t++) {
            put<uint64_t>(m.tracks[t], 3000, addr(m.program));
            g_w.tracks[t] = addr(m.tracks[t]);
            m.lists[t].relay();
        }
        g_w.track_count = k_tracks;
        put<uint64_t>(m.program, 0, h.base + drum_vt);
        for (int p = 0; p < 128; p++) // pads 1-16 play notes 36-51; the rest nothing
            put<int32_t>(m.program, 4776 + 4 * p, p < 16 ? 36 + p : 200);
        put<uint64_t>(m.padbank, 320, addr(m.bankobj));
        put<int64_t>(m.controller, 120, 240);
        put<int64_t>(m.controller, 144, 4 * 3840);
        put<uint64_t>(m.controller, 192, addr(m.lists[0].list()));
        put<uint64_t>(m.controller, 576, addr(m.writer));
        put<uint64_t>(m.writer, 96, addr(m.writer) + 64);
        g_w.project = addr(m.project);
        g_w.stepedit = addr(m.controller);
        g_w.padbank = addr(m.padbank);
        stepjobs_link().tv_copy->store(0);
        clear_calls();
        log_clear();
    }
    void set(int t, std::vector<host_event> ev) {
        m.lists[t].events = std::move(ev);
        m.lists[t].relay();
    }
    std::string notes(int t) {
        std::string s;
        for (auto& e : m.lists[t].events) s += (s.empty() ? "" : " ") + std::to_string(e.note) + "@" + std::to_string(e.tick);
        return s;
    }
    stepscr_job job(int type) {
        stepscr_job j{};
        j.type = type;
        return j;
    }
    void copy(int mask, int64_t start, int64_t end) {
        stepjobs_link().tv_copy->store(1);
        stepscr_job c = job(12);
        c.mask = mask;
        c.start = start;
        c.end = end;
        stepscr_job_body(&c);
    }
};

TEST_F(TrackJobs, EraseTakesTheRangesNotesOfTheMaskedTracksInOneGroup) {
    set(0, {note_ev(0, 36), note_ev(960, 37), note_ev(1920, 36)});
    set(1, {note_ev(100, 40)});
    set(2, {note_ev(100, 41)});
    stepscr_job j = job(10);
    j.mask = 0x3;
    j.start = 0;
    j.end = 1920;
    stepscr_job_body(&j);
    EXPECT_EQ(notes(0), "36@1920");
    EXPECT_EQ(notes(1), "");
    EXPECT_EQ(notes(2), "41@100");
    EXPECT_EQ(joined(), "undo{ erase T1 2 Erase\xc2\xa0Tracks  erase T2 1 Erase\xc2\xa0Tracks  } "
                        "popup |Cleared 3 notes\n2 tracks  1.1.1-1.3.1");
    EXPECT_TRUE(log_has("stepscr: track erase mask 0003 ticks 0..1920: 3 notes\n"));
}

TEST_F(TrackJobs, RecordAddsOnTheCurrentTrackOnlyAndAFilledColumnIsLeft) {
    stepscr_job j = job(18);
    j.row = 1; // not the current track
    j.pad = 2;
    j.start = 480;
    j.velocity = 0.5f;
    stepscr_job_body(&j);
    EXPECT_TRUE(log_has("stepscr: track rec: track 2 is not the current track -- no note\n"));
    j.row = 0;
    stepscr_job_body(&j);
    EXPECT_EQ(notes(0), "38@480");
    EXPECT_EQ(get<int64_t>(m.controller, 120), 240); // ticks per step put back
    clear_calls();
    j.start = 500; // a column of 240 ticks that already holds the pad's note at 520
    set(0, {note_ev(520, 38)});
    stepscr_job_body(&j);
    EXPECT_EQ(notes(0), "38@520");
    EXPECT_EQ(joined(), "sound pad2"); // the pad only sounds
    EXPECT_TRUE(log_has("stepscr: track rec 500 pad 3: already set\n"));
}

TEST_F(TrackJobs, CopyOfTheLimitIsRefusedAndLeavesTheClipboardEmpty) {
    std::vector<host_event> many;
    for (int i = 0; i < 8192; i++) many.push_back(note_ev(i, 36, 0.5f, 1));
    set(0, many);
    copy(0x1, 0, 9000);
    EXPECT_TRUE(log_has("stepscr: track copy: more than 8192 notes -- no copy\n"));
    EXPECT_EQ(joined(), "popup Copy|Too many notes");
    EXPECT_EQ(stepjobs_link().tv_copy->load(), 0);
    stepjobs_link().tv_copy->store(1);
    stepscr_job p = job(13);
    p.start = 9000;
    stepscr_job_body(&p);
    EXPECT_EQ(notes(1), ""); // nothing to paste
    EXPECT_EQ(m.lists[0].events.size(), 8192u);
}

TEST_F(TrackJobs, PasteTargetsFollowTheSourceTracksAndTheRow) {
    struct {
        const char* what;
        int source_mask, row;
        const char* want[4];
    } cases[] = {
        {"all tracks land on themselves", 0xf, 2, {"36@0 36@960", "37@0 37@960", "38@0 38@960", "39@0 39@960"}},
        {"tracks 2-3 at row 3: the one past the last is dropped", 0x6, 3, {"36@0", "37@0", "38@0", "39@0 37@960"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int t = 0; t < k_tracks; t++) set(t, {note_ev(0, 36 + t)});
        copy(c.source_mask, 0, 960);
        stepscr_job p = job(13);
        p.row = c.row;
        p.start = 960;
        stepscr_job_body(&p);
        for (int t = 0; t < k_tracks; t++) EXPECT_EQ(notes(t), c.want[t]) << t;
        EXPECT_EQ(stepjobs_link().tv_copy->load(), 0);
        // the controller's list, ticks per step and insertion tick are the user's again
        EXPECT_EQ(get<uint64_t>(m.controller, 192), addr(m.lists[0].list()));
        EXPECT_EQ(get<int64_t>(m.controller, 120), 240);
        EXPECT_EQ(get<int64_t>(m.controller, 112), 0);
    }
    EXPECT_TRUE(log_has("stepscr: track paste mask 0008 at 960 mode 0: 1 added, 1 skipped (had 0)\n"));
}

TEST_F(TrackJobs, PasteSkipsNotesNoPadPlaysAndAsksOverNotes) {
    set(0, {note_ev(0, 36), note_ev(10, 99)}); // no pad plays note 99
    copy(0x1, 0, 960);
    stepscr_job p = job(13);
    p.start = 960;
    stepscr_job_body(&p);
    EXPECT_EQ(notes(0), "36@0 99@10 36@960");
    EXPECT_TRUE(log_has("1 added, 1 skipped (had 0)\n"));
    // over notes: the question; Replace clears the range first
    set(0, {note_ev(0, 36), note_ev(1000, 40)});
    copy(0x1, 0, 960);
    clear_calls();
    stepscr_job_body(&p);
    EXPECT_EQ(joined(), "ask PASTE");
    ASSERT_NE(g_w.last_answer, nullptr);
    g_w.last_answer(3);
    ASSERT_EQ(g_w.pushed.size(), 1u);
    EXPECT_EQ(g_w.pushed[0].value, 2);
    stepscr_job_body(&g_w.pushed[0]);
    EXPECT_EQ(notes(0), "36@0 36@960");
    EXPECT_EQ(T->last_undo.substr(0, 5), "Paste");
}

TEST_F(TrackJobs, ANudgeOntoAMarkedNoteMovesAndOntoAnUnmarkedOneBlocks) {
    struct {
        int64_t end;
        const char* want;
        bool blocked;
    } cases[] = {{240, "36@0 36@240", true}, {480, "36@240 36@480", false}};
    int serial = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        log_clear();
        set(0, {note_ev(0, 36), note_ev(240, 36)});
        stepscr_job j = job(11);
        j.serial = serial++;
        j.mask = 0x1;
        j.end = c.end;
        j.amount = 240;
        stepscr_job_body(&j);
        EXPECT_EQ(notes(0), c.want);
        EXPECT_EQ(log_has(", BLOCKED (a note is there)"), c.blocked);
        EXPECT_EQ(stepscr_tv_marked(0, 36, c.blocked ? 0 : 240), 1);
    }
}

TEST_F(TrackJobs, AGestureOverTheMarkLimitIsRefusedOnce) {
    std::vector<host_event> many;
    for (int i = 0; i < 513; i++) many.push_back(note_ev(i * 2, 36 + i % 3, 0.5f, 1));
    set(0, many);
    for (int type : {11, 17}) {
        SCOPED_TRACE(type);
        clear_calls();
        log_clear();
        stepscr_tv_reset_for_test();
        stepscr_job j = job(type);
        j.serial = 5;
        j.mask = 0x1;
        j.end = 3840;
        j.amount = 240;
        j.vel_change = 1100;
        stepscr_job_body(&j);
        stepscr_job_body(&j);
        const std::string word = type == 11 ? "nudge" : "edit";
        EXPECT_TRUE(log_has("stepscr: track " + word + ": more than 512 notes in the selection -- no edit\n"));
        EXPECT_EQ(joined(), std::string("popup ") + (type == 11 ? "Nudge" : "Edit") + "|Too many notes");
        EXPECT_EQ(m.lists[0].events[0].tick, 0);
        EXPECT_FLOAT_EQ(m.lists[0].events[0].velocity, 0.5f);
    }
}

TEST_F(TrackJobs, ATrackWhoseMoveFailedCatchesUpWithTheNextJob) {
    set(0, {note_ev(0, 36)});
    set(1, {note_ev(0, 37)});
    g_fail_list = addr(m.lists[1].list());
    stepscr_job j = job(11);
    j.serial = 2;
    j.mask = 0x3;
    j.end = 240;
    j.amount = 240;
    stepscr_job_body(&j);
    EXPECT_EQ(notes(0), "36@240");
    EXPECT_EQ(notes(1), "37@0");
    EXPECT_EQ(joined(), "undo{ edit T1 edit T2 }"); // one group for the job
    g_fail_list = 0;
    j.amount = 480;
    stepscr_job_body(&j);
    EXPECT_EQ(notes(0), "36@480");
    EXPECT_EQ(notes(1), "37@480"); // the whole total, not just the last step
}

TEST_F(TrackJobs, EditChangesLengthAndVelocityOfTheMarkedNotesOnly) {
    set(0, {note_ev(0, 36, 0.5f, 100), note_ev(960, 36, 0.5f, 100)});
    stepscr_job j = job(17);
    j.serial = 3;
    j.mask = 0x1;
    j.end = 480;
    j.vel_change = 1127;
    stepscr_job_body(&j);
    EXPECT_FLOAT_EQ(m.lists[0].events[0].velocity, 1.0f);
    EXPECT_FLOAT_EQ(m.lists[0].events[1].velocity, 0.5f);
    EXPECT_EQ(T->last_undo.substr(0, 8), "Velocity");
    j.vel_change = 0;
    j.amount = -200; // never below one tick
    j.value = 1;
    stepscr_job_body(&j);
    EXPECT_EQ(m.lists[0].events[0].length, 1);
    EXPECT_EQ(m.lists[0].events[1].length, 100);
    stepscr_applied a{};
    stepscr_tv_applied_get(&a);
    EXPECT_EQ(a.serial, 3);
    EXPECT_EQ(a.length, -200);
    EXPECT_EQ(a.final_commit, 1);
    EXPECT_EQ(a.marked, 1);
}

// The jobs read each list a few times over, never once per note: a paste of many notes onto a
// long track and a nudge of many notes on it read at most three walks' worth of events.
TEST_F(TrackJobs, ALargePasteReadsItsTargetListAFewTimesOver) {
    std::vector<host_event> src, long_track;
    for (int i = 0; i < 600; i++) src.push_back(note_ev(i * 4, 36 + i % 2, 0.25f, 7));
    for (int i = 0; i < 2000; i++) long_track.push_back(note_ev(i * 4 + 2, 37 + i % 3));
    long_track.push_back(note_ev(8, 36)); // one clipboard note lands on a note of its number
    set(0, src);
    set(1, long_track);
    copy(0x1, 0, 2400);
    clear_calls();
    stepscr_job p = job(13);
    p.row = 1;
    p.start = 0;
    p.value = 1; // Merge
    const uint64_t before = stepjobs_events_read();
    stepscr_job_body(&p);
    const uint64_t read = stepjobs_events_read() - before;
    EXPECT_LE(read, 3u * m.lists[1].events.size());
    EXPECT_EQ(m.lists[1].events.size(), 2001u + 599u);
    EXPECT_TRUE(log_has("stepscr: track paste mask 0002 at 0 mode 1: 599 added, 1 skipped (had 512)\n"));
    // every pasted note carries the clipboard's velocity and length, not the add's defaults
    int pasted = 0;
    for (const auto& e : m.lists[1].events)
        if (e.tick % 4 == 0 && e.tick != 8) {
            pasted++;
            EXPECT_FLOAT_EQ(e.velocity, 0.25f);
            EXPECT_EQ(e.length, 7);
        }
    EXPECT_EQ(pasted, 599);
}

TEST_F(TrackJobs, ANudgeOfManyNotesReadsItsListAFewTimesOver) {
    std::vector<host_event> ev;
    for (int i = 0; i < 512; i++) ev.push_back(note_ev(i * 8, 36 + i % 4));
    for (int i = 0; i < 1500; i++) ev.push_back(note_ev(5000 + i * 4, 40));
    set(0, ev);
    stepscr_job j = job(11);
    j.serial = 9;
    j.mask = 0x1;
    j.end = 4096;
    j.amount = 4;
    const uint64_t before = stepjobs_events_read();
    stepscr_job_body(&j);
    EXPECT_LE(stepjobs_events_read() - before, 3u * ev.size());
    EXPECT_TRUE(log_has("(512 picked) by 4 (total 4, written 4): 512 notes"));
    EXPECT_EQ(m.lists[0].events[0].tick, 4);
    EXPECT_EQ(m.lists[0].events[511].tick, 511 * 8 + 4);
    // the next job of the gesture, onto a note it does not move: blocked, found in the same walk
    set(0, [&] {
        auto moved = m.lists[0].events;
        moved.push_back(note_ev(511 * 8 + 8, 36 + 511 % 4));
        return moved;
    }());
    j.amount = 8;
    stepscr_job_body(&j);
    EXPECT_TRUE(log_has(", BLOCKED (a note is there)"));
    EXPECT_EQ(m.lists[0].events[0].tick, 4);
}

// Without a sequence length there is nowhere to keep the notes: the gesture's jobs change nothing.
TEST_F(TrackJobs, GestureJobsStopWithoutASequenceLength) {
    for (int type : {11, 17}) {
        SCOPED_TRACE(type);
        stepscr_tv_reset_for_test();
        set(0, {note_ev(100, 36, 0.5f, 100)});
        put<int64_t>(m.controller, 144, 0);
        clear_calls();
        stepscr_job j = job(type);
        j.serial = 4;
        j.mask = 0x1;
        j.end = 960;
        j.amount = -240;
        j.vel_change = 1100;
        stepscr_job_body(&j);
        EXPECT_EQ(notes(0), "36@100");
        EXPECT_EQ(m.lists[0].events[0].length, 100);
        EXPECT_FLOAT_EQ(m.lists[0].events[0].velocity, 0.5f);
        EXPECT_EQ(joined(), "");
    }
}

// Each track keeps what its own moves wrote: the painter takes it per row.
TEST_F(TrackJobs, TheAppliedRecordKeepsEachTracksWrittenNudge) {
    set(1, {note_ev(0, 37)}); // the lowest selected track (0) has nothing to move
    stepscr_job j = job(11);
    j.serial = 6;
    j.mask = 0x3;
    j.end = 240;
    j.amount = 240;
    stepscr_job_body(&j);
    EXPECT_EQ(notes(1), "37@240");
    stepscr_applied a{};
    stepscr_tv_applied_get(&a);
    EXPECT_EQ(a.track_nudge[0], 0);
    EXPECT_EQ(a.track_nudge[1], 240);
}

int g_delete_check = 0;
std::vector<int> g_deleted;

TEST_F(TrackJobs, DeleteTrackAsksAndDeletesOnlyTheTrackItNamed) {
    stepscr_job j = job(16);
    j.row = 2;
    stepscr_job_body(&j);
    EXPECT_EQ(joined(), "ask DELETE TRACK 3");
    ASSERT_NE(g_w.last_answer, nullptr);
    g_w.last_answer(3);
    ASSERT_EQ(g_w.pushed.size(), 1u);
    stepscr_job confirmed = g_w.pushed[0];
    EXPECT_EQ(confirmed.row * 10 + confirmed.value, 21);
    stepscr_job_body(&confirmed);
    EXPECT_EQ(g_deleted, std::vector<int>{2});
    // asked again; before the answer runs, another track takes index 2
    g_w.pushed.clear();
    stepscr_job_body(&j);
    g_w.last_answer(3);
    std::swap(g_w.tracks[2], g_w.tracks[3]);
    stepscr_job_body(&g_w.pushed[0]);
    EXPECT_EQ(g_deleted, std::vector<int>{2});
    EXPECT_TRUE(log_has("stepscr: track delete: the tracks changed -- nothing\n"));
}

TEST_F(TrackJobs, ASecondDeleteRequestLeavesTheOpenQuestionsTrack) {
    g_deleted.clear();
    stepscr_job j = job(16);
    j.row = 2;
    stepscr_job_body(&j);
    ASSERT_NE(g_w.last_answer, nullptr);
    // the question is still up: the real layer refuses the next request
    j.row = 1;
    stepscr_job_body(&j);
    g_w.last_answer(3);
    ASSERT_EQ(g_w.pushed.size(), 1u);
    stepscr_job_body(&g_w.pushed[0]);
    EXPECT_EQ(g_deleted, std::vector<int>{2});
    g_deleted.clear();
}

TEST_F(TrackJobs, TheLastTrackStaysAndB3DoesNothing) {
    g_delete_check = 1;
    stepscr_job j = job(16);
    stepscr_job_body(&j);
    ASSERT_NE(g_w.last_answer, nullptr);
    g_w.last_answer(3);
    EXPECT_TRUE(g_w.pushed.empty());
    g_delete_check = 0;
}

} // namespace

extern "C" {
void tseq_trigger_post_vel(int pad, int, float) { rec("sound pad" + std::to_string(pad)); }
int newtrack_delete_check(int) { return g_delete_check; }
int newtrack_delete(int index) {
    g_deleted.push_back(index);
    return 1;
}
}
