// Explode counts and the Dup To Submix notice, the Erase Pad question and Mute-mode erase,
// the Song screen extras and the track limit patches.
#include "fixture.h"

#include "core/patch.h"
#include "core/start.h"
#include "tracks/clearpad.h"
#include "tracks/explode.h"
#include "tracks/newtrack_mod.h"
#include "tracks/songclr.h"
#include "tracks/tracklimit.h"

#include <cstring>

namespace {

// Mute group by pad as the host's parameter value, in steps of 1/32: 2.0f / 32 is group 2, and 0
// means no group.
float g_groups[128];
float f_pad_param(uint64_t, uint32_t pad, uint32_t) { return g_groups[pad]; }
uint64_t g_list_for = 0, g_events = 0;
// Any track but g_list_for gets 0, so tracks added later in a test count as having no events.
uint64_t f_event_list(uint64_t, uint64_t track, uint32_t) {
    return track == g_list_for ? g_events : 0;
}

// A host event list holding notes: a right-leaning chain of nodes under the header.
uint64_t note_list(std::initializer_list<int> notes) {
    // The list header sits at +104. Each node links to the next through +24 and back through +8,
    // and the first node's back link is the header, so a walk that climbs from the last node ends
    // there. The header gets only the first node and the count; with no notes both are 0.
    const uint64_t list = blk(256);
    const uint64_t header = list + 104;
    uint64_t prev = 0, first = 0;
    for (int n : notes) {
        const uint64_t node = blk(128);
        *reinterpret_cast<uint8_t*>(node + 40) = 3;
        put32(node + 80, (uint32_t)n);
        if (prev) {
            put64(prev + 24, node);
            put64(node + 8, prev);
        } else {
            first = node;
            put64(node + 8, header);
        }
        prev = node;
    }
    put64(list + 120, first);
    put64(list + 136, notes.size());
    return list;
}

int g_stock_erase = 0, g_body = 0, g_selects = 0, g_dialogs = 0, g_resets = 0, g_pads = 0;
float g_tempo = 0;
void f_stock_erase(uint64_t, uint32_t, float) { g_stock_erase++; }
void f_body(const void*) { g_body++; }
uint64_t f_playing_no(uint64_t) { return 0; }
uint64_t f_playing_yes(uint64_t) { return 1; }
void f_select(uint64_t, uint32_t) { g_selects++; }
// Counts the call only when the dialog id is 526, so opening another dialog leaves g_dialogs at 0.
void f_erase_dialog(uint64_t, uint32_t id) { g_dialogs += id == 526; }
void f_song_reset(const uint64_t*, uint64_t) { g_resets++; }
// Adds the relaying flag instead of 1: a call made while songclr_relaying() is 0 leaves g_pads
// unchanged, so the count proves the flag was up during the call.
uint64_t f_pad_handler(uint64_t, uint64_t, uint64_t) {
    g_pads += songclr_relaying();
    return 0;
}
uint64_t f_tempo(uint64_t, uint64_t, uint64_t, float t) {
    g_tempo = t;
    return 0;
}

} // namespace

// Shared base for the Explode, Erase Pad and Song tests. SetUp needs nt_fixture's first, because
// the functions are placed in its fake host; TearDown goes the other way and takes the modules off
// that host before the base class cleans up.
struct extras_fixture : nt_fixture {
    void SetUp() override {
        nt_fixture::SetUp();
        fakehost_fn(h, nt_off::pad_param, f_pad_param);
        fakehost_fn(h, nt_off::event_list, f_event_list);
        memset(g_groups, 0, sizeof g_groups);
        explode_test_start(h.base);
        g_stock_erase = g_body = g_selects = g_dialogs = g_resets = g_pads = 0;
    }
    void TearDown() override {
        explode_test_start(0);
        clearpad_test_set(0, 0, 0);
        songclr_test_start(0, 0);
        nt_fixture::TearDown();
    }
    // The current track and a sequence whose events hold the given notes; pad i plays note 36+i.
    uint64_t drum_with_notes(std::initializer_list<int> notes) {
        const uint64_t t = add_track("Track 1");
        // Only pads 0 to 15 are given a note, so the notes passed in should lie in 36 to 51 to
        // belong to a pad.
        for (int i = 0; i < 16; i++) put32(program_of(t) + 4776 + 4 * i, 36 + i);
        const uint64_t seq = blk(64), arr = blk(8);
        put64(arr, seq);
        put64(g.project + 4688, arr);
        put32(g.project + 4700, 1);
        // The sequence is reachable in two ways, as the single entry of the project's array and
        // directly through +456; both must name the same block.
        put64(g.project + 456, seq);
        set_current(t);
        g_list_for = t;
        g_events = note_list(notes);
        return t;
    }
};

