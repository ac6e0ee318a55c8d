// Parameter writes and the erase dialog through the fake UI thread, and the selected-pad
// accessors over the fake program.
#include "core/context.h"
#include "core/hostcall.h"
#include "core/log.h"
#include "core/undo.h"
#include "eqfix.h"
#include "testenv.h"
#include <cstring>
#include <gtest/gtest.h>

namespace {

void put32(uint64_t at, uint32_t v) { memcpy(reinterpret_cast<void*>(at), &v, 4); }

struct EqPost : ::testing::Test {
    test_root root;
    void SetUp() override {
        world();
        world_reset();
        eq_reset_for_test();
        log_clear();
    }
};

TEST_F(EqPost, BurstOfWritesToOneIdGivesOneJobWithTheLastValue) {
    for (int i = 1; i <= 5; i++) eq_set_post(617, i * 0.1f);
    EXPECT_EQ(pending_jobs(), 1);
    EXPECT_EQ(run_jobs(), 1);
    ASSERT_EQ(g_sets.size(), 1u);
    EXPECT_EQ(g_sets[0].setter, world().setter);
    EXPECT_EQ(g_sets[0].id, 617);
    EXPECT_FLOAT_EQ(g_sets[0].value, 0.5f);
    // Inside one undo group named after the parameter and the pad.
    ASSERT_EQ(g_undo_names.size(), 1u);
    char want[32];
    undo_name(want, sizeof want, "EQ Low", "A01");
    EXPECT_EQ(g_undo_names[0], want);
    EXPECT_EQ(g_undo_ends, 1);
    // The next write posts again.
    eq_set_post(617, 0.2f);
    EXPECT_EQ(pending_jobs(), 1);
}

TEST_F(EqPost, UndoNamesPerIdAndPlainWritesOtherwise) {
    const struct {
        int id;
        const char* label; // null: no group
    } cases[] = {{612, "Stereo"}, {613, "EQ High X"}, {614, "EQ Low X"}, {618, "EQ Mid"},
                 {619, "EQ High"}, {514, nullptr}};
    put32(world().context + eq_off::context_pad, 37); // C06
    for (const auto& c : cases) {
        g_undo_names.clear();
        g_sets.clear();
        eq_set_post(c.id, 0.25f);
        run_jobs();
        ASSERT_EQ(g_sets.size(), 1u) << c.id;
        EXPECT_EQ(g_sets[0].id, c.id);
        if (!c.label) {
            EXPECT_TRUE(g_undo_names.empty());
            continue;
        }
        char want[32];
        undo_name(want, sizeof want, c.label, "C06");
        ASSERT_EQ(g_undo_names.size(), 1u) << c.id;
        EXPECT_EQ(g_undo_names[0], want);
    }
    // No valid pad: a plain write.
    put32(world().context + eq_off::context_pad, (uint32_t)-1);
    g_undo_names.clear();
    eq_set_post(618, 0.75f);
    run_jobs();
    EXPECT_TRUE(g_undo_names.empty());
    EXPECT_FLOAT_EQ(g_sets.back().value, 0.75f);
}

// Entries are freed when their job takes them: any number of distinct ids goes through as long
// as jobs run between them; only a 17th pending write is dropped, and told.
TEST_F(EqPost, SixteenPendingWritesAtMostAndADropIsLogged) {
    for (int i = 0; i < 17; i++) {
        eq_set_post(1000 + i, (float)i);
        run_jobs();
    }
    ASSERT_EQ(g_sets.size(), 17u);
    for (int i = 0; i < 17; i++) EXPECT_EQ(g_sets[i].id, 1000 + i);
    EXPECT_EQ(log_text().find("eq: set queue full"), std::string::npos);

    g_sets.clear();
    for (int i = 0; i < 17; i++) eq_set_post(2000 + i, (float)i);
    eq_set_post(2003, 9.0f); // a pending (id, pad) still takes a new value
    EXPECT_EQ(pending_jobs(), 1);
    run_jobs();
    ASSERT_EQ(g_sets.size(), 16u);
    for (int i = 0; i < 16; i++) EXPECT_EQ(g_sets[i].id, 2000 + i);
    EXPECT_FLOAT_EQ(g_sets[3].value, 9.0f);
    EXPECT_NE(log_text().find("eq: set queue full -- id 2016 dropped\n"), std::string::npos);
}

// A write belongs to the pad selected when it was made: the host's setter writes to the pad
// selected when the job runs, so a write whose pad is no longer selected is not made.
TEST_F(EqPost, AWriteForAPadNoLongerSelectedIsNotMade) {
    put32(world().context + eq_off::context_pad, 2);
    eq_set_post(617, 0.25f);
    put32(world().context + eq_off::context_pad, 5);
    eq_set_post(617, 0.75f); // the same id for the new pad is an entry of its own
    run_jobs();
    ASSERT_EQ(g_sets.size(), 1u);
    EXPECT_FLOAT_EQ(g_sets[0].value, 0.75f);
    EXPECT_NE(log_text().find("eq: pad changed (2 -> 5) -- id 617 not written\n"),
              std::string::npos);
}

TEST_F(EqPost, EraseDialogNamesTheParametersOnceAndOverridesTailNames) {
    eq_erase_post(618);
    eq_erase_post(1178);
    EXPECT_EQ(pending_jobs(), 2);
    run_jobs();
    ASSERT_EQ(g_erase_dialogs.size(), 2u);
    EXPECT_EQ(g_erase_dialogs[0].first, world().eraser + 8);
    EXPECT_EQ(g_erase_dialogs[0].second, 618);
    EXPECT_EQ(g_erase_dialogs[1].second, 1178);
    ASSERT_EQ(g_erase_titles.size(), 2u);
    EXPECT_EQ(g_erase_titles[0], "Unknown");
    EXPECT_EQ(g_erase_titles[1], "Tail Length");
    const struct {
        int id;
        const char* name;
    } names[] = {{617, "EQ Low"},   {618, "EQ Mid"},    {619, "EQ High"},
                 {614, "EQ Low X"}, {613, "EQ High X"}, {612, "Stereo"}};
    for (const auto& n : names) {
        ASSERT_NE(table_name(n.id), nullptr) << n.id;
        EXPECT_STREQ(table_name(n.id), n.name);
    }
    EXPECT_EQ(table_name(1178), nullptr);
    // Named once per process: a later dialog leaves the table alone.
    memset(const_cast<char*>(table_name(617)), 'x', 2);
    eq_erase_post(1182);
    run_jobs();
    EXPECT_EQ(g_erase_titles.back(), "Tail Start");
    EXPECT_EQ(std::string(table_name(617)).substr(0, 2), "xx");
    EXPECT_NE(log_text().find("eq: erase dialog id 618\n"), std::string::npos);
    EXPECT_NE(log_text().find("eq: erase dialog id 1178\n"), std::string::npos);
    // The host's assign through the redirect passes its own text when no override is set.
    host_string s{};
    eq_eunknown_hook(&s, "Unknown", 0, 0, 0, 0, 0, 0);
    EXPECT_STREQ(s.text, "Unknown");
}

TEST_F(EqPost, NotReadyWithoutTheSetter) {
    // The finder keeps objects in slots; a model without the setter is the null case.
    const uint64_t keep = context_slot(CO_SETTER);
    ASSERT_EQ(keep, world().setter);
    context_test_reset(world().base);
    eq_set_post(617, 0.5f);
    EXPECT_EQ(pending_jobs(), 0);
    EXPECT_NE(log_text().find("eq: not ready\n"), std::string::npos);
    EXPECT_EQ(eq_current_program(), 0u);
    EXPECT_EQ(eq_current_params(), 0u);
    context_finder_pass();
    EXPECT_EQ(context_setter_object(), keep);
}

TEST_F(EqPost, SelectedPadAccessors) {
    const eq_world& w = world();
    EXPECT_EQ(eq_current_program(), w.program);
    const struct {
        int32_t selected, n;
        uint64_t want;
    } cases[] = {{0, -1, w.instr[0]}, {3, -1, w.instr[3]}, {4, -1, 0},  {-1, -1, 0},
                 {0, 2, w.instr[2]},  {0, 4, 0},           {9, 1, w.instr[1]}};
    for (const auto& c : cases) {
        put32(w.context + eq_off::context_pad, (uint32_t)c.selected);
        EXPECT_EQ(eq_pad_instr(c.n), c.want) << c.selected << " " << c.n;
    }
    put32(w.context + eq_off::context_pad, 2);
    EXPECT_EQ(eq_current_instr(), w.instr[2]);
    EXPECT_EQ(eq_current_params(), w.params[2]);
    eq_dump();
    EXPECT_NE(log_text().find("eq: id 617 = 0.3750\n"), std::string::npos);
    EXPECT_NE(log_text().find("eq: id 514 = 0.0000\n"), std::string::npos);
    put32(w.context + eq_off::context_pad, 77);
    eq_dump();
    EXPECT_NE(log_text().find("eq: no params\n"), std::string::npos);
}

} // namespace
