// The rest registry against a fake host: the load scan's rest sources, the full registry, parking
// across a track's deletion and its undo, the save sync, the restore and hand-change wraps and
// the restore guard.
#include "stepedit/autoseq.h"
#include "testenv.h"
#include "world.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

std::atomic<int> g_restores, g_dtors, g_fxsets; // the stock stand-ins run on several threads
uint64_t stock_restore(uint64_t, uint64_t) { return ++g_restores, 0x77; }
uint64_t stock_dtor(uint64_t) { return ++g_dtors, 0; }
uint64_t stock_fxset(uint64_t, uint32_t, float) { return ++g_fxsets, 0; }

struct Autoseq : ::testing::Test {
    test_root root;
    uint64_t program = 0, track = 0;
    void SetUp() override {
        world_setup();
        g_restores = 0;
        g_dtors = 0;
        g_fxsets = 0;
        autoseq_test_set(W().h.base, 1, stock_restore, stock_dtor, stock_fxset);
        program = W().new_program(0.5f);
        track = W().new_track(program, "Kick");
    }
    void TearDown() override {
        autoseq_test_reset();
        world_teardown();
    }
    // Starts at -1, so a missing entry fails the caller's comparison as well as the check here.
    // Parameter 7 is the volume.
    float rest_of(uint64_t t, uint32_t param = 7) {
        float r = -1;
        EXPECT_EQ(autoseq_rest(t, param, &r), 1);
        return r;
    }
    // A restore of `t` whose new state has the event list `l` (or none).
    uint64_t restore_object(uint64_t t, host_list* l) {
        // r + 416 and r + 424 bound an array of one 24-byte record. The record's word at 8 leads
        // to p, and p + 24 holds the event list, or null when `l` is null.
        world& w = W();
        const uint64_t r = w.block(600), rec = w.block(32), p = w.block(32);
        put64(r + 256, t);
        put64(r + 416, rec);
        put64(r + 424, rec + 24);
        put64(rec + 8, p);
        put64(p + 24, l ? addr(l) : 0);
        return r;
    }
};

// The rows show the order of the sources in a sequence of 3840 ticks: an end point beats an
// anchor, an anchor beats the last point, and the live 0.5 comes last. A last point at 1920 is
// taken as the rest, one at 1900 is not.
TEST_F(Autoseq, LoadTakesEndAnchorLastOrLiveRest) {
    struct row {
        std::vector<automate_event> events;
        float want;
        const char* source;
    } rows[] = {
        {{auto_ev(960, 257, 7, 0.2f), auto_ev(1900, 257, 7, 0.4f)}, 0.5f, "(live)"},
        {{auto_ev(960, 257, 7, 0.2f), auto_ev(1920, 257, 7, 0.4f)}, 0.4f, "(last)"},
        {{auto_ev(0, 257, 7, 0.3f, true), auto_ev(1920, 257, 7, 0.4f)}, 0.3f, "(anchor)"},
        {{auto_ev(0, 257, 7, 0.3f, true), auto_ev(3840, 257, 7, 0.9f)}, 0.9f, "(end)"},
    };
    for (const row& r : rows) {
        host_list* l = W().list(W().seq, track);
        l->tree.clear();
        for (const automate_event& e : r.events) l->tree.insert(e);
        // Cleared per row, so the curve line found below comes from this load and not from an
        // earlier one.
        log_clear();
        autoseq_loaded();
        EXPECT_FLOAT_EQ(rest_of(track), r.want) << r.source;
        EXPECT_EQ(autoseq_volume_curve_here(track), 1);
        EXPECT_NE(log_text().find(std::string("curve here 1 rest ") + std::to_string(r.want).substr(0, 6) + " " + r.source),
                  std::string::npos)
            << log_text();
    }
    EXPECT_NE(log_text().find("autoseq: load: 1 curves on 1 drum tracks"), std::string::npos);
}

TEST_F(Autoseq, LoadSeesLanesOfOtherSequencesAndDropsOldTracks) {
    const uint64_t other = W().new_sequence(1920);
    W().list(other, track)->tree.insert(auto_ev(480, 257, 0x800c, 0.7f));
    W().list(other, track)->tree.insert(auto_ev(480, 257, 0x800d, 0.7f)); // not a counted lane
    autoseq_set(0x5000, 7, 1, 0, 0, 0.1f); // a track the project no longer has
    // The lane 0x800c has no end point or anchor, so its rest is this live effect value. Its curve
    // lies in the other sequence, which is why the log says curve here 0.
    W().insert_param[2] = 0.35f;
    autoseq_loaded();
    EXPECT_FLOAT_EQ(rest_of(track, 0x800c), 0.35f);
    float r;
    EXPECT_EQ(autoseq_rest(track, 0x800d, &r), 0);
    EXPECT_EQ(autoseq_rest(0x5000, 7, &r), 0);
    EXPECT_NE(log_text().find("autoseq: load: 1 entries of old tracks dropped"), std::string::npos);
    EXPECT_NE(log_text().find("param 0x800c curve here 0 rest 0.3500 (live) len 3840"),
              std::string::npos);
}