TEST_F(extras_fixture, count_groups_with_notes_and_every_group_used) {
    drum_with_notes({36, 37, 38, 39, 41});
    g_groups[0] = g_groups[1] = 1.0f / 32; // group 1, both with notes
    g_groups[5] = 2.0f / 32;               // group 2, pad 5 (note 41) has notes
    g_groups[10] = 3.0f / 32;              // group 3, no notes
    g_groups[3] = 1.2f;                    // group 38: out of range, counted ungrouped
    explode_counts c{};
    EXPECT_EQ(explode_count(&c), 0);
    EXPECT_EQ(c.pads_with_notes, 5);
    // Group 3 is left out here because its only pad, 10, has no notes. Pads 0 and 1 share one
    // track, which is why five pads with notes make four tracks.
    EXPECT_EQ(c.new_tracks, 2 + 2); // pads 2 and 3 ungrouped, groups 1 and 2
    // Here group 3 does count: two ungrouped pads plus three groups in use, with or without notes.
    EXPECT_EQ(c.needed, 2 + 3);
    // The logged value is 1.2 plus 1/64, half a group step added for rounding; times 32 that is
    // 38.9, cut to 38.
    EXPECT_NE(log_text().find("explode: pad 3 mute group 1.215625 out of range"),
              std::string::npos);
}

TEST_F(extras_fixture, too_many_tracks_shows_the_need_in_the_info_dialog) {
    drum_with_notes({36, 37, 38});
    // With the source this makes 14 tracks. The three pads with notes have no group and need a
    // track each, and 14 + 3 = 17 exceeds 16.
    for (int i = 0; i < 13; i++) add_track("Other " + std::to_string(i));
    explode_counts c{};
    EXPECT_EQ(explode_count(&c), 5);
    EXPECT_EQ(c.needed, 3);
    explode_ask(nullptr);
    run_jobs();
    ASSERT_EQ(g.asks, 1);
    EXPECT_EQ(g.asked_line2, "Explode needs 3 tracks,");
    EXPECT_EQ(g.asked_line3, "16 max (now 14).");
    EXPECT_EQ(g.asked_b3_disabled, 1);
    // Two quick B3 presses: the disabled Explode starts nothing; B2 posts the Dup question once.
    g.asked.answer(2);
    g.asked.answer(2);
    run_jobs();
    EXPECT_EQ(g.asks, 2);
    EXPECT_EQ(g.asked_title, "DUP. TRACK 1");
}

TEST_F(extras_fixture, dup_to_submix_without_a_submix_is_refused_with_the_popup) {
    const uint64_t src = drum_with_notes({36});
    const uint64_t prog = program_of(src);
    put64(get64(prog + 2440), 0x1234); // an insert in slot 0
    // No submix at all: refused with the popup.
    EXPECT_EQ(explode_dup_to_submix(0), -1);
    // The fixture records a popup as its title and text joined by a bar.
    EXPECT_EQ(g.popups.back(), "Dup. Track|No Free Submix");
}

