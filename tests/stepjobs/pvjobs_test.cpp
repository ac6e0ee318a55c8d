#include "core/hostcall.h"
#include "stepedit/stepjobs.h"
#include "stepedit/stepscr.h"
#include "standin.h"
#include "testenv.h"
#include "world.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>

namespace {

using namespace stepjobs_off;

// A Step Edit model: one track's events in one sequence, kept sorted, laid out as the host's
// tree (a chain of right children) after every change.
struct node {
    // The links come first and the event follows, in the order relay fills them. The header inside
    // the list uses the same order of colour, parent, left and right from offset 104, with the
    // event count after it at 136.
    uint64_t colour, parent, left, right;
    host_event ev;
};
struct model {
    // Each block plays one host object and is reached by byte offset through get and put, so it
    // must extend past its highest offset: grid has 2400 bytes because a pointer sits at 2376. The
    // alignment keeps 64-bit fields at offsets divisible by 8 aligned.
    alignas(8) uint8_t project[5000], track[3100], program[6000], padbank[400], bankobj[400],
        controller[700], writer[128], sequencer[64], seq[1200], grid[2400], holder[1000], tc[64],
        listbuf[4096];
    std::vector<host_event> events;
    // Backing store of the tree. The links are addresses of its elements, so relay gives it its
    // full size before it takes the first address; growing it later would leave the links
    // dangling.
    std::vector<node> nodes;
    // The host's selection as a range of one event: SetUp stores its begin at controller offset
    // 640 and its end at 648. Offset 292 tells whether it is filled, 0 for yes and -1 for no.
    host_event selected[1];
    std::string last_undo, last_erase;
    int tc_enum_sets = 0;
    // The list starts 1680 bytes into its buffer because the clip address that h_erase expects
    // lies 1672 bytes below the list, which is listbuf + 8 and so still inside the buffer.
    uint8_t* list() { return listbuf + 1680; }
    // Sorts the events by tick and rebuilds the whole tree from them. The sort is stable, so
    // events on the same tick keep the order they were added in; expected strings with several
    // events at tick 100 depend on that.
    void relay() {
        std::stable_sort(events.begin(), events.end(),
                         [](const host_event& a, const host_event& b) { return a.tick < b.tick; });
        uint8_t* l = list();
        const uint64_t header = addr(l + 104);
        memset(l + 104, 0, 40);
        const size_t n = events.size();
        nodes.assign(n, node{});
        for (size_t i = 0; i < n; i++) {
            // Without left children, an in-order walk is simply the sorted order. Of three events
            // the first has the header as parent, the next two have their predecessor, and the
            // last has 0 as its right link.
            nodes[i] = node{0, i ? addr(&nodes[i - 1]) : header, 0, i + 1 < n ? addr(&nodes[i + 1]) : 0,
                            events[i]};
        }
        // For an empty list the root is 0, while the first and last links point back at the
        // header, so a walk from the first link is already at the end.
        put<uint64_t>(l, 112, n ? addr(&nodes[0]) : 0);
        put<uint64_t>(l, 120, n ? addr(&nodes[0]) : header);
        put<uint64_t>(l, 128, n ? addr(&nodes[n - 1]) : header);
        put<int64_t>(l, 136, (int64_t)n);
    }
    int64_t T() { return get<int64_t>(controller, 120); }
};
model* M;

// Makes an automation point: kind 0 sets it apart from notes, which have 3 in the low byte of
// kind. Its pad is named by pad_note, not by note.
host_event auto_ev(int64_t tick, int pad_note, int param) {
    host_event e{};
    e.tick = tick;
    e.kind = 0;
    e.pad_note = pad_note;
    e.param = param;
    return e;
}

// Gives out the list just for the model's own sequence and track, so a job that passes other
// objects gets 0 and fails its test.
uint64_t h_event_list(uint64_t seq, uint64_t track, uint64_t) {
    return seq == addr(M->seq) && track == addr(M->track) ? addr(M->list()) : 0;
}
// Sets the step by whole division and keeps the exact tick beside it: tick 500 with 240 ticks per
// step gives step 2. h_select_pad reads the step and h_add_note the tick, so the cursor has to be
// set before either.
void h_cursor_set(uint64_t ctl, int64_t tick) {
    put<int32_t>(M->controller, 228, (int32_t)(tick / M->T()));
    put<int64_t>(M->controller, 112, tick);
    (void)ctl;
}
// Selects the first note of the pad's pitch within half a step either side of the cursor's step.
// At step 2 with 240 ticks per step that is ticks 360 to 599.
void h_select_pad(uint64_t, uint32_t pad) {
    const int note = get<int32_t>(M->program, 4776 + 4 * pad);
    const int64_t T = M->T(), step = get<int32_t>(M->controller, 228);
    // Cleared before the search, so a step without a matching note ends with no selection instead
    // of the previous one.
    put<int32_t>(M->controller, 292, -1);
    for (auto& e : M->events)
        if ((e.kind & 0xff) == 3 && e.note == note && e.tick >= step * T - T / 2 && e.tick < step * T + T / 2) {
            M->selected[0] = e;
            put<int32_t>(M->controller, 292, 0);
            return;
        }
}
// Finds the selected event by comparing all its bytes with the copy h_select_pad took, so the
// event must not have changed in between. The loop stops at the first match, and of two identical
// events one remains.
void h_delete_selected(uint64_t) {
    for (size_t i = 0; i < M->events.size(); i++)
        if (memcmp(&M->events[i], &M->selected[0], sizeof(host_event)) == 0) {
            M->events.erase(M->events.begin() + i);
            break;
        }
    M->relay();
    rec("delete");
}
// Adds the note at the cursor's tick, not at a tick of its own argument list, with one step as its
// length. The recorded pad number counts from 0, unlike the pad numbers in the log.
void h_add_note(uint64_t, uint32_t pad, uint32_t, float vel) {
    const int note = get<int32_t>(M->program, 4776 + 4 * pad);
    M->events.push_back(note_ev(get<int64_t>(M->controller, 112), note, vel, M->T()));
    M->relay();
    char line[64];
    snprintf(line, sizeof line, "add pad%u@%ld", pad, (long)get<int64_t>(M->controller, 112));
    rec(line);
}
// Swaps the first event that equals the old one byte for byte. The relay afterwards matters
// because the new event may have another tick and so another place in the order.
uint64_t h_replace(uint64_t, uint64_t, const host_event* o, const host_event* n) {
    for (auto& e : M->events)
        if (memcmp(&e, o, sizeof e) == 0) {
            e = *n;
            break;
        }
    M->relay();
    rec("replace");
    return 0;
}
void h_erase(uint64_t writer, uint64_t clip, void* fo, const host_string* name) {
    auto* words = reinterpret_cast<uint64_t*>(fo);
    // The fourth word of the passed function object is taken as its invoker, which gets the object
    // itself as first argument and the event as second. This relies on the layout of std::function
    // in libstdc++.
    auto inv = reinterpret_cast<bool (*)(const void*, const void*)>(words[3]);
    size_t before = M->events.size();
    M->events.erase(std::remove_if(M->events.begin(), M->events.end(),
                                   [&](const host_event& e) { return inv(fo, &e); }),
                    M->events.end());
    M->relay();
    M->last_erase = standin_plain_name(name->text);
    // Records how many events went, and adds a question mark when the writer or clip is not the
    // model's, so a wrong object spoils the comparison with joined() even if the right notes were
    // erased.
    rec("erase " + std::to_string(before - M->events.size()) +
        (writer == addr(M->writer) && clip == addr(M->list()) - 1672 ? "" : " ?"));
}
// Writes the enum and the matching divisions per bar together, since the jobs compare the two:
// enum 3 gives 8 and enum 5 gives 16. The enum indexes the table directly and must be 0 to 10.
void h_set_tc(uint64_t holder, uint32_t en) {
    put<int32_t>(M->tc, 36, (int32_t)en);
    static const int per[11] = {1, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96};
    put<float>(M->grid, 260, (float)per[en]);
    rec(std::string(holder == addr(M->tc) + 8 ? "tc " : "tc? ") + std::to_string(en));
}
void h_seq_select(uint64_t s, int32_t i, int32_t a, int32_t, int32_t) {
    rec((s == addr(M->sequencer) ? "seq " : "seq? ") + std::to_string(i) + "," + std::to_string(a));
}
host_undo_scope h_undo_begin(uint64_t, const host_string* name, const host_string*) {
    M->last_undo = standin_plain_name(name->text);
    rec("undo{");
    return host_undo_scope{};
}
void h_undo_end(host_undo_scope*) { rec("}"); }
// Follows the first word of the storage to the captured values and compares the first of them with
// the event's param. Param 99 never matches, which gives the erase test a point that the host's
// filter spares.
uint64_t h_stock_filter(const void* storage, const void* event) {
    const auto* cap = *reinterpret_cast<const int32_t* const*>(storage);
    return reinterpret_cast<const host_event*>(event)->param == cap[0] && cap[0] != 99;
}

// While nonzero, h_edit returns an empty result and leaves the events alone, as when the host
// makes no command.
int g_edit_fails = 0;
// One entry per h_edit call, failed calls included: the command's name, a space and the number of
// events in its map.
std::vector<std::string> g_edits;
stepjobs_edit_result h_edit(uint64_t writer, uint64_t list, void* rm, void* add, void* map,
                            const host_string* name, const host_string*, int32_t mode, int32_t) {
    // The third word of the map argument serves as the key under which h_map_insert's entries are
    // found in event_maps().
    const uint64_t root = reinterpret_cast<uint64_t*>(map)[2];
    g_edits.push_back(std::string(name->text) + " " + std::to_string(event_maps()[root].size()));
    rec("edit");
    (void)rm;
    (void)add;
    // The call is recorded before this check, so a refused edit still shows up in joined() and
    // g_edits. A wrong writer, list or mode changes nothing and gives the same zero result as a
    // forced failure.
    if (g_edit_fails || writer != addr(M->writer) || list != addr(M->list()) || mode != 2) return {0, 0};
    apply_event_map(root, M->events);
    M->relay();
    return {0xc0de, 0};
}

struct PadJobs : ::testing::Test {
    test_root root;
    model m{};
    void SetUp() override {
        M = &m;
        lay_host();
        g_w = world{};
        const fake_host& h = host();
        fakehost_fn(h, event_list, h_event_list);
        fakehost_fn(h, cursor_set, h_cursor_set);
        fakehost_fn(h, select_pad, h_select_pad);
        fakehost_fn(h, delete_selected, h_delete_selected);
        fakehost_fn(h, add_note, h_add_note);
        fakehost_fn(h, replace_event, h_replace);
        fakehost_fn(h, erase_pred, h_erase);
        fakehost_fn(h, set_tc, h_set_tc);
        fakehost_fn(h, seq_select, h_seq_select);
        fakehost_fn(h, stock_filter, h_stock_filter);
        fakehost_fn(h, event_copy, h_event_copy);
        fakehost_fn(h, map_insert, h_map_insert);
        fakehost_fn(h, map_destroy, h_map_destroy);
        fakehost_fn(h, edit_events, h_edit);
        // The event maps, edit names, failure switch and applied gesture state outlive a single
        // test, so they are reset here; otherwise a gesture serial used by one test could look
        // like a continued gesture in the next.
        event_maps().clear();
        g_edits.clear();
        g_edit_fails = 0;
        stepscr_pv_applied_reset_for_test();
        fakehost_fn(h, host_off::undo_begin, h_undo_begin);
        fakehost_fn(h, host_off::undo_end, h_undo_end);
        fakehost_fn(h, host_off::string_assign, h_string);
        fakehost_fn(h, host_off::release, h_release);
        hostcall_init(h.base);
        stepscr_jobs_init(h.base);
        stepjobs_reset_for_test();
        put<uint64_t>(m.project, 320, addr(m.track));
        put<uint64_t>(m.project, 456, addr(m.seq));
        put<int32_t>(m.project, 1280, 0);
        put<int32_t>(m.project, 4700, 8);
        put<int32_t>(m.seq, 1152, 2);
        put<uint64_t>(m.track, 3000, addr(m.program));
        put<uint64_t>(m.program, 0, h.base + drum_vt);
        for (int p = 0; p < 128; p++) {
            // Pad 0 plays note 36, pad 1 note 37 and so on up to pad 91 with note 127. Pads from
            // 92 up get 200, a number outside the note range.
            put<int32_t>(m.program, 4776 + 4 * p, 36 + p < 128 ? 36 + p : 200);
            // The reverse table, from note to pad: note 36 gives pad 0, note 127 gives pad 91, and
            // notes below 36 give -1 for no pad.
            put<int32_t>(m.program, 5288 + 4 * p, p >= 36 ? p - 36 : -1);
        }
        put<uint64_t>(m.padbank, 320, addr(m.bankobj));
        // 240 ticks per step and a length of 15360 ticks make 64 steps, or four pages of 16.
        // Expected ticks and the past-the-end cases in the tests come from these two values.
        put<int64_t>(m.controller, 120, 240);
        put<int64_t>(m.controller, 144, 4 * 3840);
        put<uint64_t>(m.controller, 192, addr(m.list()));
        put<uint64_t>(m.controller, 576, addr(m.writer));
        put<uint64_t>(m.controller, 600, addr(m.grid));
        put<uint64_t>(m.controller, 640, addr(m.selected));
        put<uint64_t>(m.controller, 648, addr(m.selected) + sizeof m.selected);
        put<uint64_t>(m.writer, 80, addr(m.sequencer));
        put<uint64_t>(m.writer, 96, addr(m.writer) + 64);
        put<uint64_t>(m.sequencer, 0, h.base + sequencer_vt);
        put<float>(m.grid, 260, 16.0f);
        put<uint64_t>(m.grid, 2376, addr(m.holder));
        put<uint64_t>(m.holder, 992, addr(m.tc));
        // Enum 5 stands for 16 divisions and must agree with the 16.0 in the grid above, because a
        // grid job refuses to act when the two differ.
        put<int32_t>(m.tc, 36, 5);
        g_w.project = addr(m.project);
        g_w.stepedit = addr(m.controller);
        g_w.padbank = addr(m.padbank);
        g_w.tracks[0] = addr(m.track);
        g_w.track_count = 1;
        // Needed even without events: it makes the header's first and last links point at the
        // header, where zeroed memory would give null links. The calls and log are cleared after
        // it so a test sees just its own.
        m.relay();
        clear_calls();
        log_clear();
    }
    stepscr_job job(int type) {
        stepscr_job j{};
        j.type = type;
        // With bank -1 a job is not tied to a bank, so the check against the bank shown lets it
        // pass. Tests that want the refusal set a bank.
        j.bank = -1;
        return j;
    }
    // Writes the events in tick order as note@tick, with an a after automation points: a note 36
    // at 0 and a point of pad note 36 at 100 give 36@0 36@100a.
    std::string notes() {
        std::string s;
        for (auto& e : m.events)
            s += (s.empty() ? "" : " ") + std::to_string((e.kind & 0xff) == 3 ? e.note : e.pad_note) +
                 "@" + std::to_string(e.tick) +
                 ((e.kind & 0xff) == 3 ? "" : "a");
        return s;
    }
};

TEST_F(PadJobs, GatherFollowsTheSelectedPadAndKeepsTheWindowAcrossBanks) {
    stepscr_context c;
    // Pad 11 lies in the second group of eight pads of its bank, hence window 1 and first pad 8.
    put<int32_t>(m.project, 1280, 11);
    ASSERT_EQ(stepscr_gather(&c), 1);
    EXPECT_EQ(c.window, 1);
    EXPECT_EQ(c.first_pad, 8);
    put<int32_t>(m.bankobj, 344, 0xfa); // bank 2 (low 3 bits); the selected pad is elsewhere
    ASSERT_EQ(stepscr_gather(&c), 1);
    EXPECT_EQ(c.bank, 2);
    EXPECT_EQ(c.window, 1); // the window the user had
    // Bank 2 starts at pad 32, and window 1 adds 8.
    EXPECT_EQ(c.first_pad, 40);
    put<uint64_t>(m.program, 0, 0x1234); // not a drum program
    EXPECT_EQ(stepscr_gather(&c), 0);
}

TEST_F(PadJobs, RecordAddsOnceAndConvertsTheJobsGrid) {
    stepscr_job j = job(4);
    j.pad = 2;
    j.step = 3;
    j.step_ticks = 480; // overview step 3 of 480 ticks = host step 6
    j.velocity = 0.75f;
    stepscr_job_body(&j);
    // Step 3 of 480 ticks is tick 1440, and pad 2 counted from 0 plays note 38. The log counts the
    // step in host steps of 240 and the pad from 1.
    EXPECT_EQ(notes(), "38@1440");
    EXPECT_TRUE(log_has("stepscr: rec step 6 pad 3 note 38: added (vel 0.75)\n"));
    clear_calls();
    stepscr_job_body(&j);
    EXPECT_EQ(joined(), "sound pad2"); // sounds, adds nothing
    EXPECT_TRUE(log_has("stepscr: rec step 6 pad 3: already set\n"));
    j.step = 32; // 32 x 480 = the sequence's end
    stepscr_job_body(&j);
    EXPECT_EQ(notes(), "38@1440");
    // A null list pointer in the controller is how these tests make Step Edit not ready.
    put<uint64_t>(m.controller, 192, 0);
    stepscr_job_body(&j);
    EXPECT_TRUE(log_has("stepscr: rec: Step Edit not ready\n"));
}

TEST_F(PadJobs, ClearOfARangeErasesTheMaskedNotesWithThePopupRules) {
    m.events = {note_ev(0, 36), note_ev(240, 36), note_ev(240, 37), note_ev(480, 38), auto_ev(0, 36, 7)};
    m.relay();
    stepscr_job j = job(3);
    j.pad_mask = 0x3;
    j.first_step = 0;
    j.last_step = 1;
    stepscr_job_body(&j);
    // Steps 0 and 1 end at tick 480, so the note on 480 survives, and so does the automation point
    // of pad 1 at tick 0: a range clear takes notes, not points.
    EXPECT_EQ(notes(), "36@0a 38@480");
    EXPECT_EQ(joined(), "erase 3 popup |Cleared 3 notes\n2 pads  1.1.1-1.1.3");
    EXPECT_NE(m.last_erase.find("Clear Steps"), std::string::npos);
    clear_calls();
    j.pad_mask = 0x4; // one note: no popup
    j.last_step = 3;
    stepscr_job_body(&j);
    EXPECT_EQ(joined(), "erase 1");
    EXPECT_NE(m.last_erase.find("S03/T01 A03"), std::string::npos);
    clear_calls();
    stepscr_job_body(&j); // nothing left
    EXPECT_EQ(joined(), "popup |Nothing to clear\nA03  1.1.1-1.2.1");
    clear_calls();
    j.kind = 2; // a Cut of nothing: the copy half already said so
    stepscr_job_body(&j);
    EXPECT_EQ(joined(), "");
    j.bank = 3; // a selection of another bank
    stepscr_job_body(&j);
    EXPECT_TRUE(log_has("stepscr: selection of bank 3, bank 0 shown -- no edit\n"));
}

TEST_F(PadJobs, ClearOfCellsGoesThroughTheCursorInOneUndoGroup) {
    m.events = {note_ev(0, 37), note_ev(480, 37), note_ev(480, 36)};
    m.relay();
    stepscr_job j = job(3);
    j.row = 1; // pad 2, note 37
    j.mask = 0x7;
    stepscr_job_body(&j);
    // Mask 7 covers steps 0 to 2 of row 1, so both notes 37 go, while note 36 on the same tick 480
    // belongs to another row and stays.
    EXPECT_EQ(notes(), "36@480");
    EXPECT_EQ(joined(), "undo{ delete delete }");
    EXPECT_TRUE(log_has("stepscr: clear row 1 page 0 mask 0007: 2 notes\n"));
}

TEST_F(PadJobs, CopyTakesEachNoteOnceAndPasteMergesOrReplaces) {
    put<int32_t>(m.program, 4776 + 4 * 1, 36); // pads 1 and 2 both play note 36
    m.events = {note_ev(0, 36, 0.25f, 77), note_ev(240, 38, 0.9f, 55)};
    m.relay();
    // Turns paste mode on, so the test can see the paste turn it off again. It is stored anew
    // before later pastes for the same reason.
    stepjobs_link().pv_copy->store(1);
    stepscr_job c = job(5);
    c.pad_mask = 0x7;
    c.first_step = 0;
    c.last_step = 1;
    stepscr_job_body(&c);
    EXPECT_TRUE(log_has("stepscr: copy pads 0007 steps 0..1: 2 notes\n"));
    // paste two steps later on empty steps: the source's length and velocity come along
    stepscr_job p = job(6);
    p.step = 2;
    p.value = 0;
    stepscr_job_body(&p);
    // Step 2 shifts the copied notes by 480 ticks: 0 becomes 480 and 240 becomes 720. Two pads
    // share note 36 in the mask, yet its note arrives once.
    EXPECT_EQ(notes(), "36@0 38@240 36@480 38@720");
    EXPECT_EQ(m.events[2].length, 77);
    EXPECT_FLOAT_EQ(m.events[3].velocity, 0.9f);
    EXPECT_EQ(stepjobs_link().pv_copy->load(), 0); // paste mode ends
    EXPECT_TRUE(log_has("stepscr: paste step 2 row 0 mode 0: 0 cleared, 2 added, 0 skipped\n"));
    // onto the source itself with notes there: nothing
    stepjobs_link().pv_copy->store(1);
    p.step = 0;
    stepscr_job_body(&p);
    EXPECT_TRUE(log_has("stepscr: paste: on the source -- nothing\n"));
    // over notes, merge: the pasted note in a step that has one is skipped
    m.events = {note_ev(0, 36, 0.25f, 77), note_ev(240, 38, 0.9f, 55), note_ev(490, 36)};
    m.relay();
    p.step = 2;
    p.value = 1;
    stepscr_job_body(&p);
    // The note at 490 lies in step 2, so merging leaves out the 36 meant for 480 even though the
    // ticks differ. The 38 finds step 3 empty and is added at 720.
    EXPECT_EQ(notes(), "36@0 38@240 36@490 38@720");
    // replace: cleared first, then pasted
    stepjobs_link().pv_copy->store(1);
    p.value = 2;
    clear_calls();
    stepscr_job_body(&p);
    // The notes at 490 and 720 were cleared first, so the 36 now lands on 480 exactly.
    EXPECT_EQ(notes(), "36@0 38@240 36@480 38@720");
    EXPECT_TRUE(log_has("mode 2: 2 cleared, 2 added, 0 skipped\n"));
    // a duplicate past the end
    stepjobs_link().pv_copy->store(1);
    p.kind = 1;
    // 64 steps of 240 ticks are the sequence's full length, so the first tick of the target is
    // already outside.
    p.step = 64;
    clear_calls();
    stepscr_job_body(&p);
    EXPECT_EQ(joined(), "popup Duplicate|Past the end");
    EXPECT_EQ(stepjobs_link().pv_copy->load(), 0);
}

TEST_F(PadJobs, PasteOverNotesAsksAndTheAnswerQueuesTheSameJob) {
    m.events = {note_ev(0, 36), note_ev(960, 36)};
    m.relay();
    stepjobs_link().pv_copy->store(1);
    stepscr_job c = job(5);
    c.pad_mask = 0x1;
    c.last_step = 0;
    stepscr_job_body(&c);
    stepscr_job p = job(6);
    p.step = 4;
    p.kind = 1;
    // Mode 0 does not decide what happens to notes in the way. Tick 960 already has one, so the
    // job asks and edits nothing until an answer arrives.
    stepscr_job_body(&p);
    EXPECT_EQ(joined(), "ask PASTE");
    EXPECT_EQ(notes(), "36@0 36@960");
    ASSERT_NE(g_w.last_answer, nullptr);
    g_w.last_answer(2); // Merge
    stepscr_job_body(&p); // one answer per question: asked again
    g_w.last_answer(3); // Replace
    // Each answer queues the paste again with its mode in value: answer 2 gives mode 1 for merge,
    // answer 3 gives mode 2 for replace. The question itself adds no notes.
    EXPECT_EQ(joined(), "ask PASTE push 6/1 ask PASTE push 6/2");
    ASSERT_EQ(g_w.pushed.size(), 2u);
    EXPECT_EQ(g_w.pushed[1].step, 4);
    stepscr_job_body(&p);
    g_w.last_answer(1); // Cancel of a Duplicate ends paste mode, queues nothing
    EXPECT_EQ(stepjobs_link().pv_copy->load(), 0);
    EXPECT_EQ(g_w.pushed.size(), 2u);
    stepjobs_link().pv_copy->store(1);
    g_w.dialog = 1; // another question is up
    stepscr_job_body(&p);
    EXPECT_TRUE(log_has("stepscr: paste: a question is open -- no paste\n"));
}

TEST_F(PadJobs, PastedPadsBeyondTheBankAreSkippedAndOtherBanksCopyNothing) {
    m.events = {note_ev(0, 36), note_ev(0, 37)};
    m.relay();
    stepjobs_link().pv_copy->store(1);
    stepscr_job c = job(5);
    c.pad_mask = 0x3;
    c.last_step = 0;
    stepscr_job_body(&c);
    stepscr_job p = job(6);
    p.row = 15; // pad 16 and one beyond
    p.step = 4;
    stepscr_job_body(&p);
    // The first copied pad lands on pad 16, note 51, at step 4 or tick 960. The second would need
    // a seventeenth pad and is counted as skipped, not wrapped to the bank's start.
    EXPECT_EQ(notes(), "36@0 37@0 51@960");
    EXPECT_TRUE(log_has("1 added, 1 skipped\n"));
    c.bank = 5;
    clear_calls();
    stepscr_job_body(&c);
    EXPECT_TRUE(log_has("stepscr: copy: selection of bank 5, bank 0 shown -- nothing\n"));
    EXPECT_EQ(joined(), "popup Copy|Nothing to copy");
}

TEST_F(PadJobs, GridAndZoomKeepTheUsersTimeCorrectAside) {
    stepscr_job g = job(7);
    g.value = 5; // already the host's: nothing at all
    stepscr_job_body(&g);
    EXPECT_EQ(joined(), "");
    g.value = 3;
    stepscr_job_body(&g);
    EXPECT_EQ(joined(), "tc 3");
    EXPECT_TRUE(log_has("stepscr: grid 16 -> 8 per bar\n"));
    // zoom needs the save hook, which this build has not got
    stepscr_job z = job(19);
    z.value = 7;
    stepscr_job_body(&z);
    EXPECT_TRUE(log_has("stepscr: zoom: no save hook -- the grid stays the Time Correct\n"));
    EXPECT_EQ(stepjobs_link().tc_user_saved->load(), -1);
    // off with nothing aside only clears the flag
    z.value = -1;
    stepjobs_link().zoom_in_host->store(1);
    stepscr_job_body(&z);
    EXPECT_EQ(stepjobs_link().zoom_in_host->load(), 0);
    // off after the user changed Time Correct while zoomed keeps the user's change
    const auto& l = stepjobs_link();
    // Zoom claims to have set enum 7, but the grid job above left 3. The mismatch means someone
    // else changed it, so the saved 5 is not written back.
    l.tc_user_saved->store(5);
    l.tc_zoom_value->store(7);
    l.tc_save_holder->store(addr(m.tc));
    clear_calls();
    stepscr_job_body(&z);
    EXPECT_EQ(joined(), "");
    EXPECT_TRUE(log_has("stepscr: zoom off: Time Correct 16 per bar changed elsewhere -- kept\n"));
    l.tc_user_saved->store(5);
    // Now the zoom's value equals the current enum 3, so nobody changed it in between and the
    // saved 5 is restored.
    l.tc_zoom_value->store(3);
    stepscr_job_body(&z);
    EXPECT_EQ(joined(), "tc 5");
    EXPECT_EQ(l.tc_user->load(), -1);
    // a grid object whose divisions do not match its enum
    put<float>(m.grid, 260, 12.0f);
    g.value = 1;
    clear_calls();
    stepscr_job_body(&g);
    EXPECT_EQ(joined(), "");
    EXPECT_TRUE(log_has("do not match -- no change\n"));
}

TEST_F(PadJobs, SequenceSelectFromPadAndWheel) {
    stepscr_job s = job(9);
    s.pad = 3;
    put<int32_t>(m.bankobj, 344, 1);
    stepscr_job_body(&s);
    s.value = 1; // wheel: from sequence index 2, clamped to the 8 sequences
    s.pad = 20;
    stepscr_job_body(&s);
    s.pad = -5;
    stepscr_job_body(&s);
    s.pad = 0; // no move: nothing
    stepscr_job_body(&s);
    EXPECT_EQ(joined(), "seq 19,-1 seq 7,-1 seq 0,-1");
    EXPECT_TRUE(log_has("stepscr: SEQ + pad: sequence B04 (from 2)\n"));
    EXPECT_TRUE(log_has("stepscr: SEQ + encoder: sequence A08 (from 2)\n"));
}

TEST_F(PadJobs, ErasePageTakesThePadsNotesAndItsAutomationOnTheShownPage) {
    // The eraser points to the writer and to a second object, which names the program and the
    // clip. These must be the same objects Step Edit shows, or the job refuses, as the last part
    // of the test checks.
    alignas(8) static uint8_t eraser[64], eobj[1000];
    put<uint64_t>(eraser, 40, addr(m.writer));
    put<uint64_t>(eraser, 48, addr(eobj));
    put<uint64_t>(eobj, 184, addr(m.program));
    put<uint64_t>(eobj, 976, addr(m.list()) - 1672);
    g_w.eraser = addr(eraser);
    m.events = {note_ev(0, 36), auto_ev(100, 36, 7), auto_ev(200, 36, 99), note_ev(300, 37),
                note_ev(3840, 36)};
    m.relay();
    stepscr_job e = job(8);
    e.pad = 0;
    e.page = 0;
    stepscr_job_body(&e);
    // Page 0 ends at tick 3840, so the note there stays. The point with param 99 is spared by the
    // host's filter and note 37 belongs to another pad, which leaves the note at 0 and the point
    // at 100 to erase.
    EXPECT_EQ(notes(), "36@200a 37@300 36@3840");
    EXPECT_TRUE(log_has("stepscr: erase page 0 pad 1: 2 events\n"));
    put<uint64_t>(eobj, 184, 0x5000);
    stepscr_job_body(&e);
    EXPECT_TRUE(log_has("stepscr: erase page: objects do not match -- no erase"));
}

} // namespace

