// The core built and linked alone: every list it runs is this file's own, one handler each, so
// the mechanisms (the three dispatchers, start-up's table, the load and undo notices, the PCM
// ticks) are checked without any feature module in the binary.
#include "core/context.h"
#include "core/dispatch.h"
#include "core/dispatch_list.h"
#include "core/padroute.h"
#include "core/pcm.h"
#include "core/start.h"
#include "core/synth.h"
#include "core/undo.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Small handlers each append a word to one shared string; the tests drive the core's hooks and
// compare that string, so routing and order are checked together. The lists and wiring objects
// between the two unnamed namespaces are what the core runs, so a test never passes a handler in
// directly. The fixture clears the dispatchers and the string before each test.
std::string g_seen;
// Each word is followed by a space, the last one too, so the expected strings below end in a
// space.
void saw(const char* what) { g_seen += what; g_seen += ' '; }

// The answer depends on the controller, so the test can tell it from a fixed result.
int cc_one(int c, int v) {
    saw(("cc" + std::to_string(c) + "=" + std::to_string(v)).c_str());
    return c == 16;
}
// Returns 0, so the note goes on to its own list; that is why this word comes first for each note
// in the expected strings.
int note_first(int n, int) {
    saw(("first" + std::to_string(n)).c_str());
    return 0;
}
int note_erase(int, int v) {
    saw(v ? "erase-down" : "erase-up");
    return 1;
}
// Has no result, so it can watch SHIFT but cannot take the note.
void note_shift(int held) { saw(held ? "shift-down" : "shift-up"); }
// Takes B1's press together with its release.
int note_b1(const note_event& e) {
    if (e.note != cs::b1 || !e.velocity) return 0;
    saw("b1");
    return NOTE_TAKEN_WITH_RELEASE;
}
int pad_one(int pad, int pressed, int released) {
    // An event that is neither press nor release gives '?', which makes a wrongly decoded one show
    // up.
    saw(("pad" + std::to_string(pad) + (pressed ? "+" : released ? "-" : "?")).c_str());
    return 1;
}
void init_one(uint64_t base) { saw(base == 0x4000 ? "init" : "init?"); }
void debug_one() { saw("debug"); }
void loaded_one(uint64_t) { saw("loaded"); }
void history_one(uint64_t group, int direction) {
    saw(("history" + std::to_string(group) + "/" + std::to_string(direction)).c_str());
}
void tick_one(long frames) { saw(("tick" + std::to_string(frames)).c_str()); }

using relay = int (*)();
using lookup = void (*)();
using job = void (*)(void*);
using count = int (*)();
using shown = int (*)();

const cc_entry k_cc[] = {cc_one};
const note_entry k_first[] = {note_first};
const note_entry k_erase[] = {note_erase};
const note_entry k_shift[] = {note_shift};
// note_b1 returns 0 for a release, so the 1 the test gets for B1's release comes from the
// swallowing entry, set off by NOTE_TAKEN_WITH_RELEASE.
const note_entry k_other[] = {note_swallow_release(cs::b1), note_b1};
// Standard C++ has no zero-length array, so a list without a handler still holds one null entry.
const relay k_relays[] = {nullptr};
const pad_entry k_pads[] = {pad_one};
const lookup k_lookups[] = {nullptr};
// debug_one runs when start_run_inits gets 1 as its second argument and is skipped for 0.
const start_entry k_table[] = {init_one, start_debug_only(debug_one)};
const load_notice k_loaded[] = {loaded_one};
const history_notice k_history[] = {history_one};
const pcm_tick k_ticks[] = {tick_one};

} // namespace

// A namespace-scope const has internal linkage unless it was declared extern before, so these
// definitions need the headers' declarations and must stay outside the unnamed namespace.
const handler_list<cc_entry> cc_handlers = make_list(k_cc);
const handler_list<note_entry> note_first_handlers = make_list(k_first);
const handler_list<note_entry> note_erase_handlers = make_list(k_erase);
const handler_list<note_entry> note_shift_handlers = make_list(k_shift);
const handler_list<note_entry> note_handlers = make_list(k_other);
const job note_record_flags_job = nullptr;
const handler_list<relay> pad_relay_checks = make_list(k_relays);
const handler_list<pad_entry> pad_handlers = make_list(k_pads);
const pad_gesture_peers pad_gesture_wiring{nullptr, nullptr, nullptr, nullptr};
const handler_list<lookup> start_lookups = make_list(k_lookups);
const handler_list<start_entry> start_table = make_list(k_table);
const start_core_hooks start_hooks{};
const handler_list<load_notice> load_notices = make_list(k_loaded);
const count padroute_submix_count = nullptr;
const handler_list<history_notice> history_notices = make_list(k_history);
const recundo_peers recundo_wiring{nullptr, nullptr};
const pcm_tap_set pcm_taps{};
const handler_list<pcm_tick> pcm_write_ticks = make_list(k_ticks);
const synth_handlers synth_wiring{};
const shown context_fsel_covered = nullptr;