// The chain's all-on flag is bit 0 of its byte at +80; its first word is the vtable.
struct all_on_fixture : extras_fixture {
    // The all-on argument the slot copy got when Dup To Submix ran with this word at chain +80.
    std::vector<int> copy_with(uint32_t word80) {
        // This also performs the whole step: afterwards the source is tracks[0], its copy
        // tracks[1] and the step's undo group g.last_group, which the undo and redo test builds
        // on.
        const uint64_t src = drum_with_notes({36});
        const uint64_t prog = program_of(src);
        const uint64_t chain = blk(128);
        put64(prog + 2440, chain);
        put64(chain, 0x1234); // an insert in slot 0
        put32(chain + 80, word80);
        // Static because the services are function pointers and their lambdas cannot capture. They
        // outlive the call, so the block is made anew and the vector cleared each time.
        static uint64_t s_sub;
        static std::vector<int> s_all_on;
        s_sub = blk(4096);
        put64(s_sub + 2440, blk(64)); // its chain is empty
        s_all_on.clear();
        nt_services svc = g_nt_svc;
        svc.submix_count = [] { return 1; };
        svc.submix = [](int i) { return i == 0 ? s_sub : 0; };
        // Copies nothing and reports success; it only notes the flag. A result with one element
        // therefore also shows that just the one filled slot was copied.
        svc.slot_copy = [](uint64_t, int, uint64_t, int all_on) {
            s_all_on.push_back(all_on);
            return 0;
        };
        newtrack_set_services_for_test(&svc);
        EXPECT_EQ(explode_dup_to_submix(0), 0) << log_text();
        return s_all_on;
    }
};

TEST_F(all_on_fixture, bit_off_copies_with_all_on_0) {
    // In little-endian order 0xfe00 puts 0 in the byte at +80 and 0xfe in the next one. Testing
    // the whole word for non-zero would wrongly give 1 here.
    EXPECT_EQ(copy_with(0xfe00), std::vector<int>{0});
}

TEST_F(all_on_fixture, bit_on_copies_with_all_on_1) {
    EXPECT_EQ(copy_with(0x0001), std::vector<int>{1});
}

// The host's undo and redo of a Dup To Submix step do not bring the outputs back: the notice
// does, for that step's group only, and forgets the step once the source's output is no longer
// what the step left.
TEST_F(all_on_fixture, dup_to_submix_undo_and_redo_put_the_outputs_back) {
    copy_with(0);
    ASSERT_EQ(tracks.size(), 2u);
    const uint64_t src = tracks[0], copy = tracks[1];
    const uint64_t group = g.last_group;
    ASSERT_NE(group, 0u);
    // The output as its two words, kind and index: "1,0" is submix 0, "0,0" is where the source
    // was before the step.
    auto out = [&](uint64_t t) {
        return std::to_string((int32_t)get32(program_of(t) + 1384)) + "," +
               std::to_string((int32_t)get32(program_of(t) + 1388));
    };
    EXPECT_EQ(out(src), "1,0");
    EXPECT_EQ(out(copy), "1,0");
    // Neither a different group nor a null one may touch the outputs, although the direction is a
    // valid undo.
    explode_history(group + 1, 0); // another step's undo: not ours
    explode_history(0, 0);
    EXPECT_EQ(out(src), "1,0");
    struct {
        int direction;
        int copy_listed;  // the copy the step made is still a drum track
        int new_copy;     // the host's redo made a new copy behind the source
        const char* log;
        const char* source_out;
    } steps[] = {
        {0, 1, 0, "explode: undo of Dup To Submix: source Out (0,0)\n", "0,0"},
        {1, 1, 0, "explode: redo of Dup To Submix: source Out (1,0), copy was on the submix\n",
         "1,0"},
        {0, 0, 0, "explode: undo of Dup To Submix: source Out (0,0)\n", "0,0"},
        {1, 0, 0, "explode: redo of Dup To Submix: source Out (1,0), copy NOT found\n", "1,0"},
        {0, 0, 0, "explode: undo of Dup To Submix: source Out (0,0)\n", "0,0"},
        {1, 0, 1, "explode: redo of Dup To Submix: source Out (1,0), copy set to the submix\n",
         "1,0"},
    };
    uint64_t made = 0;
    // The rows build on each other: each undo starts from the "1,0" left by the row before, and
    // each redo from "0,0". Changing their order would make the step be forgotten midway.
    for (const auto& st : steps) {
        SCOPED_TRACE(st.log);
        // The copy is removed once, in the third row. Later rows with copy_listed 0 find a single
        // track and skip this, so the source is never popped.
        if (!st.copy_listed && tracks.size() == 2 && tracks[1] == copy) {
            tracks.pop_back();
            relist();
        }
        // Added before the notice runs, since the redo looks for a copy in the track list. The new
        // track is not on the submix yet, hence "set to" in the log where the second row says "was
        // on".
        if (st.new_copy) made = add_track("Track 2");
        // Emptied for each row because the whole log is compared, which also catches extra lines.
        log_clear();
        explode_history(group, st.direction);
        EXPECT_EQ(log_text(), st.log);
        EXPECT_EQ(out(src), st.source_out);
    }
    EXPECT_EQ(out(made), "1,0");
    // a second redo finds the source already on the submix: the step is forgotten
    log_clear();
    explode_history(group, 1);
    char forgotten[96];
    snprintf(forgotten, sizeof forgotten,
             "explode: group %p is not the Dup To Submix step any more -- forgotten\n",
             (void*)group);
    EXPECT_EQ(log_text(), forgotten);
    log_clear();
    // Once forgotten, even an undo of the same group is silent and leaves the source on the
    // submix.
    explode_history(group, 0);
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(out(src), "1,0");
}