TEST_F(PadJobs, ACopyOverTheClipboardIsRefusedAndItsCutErasesNothing) {
    // The two counts sit on either side of the limit of 512 notes: the first must still be copied
    // whole, the second refused whole, not cut short.
    struct {
        int notes;
        bool copied;
    } cases[] = {{512, true}, {513, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notes);
        m.events.clear();
        // Four ticks apart, 513 notes end at tick 2048, well inside the 16 copied steps, so the
        // count and not the range decides the outcome. The notes spread over all 16 pads of the
        // mask.
        for (int i = 0; i < c.notes; i++) m.events.push_back(note_ev(i * 4, 36 + i % 16, 0.5f, 2));
        m.relay();
        clear_calls();
        log_clear();
        stepjobs_link().pv_copy->store(1);
        stepscr_job cut = job(5);
        cut.kind = 2;
        cut.pad_mask = 0xffff;
        cut.first_step = 0;
        cut.last_step = 15;
        stepscr_job clear = cut;
        clear.type = 3;
        stepscr_job_body(&cut);
        // A cut is two jobs, a copy and then a clear, both with kind 2. The clear has to learn
        // that the copy was refused, or it would erase notes that are nowhere on the clipboard.
        stepscr_job_body(&clear);
        EXPECT_EQ(log_has("stepscr: copy: more than 512 notes -- no copy\n"), !c.copied);
        EXPECT_EQ(stepjobs_link().pv_copy->load(), c.copied ? 1 : 0);
        EXPECT_EQ(m.events.size(), c.copied ? 0u : (size_t)c.notes);
        if (!c.copied) {
            EXPECT_EQ(joined(), "popup Cut|Too many notes");
            // the clipboard is empty: a paste does nothing
            stepjobs_link().pv_copy->store(1);
            stepscr_job p = job(6);
            p.step = 32;
            stepscr_job_body(&p);
            EXPECT_EQ(m.events.size(), (size_t)c.notes);
        }
    }
}

