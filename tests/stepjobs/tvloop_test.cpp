/*
 * Drives the tvloop calls against plain byte arrays laid out as a project, two sequences, a
 * sequencer and a transport, and checks which host calls come out and in what order. The fixture
 * lays three fake host functions that record a line; two of them also write the sequence or
 * transport bytes, so later calls see the effect of earlier ones. A test calls in, lets run_ui
 * execute the queued job, then compares the joined record, the log text and the bytes. Both
 * sequences start with four bars and a user loop of 1..3, which is what a restore has to bring
 * back.
 */
#include "stepedit/tvloop.h"
#include "testenv.h"
#include "world.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

namespace {


// Each array only has to cover the highest offset used in it, such as 4700 plus 4 bytes in the
// project. The 8-byte alignment keeps the pointer fields at 456, 4688 and 1936 aligned.
alignas(8) uint8_t g_project[4800], g_seq_a[1200], g_seq_b[1200], g_sequencer[2048], g_transport[256];

// The project's sequence array: offset 4688 points here and offset 4700 holds the count. Tests
// delete a sequence by changing both.
uint64_t g_sequences[2];

// Writes the loop into the sequence as well as recording it, so the next read of 600 and 720 gives
// the new bars. Any pointer other than A is recorded as B.
void loop_set(uint64_t seq, int32_t start, int32_t end) {
    auto* s = reinterpret_cast<uint8_t*>(seq);
    put<int32_t>(s, 600, start);
    put<int32_t>(s, 720, end);
    char line[64];
    snprintf(line, sizeof line, "loop %s %d..%d", seq == addr(g_seq_a) ? "A" : "B", start, end);
    rec(line);
}
// A call with the wrong sequencer is recorded as "pos?", which makes the comparison in the test
// fail.
void play_pos(uint64_t sequencer, int64_t tick) {
    rec((sequencer == addr(g_sequencer) ? "pos " : "pos? ") + std::to_string(tick));
}
void play_start(uint64_t sequencer, int32_t a, int32_t b) {
    rec((sequencer == addr(g_sequencer) ? "start " : "start? ") + std::to_string(a) + "," +
        std::to_string(b));
    // Marks the transport as playing. A second play in the same test therefore only moves the
    // position, unless the test puts 0 back first.
    put<uint32_t>(g_transport, 136, 1);
}

struct TvLoop : ::testing::Test {
    test_root root;
    void SetUp() override {
        lay_host();
        fakehost_fn(host(), tvloop_off::loop_set, loop_set);
        fakehost_fn(host(), tvloop_off::play_pos, play_pos);
        fakehost_fn(host(), tvloop_off::play_start, play_start);
        tvloop_reset_for_test();
        tvloop_init(host().base);
        g_w = world{};
        memset(g_project, 0, sizeof g_project);
        for (uint8_t* s : {g_seq_a, g_seq_b}) {
            memset(s, 0, 1200);
            put<int32_t>(s, 512, 4); // four bars
            put<int32_t>(s, 600, 1);
            put<int32_t>(s, 720, 3);
        }
        // Offset 456 selects the current sequence; tests switch to B by rewriting it.
        put<uint64_t>(g_project, 456, addr(g_seq_a));
        g_sequences[0] = addr(g_seq_a);
        g_sequences[1] = addr(g_seq_b);
        put<uint64_t>(g_project, 4688, addr(g_sequences));
        put<int32_t>(g_project, 4700, 2);
        memset(g_transport, 0, sizeof g_transport);
        put<uint64_t>(g_sequencer, 1936, addr(g_transport));
        g_w.project = addr(g_project);
        g_w.sequencer = addr(g_sequencer);
        // Cleared last, so that nothing recorded or logged during the setup reaches a test's
        // expectations.
        clear_calls();
        log_clear();
    }
};

TEST_F(TvLoop, RangeTouchingTwoBarsLoopsThemAndStartsPlayback) {
    // The start rounds down and the end rounds up to whole bars: 3000 / 3840 gives 0 and 4000 /
    // 3840 gives 2. Playback begins at the first bar's tick 0, not at 3000.
    tvloop_play(3000, 4000, 3840);
    EXPECT_EQ(joined(), ""); // nothing before the UI thread runs it
    EXPECT_EQ(run_ui(), 1);
    EXPECT_EQ(joined(), "loop A 0..2 pos 0 start 0,1");
    EXPECT_TRUE(log_has("tvloop: loop bars 0..2 of 4 (old 1..3, now 0..2)\n"));
    EXPECT_TRUE(log_has("tvloop: start at tick 0 (play)\n"));
    EXPECT_EQ(tvloop_looped(), addr(g_seq_a));
}

TEST_F(TvLoop, WhilePlayingOnlyThePositionMoves) {
    put<uint32_t>(g_transport, 136, 1);
    tvloop_play(7680, 7700, 3840);
    run_ui();
    EXPECT_EQ(joined(), "loop A 2..3 pos 7680");
    EXPECT_TRUE(log_has("tvloop: start at tick 7680 (was playing: jump only)\n"));
}

TEST_F(TvLoop, RangesOutsideTheSequenceSetNoLoop) {
    // Empty or reversed ranges and a zero bar length are refused before a job is posted. A range
    // past the end still posts one, and the job then sets no loop.
    struct {
        int64_t from, to, tpb;
        int posts;
    } cases[] = {
        {15360, 16000, 3840, 1}, // starts at the end of the four bars
        {20000, 30000, 3840, 1}, // beyond it
        {4000, 4000, 3840, 0},   // empty range: nothing posted
        {5000, 4000, 3840, 0},   // reversed
        {0, 4000, 0, 0},         // no bar length
    };
    for (const auto& c : cases) {
        tvloop_play(c.from, c.to, c.tpb);
        EXPECT_EQ(run_ui(), c.posts) << c.from;
    }
    EXPECT_EQ(joined(), "");
    // 15360 / 3840 is bar 4, and the end, rounded up to 5, is clipped to the four bars. That
    // leaves 4..4, which is empty.
    EXPECT_TRUE(log_has("tvloop: bars 4..4 of 4: no loop\n"));
    EXPECT_TRUE(log_has("tvloop: bars 5..4 of 4: no loop\n"));
    EXPECT_EQ(tvloop_looped(), 0u);
}

TEST_F(TvLoop, TwoPlaysThenRestoreBringBackTheFirstUserLoop) {
    tvloop_play(0, 100, 3840);
    run_ui();
    // At this point A holds the loop 0..1 from the first play. It must not be taken for the user's
    // loop, or the restore would give 0..1 instead of 1..3.
    tvloop_play(3840, 7000, 3840);
    run_ui();
    clear_calls();
    tvloop_restore();
    run_ui();
    EXPECT_EQ(joined(), "loop A 1..3");
    EXPECT_EQ(tvloop_looped(), 0u);
    clear_calls();
    tvloop_restore(); // nothing set: no job at all
    EXPECT_EQ(ui_pending(), 0u);
    EXPECT_EQ(tvloop_again(), 0);
}

TEST_F(TvLoop, PlayOnAnotherSequenceRestoresTheFirstOne) {
    tvloop_play(0, 100, 3840);
    run_ui();
    put<uint64_t>(g_project, 456, addr(g_seq_b));
    // B gets a loop unlike A's 1..3, so the last check can tell whose loop was put back.
    put<int32_t>(g_seq_b, 600, 0);
    put<int32_t>(g_seq_b, 720, 4);
    clear_calls();
    tvloop_play(3840, 3900, 3840);
    run_ui();
    // A is restored before B is changed. There is no start, because the first play left the
    // transport running.
    EXPECT_EQ(joined(), "loop A 1..3 loop B 1..2 pos 3840");
    clear_calls();
    tvloop_restore();
    run_ui();
    EXPECT_EQ(joined(), "loop B 0..4"); // B's own loop, not A's
}

TEST_F(TvLoop, AgainReplaysOnTheSameSequenceAndRestoresOnAnother) {
    tvloop_play(3840, 7680, 3840);
    run_ui();
    // Stops the transport, so the replay has to start it again.
    put<uint32_t>(g_transport, 136, 0);
    clear_calls();
    EXPECT_EQ(tvloop_again(), 1);
    run_ui();
    // No loop call here: A still has the loop 1..2 from the play.
    EXPECT_EQ(joined(), "pos 3840 start 0,1");
    put<uint64_t>(g_project, 456, addr(g_seq_b));
    put<uint32_t>(g_transport, 136, 0);
    clear_calls();
    EXPECT_EQ(tvloop_again(), 1);
    run_ui();
    // On another sequence the replay only puts A's loop back and starts playback, with no jump to
    // the old position.
    EXPECT_EQ(joined(), "loop A 1..3 start 0,1");
    EXPECT_EQ(tvloop_looped(), 0u);
}

TEST_F(TvLoop, WithoutAValidSequencerTheLoopIsSetButNotStarted) {
    g_w.seq_valid = 0;
    tvloop_play(0, 10, 3840);
    run_ui();
    EXPECT_EQ(joined(), "loop A 0..1");
    EXPECT_TRUE(log_has("tvloop: no valid Sequencer"));
}

TEST_F(TvLoop, ProjectLoadForgetsWithoutRestoring) {
    tvloop_play(0, 10, 3840);
    run_ui();
    clear_calls();
    tvloop_loaded();
    // After a load there is nothing to restore, so no job is posted and A keeps 0..1.
    tvloop_restore();
    EXPECT_EQ(run_ui(), 0);
    EXPECT_EQ(joined(), "");
}

// A record with the bar count at 52, the loop in bars at 56 and 60, the total ticks at 64 and the
// loop in ticks at 72 and 80.
struct save_record {
    uint8_t b[96];
    void set(int32_t bars, int32_t ls, int32_t le, int64_t ticks) {
        memset(b, 0, sizeof b);
        put<int32_t>(b, 52, bars);
        put<int32_t>(b, 56, ls);
        put<int32_t>(b, 60, le);
        put<int64_t>(b, 64, ticks);
        put<int64_t>(b, 72, ls * 3840);
        put<int64_t>(b, 80, le * 3840);
    }
};

TEST_F(TvLoop, SaveWritesTheUserLoopIntoAMatchingRecordOnly) {
    tvloop_play(3840, 7000, 3840); // ours 1..2, user 1..3
    run_ui();
    save_record r;
    r.set(4, 1, 2, 4 * 3840);
    EXPECT_EQ(tvloop_save_hook(addr(r.b)), 0); // the host's save always runs
    EXPECT_EQ(get<int32_t>(r.b, 56), 1);
    EXPECT_EQ(get<int32_t>(r.b, 60), 3);
    // The tick fields must follow the bars. The record's 15360 ticks over 4 bars give 3840 a bar,
    // so the end at bar 3 becomes 11520.
    EXPECT_EQ(get<int64_t>(r.b, 72), 3840);
    EXPECT_EQ(get<int64_t>(r.b, 80), 3 * 3840);
    EXPECT_TRUE(log_has("tvloop: save writes the old loop 1..3 (not 1..2), 3840 ticks/bar\n"));
    EXPECT_EQ(get<int32_t>(g_seq_a, 720), 2); // the live sequence keeps our loop
    // records that are not ours are left as they are
    struct {
        // Each of these differs from the matching record 4, 1, 2 in one field: loop start, loop
        // end, then the bar count twice.
        int32_t bars, ls, le;
    } others[] = {{4, 0, 2}, {4, 1, 3}, {5, 1, 2}, {0, 1, 2}};
    for (const auto& o : others) {
        r.set(o.bars, o.ls, o.le, 4 * 3840);
        // A copy of the whole record, so that a change to any of its 96 bytes is caught.
        save_record before = r;
        tvloop_save_hook(addr(r.b));
        EXPECT_EQ(memcmp(before.b, r.b, sizeof r.b), 0) << o.bars << " " << o.ls << ".." << o.le;
    }
    tvloop_loaded();
    r.set(4, 1, 2, 4 * 3840);
    tvloop_save_hook(addr(r.b));
    EXPECT_EQ(get<int32_t>(r.b, 60), 2);
}

TEST_F(TvLoop, ASaveRecordIsRewrittenOnlyWhileNoOtherSequenceCouldHaveMadeIt) {
    struct {
        const char* what;
        int count;    // sequences in the project's array (A first)
        int b_loop_end; // B's loop end: 2 makes it a twin of A with our loop
        bool rewritten;
    } cases[] = {
        {"ours alone", 2, 3, true},
        {"a twin with the same length and loop", 2, 2, false},
        {"the looped sequence deleted", 0, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the loop remembered from the previous case, so each case begins with a fresh play.
        tvloop_loaded();
        put<int32_t>(g_project, 4700, 2);
        tvloop_play(3840, 7000, 3840); // ours 1..2, user 1..3
        run_ui();
        // With an end of 2, B has the same four bars and the same loop 1..2 as A, so the record
        // could have come from either.
        put<int32_t>(g_seq_b, 600, 1);
        put<int32_t>(g_seq_b, 720, c.b_loop_end);
        // The count is only tested for zero; the deleted case then leaves one sequence, B, in the
        // project.
        if (c.count == 0) { // A gone: B moved to its place
            g_sequences[0] = addr(g_seq_b);
            put<int32_t>(g_project, 4700, 1);
        }
        log_clear();
        save_record r;
        r.set(4, 1, 2, 4 * 3840);
        tvloop_save_hook(addr(r.b));
        EXPECT_EQ(get<int32_t>(r.b, 60), c.rewritten ? 3 : 2);
        EXPECT_EQ(log_has("tvloop: save: record not ours for sure -- left\n"), !c.rewritten);
        g_sequences[0] = addr(g_seq_a);
    }
}

TEST_F(TvLoop, ALoopOnADeletedSequenceIsForgottenNotPutBack) {
    tvloop_play(0, 10, 3840);
    run_ui();
    g_sequences[0] = addr(g_seq_b); // A deleted
    put<int32_t>(g_project, 4700, 1);
    clear_calls();
    tvloop_restore();
    // The job is still posted; the missing sequence is noticed only when it runs.
    EXPECT_EQ(run_ui(), 1);
    EXPECT_EQ(joined(), ""); // no loop call with the old pointer
    EXPECT_EQ(tvloop_looped(), 0u);
    // a new loop on the then-current sequence does not touch the old one either
    g_sequences[0] = addr(g_seq_a);
    put<int32_t>(g_project, 4700, 2);
    tvloop_play(0, 10, 3840);
    run_ui();
    // Makes B current and removes A between two plays, while A's loop is still remembered.
    put<uint64_t>(g_project, 456, addr(g_seq_b));
    g_sequences[0] = addr(g_seq_b);
    put<int32_t>(g_project, 4700, 1);
    clear_calls();
    tvloop_play(0, 10, 3840);
    run_ui();
    // Only the first 11 characters, the length of "loop B 0..1", are compared. A call on A made
    // first would show up here.
    EXPECT_EQ(joined().substr(0, 11), "loop B 0..1");
}

} // namespace