TEST_F(extras_fixture, pad_to_track_only_switches_master) {
    const uint64_t t = add_track("Track 1");
    // Returns 1 when the pad's output was changed and 0 when there was nothing to switch, so a
    // second call on the same pad is harmless.
    EXPECT_EQ(explode_pad_to_track(program_of(t), 7), 1);
    EXPECT_EQ((int32_t)get32(pad_of(t, 7) + 1264), 0);
    EXPECT_EQ(explode_pad_to_track(program_of(t), 7), 0); // on Track now
}

// Builds the screen object the erase hooks read: the mode through +80, the transport through +88.
// It starts on the Riruve screen, stopped, with the stock erase replaced by a counter, so a test
// changes only the condition it is about.
struct erase_fixture : extras_fixture {
    uint64_t o = 0, modes = 0, holder = 0, transport = 0;
    void SetUp() override {
        extras_fixture::SetUp();
        fakehost_fn(h, 0x14c23e0, f_body);
        fakehost_fn(h, 0x28f9d60, f_select);
        fakehost_fn(h, 0x14b4a70, f_erase_dialog);
        fakehost_fn(h, 0x700000, f_playing_no);
        fakehost_fn(h, 0x700100, f_playing_yes);
        // These entries must hold the same addresses the functions were placed at above, as the
        // erase code calls through g_host.
        g_host.clearpad_erase = h.base + 0x14c23e0;
        g_host.select_pad = h.base + 0x28f9d60;
        g_host.mute_erase = h.base + 0x14b4a70;
        clearpad_test_set(reinterpret_cast<uint64_t>(f_stock_erase), 0, 0);
        o = blk(256);
        modes = blk(512);
        put64(o + 80, modes);
        put32(modes + 216, k_mode_riruve);
        put32(o + 120, 1);
        holder = blk(4096);
        put64(o + 88, holder);
        transport = blk(64);
        put64(holder + 1936, transport);
        set_playing(false);
        put64(o + 48, blk(256));
    }
    void TearDown() override {
        g_host.clearpad_erase = g_host.select_pad = g_host.mute_erase = 0;
        extras_fixture::TearDown();
    }
    void set_playing(bool on) {
        const uint64_t vt = blk(64);
        // The playing state is the answer of a virtual call, so switching it means giving the
        // transport a table whose entry at +24 returns 1 or 0.
        put64(vt + 24, h.base + (on ? 0x700100 : 0x700000));
        put64(transport, vt);
    }
};