TEST_F(PadJobs, ReplaceErasesOnlyTheSpanOfTheTargetPads) {
    m.events = {note_ev(0, 36, 0.25f, 77)};
    m.relay();
    stepjobs_link().pv_copy->store(1);
    stepscr_job c = job(5);
    c.pad_mask = 0x1;
    c.last_step = 1; // span 480
    stepscr_job_body(&c);
    // at the target: a same-pad note 100 ticks before the span, one inside, another pad inside
    m.events = {note_ev(0, 36, 0.25f, 77), note_ev(860, 36), note_ev(1000, 36), note_ev(1000, 37)};
    m.relay();
    clear_calls();
    stepscr_job p = job(6);
    p.step = 4; // 960
    p.value = 2;
    stepscr_job_body(&p);
    // The span runs from 960 to 1440. The note at 860 is nearer to step 4 than to step 3 but lies
    // before the span and stays, and note 37 stays because its pad is not a target.
    EXPECT_EQ(notes(), "36@0 36@860 36@960 37@1000");
    // The first letter of the add follows the erase, which shows that the clearing comes first and
    // shares one undo group with the paste.
    EXPECT_EQ(joined().substr(0, 15), "undo{ erase 1 a");
    EXPECT_NE(m.last_erase.find("Paste Steps"), std::string::npos);
    EXPECT_TRUE(log_has("mode 2: 1 cleared, 1 added, 0 skipped\n"));
}

