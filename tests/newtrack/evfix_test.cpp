// The Explode event fix: the event-removal commands of an Explode group that target the new
// tracks' event lists have their removed-event sets emptied at the first run and on a redo of the
// same step, walked two composites deep; a changed command list is left alone.
#include "fixture.h"
#include "tracks/newtrack.h"
#include "tracks/newtrack_mod.h"
#include "tracks/undogrp.h"

#include <string>
#include <vector>

namespace {

uint64_t g_track_list_of = 0, g_list = 0, g_group = 0;
std::vector<uint64_t> g_erased; // the set objects the host's tree erase was given
uint64_t f_list(uint64_t, uint64_t track, uint32_t) { return track == g_track_list_of ? g_list : 0; }
void f_erase(uint64_t tree, uint64_t root) {
    EXPECT_EQ(get64(tree + 16), root);
    g_erased.push_back(tree);
}

// A composite command holding the given commands.
uint64_t composite(const fake_host& h, std::vector<uint64_t> cmds) {
    const uint64_t c = blk(256), v = blk(16 * (cmds.size() + 1));
    put64(c, h.base + nt_off::composite_vt);
    for (size_t i = 0; i < cmds.size(); i++) put64(v + 16 * i, cmds[i]);
    put64(c + 104, v);
    put64(c + 112, v + 16 * cmds.size());
    return c;
}
// An event-removal command on a list with a set of n removed events (0: an empty set).
uint64_t removal(const fake_host& h, uint64_t list, uint64_t n) {
    const uint64_t r = blk(256);
    put64(r, h.base + nt_off::removal_vt);
    put64(r + 120, list);
    put64(r + 144, n ? blk(64) : 0);
    put64(r + 152, n ? blk(64) : r + 136);
    put64(r + 160, n ? blk(64) : r + 136);
    put64(r + 168, n);
    return r;
}
void refill(uint64_t r, uint64_t n) {
    put64(r + 144, blk(64));
    put64(r + 152, blk(64));
    put64(r + 160, blk(64));
    put64(r + 168, n);
}
bool emptied(uint64_t r) {
    return get64(r + 144) == 0 && get64(r + 152) == r + 136 && get64(r + 160) == r + 136 &&
           get64(r + 168) == 0;
}

} // namespace

TEST_F(nt_fixture, explode_event_fix_first_run_redo_and_a_changed_step) {
    add_track("Track 1");
    const uint64_t made = add_track("Track 2");
    const uint64_t seq = blk(64), arr = blk(8);
    put64(arr, seq);
    put64(g.project + 4688, arr);
    put32(g.project + 4700, 1);
    g_track_list_of = made;
    g_list = blk(256);
    g_erased.clear();
    fakehost_fn(h, nt_off::event_list, f_list);
    fakehost_fn(h, nt_off::tree_erase, f_erase);
    // ours at depth 0, 1 and 2; ours at depth 3 (not entered); another list's
    const uint64_t r0 = removal(h, g_list, 3), r1 = removal(h, g_list, 2),
                   r2 = removal(h, g_list, 1), r3 = removal(h, g_list, 5),
                   other = removal(h, blk(256), 4), none = removal(h, g_list, 0);
    const uint64_t c3 = composite(h, {r3});
    const uint64_t c2 = composite(h, {r2, c3});
    const uint64_t c1 = composite(h, {r1, c2});
    g_group = composite(h, {other, r0, none, c1});
    nt_services svc = g_nt_svc;
    svc.last_group = [](uint64_t) { return g_group; };
    newtrack_set_services_for_test(&svc);
    const uint64_t history = get64(g.target + 96);
    undo_group_guard gd = newtrack_group_open(history, "Explode", "T01");
    newtrack_redo_note(made, nullptr);
    newtrack_redo_evfix();
    newtrack_group_close(&gd);
    char line[160];
    snprintf(line, sizeof line,
             "newtrack: first run of Explode group %p: 1 list(s), 6 replaced event(s) out of "
             "REMOVE\n",
             (void*)g_group);
    EXPECT_NE(log_text().find(line), std::string::npos) << log_text();
    EXPECT_EQ(g_erased, (std::vector<uint64_t>{r0 + 128, r1 + 128, r2 + 128}));
    for (uint64_t r : {r0, r1, r2}) EXPECT_TRUE(emptied(r));
    EXPECT_EQ(get64(r3 + 168), 5u);
    EXPECT_EQ(get64(other + 168), 4u);
    // the host's redo removes the events again: the same step, emptied again
    for (uint64_t r : {r0, r1, r2}) refill(r, 2);
    g_erased.clear();
    log_clear();
    newtrack_history(g_group, 1);
    snprintf(line, sizeof line,
             "newtrack: redo of Explode group %p: 1 list(s), 6 replaced event(s) out of REMOVE\n",
             (void*)g_group);
    EXPECT_NE(log_text().find(line), std::string::npos) << log_text();
    EXPECT_EQ(g_erased.size(), 3u);
    // a redo whose group holds another command list: colours and pads only, the sets untouched
    for (uint64_t r : {r0, r1, r2}) refill(r, 2);
    const uint64_t v = get64(g_group + 104);
    const uint64_t longer = blk(16 * 5);
    memcpy(reinterpret_cast<void*>(longer), reinterpret_cast<const void*>(v), 16 * 4);
    put64(longer + 16 * 4, removal(h, g_list, 1));
    put64(g_group + 104, longer);
    put64(g_group + 112, longer + 16 * 5);
    g_erased.clear();
    log_clear();
    newtrack_history(g_group, 1);
    snprintf(line, sizeof line,
             "newtrack: redo of group %p: not the same Explode step -- no REMOVE fix\n",
             (void*)g_group);
    EXPECT_NE(log_text().find(line), std::string::npos) << log_text();
    EXPECT_NE(log_text().find("colour of 1 track(s) again"), std::string::npos);
    EXPECT_TRUE(g_erased.empty());
    EXPECT_EQ(get64(r0 + 168), 2u);
    // the step is no Explode step for this slot any more, even with the old list back
    put64(g_group + 104, v);
    put64(g_group + 112, v + 16 * 4);
    log_clear();
    newtrack_history(g_group, 1);
    EXPECT_EQ(log_text().find("Explode"), std::string::npos) << log_text();
    EXPECT_TRUE(g_erased.empty());
}