TEST_F(erase_fixture, question_blocks_pads_and_erases_only_on_do_it) {
    // Pads count from 0 in banks of 16: 17 is bank 1, pad 1, shown as B02.
    mute_erasepad_hook(o, 17, 1.0f);
    ASSERT_EQ(g.asks, 1);
    EXPECT_EQ(g.asked_title, "ERASE PAD");
    EXPECT_EQ(g.asked_line1, "Erase Pad B02?");
    EXPECT_EQ(g_stock_erase, 0);
    // Pads pressed meanwhile, and their later releases, are swallowed.
    EXPECT_EQ(zov_clear_pad_block(3, 1, 0), 1);
    // Pad 4 was not pressed during the question, so its release passes through; swallowing it
    // could leave a pad held from before without its note-off.
    EXPECT_EQ(zov_clear_pad_block(4, 0, 1), 0);
    g.asked.answer(1); // Cancel keeps the sample
    run_jobs();
    EXPECT_EQ(g_body, 0);
    // The release of pad 3 is still owed after the dialog has closed and is swallowed exactly
    // once; the next one passes.
    EXPECT_EQ(zov_clear_pad_block(3, 0, 1), 1);
    EXPECT_EQ(zov_clear_pad_block(3, 0, 1), 0);
    mute_erasepad_hook(o, 17, 1.0f);
    g.asked.answer(3);
    run_jobs();
    EXPECT_EQ(g_body, 1);
    EXPECT_NE(log_text().find("clearpad: Do It! pad=17"), std::string::npos);
}

// The erase body gets the object saved at the question: only while it is still the Riruve
// screen of the same project.
TEST_F(erase_fixture, a_project_or_screen_change_before_do_it_erases_nothing) {
    // A pointer to the field, not a copy of the function: each round asks a new question, and the
    // check must be the one belonging to it.
    const dialog_check_fn* check = &g.asked.check;
    enum { project, screen, job_only } cases[] = {project, screen, job_only};
    for (auto c : cases) {
        SCOPED_TRACE(c);
        const uint64_t was = g.project;
        mute_erasepad_hook(o, 17, 1.0f);
        ASSERT_NE(*check, nullptr);
        EXPECT_EQ((*check)(), 1); // nothing changed: stays open
        if (c == screen) put32(modes + 216, k_mode_mute);
        // Covers both project and job_only. In job_only the dialog's check is not called after the
        // change, so the queued job has to notice the new project by itself.
        if (c != screen) g.project = blk(8192);
        if (c != job_only) {
            EXPECT_EQ((*check)(), 0); // the dialog closes
        }
        g.asked.answer(3);                           // or Do It! got in first
        run_jobs();
        EXPECT_EQ(g_body, 0);
        // Project and mode go back so that the next round, and the final erase that must succeed,
        // start from a valid screen.
        g.project = was;
        put32(modes + 216, k_mode_riruve);
    }
    EXPECT_NE(log_text().find("clearpad: screen or project changed -- not erased"),
              std::string::npos);
    mute_erasepad_hook(o, 17, 1.0f);
    g.asked.answer(3);
    run_jobs();
    EXPECT_EQ(g_body, 1);
}

TEST_F(erase_fixture, stock_erase_when_playing_without_a_sample_or_setting_off) {
    set_playing(true);
    mute_erasepad_hook(o, 1, 1.0f);
    set_playing(false);
    // Each of the three calls has exactly one reason for the stock erase: playing, no sample, then
    // the setting. The earlier condition is undone first, so the count of 3 shows that each works
    // alone.
    g.has_sample = 0;
    mute_erasepad_hook(o, 1, 1.0f);
    g.has_sample = 1;
    g.ask_erase = 0;
    mute_erasepad_hook(o, 1, 1.0f);
    EXPECT_EQ(g_stock_erase, 3);
    EXPECT_EQ(g.asks, 0);
    // Another dialog open: the erase is dropped.
    g.ask_erase = 1;
    g.dialog_is_open = 1;
    mute_erasepad_hook(o, 1, 1.0f);
    // Still 3: with another dialog open the press does not fall back to the stock erase, which
    // would delete without asking.
    EXPECT_EQ(g_stock_erase, 3);
}