TEST_F(PadJobs, AClearOfAnotherBanksSelectionStillSaysSo) {
    m.events = {note_ev(0, 36)};
    m.relay();
    stepscr_job j = job(3);
    j.pad_mask = 0x1;
    j.bank = 2;
    stepscr_job_body(&j);
    EXPECT_EQ(notes(), "36@0");
    EXPECT_TRUE(log_has("stepscr: selection of bank 2, bank 0 shown -- no edit\n"));
    EXPECT_TRUE(log_has("stepscr: clear pads 0001 steps 0..0: 0 notes\n"));
    EXPECT_EQ(joined(), "popup |Nothing to clear\nA01  1.1.1-1.1.2");
}

// A paste of many notes onto a long list asks it in a few walks, never one per note.
TEST_F(PadJobs, ALargePasteReadsTheListAFewTimesOver) {
    // 64 bars leave room for the long list: its last note lies near tick 38700, far past the usual
    // 15360.
    put<int64_t>(m.controller, 144, 64 * 3840);
    m.events.clear();
    for (int i = 0; i < 512; i++) m.events.push_back(note_ev(i * 2, 36 + i % 2, 0.25f, 7));
    for (int i = 0; i < 2000; i++) m.events.push_back(note_ev(8 * 3840 + i * 4, 40));
    m.relay();
    stepjobs_link().pv_copy->store(1);
    stepscr_job c = job(5);
    c.pad_mask = 0x3;
    c.first_step = 0;
    c.last_step = 15;
    stepscr_job_body(&c);
    ASSERT_TRUE(log_has("stepscr: copy pads 0003 steps 0..15: 512 notes\n"));
    // The paste shifts by 16 steps, 3840 ticks, so the copied note 36 from tick 4 arrives exactly
    // here.
    m.events.push_back(note_ev(3840 + 4, 36)); // one pasted note lands on a note of its pitch
    m.relay();
    stepscr_job p = job(6);
    p.step = 16;
    p.value = 2; // Replace: the span's notes go first, the landed one with them
    const size_t size = m.events.size();
    const uint64_t before = stepjobs_events_read();
    stepscr_job_body(&p);
    // The bound allows about three walks over the list as it is after the paste. Reading the list
    // once per pasted note would take some 512 walks and fail.
    EXPECT_LE(stepjobs_events_read() - before, 3u * (size + 512));
    EXPECT_TRUE(log_has("stepscr: paste step 16 row 0 mode 2: 1 cleared, 512 added, 0 skipped\n"));
    EXPECT_EQ(m.events.size(), size - 1 + 512);
    // merge the same again: every note is there already
    stepjobs_link().pv_copy->store(1);
    p.value = 1;
    const uint64_t again = stepjobs_events_read();
    stepscr_job_body(&p);
    // Merging compares all 512 notes with the list and still has to stay within three walks.
    EXPECT_LE(stepjobs_events_read() - again, 3u * m.events.size());
    EXPECT_TRUE(log_has("mode 1: 0 cleared, 0 added, 512 skipped\n"));
}

