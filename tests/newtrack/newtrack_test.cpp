// Drum-track edits against the fake host: default-name renumbering, create, duplicate, delete,
// move, the load fixes, and the undo-group redo ring.
#include "fixture.h"

#include "tracks/newtrack.h"
#include "tracks/newtrack_mod.h"
#include "tracks/undogrp.h"

using svec = std::vector<std::string>;

TEST_F(nt_fixture, renumber_keeps_default_names_in_order_and_leaves_others) {
    struct row {
        svec before, after;
    } rows[] = {
        // Deleting the second of Track 1, Track 2, Track 3, Kick leaves these.
        {{"Track 1", "Track 3", "Kick"}, {"Track 1", "Track 2", "Kick"}},
        // A ring: parked as "Track 0" once, both end on their own positions' names.
        {{"Track 2", "Track 1"}, {"Track 1", "Track 2"}},
        // Five digits, a leading zero, a bad suffix: never touched.
        {{"Track 12345", "Track 07", "Track 5-", "Track 9-x"},
         {"Track 12345", "Track 07", "Track 5-", "Track 9-x"}},
        // A dashed copy name is a default name too.
        {{"Track 1", "Track 1-2"}, {"Track 1", "Track 2"}},
    };
    for (const row& r : rows) {
        tracks.clear();
        for (const auto& n : r.before) add_track(n);
        newtrack_renumber(g.target);
        EXPECT_EQ(names(), r.after);
    }
    EXPECT_NE(log_text().find("newtrack: renumber ring, track 1 parked"), std::string::npos);
    EXPECT_GT(g.rekeys, 0);
}

TEST_F(nt_fixture, create_stops_at_sixteen_in_one_group) {
    add_track("Track 1");
    set_current(tracks[0]);
    EXPECT_EQ(newtrack_create(20), 16);
    ASSERT_EQ(tracks.size(), 16u);
    EXPECT_EQ(g.groups, svec{"New\xc2\xa0Tracks\nT02-T16 "});
    EXPECT_EQ(name_of(tracks[15]), "Track 16");
    EXPECT_EQ(get32(get64(g.target + 96) + 456), 0u);        // the group is closed
    // Fifteen new tracks noted for redo in one slot.
    redo_fix_slot s{};
    ASSERT_EQ(newtrack_redo_slot(0, &s), 0);
    EXPECT_EQ(s.group, g.last_group);
    EXPECT_EQ(s.entries, 15);
    // At the limit, nothing more.
    EXPECT_EQ(newtrack_create(15), 16);
    EXPECT_EQ(newtrack_dup(0, 0), -1);
    EXPECT_NE(log_text().find("newtrack: dup track 1 of 16 refused"), std::string::npos);
}

TEST_F(nt_fixture, create_unmutes_and_names_the_copy_and_stops_on_host_refusal) {
    const uint64_t a = add_track("Track 1");
    put32(program_of(a) + 240, 1); // the program is muted
    put32(a + 648, 1);             // and the track
    set_current(a);
    EXPECT_EQ(newtrack_create(1), 2);
    const uint64_t b = tracks[1];
    EXPECT_EQ(name_of(b), "Track 2");
    EXPECT_EQ(get32(program_of(b) + 160 + 80), 0u); // mute property set to 0
    EXPECT_EQ(get32(b + 648), 0u);                  // parameter 256 to 0.0
    EXPECT_EQ(g.groups, svec{"New\xc2\xa0Track\xc2\xa0T02 "});
    EXPECT_EQ(g.dropped, svec{"Track 2"});
    g.refuse_dup = 1;
    EXPECT_EQ(newtrack_create(3), 2);
    EXPECT_EQ(get32(get64(g.target + 96) + 456), 0u);
}

TEST_F(nt_fixture, dup_copies_pad_names_of_used_pads_and_renumbers) {
    add_track("Track 1");
    add_track("Kick");
    add_track("Track 3");
    put32(program_of(tracks[1]) + 0x3000 + 4 * 5, 1);
    put32(program_of(tracks[1]) + 0x3000 + 4 * 9, 1);
    set_current(tracks[1]);
    EXPECT_EQ(newtrack_dup(1, 1), 2);
    EXPECT_EQ(names(), (svec{"Track 1", "Kick", "Track 3", "Track 4"}));
    EXPECT_EQ(g.copied, svec{"Kick>Track 3:2"});
    EXPECT_NE(log_text().find("newtrack: dup track 2 -> 3 (clips 1 events 0), r 0, tracks 3 -> 4"),
              std::string::npos);
    // A dialog showing refuses.
    g.question = 1;
    EXPECT_EQ(newtrack_dup(0, 0), -1);
    EXPECT_NE(log_text().find("newtrack: a dialog is open -- no dup"), std::string::npos);
}