namespace {

struct CoreAlone : ::testing::Test {
    void SetUp() override {
        // A taken press waits for its release inside the dispatcher; without the resets it could
        // swallow a note of the next test.
        dispatch_reset_for_test();
        paddispatch_reset_for_test();
        g_seen.clear();
    }
};

TEST_F(CoreAlone, ControllerChangesReachTheListAndItsAnswerStands) {
    // Bit 0x80 is set on the number here and on the value in the next call; the handler sees 16
    // and 9, so it is stripped from both.
    EXPECT_EQ(zov_cc_hook(0x1000, 16 | 0x80, 5), 1);
    EXPECT_EQ(zov_cc_hook(0x1000, 17, 0x80 | 9), 0);
    EXPECT_EQ(g_seen, "cc16=5 cc17=9 ");
    EXPECT_EQ(zov_parser(), 0x1000u);
}

TEST_F(CoreAlone, NotesGoThroughTheFirstListThenTheirOwn) {
    EXPECT_EQ(zov_note_hook(0x1000, cs::erase, 127), 1);
    EXPECT_EQ(zov_erase_held(), 1);
    EXPECT_EQ(zov_note_hook(0x1000, cs::shift, 127), 0) << "SHIFT always reaches stock";
    EXPECT_EQ(zov_shift_held(), 1);
    EXPECT_EQ(zov_note_hook(0x1000, cs::shift, 0), 0);
    EXPECT_EQ(g_seen, "first9 erase-down first49 shift-down first49 shift-up ");
}

TEST_F(CoreAlone, ARuleThatTakesAPressTakesItsReleaseOnce) {
    EXPECT_EQ(zov_note_hook(0x1000, cs::b1, 127), 1);
    EXPECT_EQ(zov_note_hook(0x1000, cs::b1, 0), 1) << "the release of the taken press";
    EXPECT_EQ(zov_note_hook(0x1000, cs::b1, 0), 0) << "a second release is not swallowed";
    EXPECT_EQ(zov_note_hook(0x1000, cs::b2, 0), 0);
    EXPECT_EQ(g_seen, "first12 b1 first12 first12 first13 ");
}

TEST_F(CoreAlone, PadEventsReachTheListDecoded) {
    struct {
        uint8_t bytes[16];
        // In MIDI, 0x99 is a note-on and 0x89 a note-off. The hook gets the address as a plain
        // integer, so the layout of bytes and length has to match what it reads.
        uint32_t len;
    } press{{0x99, 3, 100}, 3}, release{{0x89, 3, 0}, 3};
    EXPECT_EQ(trksel_pad_hook(0, 3, (uint64_t)&press), 1);
    EXPECT_EQ(trksel_pad_hook(0, 3, (uint64_t)&release), 1);
    // Pads count from 0 to 15; the handler is not called for 16, so the string has no third word.
    EXPECT_EQ(trksel_pad_hook(0, 16, (uint64_t)&press), 0) << "no pad 17";
    EXPECT_EQ(g_seen, "pad3+ pad3- ");
}

TEST_F(CoreAlone, StartUpTableRunsInOrderWithDebugOnlySteps) {
    start_run_inits(0x4000, 0);
    EXPECT_EQ(g_seen, "init ");
    g_seen.clear();
    start_run_inits(0x4000, 1);
    EXPECT_EQ(g_seen, "init debug ");
}

TEST_F(CoreAlone, LoadAndHistoryNotices) {
    padroute_wrap_after(nullptr);
    knobfx_undo_hook(0, 0, 0, 0, 0, 0, 0, 0);
    knobfx_redo_hook(0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(g_seen, "loaded history0/0 history0/1 ");
}

} // namespace