TEST(JobBodies, EveryTypeButTheRunnersOwnHasABodyWhenItsBodyIsBuilt) {
    // Unknown types commit.
    struct {
        int type, has;
    } cases[] = {{0, 0},  {1, 0},  {2, 1},  {3, 1},  {4, 1},  {5, 1},  {6, 1},  {7, 1},
                 {8, 1},  {9, 1},  {10, 1}, {11, 1}, {12, 1}, {13, 1}, {14, 0}, {15, 1},
                 {16, 1}, {17, 1}, {18, 1}, {19, 1}, {20, 1}, {-1, 1}, {99, 1}};
    stepscr_applied a; // links the commit body and the Track View bodies
    stepscr_automate_reset_for_test(); // links the automation body
    stepscr_pv_applied_get(&a);
    EXPECT_EQ(stepscr_range_notes(0, 0, 1, nullptr, 0), 0);
    for (const auto& c : cases) EXPECT_EQ(stepscr_job_has_body(c.type), c.has) << c.type;
}

// ---- the gesture commit ----

struct Commit : PadJobs {
    // A commit of a knob gesture on cells of pad 1 (note 36).
    stepscr_job cells(int serial, int mask, int64_t nudge, int64_t length = 0, int vel = 0, int last = 0) {
        // The gesture's totals travel in general fields of the job: start holds the nudge in
        // ticks, end the change of length, and value is 1 for the last commit. Row and page stay
        // 0, which makes it pad 1 on the first page.
        stepscr_job j = job(2);
        j.serial = serial;
        j.mask = mask;
        j.start = nudge;
        j.end = length;
        j.vel_change = vel;
        j.range_gesture = 1;
        j.bank = 0;
        j.value = last;
        return j;
    }
    stepscr_applied applied() {
        stepscr_applied a{};
        stepscr_pv_applied_get(&a);
        return a;
    }
};

