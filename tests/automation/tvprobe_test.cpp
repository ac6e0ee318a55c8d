// Track View probes: off without debug mode, the erase's bar range through the host's predicate
// erase inside one undo group, and its usage line.
#include "fakeui.h"
#include "core/hostcall.h"
#include "stepedit/tvprobe.h"
#include "testenv.h"
#include "world.h"

#include <gtest/gtest.h>

namespace {

// Laid out like libstdc++'s std::function: 16 bytes of storage for the callable, then the manager
// and the invoker. The invoker takes the address of the storage and the address of the event.
struct predicate {
    uint64_t data[2];
    void* manager;
    bool (*invoker)(const void*, const void*);
};
std::vector<std::string> g_log;
// The event list starts 1672 bytes into the clip, so the caller has to pass the list's address
// less 1672. Each event is put to the predicate, and erase() hands back the next iterator because
// the erased one is no longer valid.
void f_erase(uint64_t, uint64_t clip, const predicate* p, const host_string* name) {
    g_log.push_back(std::string("erase ") + name->text);
    auto* l = reinterpret_cast<host_list*>(clip + 1672);
    for (auto it = l->tree.begin(); it != l->tree.end();)
        it = p->invoker(p->data, &*it) ? l->tree.erase(it) : std::next(it);
}
host_undo_scope f_begin(uint64_t, const host_string* name, const host_string*) {
    g_log.push_back(std::string("begin ") + name->text);
    return {};
}
void f_end(host_undo_scope*) { g_log.push_back("end"); }

struct Tvprobe : ::testing::Test {
    test_root root;
    void SetUp() override {
        world_setup();
        fakehost_fn(W().h, tvprobe_off::predicate_erase, f_erase);
        fakehost_fn(W().h, tvprobe_off::undo_begin, f_begin);
        fakehost_fn(W().h, tvprobe_off::undo_end, f_end);
        g_log.clear();
        tvprobe_test_reset();
    }
    // Clearing the variable and the module's state keeps debug mode from leaking into the next
    // test, which may expect the probes to be off.
    void TearDown() override {
        unsetenv("BRINZO_DEBUG");
        tvprobe_test_reset();
        world_teardown();
    }
};

TEST_F(Tvprobe, OffWithoutDebugMode) {
    unsetenv("BRINZO_DEBUG");
    tvprobe_init(W().h.base);
    EXPECT_EQ(tvprobe_cmd("tvcount", 0, 0, 0, 1), 0);
    EXPECT_TRUE((fakeui_pending() == 0));
}

// Bars count from 1 and have 3840 ticks here, so bar 2 runs from 3840 up to but not including
// 7680. Mask 2 is bit 1, the second track. Its notes at 3840 and 7679 go; those at 3839 and 7680
// stay, and so does the automation event at 4000, which is in range but is no note.
TEST_F(Tvprobe, EraseTakesNotesOfTheMaskedTracksInTheBarRange) {
    setenv("BRINZO_DEBUG", "1", 1);
    tvprobe_init(W().h.base);
    const uint64_t p = W().new_program(0.5f);
    const uint64_t t1 = W().new_track(p, "A"), t2 = W().new_track(p, "B");
    put64(W().writer + 96, W().block(64)); // the writer's undo history
    for (uint64_t t : {t1, t2}) {
        host_list* l = W().list(W().seq, t);
        l->tree.insert(note_ev(3839, 36));
        l->tree.insert(note_ev(3840, 36));
        l->tree.insert(note_ev(7679, 36));
        l->tree.insert(note_ev(7680, 36));
        l->tree.insert(auto_ev(4000, 257, 7, 0.5f));
    }
    // An empty mask and a reversed bar range are still answered with 1, but they log the usage
    // line and post no job.
    EXPECT_EQ(tvprobe_cmd("tverase", 0, 1, 1, 4), 1);
    EXPECT_EQ(tvprobe_cmd("tverase", 2, 3, 2, 4), 1);
    EXPECT_TRUE((fakeui_pending() == 0));
    EXPECT_NE(log_text().find("tvprobe: tverase <track mask> <bar from> <bar to>"), std::string::npos);
    EXPECT_EQ(tvprobe_cmd("tverase", 2, 2, 2, 4), 1);
    W().run_ui();
    // The name holds a UTF-8 no-break space and ends in a plain space, and both must match. One
    // begin and one end around the erase make it a single undo step.
    EXPECT_EQ(g_log, (std::vector<std::string>{"begin Erase\xc2\xa0Tracks ", "erase Erase\xc2\xa0Tracks ", "end"}));
    EXPECT_EQ(W().list(W().seq, t1)->tree.size(), 5u);
    EXPECT_EQ(W().list(W().seq, t2)->tree.size(), 3u);
    const std::string log = log_text();
    EXPECT_NE(log.find("tvprobe: erase mask 0x2 bars 2-2 (ticks 3840-7680)"), std::string::npos);
    EXPECT_NE(log.find("tvprobe: erase track 2: 2 notes matched"), std::string::npos);
    // t2 and t3 count events by type: one automation event and four notes.
    EXPECT_NE(log.find("tvprobe: before track 2: 5 events, 4 notes; t2=1 t3=4"), std::string::npos);
    EXPECT_NE(log.find("tvprobe: after track 2: 3 events, 2 notes; t2=1 t3=2"), std::string::npos);
}

// Bar numbers from the command line can be any int: the ticks are logged whole.
TEST_F(Tvprobe, EraseLogsTheTicksOfAFarBar) {
    setenv("BRINZO_DEBUG", "1", 1);
    tvprobe_init(W().h.base);
    EXPECT_EQ(tvprobe_cmd("tverase", 5, 3, 999999, 4), 1);
    EXPECT_NE(log_text().find("tvprobe: erase mask 0x5 bars 3-999999 (ticks 7680-3839996160)"), std::string::npos)
        << log_text();
    // The largest int as a bar number: the range starts at 2147483646 * 3840, which needs 64-bit
    // arithmetic.
    EXPECT_EQ(tvprobe_cmd("tverase", 1, 2147483647, 2147483647, 4), 1);
    EXPECT_NE(log_text().find("(ticks 8246337200640-8246337204480)"), std::string::npos) << log_text();
    W().run_ui(); // the posted erase runs here, not in the next test's world
}

TEST_F(Tvprobe, EraseWithoutAnUndoHistoryTouchesNothingAndFarBarsKeepTheirTicks) {
    setenv("BRINZO_DEBUG", "1", 1);
    tvprobe_init(W().h.base);
    const uint64_t t1 = W().new_track(W().new_program(0.5f), "A");
    W().list(W().seq, t1)->tree.insert(note_ev(3840, 36));
    put64(W().writer + 96, 0);
    EXPECT_EQ(tvprobe_cmd("tverase", 1, 2, 2, 4), 1);
    W().run_ui();
    // Not even an undo group is opened, and the note at 3840 survives although bar 2 covers it.
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(W().list(W().seq, t1)->tree.size(), 1u);
    EXPECT_NE(log_text().find("tvprobe: no undo history on the writer -- no erase\n"), std::string::npos);
    // bars whose ticks pass 32 bits
    EXPECT_EQ(tvprobe_cmd("tverase", 1, 600000, 600001, 4), 1);
    EXPECT_NE(log_text().find("(ticks 2303996160-2304003840)"), std::string::npos);
}

} // namespace