// Made-up track addresses 8 apart fill the 96 slots, and the next set is refused with a log line.
// Destroying the track of slot 10 frees that slot; the following set reuses it, so count stays at
// 96.
TEST_F(Autoseq, FullRegistryRefusesUntilASlotIsCleared) {
    for (int i = 0; i < k_rest_slots; i++) autoseq_set(0x100000 + 8 * (uint64_t)i, 7, 0, 0, 0, 0.5f);
    autoseq_set(track, 7, 1, 0, 0, 0.2f);
    float r;
    EXPECT_EQ(autoseq_rest(track, 7, &r), 0);
    EXPECT_NE(log_text().find("autoseq: registry full (96) -- track"), std::string::npos);
    autoseq_dtor_hook(0x100000 + 8 * 10);
    EXPECT_EQ(g_dtors.load(), 1);
    autoseq_set(track, 7, 1, 0, 0, 0.2f);
    EXPECT_FLOAT_EQ(rest_of(track), 0.2f);
    EXPECT_EQ(autoseq_registry()->slot[10].track.load(), track);
    EXPECT_EQ(autoseq_registry()->count.load(), k_rest_slots);
}

// The parked rest of 0.6 is matched by track name and project, not by address, because the undo
// creates a new object. It must win over both the curve's 0.9 and the live 0.5, and taking it
// empties the parking place.
TEST_F(Autoseq, DeletedTrackIsParkedAndRebindsByNameInTheSameProject) {
    host_list* l = W().list(W().seq, track);
    l->tree.insert(auto_ev(960, 257, 7, 0.9f));
    autoseq_note(track, 7, 0, 0.6f); // this thread is the owner now
    autoseq_dtor_hook(track);
    float r;
    EXPECT_EQ(autoseq_rest(track, 7, &r), 0);
    EXPECT_EQ(autoseq_parked_in_use(), 1);

    // The undo brings the track back as a new object of the same name.
    W().tracks.clear();
    const uint64_t back = W().new_track(program, "Kick");
    W().list(W().seq, back)->tree.insert(auto_ev(960, 257, 7, 0.9f));
    // In another project it is not taken.
    const uint64_t first_project = W().project;
    // The second project gets the same current sequence, so the project's address is what keeps
    // the parked rest from being taken.
    W().project = W().block(5000);
    put64(W().project + 456, W().seq);
    autoseq_history_done();
    EXPECT_EQ(autoseq_rest(back, 7, &r), 0);
    W().project = first_project;
    autoseq_history_done();
    EXPECT_FLOAT_EQ(rest_of(back), 0.6f);
    EXPECT_EQ(autoseq_parked_in_use(), 0);
    EXPECT_NE(log_text().find("autoseq: undo: T01 \"Kick\" param 0x7 curve here 1 rest 0.6000 (parked)"),
              std::string::npos);
}

TEST_F(Autoseq, DestructionOnAnotherThreadClearsWithoutParking) {
    autoseq_note(track, 7, 0, 0.6f);
    // Joined at once, so the checks run after the destruction. The note above made the test's
    // thread the owner, and this one is not.
    std::thread([&] { autoseq_dtor_hook(track); }).join();
    float r;
    EXPECT_EQ(autoseq_rest(track, 7, &r), 0);
    EXPECT_EQ(autoseq_parked_in_use(), 0);
}

// For the length of the save, end points carry the registry's rest, 0.3 here, in both sequences;
// the ordinary point at 960 is left alone.
TEST_F(Autoseq, SaveWritesRestsIntoEndPointsAndPutsThemBack) {
    host_list* l = W().list(W().seq, track);
    l->tree.insert(auto_ev(960, 257, 7, 0.2f));
    l->tree.insert(auto_ev(3840, 257, 7, 0.7f));
    host_list* l2 = W().list(W().new_sequence(3840), track);
    l2->tree.insert(auto_ev(3840, 257, 7, 0.8f));
    autoseq_note(track, 7, 0, 0.3f);
    autoseq_save_begin();
    EXPECT_FLOAT_EQ(lane(l, 257, 7).back().value, 0.3f);
    EXPECT_FLOAT_EQ(lane(l2, 257, 7).back().value, 0.3f);
    EXPECT_FLOAT_EQ(lane(l, 257, 7).front().value, 0.2f);
    // The user changes one end point during the save: that value stays.
    const_cast<automate_event&>(*l2->tree.rbegin()).value = 0.95f;
    // A value is put back where the end point still holds the 0.3 the sync wrote. The first
    // returns to 0.7; the second now reads 0.95, so it is kept, and the log counts 1.
    autoseq_save_end();
    EXPECT_FLOAT_EQ(lane(l, 257, 7).back().value, 0.7f);
    EXPECT_FLOAT_EQ(lane(l2, 257, 7).back().value, 0.95f);
    const std::string log = log_text();
    EXPECT_NE(log.find("autoseq: sync T01 S1 param 0x7 tick 3840: 0.7000 -> 0.3000"), std::string::npos);
    EXPECT_NE(log.find("autoseq: sync: 2 end points written, 0 already right, 0 skipped"),
              std::string::npos);
    EXPECT_NE(log.find("autoseq: save: 1 end points put back after the save"), std::string::npos);
    EXPECT_NE(log.find("autoseq: save sync "), std::string::npos);
}