TEST_F(Commit, MovesClampAtTheSequenceEdges) {
    struct {
        int64_t tick, nudge, want;
    } cases[] = {{240, -480, 0}, {4 * 3840 - 240, 480, 4 * 3840 - 1}, {480, 120, 600}};
    int serial = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tick);
        m.events = {note_ev(c.tick, 36)};
        m.relay();
        // Tick 15120 is step 63, so bit 15 on page 3. Each case takes a new serial so that it
        // starts as a new gesture, with nothing applied yet.
        stepscr_job j = cells(serial++, 1 << (int)(c.tick / 240 % 16), c.nudge);
        j.page = (int)(c.tick / 240 / 16);
        stepscr_job_body(&j);
        EXPECT_EQ(m.events[0].tick, c.want);
        // The snapshot reports the distance really moved, not the one asked for: -240 for the
        // first case and 239 for the second, which stops on the last tick of the sequence.
        EXPECT_EQ(applied().nudge, c.want - c.tick);
    }
}

TEST_F(Commit, AnUnselectedNoteOfThePitchBlocksTheMoveButNotVelocityOrLength) {
    m.events = {note_ev(0, 36, 0.5f, 100), note_ev(240, 36)};
    m.relay();
    stepscr_job j = cells(1, 0x1, 240, 20, 1127);
    stepscr_job_body(&j);
    EXPECT_EQ(notes(), "36@0 36@240");
    // The length change is added to the note's own length: 100 + 20.
    EXPECT_EQ(m.events[0].length, 120);
    EXPECT_FLOAT_EQ(m.events[0].velocity, 1.0f);
    EXPECT_TRUE(log_has("stepscr: commit: tick 240 has note 36 -- no note moves\n"));
    EXPECT_EQ(applied().nudge, 0);
    EXPECT_EQ(applied().length, 20);
    EXPECT_EQ(m.last_undo.substr(0, 10), "Edit Steps"); // velocity and length
}