TEST_F(erase_fixture, mute_mode_erase_opens_the_mute_erase_dialog) {
    put32(modes + 216, k_mode_mute);
    g.eraser = blk(128);
    const uint64_t ctx = blk(2048);
    put64(g.eraser + 48, ctx);
    g.erase_held = 1;
    mute_erasepad_hook(o, 9, 1.0f);
    run_jobs();
    EXPECT_EQ(g_stock_erase, 0);
    // The pad is selected as well as the dialog opened, once each, and the stock erase is not
    // used.
    EXPECT_EQ(g_selects, 1);
    EXPECT_EQ(g_dialogs, 1);
    // The Mute-mode pad press is swallowed while ERASE is held.
    int before = g_stock_erase;
    // The second argument is the stock pad press. It shares the erase counter, so from here
    // g_stock_erase counts presses that got through, and before is the value to compare with.
    clearpad_test_set(reinterpret_cast<uint64_t>(f_stock_erase),
                      reinterpret_cast<uint64_t>(f_stock_erase), 0);
    mute_pad_hook(o, 9, 1.0f);
    EXPECT_EQ(g_stock_erase, before);
    g.erase_held = 0;
    mute_pad_hook(o, 9, 1.0f);
    EXPECT_EQ(g_stock_erase, before + 1);
}

TEST_F(erase_fixture, mute_flags_job_sets_both_flags) {
    g_host.record_flag_set = h.base + nt_off::bool_prop_set;
    const uint64_t flags = blk(256);
    put64(get64(g.target + 80) + 1496, flags);
    zov_mute_flags_loaded();
    run_jobs();
    // Reset ahead of the checks, because a failing ASSERT leaves the test at once and would let
    // the entry leak into later tests.
    g_host.record_flag_set = 0;
    EXPECT_EQ(g.automode, 1);
    ASSERT_EQ(g.bools.size(), 2u);
    EXPECT_EQ(g.bools[0].first, flags);
    EXPECT_EQ(g.bools[1].first, flags + 88);
}

// The project is linked from the song screen through +272 and +608, and its only song starts empty
// because the word at +56 is not set. Tests that need content set that word themselves.
struct song_fixture : extras_fixture {
    uint64_t song = 0;
    void SetUp() override {
        extras_fixture::SetUp();
        fakehost_fn(h, nt_off::song_reset, f_song_reset);
        fakehost_fn(h, nt_off::pad_handler, f_pad_handler);
        fakehost_fn(h, nt_off::bpm_callee, f_tempo);
        g.song_screen = blk(512);
        g.song_shown = 1;
        const uint64_t holder = blk(1024);
        put64(g.song_screen + 272, holder);
        put64(holder + 608, g.project);
        song = blk(128);
        const uint64_t arr = blk(8);
        put64(arr, song);
        put64(g.project + 4704, arr);
        put32(g.project + 4716, 1);
        songclr_test_start(h.base, 1);
    }
};

TEST_F(song_fixture, shift_b2_clears_unless_playing_or_empty) {
    songclr_shift(1);
    g.playing = 1;
    EXPECT_EQ(songclr_note(13, 127), 1);
    // A refused press is consumed too, and with it the release, so the host never sees half a
    // button press.
    EXPECT_EQ(songclr_note(13, 0), 1); // the release is swallowed
    run_jobs();
    EXPECT_EQ(g.popups, std::vector<std::string>{"Song|Stop playback first"});
    g.playing = 0;
    songclr_note(13, 127);
    run_jobs();
    EXPECT_EQ(g_resets, 0);
    EXPECT_NE(log_text().find("songclr: song is empty"), std::string::npos);
    put64(song + 56, 16); // one step
    songclr_note(13, 127);
    run_jobs();
    EXPECT_EQ(g_resets, 1);
    EXPECT_EQ(g.popups.back(), "Song|Cleared");
    songclr_shift(0);
    // Without SHIFT the same button is left to the host.
    EXPECT_EQ(songclr_note(13, 127), 0);
}

TEST_F(song_fixture, quick_add_relays_the_pad_then_presses_b3) {
    EXPECT_EQ(songclr_pad(0, 2, 0x10, 1, 0), 0); // "songpads" Stock
    g.quick_add = 1;
    EXPECT_EQ(songclr_pad(0, 2, 0x10, 1, 1), 0); // with SHIFT
    // The one case that is taken over: quick add on, pad pressed, no SHIFT. The pad goes to the
    // host's handler first, then B3 is pressed and released.
    EXPECT_EQ(songclr_pad(0, 2, 0x10, 1, 0), 1);
    EXPECT_EQ(g_pads, 1);
    EXPECT_EQ(g.stock_buttons, (std::vector<std::string>{"14/127", "14/0"}));
    // The flag must drop after the relay, or later pads would be taken for relayed ones.
    EXPECT_EQ(songclr_relaying(), 0);
}