// Pad names are kept under names of at most 63 bytes; a longer one cut to 63 would be another's.
TEST_F(nt_fixture, dup_of_a_64_character_name_copies_no_pad_names) {
    const std::string cut(63, 'K');
    add_track(cut);
    add_track(cut + "-longer");
    put32(program_of(tracks[1]) + 0x3000 + 4 * 5, 1);
    set_current(tracks[1]);
    EXPECT_EQ(newtrack_dup(1, 0), 2);
    EXPECT_EQ(tracks.size(), 3u);
    EXPECT_TRUE(g.copied.empty());
    // a name of exactly 63 bytes still has its pad names copied
    set_current(tracks[0]);
    EXPECT_EQ(newtrack_dup(0, 0), 1);
    EXPECT_EQ(g.copied.size(), 1u);
}

TEST_F(nt_fixture, dup_post_packs_and_runs_once_with_the_last_value) {
    add_track("Track 1");
    add_track("Track 2");
    newtrack_dup_post(0, 0, 0);
    newtrack_dup_post(1, 1, 1);
    run_jobs();
    EXPECT_EQ(tracks.size(), 3u);
    EXPECT_NE(log_text().find("newtrack: dup track 2 -> 3 (clips 1 events 1)"), std::string::npos);
}

TEST_F(nt_fixture, delete_checks_in_order_and_renumbers_after) {
    add_track("Track 1");
    EXPECT_EQ(newtrack_delete_check(0), 1);
    add_track("Track 2");
    add_track("Track 3");
    add_track("Kick");
    EXPECT_EQ(newtrack_delete_check(4), 3);
    const uint64_t timeline = get64(get64(g.target + 80) + 1936);
    put32(timeline + 136, 1);
    EXPECT_EQ(newtrack_delete_check(1), 2);
    put32(timeline + 136, 0);
    put32(tracks[1] + 3008, 1);
    EXPECT_EQ(newtrack_delete_check(1), 3);
    put32(tracks[1] + 3008, 0);
    // a Sequencer slot holding another object is no Sequencer
    const uint64_t seq = get64(g.target + 80);
    put64(seq, h.base + 0x100);
    EXPECT_EQ(newtrack_delete_check(1), 3);
    EXPECT_NE(log_text().find("newtrack: playing (or no timeline (nil)) -- no delete"),
              std::string::npos);
    put64(seq, h.base + nt_off::sequencer_vt);
    // the index vector's buffer comes from the host's operator new and goes back to it
    static std::vector<void*> news, deletes;
    news.clear();
    deletes.clear();
    g_hc.op_new = [](size_t n) -> void* { news.push_back(malloc(n)); return news.back(); };
    g_hc.op_delete = [](void* p, size_t) { deletes.push_back(p); free(p); };
    newtrack_delete_post(1);
    run_jobs();
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(g.delete_buffer, (uint64_t)news[0]);
    EXPECT_EQ(deletes, news);
    EXPECT_EQ(names(), (svec{"Track 1", "Track 2", "Kick"}));
    EXPECT_EQ(g.groups.back(), "Delete\xc2\xa0Track\nT02 ");
    // a host that moves the buffer out of the vector frees it itself
    g.delete_moves = 1;
    add_track("Snare");
    newtrack_delete_post(3);
    run_jobs();
    EXPECT_EQ(names(), (svec{"Track 1", "Track 2", "Kick"}));
    EXPECT_EQ(news.size(), 2u);
    EXPECT_EQ(deletes.size(), 1u);
    free(news[1]);
    hostcall_init(h.base);
    // Without the owner guard nothing is deleted.
    newtrack_test_start(h.base, 0);
    EXPECT_EQ(newtrack_delete(1), 3);
    EXPECT_NE(log_text().find("newtrack: no owner guard -- no delete"), std::string::npos);
}

TEST_F(nt_fixture, move_swaps_neighbours_and_refuses_at_the_ends) {
    add_track("Track 1");
    add_track("Snare");
    set_current(tracks[0]);
    newtrack_move(-1);
    EXPECT_EQ(g.popups, svec{"Move Track|First Track"});
    EXPECT_TRUE(g.groups.empty());
    newtrack_move_post(1);
    run_jobs();
    EXPECT_EQ(names(), (svec{"Snare", "Track 2"}));
    EXPECT_EQ(g.popups.back(), "Swap Tracks|T01 Track 1 <> T02 Snare");
    newtrack_move(1);
    EXPECT_EQ(g.popups.back(), "Move Track|Last Track");
}

TEST_F(nt_fixture, insert_after_puts_the_new_track_behind_the_index) {
    add_track("Track 1");
    add_track("Track 2");
    add_track("Track 3");
    set_current(tracks[2]);
    EXPECT_EQ(newtrack_insert_after(0), 1);
    EXPECT_EQ(names(), (svec{"Track 1", "Track 2", "Track 3", "Track 4"}));
    EXPECT_EQ(name_of(tracks[0]), "Track 1");
}