TEST_F(Commit, SelectedNotesAStepApartMoveTogether) {
    m.events = {note_ev(0, 36), note_ev(240, 36)};
    m.relay();
    stepscr_job j = cells(1, 0x3, 240);
    stepscr_job_body(&j);
    // The first note moves onto the second's old tick. That does not block it, because the second
    // is selected too and leaves in the same command.
    EXPECT_EQ(notes(), "36@240 36@480");
    // The host's name contains a non-breaking space. The literal is split after it because the E
    // of Events is a hex digit and would otherwise be read as part of the escape.
    EXPECT_EQ(g_edits, (std::vector<std::string>{"Nudge\xc2\xa0" "Events  2"}));
}

TEST_F(Commit, PadPointsUnderAMovedNoteMoveAndOtherLanesStay) {
    put<int32_t>(m.program, 4776, 1); // pad 1 plays note 1, the low byte of target 257
    m.events = {note_ev(0, 1, 0.5f, 200), auto_ev(100, 1, 1001), auto_ev(100, 257, 1001),
                auto_ev(100, 1, 7), auto_ev(300, 1, 1001), auto_ev(100, 37, 1001)};
    m.relay();
    // The note covers ticks 0 to 200, so of the pad's own points the one at 100 qualifies and goes
    // to 580, keeping its distance from the note.
    stepscr_job j = cells(1, 0x1, 480);
    stepscr_job_body(&j);
    // the pad's filter point moves; a target-257 point, a mixer parameter, a point past the
    // note's end and another pad's stay
    EXPECT_EQ(notes(), "257@100a 1@100a 37@100a 1@300a 1@480 1@580a");
    EXPECT_TRUE(log_has("(1 moved, 1 points;"));
}

TEST_F(Commit, AMovedPointLandingOnAPointThatStaysIsLeft) {
    m.events = {note_ev(0, 36, 0.5f, 200), auto_ev(100, 36, 1001), auto_ev(340, 36, 1001),
                note_ev(500, 36, 0.5f, 10)};
    m.relay();
    stepscr_job j = cells(1, 0x1, 240);
    stepscr_job_body(&j);
    // 100 would land on 340, which lies past the note's end and stays
    EXPECT_EQ(notes(), "36@100a 36@240 36@340a 36@500");
    EXPECT_TRUE(log_has("stepscr: commit: 1 points land on points that stay -- not moved\n"));
}

TEST_F(Commit, GrowingTotalsWriteOnlyTheDifferenceAndAFailedCommandIsRetried) {
    m.events = {note_ev(0, 36)};
    m.relay();
    // The nudge is the gesture's total so far, not a step. Since 240, 480 and 720 arrive under one
    // serial, each commit moves the note by the remaining 240; adding up the totals would put it
    // at 1440.
    const int64_t totals[] = {240, 480, 720};
    for (int64_t t : totals) {
        stepscr_job j = cells(7, 0x1, t);
        stepscr_job_body(&j);
    }
    EXPECT_EQ(notes(), "36@720");
    EXPECT_EQ(applied().nudge, 720);
    EXPECT_EQ(g_edits.size(), 3u); // one group per commit
    EXPECT_EQ(joined(), "undo{ edit } undo{ edit } undo{ edit }");
    // a new gesture whose first command fails: the next commit moves the whole total
    g_edit_fails = 1;
    stepscr_job j = cells(8, 1 << 3, 240); // the note sits at step 3 now
    stepscr_job_body(&j);
    EXPECT_TRUE(log_has("stepscr: commit: Nudge Events made no command (1 notes not moved)\n"));
    EXPECT_EQ(applied().nudge, 0);
    g_edit_fails = 0;
    j.start = 480;
    stepscr_job_body(&j);
    EXPECT_EQ(notes(), "36@1200");
    // The failed commit left the applied nudge at 0, so this one moves the full 480 from 720 to
    // 1200 and not just the 240 added since.
    EXPECT_EQ(applied().nudge, 480);
}

TEST_F(Commit, TheLastCommitClearsTheGestureWhenItIsStillTheSameOne) {
    struct {
        int gesture_serial, held, active_after;
    } cases[] = {{3, 0, 0}, {4, 0, 1}, {3, 1, 1}};
    for (const auto& c : cases) {
        m.events = {note_ev(0, 36)};
        m.relay();
        // The cases share serial 3, so without this reset the later ones would continue the first
        // case's gesture.
        stepscr_pv_applied_reset_for_test();
        stepjobs_link().pv_gesture_serial->store(c.gesture_serial);
        stepjobs_link().pv_gesture_active->store(1);
        stepjobs_link().held_steps->store(c.held);
        stepscr_job j = cells(3, 0x1, 0, 0, 1100, 1);
        stepscr_job_body(&j);
        // The flag goes off when the serial matches and no step is held. A newer gesture with
        // serial 4, or a step still held, keeps it on.
        EXPECT_EQ(stepjobs_link().pv_gesture_active->load(), c.active_after);
        EXPECT_EQ(applied().final_commit, 1);
    }
    // This flag is shared beyond the loop, and a leftover 1 would keep the next commit from ending
    // its gesture.
    stepjobs_link().held_steps->store(0);
    // also when Step Edit is not ready
    put<uint64_t>(m.controller, 192, 0);
    stepjobs_link().pv_gesture_serial->store(9);
    stepjobs_link().pv_gesture_active->store(1);
    stepscr_job j = cells(9, 0x1, 240, 0, 0, 1);
    stepscr_job_body(&j);
    EXPECT_EQ(stepjobs_link().pv_gesture_active->load(), 0);
}