TEST_F(song_fixture, global_tempo_within_range_replaces_the_row_tempo) {
    // Each row is the global tempo, the row's tempo and the expected result. 999 is still
    // accepted, while 1000 and 19.5 lie outside the range and leave the row's 90.
    const float cases[][3] = {{120, 1, 120}, {1000, 90, 90}, {19.5f, 90, 90}, {999, 90, 999}};
    put32(g.project + 2664, 1);
    for (const auto& c : cases) {
        memcpy(reinterpret_cast<void*>(g.project + 2752), &c[0], 4);
        songclr_bpm_hook(0, 0, 0, c[1]);
        EXPECT_EQ(g_tempo, c[2]);
    }
    // With the switch off the global tempo, still 999 from the last case, is ignored even though
    // it is in range.
    put32(g.project + 2664, 0);
    songclr_bpm_hook(0, 0, 0, 77);
    EXPECT_EQ(g_tempo, 77);
}

TEST_F(song_fixture, caption_red_grey_and_hidden) {
    std::vector<int> shown;
    static std::vector<int>* s_shown;
    s_shown = &shown;
    nt_services svc = g_nt_svc;
    // Records only whether the caption is shown, not its pixels, so grey and red both appear as 1.
    svc.overlay = [](int row, const uint32_t*, int show) {
        if (row == k_songclr_row) s_shown->push_back(show);
    };
    newtrack_set_services_for_test(&svc);
    songclr_caption_tick();
    EXPECT_TRUE(shown.empty());
    songclr_shift(1);
    songclr_caption_tick(); // grey: empty song
    put64(song + 56, 16);
    songclr_caption_tick(); // red
    songclr_caption_tick(); // unchanged
    songclr_shift(0);
    songclr_caption_tick();
    // Five ticks after the first SHIFT press would be too many entries: the unchanged one draws
    // nothing, leaving grey, red and hidden.
    EXPECT_EQ(shown, (std::vector<int>{1, 1, 0}));
}

// Needs no track fixture, only a log and a fake host large enough to hold the highest patched
// offset.
TEST(tracklimit, patches_once_and_counts_the_seqtracks_words) {
    test_root root;
    fake_host h = fakehost_create(0x2a00000);
    for (const auto& w : tracklimit_table) fakehost_word(h, w.off, w.stock);
    fakehost_word(h, 0x29f4b3c, 0xd503201f); // another host version
    tracklimit_init(h.base);
    for (const auto& w : tracklimit_table) {
        // The odd word is checked separately below: it must keep its value, and its group then
        // reports 4 of 5 while the other words are still patched.
        if (w.off == 0x29f4b3c) continue;
        EXPECT_EQ(fakehost_read_word(h, w.off), w.word) << w.name;
    }
    EXPECT_EQ(fakehost_read_word(h, 0x29f4b3c), 0xd503201fu);
    std::string log = log_text();
    EXPECT_NE(log.find("tracklimit: load patched 0xf100201f -> 0xf102001f"), std::string::npos);
    EXPECT_NE(log.find("tracklimit: Half/Double Seq all tracks: 4 of 5 words patched"),
              std::string::npos);
    // The second start runs on words that are already patched, with one of them overwritten by an
    // unknown value. The first kind is recognised and left alone; the unknown word is reported and
    // not written.
    fakehost_word(h, 0x2920010, 0x12345678);
    tracklimit_init(h.base);
    log = log_text();
    EXPECT_NE(log.find("tracklimit: load already patched"), std::string::npos);
    EXPECT_NE(log.find("tracklimit: cmds word 0x12345678 != stock 0xf100049f, not patched"),
              std::string::npos);
    fakehost_destroy(h);
}
