/*
 * Feeds pad messages to trksel_pad_hook and checks which handlers are asked, whether the pad is
 * kept from the host (1) or passed on (0), and how messages are read from memory. Tests put the
 * held-button flags straight into trksel_state, choose the handlers' answers in rec().answers,
 * call the hook and compare the recorded calls. A press that is taken leaves a mark on its pad, so
 * that its pressure and release are taken too, even when the button that caused it has been let
 * go.
 */
#include "core/hostcall.h"
#include "core/selection.h"
#include "fixture.h"
#include "recorder.h"
#include "testenv.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>

// The track-selection module's record, as that module will define it.
extern "C" {
// Defined with C linkage so that the dispatcher and the tests share this one object. Tests can
// then set a held button without sending its note.
selection_state trksel_state;
}

namespace {

// The host's MIDI message container: bytes inline up to 8, else a pointer to them.
struct message {
    // Zeroed, so bytes that were not given read as 0. With 16 bytes here the length sits at offset
    // 16, and a default message has length 0, that is, no bytes at all.
    unsigned char head[16] = {};
    uint32_t len = 0;
    uint32_t pad_ = 0;
};
// The list has to stay within the 8 inline bytes. A longer one would give a length that makes the
// reader treat the first bytes as a pointer.
message inline_msg(std::initializer_list<int> bytes) {
    message m;
    int i = 0;
    for (int b : bytes) m.head[i++] = (unsigned char)b;
    m.len = (uint32_t)bytes.size();
    return m;
}
// Stores the address, not the data, so the buffer must outlive the message. The length must be
// above 8 for the pointer form to be used; the callers pass 12.
message heap_msg(const unsigned char* bytes, uint32_t len) {
    message m;
    uint64_t p = (uint64_t)bytes;
    memcpy(m.head, &p, 8);
    m.len = len;
    return m;
}

struct PadDispatch : ::testing::Test {
    test_root root;
    void SetUp() override {
        lay_host();
        rec().clear();
        paddispatch_reset_for_test();
        auto& s = trksel_state;
        for (auto* w : {&s.seq_held, &s.padbank_held, &s.riruve_no_shift, &s.shift, &s.verbose,
                        &s.seq_queue})
            w->store(0);
        // Pad numbers start at 0, so -1 has to mean that no pad is stored.
        s.seq_pad.store(-1);
        s.pick_pad.store(-1);
        s.seq_used.store(0);
        // The record is defined by this test, so the test also has to fill in the posting function
        // that jobs go through.
        s.ui_post.store(g_hc.ui_post);
    }
    // The pad number travels both as an argument and as the note byte of the message. The message
    // lives only for this call.
    int pad(int p, std::initializer_list<int> bytes) {
        message m = inline_msg(bytes);
        return trksel_pad_hook(0x7000, (uint64_t)p, (uint64_t)&m);
    }
};

// Both relay questions come before anything else is looked at. The trailing space lets more calls
// be appended directly.
const std::string k_head = "shortcuts_relaying() songclr_relaying() ";
std::string filters(int p, int pressed, int released) {
    // The closing bracket is part of the shared text: filters(3, 1, 0) gives
    // "zov_clear_pad_block(3,1,0) extract_pick_pad(3,1,0) padmix_pad(3,1,0) trkmute_pad(3,1,0)".
    std::string a = std::to_string(p) + "," + std::to_string(pressed) + "," +
                    std::to_string(released) + ")";
    return "zov_clear_pad_block(" + a + " extract_pick_pad(" + a + " padmix_pad(" + a +
           " trkmute_pad(" + a;
}

// One row: answers, the four held-button flags, the pad and its message bytes (status, note,
// velocity), then the hook's result and the calls. Pressure is neither press nor release, so both
// of those arguments are 0.
struct pad_case {
    const char* what;
    std::vector<std::pair<std::string, int>> answers;
    int seq, padbank, riruve, shift;
    int pad;
    std::vector<int> bytes;
    int result;
    std::string calls;
};

// shortcuts_pad gets the status byte in decimal: 0x99 is 153, 0x89 is 137 and 0xa9 is 169.
// stepscr_pad gets the velocity of a press, 0 for any release, even a note-off with velocity 64,
// and -1 for pressure. Pad 0x102 keeps its low 8 bits and becomes 2. trksel_pick_armed is asked on
// presses only, and a Question screen stops the pick without taking the pad.
TEST_F(PadDispatch, OrderConditionsAndResults) {
    const std::vector<pad_case> cases = {
        {"a press nobody takes reaches stock", {}, 0, 0, 0, 0, 3, {0x99, 3, 100}, 0,
         k_head + filters(3, 1, 0) +
             " trksel_pick_armed() shortcuts_pad(3,153,0) songclr_pad(3,1,0) stepscr_pad(3,100) "
             "zov_ss_pad_press(3,1,0)"},
        {"a note-off: pressed 0, released 1, value 0", {}, 0, 0, 0, 0, 4, {0x89, 4, 64}, 0,
         k_head + filters(4, 0, 1) +
             " shortcuts_pad(4,137,0) songclr_pad(4,0,0) stepscr_pad(4,0) "
             "zov_ss_pad_press(4,0,1)"},
        {"a note-on of velocity 0 is a release", {}, 0, 0, 0, 0, 4, {0x99, 4, 0}, 0,
         k_head + filters(4, 0, 1) +
             " shortcuts_pad(4,153,0) songclr_pad(4,0,0) stepscr_pad(4,0) "
             "zov_ss_pad_press(4,0,1)"},
        {"pressure: neither, value -1", {}, 0, 0, 0, 0, 5, {0xa9, 5, 30}, 0,
         k_head + filters(5, 0, 0) +
             " shortcuts_pad(5,169,0) songclr_pad(5,0,0) stepscr_pad(5,-1) "
             "zov_ss_pad_press(5,0,0)"},
        {"relayed by the shortcut module: untouched", {{"shortcuts_relaying", 1}}, 0, 0, 0, 0, 3,
         {0x99, 3, 100}, 0, "shortcuts_relaying()"},
        {"relayed by the Song module: untouched", {{"songclr_relaying", 1}}, 0, 0, 0, 0, 3,
         {0x99, 3, 100}, 0, "shortcuts_relaying() songclr_relaying()"},
        {"pad 16 goes to stock untouched", {}, 0, 0, 0, 0, 16, {0x99, 16, 100}, 0, k_head},
        {"pad number above 8 bits is cut to 8 bits", {}, 0, 0, 0, 0, 0x102, {0x99, 2, 100}, 0,
         k_head + filters(2, 1, 0) +
             " trksel_pick_armed() shortcuts_pad(2,153,0) songclr_pad(2,1,0) stepscr_pad(2,100) "
             "zov_ss_pad_press(2,1,0)"},
        {"a message without bytes goes to stock", {}, 0, 0, 0, 0, 3, {}, 0, k_head},
        {"the extract pick takes the press: the later filters are never asked",
         {{"extract_pick_pad", 1}}, 0, 0, 0, 0, 3, {0x99, 3, 100}, 1,
         k_head + "zov_clear_pad_block(3,1,0) extract_pick_pad(3,1,0)"},
        {"track mute takes the press", {{"trkmute_pad", 1}}, 0, 0, 0, 0, 3, {0x99, 3, 100}, 1,
         k_head + filters(3, 1, 0)},
        {"SEQ+pad: taken, no later handler", {}, 1, 0, 0, 0, 3, {0x99, 3, 100}, 1,
         k_head + filters(3, 1, 0)},
        {"PAD BANK+pad armed: picked", {{"trksel_pick_armed", 1}}, 0, 1, 0, 1, 6, {0x99, 6, 90},
         1,
         k_head + filters(6, 1, 0) +
             " trksel_pick_armed() context_question_active() trksel_pick_post()"},
        {"PAD BANK+pad armed under a Question screen: not picked, step screen and Riruve "
         "Select skipped",
         {{"trksel_pick_armed", 1}, {"context_question_active", 1}}, 0, 1, 0, 1, 6, {0x99, 6, 90},
         0,
         k_head + filters(6, 1, 0) + " trksel_pick_armed() context_question_active() "
                                     "shortcuts_pad(6,153,1)"},
        {"PAD BANK held, not armed: the press skips the step screen and Riruve Select", {}, 0, 1,
         0, 0, 6, {0x99, 6, 90}, 0,
         k_head + filters(6, 1, 0) + " trksel_pick_armed() shortcuts_pad(6,153,0)"},
        {"PAD BANK held: a release still reaches the step screen and Riruve Select", {}, 0, 1, 0,
         0, 6, {0x89, 6, 0}, 0,
         k_head + filters(6, 0, 1) +
             " shortcuts_pad(6,137,0) stepscr_pad(6,0) zov_ss_pad_press(6,0,1)"},
        {"RIRUVE held without SHIFT: the press skips Riruve Select only", {}, 0, 0, 1, 0, 7,
         {0x99, 7, 80}, 0,
         k_head + filters(7, 1, 0) +
             " trksel_pick_armed() shortcuts_pad(7,153,0) songclr_pad(7,1,0) stepscr_pad(7,80)"},
        {"the step screen takes it", {{"stepscr_pad", 1}}, 0, 0, 0, 0, 8, {0x99, 8, 80}, 1,
         k_head + filters(8, 1, 0) +
             " trksel_pick_armed() shortcuts_pad(8,153,0) songclr_pad(8,1,0) stepscr_pad(8,80)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Run again for every row, because a row such as SEQ+pad leaves pad 3 marked and the next
        // message for that pad would be swallowed.
        SetUp();
        for (auto& [n, r] : c.answers) rec().answers[n] = r;
        trksel_state.seq_held.store(c.seq);
        trksel_state.padbank_held.store(c.padbank);
        trksel_state.riruve_no_shift.store(c.riruve);
        trksel_state.shift.store(c.shift);
        // Built by hand since the row holds a vector. An empty one leaves the length at 0, which
        // is the row without bytes.
        message m;
        m.len = (uint32_t)c.bytes.size();
        for (size_t i = 0; i < c.bytes.size(); i++) m.head[i] = (unsigned char)c.bytes[i];
        EXPECT_EQ(trksel_pad_hook(0x7000, (uint64_t)c.pad, (uint64_t)&m), c.result);
        // Rows that end after the relay questions use k_head alone, whose trailing space joined()
        // does not produce.
        std::string want = c.calls;
        while (!want.empty() && want.back() == ' ') want.pop_back();
        EXPECT_EQ(joined(), want);
    }
}

// Follows one pad through press, pressure and release while the button that started the gesture is
// let go in between.
TEST_F(PadDispatch, SeqPadPressSwallowsItsPressureAndReleaseAndPostsOneJob) {
    trksel_state.seq_held.store(1);
    trksel_state.seq_queue.store(12);
    trksel_state.verbose.store(1);
    EXPECT_EQ(pad(3, {0x99, 3, 100}), 1);
    EXPECT_EQ(trksel_state.seq_pad.load(), 3);
    // The press clears a waiting SEQ queue value, 12 here, and marks SEQ as used by a gesture.
    EXPECT_EQ(trksel_state.seq_queue.load(), 0);
    EXPECT_EQ(trksel_state.seq_used.load(), 1);
    // The log counts pads from 1, so stored pad 3 is written as pad 4.
    EXPECT_EQ(log_text(), "trksel: SEQ+pad 4\n");
    ASSERT_EQ(ui_queue().size(), 1u);
    EXPECT_EQ(ui_queue()[0].data[0], 0u);
    // SEQ let go before the pad: its pressure and release still never reach the host.
    trksel_state.seq_held.store(0);
    // Pressure is swallowed without ending the swallow; the release that follows ends it. The host
    // never saw the press, so either one would refer to a pad it does not know is down.
    EXPECT_EQ(pad(3, {0xa9, 3, 20}), 1);
    EXPECT_EQ(pad(3, {0x89, 3, 0}), 1);
    // The pad plays normally again.
    EXPECT_EQ(pad(3, {0x99, 3, 100}), 0);
    EXPECT_EQ(pad(3, {0x89, 3, 0}), 0);
    rec().calls.clear();
    run_ui();
    EXPECT_EQ(joined(), "trksel_seq_pad_job()");
}

TEST_F(PadDispatch, PickedPadStoresTheTargetAndLogsTheGesture) {
    rec().answers["trksel_pick_armed"] = 1;
    trksel_state.padbank_held.store(1);
    trksel_state.verbose.store(1);
    // SHIFT only changes the wording of the log here. Stored pad and result are the same in both
    // passes, and each pass needs its release swallowed before the next press.
    for (int shift : {1, 0}) {
        trksel_state.shift.store(shift);
        EXPECT_EQ(pad(9, {0x99, 9, 64}), 1);
        EXPECT_EQ(trksel_state.pick_pad.load(), 9);
        EXPECT_EQ(pad(9, {0x99, 9, 0}), 1) << "the release of the picked pad is swallowed";
    }
    EXPECT_EQ(log_text(), "trksel: SHIFT+PAD BANK+pad 10\ntrksel: PAD BANK+encoder+pad 10\n");
    // The pick is reported through trksel_pick_post, a recorder here, so nothing lands in the
    // queue.
    EXPECT_TRUE(ui_queue().empty());
}

// The mark on a pad must be removed even when a filter returns early with the release. Otherwise
// it would outlast the gesture and swallow a later one.
TEST_F(PadDispatch, ReleaseTakenByAFilterStillEndsTheSwallow) {
    trksel_state.seq_held.store(1);
    EXPECT_EQ(pad(2, {0x99, 2, 100}), 1);
    trksel_state.seq_held.store(0);
    rec().answers["trkmute_pad"] = 1; // track mute happens to take this release
    EXPECT_EQ(pad(2, {0x89, 2, 0}), 1);
    rec().answers["trkmute_pad"] = 0;
    EXPECT_EQ(pad(2, {0x99, 2, 100}), 0) << "the next press is not swallowed";
}

TEST_F(PadDispatch, MessageBytesAreReadSafely) {
    // Twelve bytes do not fit inline, so the hook must follow the pointer. The third byte, 77,
    // arriving at stepscr_pad proves that it did.
    unsigned char sysex[12] = {0x99, 5, 77, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    message far = heap_msg(sysex, 12);
    EXPECT_EQ(trksel_pad_hook(0x7000, 5, (uint64_t)&far), 0);
    EXPECT_NE(joined().find("stepscr_pad(5,77)"), std::string::npos) << joined();

    // A container whose pointer leads nowhere, or a container that is not mapped at all.
    void* gone = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    message bad = heap_msg(static_cast<unsigned char*>(gone), 12);
    rec().calls.clear();
    EXPECT_EQ(trksel_pad_hook(0x7000, 5, (uint64_t)&bad), 0);
    // Here the container itself cannot be read, while in the call before only the pointer inside
    // it was bad. Both, like the null one below, count as a message without bytes.
    EXPECT_EQ(trksel_pad_hook(0x7000, 5, (uint64_t)gone), 0);
    EXPECT_EQ(trksel_pad_hook(0x7000, 5, 0), 0);
    // Three calls, each stopping after the two relay questions; the last copy loses its trailing
    // space to match joined().
    EXPECT_EQ(joined(), k_head + k_head + k_head.substr(0, k_head.size() - 1));
    munmap(gone, 4096);

    // Left uninitialised on purpose of the check below: the 0 in b[2] has to be written by the
    // function, since the message has only two bytes.
    uint8_t b[3];
    uint64_t at = 0;
    message two = inline_msg({0xd9, 0x40});
    EXPECT_EQ(pad_message_bytes((uint64_t)&two, b, &at), 2);
    EXPECT_EQ(b[0], 0xd9);
    EXPECT_EQ(b[2], 0) << "a missing byte reads as 0";
    // For an inline message the reported address is that of the container, as the bytes begin at
    // its start.
    EXPECT_EQ(at, (uint64_t)&two);
}

} // namespace