TEST_F(Commit, RefusalsOtherBankAndOverTheLimit) {
    m.events = {note_ev(0, 36)};
    m.relay();
    stepscr_job j = cells(1, 0x1, 240);
    j.bank = 2;
    stepscr_job_body(&j);
    EXPECT_TRUE(log_has("stepscr: commit: gesture of bank 2, bank 0 shown -- no edit\n"));
    EXPECT_EQ(notes(), "36@0");
    m.events.clear();
    // 513 notes two ticks apart end at tick 1024, inside the 16 selected steps, and use the four
    // pads of the mask.
    for (int i = 0; i < 513; i++) m.events.push_back(note_ev(i * 2, 36 + i % 4, 0.5f, 1));
    m.relay();
    stepscr_job r = job(2);
    r.serial = 2;
    r.pad_mask = 0xf;
    r.first_step = 0;
    r.last_step = 15;
    r.start = 240;
    stepscr_job_body(&r);
    EXPECT_TRUE(log_has("stepscr: commit: more than 512 notes in the selection -- no edit\n"));
    EXPECT_EQ(m.events[0].tick, 0);
    // The refusal comes before the first command, so no part of the selection is moved.
    EXPECT_EQ(g_edits.size(), 0u);
}

TEST_F(Commit, ASamePadNoteInTheShiftedWindowIsNotTakenIntoTheGesture) {
    // The gesture moves the note of step 0; another note of the pad lies at 300.
    m.events = {note_ev(0, 36), note_ev(300, 36)};
    m.relay();
    stepscr_job j = cells(1, 0x1, 240);
    stepscr_job_body(&j);
    EXPECT_EQ(notes(), "36@240 36@300");
    // The step's window moved by what was written now holds both; only the gesture's note moves.
    j.start = 480;
    stepscr_job_body(&j);
    // The gesture's note passes the one at 300 without taking it along, so the order in the list
    // changes.
    EXPECT_EQ(notes(), "36@300 36@480");
    EXPECT_TRUE(log_has(": 1 notes, 1 written (1 moved"));
}

// A commit moving sixteen notes with ten pad points each on a lane of 2000 events: the first
// commit of the gesture reads the list at most four times over, each later one three.
TEST_F(Commit, ACommitOfManyNotesAndPointsReadsItsListAFewTimesOver) {
    m.events.clear();
    for (int s = 0; s < 16; s++) {
        m.events.push_back(note_ev(s * 240, 36, 0.5f, 200));
        // The points start one tick after their note and end 91 ticks after it, inside its length
        // of 200, so all 160 of them have to come along.
        for (int k = 0; k < 10; k++) m.events.push_back(auto_ev(s * 240 + 1 + k * 10, 36, 1001));
    }
    for (int i = 0; (int)m.events.size() < 2000; i++) m.events.push_back(note_ev(3840 + i * 4, 37));
    m.relay();
    const size_t size = m.events.size();
    stepscr_job j = cells(3, 0xffff, 24);
    uint64_t before = stepjobs_events_read();
    stepscr_job_body(&j);
    EXPECT_LE(stepjobs_events_read() - before, 4u * size);
    EXPECT_TRUE(log_has("16 notes, 16 written (16 moved, 160 points;"));
    j.start = 48;
    before = stepjobs_events_read();
    stepscr_job_body(&j);
    EXPECT_LE(stepjobs_events_read() - before, 3u * size);
    EXPECT_EQ(applied().nudge, 48);
    EXPECT_EQ(m.events[0].tick, 48);
    EXPECT_EQ(m.events[1].tick, 49); // its first point came along
    // a later commit onto a note it does not hold is still caught in its one walk
    m.events.push_back(note_ev(15 * 240 + 72, 36));
    m.relay();
    j.start = 72;
    stepscr_job_body(&j);
    EXPECT_TRUE(log_has("stepscr: commit: tick 3672 has note 36 -- no note moves\n"));
    EXPECT_EQ(applied().nudge, 48);
}

// The snapshot marks what the commits hold, as it lies after their moves, and nothing else.
TEST_F(Commit, TheHeldNotesAreMarkedWhereTheyLieNow) {
    m.events = {note_ev(480, 36), note_ev(1420, 36)};
    m.relay();
    EXPECT_EQ(applied().marked, 0);
    stepscr_job j = cells(11, 1 << 2, 240);
    stepscr_job_body(&j);
    EXPECT_EQ(notes(), "36@720 36@1420");
    EXPECT_EQ(applied().marked, 1);
    // A mark belongs to a pitch and a tick together: the old tick 480, the note at 1420 outside
    // the gesture and pitch 37 on the right tick are all unmarked.
    EXPECT_EQ(stepscr_pv_marked(36, 720), 1);
    EXPECT_EQ(stepscr_pv_marked(36, 480), 0);
    EXPECT_EQ(stepscr_pv_marked(36, 1420), 0);
    EXPECT_EQ(stepscr_pv_marked(37, 720), 0);
}

// A move carries at most 1024 pad points; the rest stay where they were, and the log says so.
TEST_F(Commit, PointsPastTheMovesTableStayAndAreLogged) {
    // The note is long enough to cover all 1030 points, so those that stay do so because of the
    // limit and not because they lie past its end.
    m.events = {note_ev(0, 36, 0.5f, 2000)};
    for (int i = 0; i < 1030; i++) m.events.push_back(auto_ev(1 + i, 36, 1001));
    m.relay();
    stepscr_job j = cells(12, 0x1, 4000);
    stepscr_job_body(&j);
    EXPECT_TRUE(log_has("stepscr: commit: 6 points past the first 1024 stay -- not moved\n"));
    EXPECT_TRUE(log_has("(1 moved, 1024 points;"));
    int moved = 0, stayed = 0;
    for (const auto& e : m.events)
        if ((e.kind & 0xff) != 3) (e.tick >= 4000 ? moved : stayed)++;
    EXPECT_EQ(moved, 1024);
    EXPECT_EQ(stayed, 6);
}