TEST_F(nt_fixture, load_makes_names_unique_and_sets_loop_flags) {
    add_track("Kick");
    add_track("Kick");
    add_track("Kick");
    newtrack_unique_names();
    EXPECT_EQ(names(), (svec{"Kick", "Kick-2", "Kick-3"}));
    EXPECT_EQ(g.props, (svec{"Kick-2", "Kick-3"}));
    EXPECT_GT(g.seen, 0);
    // A layer on pad 3 of the second track; the first track is never touched.
    for (uint64_t t : {tracks[0], tracks[1]}) {
        const uint64_t pad = pad_of(t, 3);
        const uint64_t layer = blk(2864);
        put64(pad + 8936, layer);
        put64(pad + 8944, layer + 2864);
    }
    g.bools.clear();
    newtrack_loop_fix();
    const uint64_t layer = get64(pad_of(tracks[1], 3) + 8936);
    ASSERT_EQ(g.bools.size(), 1u);
    EXPECT_EQ(g.bools[0].first, layer + 1680);
    EXPECT_NE(log_text().find("newtrack: load: track 2: LOOP flag set on 1 pads, loop mode kept on 0"),
              std::string::npos);
    newtrack_loop_fix(); // the flag is set now
    EXPECT_EQ(g.bools.size(), 1u);
}

// The redo ring: slots per group, round-robin reuse, freed on changed tracks, cleared on load.
TEST_F(nt_fixture, redo_ring_keeps_one_slot_per_group) {
    add_track("Track 1");
    const uint64_t history = get64(g.target + 96);
    uint64_t groups[9];
    for (int i = 0; i < 9; i++) {
        const uint64_t t = add_track("Track " + std::to_string(i + 2), 0x00aaff);
        undo_group_guard gd = newtrack_group_open(history, "New Track", "T02");
        newtrack_redo_note(t, nullptr);
        newtrack_group_close(&gd);
        groups[i] = g.last_group;
    }
    redo_fix_slot s{};
    newtrack_redo_slot(0, &s);
    EXPECT_EQ(s.group, groups[8]); // the ninth edit took the first slot
    g.colour_sets.clear();
    newtrack_history(groups[0], 1); // overwritten: nothing
    EXPECT_TRUE(g.colour_sets.empty());
    newtrack_history(groups[8], 0); // undo does nothing
    EXPECT_TRUE(g.colour_sets.empty());
    put32(tracks[9] + 2904, 0xff000000u); // the host's redo brought the track back uncoloured
    newtrack_history(groups[8], 1);
    EXPECT_EQ(g.colour_sets, std::vector<uint32_t>{0x00aaffu});
    // A renamed track: nothing applied and the slot is freed.
    put_name(tracks[8] + 2080, "Renamed");
    g.colour_sets.clear();
    newtrack_history(groups[7], 1);
    EXPECT_TRUE(g.colour_sets.empty());
    newtrack_redo_slot(7, &s);
    EXPECT_EQ(s.group, 0u);
    EXPECT_NE(log_text().find("not the same tracks (10, kept 9) -- no fix"), std::string::npos);
    // A project load clears all.
    newtrack_history(0, -1);
    newtrack_history(groups[8], 1);
    EXPECT_TRUE(g.colour_sets.empty());
}

TEST_F(nt_fixture, nested_groups_snapshot_only_at_the_outer_close) {
    add_track("Track 1");
    const uint64_t history = get64(g.target + 96);
    undo_group_guard outer = newtrack_group_open(history, "Extract", "T02");
    set_current(tracks[0]);
    EXPECT_EQ(newtrack_create(1), 2); // opens and closes its own group inside
    EXPECT_EQ(newtrack_pending_count(), 1);
    const uint64_t mask[2] = {1u << 4, 0};
    newtrack_redo_note(tracks[1], mask);
    EXPECT_EQ(newtrack_pending_count(), 1);
    newtrack_group_close(&outer);
    EXPECT_EQ(newtrack_pending_count(), 0);
    redo_fix_slot s{};
    newtrack_redo_slot(0, &s);
    EXPECT_EQ(s.entries, 1);
    EXPECT_EQ(s.entry[0].position, 1);
    EXPECT_EQ(s.entry[0].mask[0], 1u << 4);
    // Redo switches the noted pad from Master to Track again.
    newtrack_history(s.group, 1);
    EXPECT_EQ((int32_t)get32(pad_of(tracks[1], 4) + 1264), 0);
    EXPECT_EQ((int32_t)get32(pad_of(tracks[1], 5) + 1264), 2);
}