TEST_F(Autoseq, AfterTheSaveOnlyTheSameEndPointGetsItsValueBack) {
    struct {
        const char* what;
        // Runs between the start and end of the save. Moving the last event from 3840 to 3900
        // keeps the tree in order, and a list whose sequence was deleted can still be read, so
        // both show the 0.3 left in place.
        void (*during)(host_list* l);
        float after;
    } cases[] = {
        {"untouched", [](host_list*) {}, 0.7f},
        {"moved later by the user", [](host_list* l) { const_cast<automate_event&>(*l->tree.rbegin()).tick = 3900; }, 0.3f},
        {"its sequence deleted", [](host_list*) { W().seqs.erase(W().seqs.begin()); }, 0.3f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        W().seqs = {W().seq};
        host_list* l = W().list(W().seq, track);
        l->tree.clear();
        l->tree.insert(auto_ev(3840, 257, 7, 0.7f));
        autoseq_note(track, 7, 0, 0.3f);
        autoseq_save_begin();
        ASSERT_FLOAT_EQ(lane(l, 257, 7).back().value, 0.3f);
        c.during(l);
        autoseq_save_end();
        EXPECT_FLOAT_EQ(lane(l, 257, 7).back().value, c.after);
    }
}

TEST_F(Autoseq, ConcurrentWritersNeverMixTwoEntriesInOneSlot) {
    // Each writer owns one (track, param, fx) and a value range; deletions keep freeing slots to
    // race over. A reader taking a stable version must see one writer's fields, never a mix.
    constexpr int k_writers = 4, k_rounds = 3000;
    uint64_t tracks[k_writers];
    for (int i = 0; i < k_writers; i++) tracks[i] = W().new_track(program, "T");
    std::atomic<int> running{k_writers}, mixed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < k_writers; i++)
        threads.emplace_back([&, i] {
            for (int r = 0; r < k_rounds; r++) {
                // Every field is derived from i, so a mix can be recognised: writer 2 uses
                // parameter 102, effect 0x1002 and a rest of 2.5. The 2.25 passed to the next call
                // truncates to 2 as well.
                autoseq_set(tracks[i], 100 + i, 0, 0x1000 + i, 0, (float)i + 0.5f);
                autoseq_fxset_hook(0x1000 + i, 12, (float)i + 0.25f);
                if (r % 3 == 2) autoseq_dtor_hook(tracks[i]);
            }
            running--;
        });
    threads.emplace_back([&] {
        rest_registry* reg = autoseq_registry();
        while (running.load()) {
            for (int s = 0; s < k_rest_slots; s++) {
                rest_entry& e = reg->slot[s];
                // An odd version means a write is under way. The fields count when the version is
                // even and unchanged after they were read; otherwise, or when the slot is empty,
                // the reader moves on.
                const uint32_t v = e.version.load();
                const uint64_t t = e.track.load();
                const uint32_t p = e.param.load();
                const uint64_t fx = e.fx.load();
                const float rest = e.rest.load();
                if ((v & 1) || e.version.load() != v || !t) continue;
                int who = -1;
                for (int i = 0; i < k_writers; i++)
                    if (tracks[i] == t) who = i;
                if (who < 0 || p != 100u + who || fx != 0x1000u + who || (int)rest != who) mixed++;
            }
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mixed.load(), 0);
    // Afterwards each (track, param) is held at most once.
    rest_registry* reg = autoseq_registry();
    for (int i = 0; i < k_writers; i++) {
        // Zero is fine too: the last round, r = 2999, has remainder 2 and ends with a deletion.
        // Two would mean that racing writers stored the same pair twice.
        int held = 0;
        for (int s = 0; s < k_rest_slots; s++)
            held += reg->slot[s].track.load() == tracks[i] && reg->slot[s].param.load() == 100u + i;
        EXPECT_LE(held, 1) << i;
    }
}

TEST_F(Autoseq, SaveOffTheMainThreadWritesNothing) {
    host_list* l = W().list(W().seq, track);
    l->tree.insert(auto_ev(3840, 257, 7, 0.7f));
    autoseq_note(track, 7, 0, 0.3f);
    // Both halves of the save run on the other thread: the first must not write the 0.3, and the
    // second must find nothing to put back.
    std::thread([] {
        autoseq_save_begin();
        autoseq_save_end();
    }).join();
    EXPECT_FLOAT_EQ(lane(l, 257, 7).back().value, 0.7f);
    EXPECT_NE(log_text().find("autoseq: save not on the message thread -- no sync"),
              std::string::npos);
    EXPECT_EQ(log_text().find("put back"), std::string::npos);
}

// Three restores in a row, each starting from what the last one left. Leaving a curve for a state
// without one writes the rest of 0.4 to the host and clears the curve mark, on which the next
// restore depends.
TEST_F(Autoseq, RestoreAppliesTheRestWhereTheNewSequenceHasNoCurve) {
    host_list* with = W().list(W().seq, track);
    with->tree.insert(auto_ev(960, 257, 7, 0.9f));
    autoseq_note(track, 7, 0, 0.4f); // curve here
    host_list empty_state{};
    EXPECT_EQ(autoseq_restore_hook(restore_object(track, &empty_state), 0), 0x77u);
    EXPECT_EQ(W().calls.back(), "direct t=257 p=7 v=0.400000");
    EXPECT_EQ(autoseq_volume_curve_here(track), 0);
    // Between two sequences without curves the live volume becomes the rest.
    putf(program + 2424, 0.65f);
    // Remembered so that the two restores below can be shown to make no further host call.
    const size_t calls = W().calls.size();
    autoseq_restore_hook(restore_object(track, &empty_state), 0);
    EXPECT_EQ(W().calls.size(), calls);
    EXPECT_FLOAT_EQ(rest_of(track), 0.65f);
    // A state with a curve marks the lane present and writes nothing.
    auto it = with->tree.begin();
    // The list's nodes are given by their start address; the event lies 32 bytes in, behind the
    // tree node's header.
    with->nodes.push_back(addr(&*it) - 32);
    autoseq_restore_hook(restore_object(track, with), 0);
    EXPECT_EQ(autoseq_volume_curve_here(track), 1);
    EXPECT_EQ(W().calls.size(), calls);
    EXPECT_EQ(g_restores.load(), 3);
}

TEST_F(Autoseq, RestoreGuardSkipsStaleObjects) {
    const uint64_t r = restore_object(track, nullptr);
    const uint64_t o = W().block(64);
    *reinterpret_cast<uint8_t*>(o + 27) = 1;
    put64(r + 400, o);
    const uint64_t obj = W().block(1200); // A points 736 bytes into it
    put64(*reinterpret_cast<uint64_t*>(r + 416) + 16, obj + 736);
    EXPECT_EQ(autoseq_restore_hook(r, 0), 0u);
    EXPECT_EQ(g_restores.load(), 0);
    EXPECT_EQ(cpguard_skips(), 1);
    // Reading the skip count also resets it.
    EXPECT_EQ(cpguard_skips(), 0);
    put64(obj, W().h.base + autoseq_off::guard_vt_b);
    put64(obj + 880, W().h.base + autoseq_off::guard_vt_b2);
    EXPECT_EQ(autoseq_restore_hook(r, 0), 0x77u); // the event-list pointer is null: safe
    EXPECT_EQ(g_restores.load(), 1);
}

// An effect change finds its entry by the effect address and the parameter's low byte: 12 matches
// 0x600c, 11 does not, yet both calls are passed on. A volume step moves the rest when its old
// value equals the rest exactly, so 0.4 is ignored and 0.5 leads to 0.9.
TEST_F(Autoseq, HandChangesAndVolumeStepsMoveRestsWithoutACurve) {
    autoseq_set(track, 0x600c, 0, 0xabc, 0, 0.1f);
    autoseq_set(track, 7, 0, 0, 0, 0.5f);
    autoseq_fxset_hook(0xabc, 12, 0.8f);
    autoseq_fxset_hook(0xabc, 11, 0.3f);
    EXPECT_EQ(g_fxsets.load(), 2);
    EXPECT_FLOAT_EQ(rest_of(track, 0x600c), 0.8f);
    autoseq_volume_step(track, 0.4f, 0.9f); // not the rest's bit pattern
    EXPECT_FLOAT_EQ(rest_of(track), 0.5f);
    autoseq_volume_step(track, 0.5f, 0.9f);
    EXPECT_FLOAT_EQ(rest_of(track), 0.9f);
    EXPECT_EQ(autoseq_volume_curve_here(track), 0);
    EXPECT_EQ(autoseq_volume_curve_here(0), -1);
    autoseq_test_reset();
    float r;
    EXPECT_EQ(autoseq_rest(track, 7, &r), 0);
}

} // namespace
