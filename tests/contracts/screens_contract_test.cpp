// The screen-model stand-in against the real context queries: each case lays the same host
// objects and stock screens in memory for the finder and in the stand-in, then every query is asked
// of both with every laid address (and none) and must answer alike; the table's expectations pin
// the conventions both must keep.
#include "../objects/objfixture.h"
#include "core/context.h"
#include "standin.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// One thing laid in the host: a kept object (obj >= 0) or a stock screen of class vt.
struct item {
    int obj;
    // Read only for a stock screen; a kept object's class follows from obj, so its items leave
    // this 0.
    uint64_t vt;
    int shown;
};
// Negative, so that obj >= 0 alone tells a kept object from a stock screen.
constexpr int k_screen = -1;

// The kept Sequencer's state.
enum seq_state { no_sequencer, stopped, playing, extra_ticks, sequence_gone };

// An expected answer: the address of item i, or none (-1).
using at = int;
constexpr at none = -1;

// What the queries give when asked with no object.
struct expected {
    at visible;       // context_visible_screen(0)
    int other_active; // context_other_screen_active(0)
    int question, riruve_mode, riruve_record, note_repeat, knob_fx;
    int64_t playhead; // -1: none, and the playing flag left as it was
};

// seq must agree with items: any state but no_sequencer needs a CO_SEQUENCER item, since the test
// expects a valid sequence from seq alone and lay_real writes through the Sequencer's address.
struct contract_case {
    const char* name;
    std::vector<item> items;
    seq_state seq;
    expected want;
};

constexpr uint64_t k_seq_vt = 0x6e80218;

// addr and kept run parallel to the case's items, so index k means the same item in all three.
// sequencer and sequence stay 0 when the case has no Sequencer.
struct laid {
    std::vector<uint64_t> addr, kept; // where each item lies, and what the finder keeps of it
    uint64_t sequencer = 0, sequence = 0;
};

// The host as the finder sees it.
laid lay_real(arena& a, const contract_case& c) {
    // Items are laid in table order, which the cases about what was laid first depend on. The
    // arena must outlive every query asked about the result, as laid holds bare addresses into it.
    const uint64_t b = obj_host().base;
    laid l;
    for (const item& i : c.items) {
        uint64_t at_addr, kept;
        if (i.obj >= 0) {
            // At least 200 bytes, so that the second base written at +176, which ends at +184,
            // stays inside even a small object.
            at_addr = a.take(object_bytes(i.obj) < 200 ? 200 : object_bytes(i.obj));
            kept = lay_object(a, i.obj, at_addr);
            // The Riruve Select screen carries its second base like every stock screen.
            if (i.obj == CO_FSEL)
                a.put(at_addr + 176, b + ctx_vt::riruve_select + ctx_vt::screen_second);
            if (i.obj == CO_SEQUENCER) {
                l.sequencer = at_addr;
                // 320 bytes reach past the furthest word written below, the one at +304. The
                // Sequencer points to this block from +1936.
                l.sequence = a.take(320);
                a.put(l.sequence, b + k_seq_vt);
                a.put(at_addr + 1936, l.sequence);
            }
        } else {
            // A stock screen has no separate kept address, so both are the same.
            kept = at_addr = a.take(200);
            lay_screen(a, at_addr, i.vt, 0);
        }
        set_visible(at_addr, i.shown);
        l.addr.push_back(at_addr);
        l.kept.push_back(kept);
    }
    if (l.sequencer) {
        // 960 is the playhead the cases expect. With extra ticks on, the flag at +1048 and the 48
        // at +1640 make the real query answer 960 + 48 = 1008.
        a.put(l.sequence + 304, 960);
        a.put(l.sequence + 136, c.seq == playing ? 1 : 0);
        if (c.seq == extra_ticks) {
            a.put(l.sequencer + 1048, 1);
            a.put(l.sequencer + 1640, 48);
        }
    }
    context_test_reset(b);
    context_finder_pass();
    // Cleared only after the pass: the finder has already kept the Sequencer, and the queries must
    // notice by themselves that its sequence is gone.
    if (c.seq == sequence_gone)
        a.put(l.sequencer + 1936, 0);
    return l;
}

// The same host in the stand-in, at the same addresses.
void lay_standin(const contract_case& c, const laid& l) {
    standin_screens_reset();
    for (size_t k = 0; k < c.items.size(); k++) {
        const item& i = c.items[k];
        if (i.obj >= 0) {
            // Kept objects are registered under their object number first and then shown by the
            // kept address, while stock screens are given in one call with their class.
            standin_keep(i.obj, l.kept[k]);
            standin_show(l.kept[k], i.shown);
        } else {
            standin_screen(l.addr[k], i.vt, i.shown);
        }
    }
    if (l.sequencer && c.seq != sequence_gone)
        standin_sequence(l.sequence, c.seq == extra_ticks ? 1008 : 960, c.seq == playing);
}

// The place in each list is its meaning. objects and shown go by object number; visible,
// visible_vt, other and other_but_nr have the answer for no object at 0 and for item k at k + 1;
// screen_of and screen_shown follow k_classes; valid follows the pairs in ask. The defaulted
// comparison covers every field, so a new one is compared without further work.
struct answers {
    std::vector<uint64_t> objects, visible, visible_vt, screen_of;
    std::vector<int> shown, other, other_but_nr, valid, screen_shown;
    int64_t playhead = 0;
    int playing = 0;
    bool operator==(const answers&) const = default;
};

// Only for the failure message. Addresses come out in decimal, and a field added to answers has to
// be added here to be seen.
std::string show(const answers& a) {
    std::string s;
    auto list = [&](const char* n, const auto& v) {
        s += n;
        for (auto x : v)
            s += " " + std::to_string(x);
        s += "\n";
    };
    list("objects", a.objects);
    list("visible", a.visible);
    list("visible_vt", a.visible_vt);
    list("screen_of", a.screen_of);
    list("shown", a.shown);
    list("other", a.other);
    list("other_but_nr", a.other_but_nr);
    list("valid", a.valid);
    list("screen_shown", a.screen_shown);
    s += "playhead " + std::to_string(a.playhead) + " playing " + std::to_string(a.playing);
    return s;
}

// The replaceable queries and the screen queries built on them, behind one shape.
struct queries {
    // Both sides must offer these exact signatures, so that ask can put the same questions without
    // knowing which side answers.
    uint64_t (*object)(int);
    int (*shown)(int);
    int (*valid)(uint64_t, uint64_t);
    int64_t (*playhead)(int*);
    int (*other)(uint64_t);
    int (*other_but_nr)(uint64_t);
    uint64_t (*visible)(uint64_t);
    uint64_t (*visible_vt)(uint64_t);
    uint64_t (*screen_of)(uint64_t);
    int (*screen_shown)(uint64_t);
};

// Objects with a query of their own are asked through it; the rest go through context_slot, so
// every number below CO_COUNT gets an answer to compare.
uint64_t real_object(int obj) {
    switch (obj) {
    case CO_SEQUENCER:
        return context_sequencer_object();
    case CO_FSEL:
        return context_fsel_object();
    case CO_SETTER:
        return context_setter_object();
    case CO_ERASER:
        return context_eraser_object();
    case CO_STEPEDIT:
        return context_stepedit_object();
    case CO_KNOBFX:
        return context_knobfx_object();
    case CO_SMODE:
        return context_smode_object();
    case CO_PADBANK:
        return context_padbank_object();
    case CO_FILEMGMT:
        return context_filemgmt_object();
    case CO_FADER:
        return context_fader_responder();
    default:
        return context_slot(obj);
    }
}
int real_shown(int obj) {
    switch (obj) {
    case CO_FSEL:
        return context_riruve_select_active();
    case CO_RREC:
        return context_riruve_record_active();
    case CO_SMODE:
        return context_riruve_mode_active();
    case CO_QUESTION:
        return context_question_active();
    case CO_MIDICFG:
        return context_midi_config_active();
    case CO_RESAMPLE:
        return context_resample_active();
    default:
        return -2; // no query: the stand-in's answer is not compared
    }
}
int real_screen_shown(uint64_t vt) {
    if (vt == ctx_vt::note_repeat)
        return context_note_repeat_active();
    if (vt == ctx_vt::knob_fx)
        return context_knob_fx_active();
    if (vt == ctx_vt::step_edit)
        return context_step_edit_active();
    if (vt == ctx_vt::fader_menu)
        return context_fader_menu_active();
    return context_screen_shown(vt);
}
// Filled by position, so the order must follow the fields of queries. Swapping neighbours of one
// type, such as visible and visible_vt, would still compile.
const queries k_real{real_object,
                     real_shown,
                     context_sequencer_valid,
                     context_playhead,
                     context_other_screen_active,
                     context_other_screen_active_but_nr,
                     context_visible_screen,
                     context_visible_screen_vt,
                     context_screen_object,
                     real_screen_shown};
// Calls the real query just to learn whether there is one. Where there is none both sides give -2,
// so the lists still compare equal.
int standin_shown_where_asked(int obj) {
    return real_shown(obj) == -2 ? -2 : standin_object_shown(obj);
}
const queries k_standin{
    standin_object,         standin_shown_where_asked,   standin_sequencer_valid,
    standin_playhead,       standin_other_screen_active, standin_other_screen_active_but_nr,
    standin_visible_screen, standin_visible_screen_vt,   standin_screen_object,
    standin_screen_shown};

// The test reads Knob FX at index 4 and Note Repeat at index 5, so new classes belong after those.
// The last entry is the class the finder does not list, which neither side may report.
const uint64_t k_classes[] = {ctx_vt::riruve_screen, ctx_vt::question,     ctx_vt::riruve_record,
                              ctx_vt::riruve_select, ctx_vt::knob_fx,      ctx_vt::note_repeat,
                              ctx_vt::step_edit,     ctx_vt::project_save, ctx_vt::fader_menu,
                              ctx_vt::midi_config,   ctx_vt::resample,     0x6e1f000};

answers ask(const queries& q, const laid& l) {
    answers a;
    for (int obj = 0; obj < CO_COUNT; obj++) {
        a.objects.push_back(q.object(obj));
        a.shown.push_back(q.shown(obj));
    }
    // No object comes first, then each laid address: two items give {0, addr[0], addr[1]}. This is
    // what shifts the answers for item k to k + 1.
    std::vector<uint64_t> args{0};
    args.insert(args.end(), l.addr.begin(), l.addr.end());
    for (uint64_t o : args) {
        a.visible.push_back(q.visible(o));
        a.visible_vt.push_back(q.visible_vt(o));
        a.other.push_back(q.other(o));
        a.other_but_nr.push_back(q.other_but_nr(o));
    }
    for (uint64_t vt : k_classes) {
        a.screen_of.push_back(q.screen_of(vt));
        a.screen_shown.push_back(q.screen_shown(vt));
    }
    const uint64_t s = l.sequencer, sq = l.sequence;
    // Only the first pair can be valid. The others try a near miss 8 bytes on, either half
    // missing, and the sequence in the Sequencer's place. Without a Sequencer s and sq are both 0,
    // and even the first must be refused.
    const uint64_t pairs[][2] = {{s, sq}, {s, sq + 8}, {s, 0}, {0, sq}, {sq, sq}};
    for (const auto& p : pairs)
        a.valid.push_back(q.valid(p[0], p[1]));
    // 7 is neither of the flag's values 0 and 1, so it shows whether the query left the flag
    // alone.
    a.playing = 7;
    a.playhead = q.playhead(&a.playing);
    return a;
}

// none has to be caught before indexing; it becomes 0, the queries' answer for no screen.
uint64_t addr_of(const laid& l, at i) {
    return i == none ? 0 : l.addr[(size_t)i];
}

const item riruve{CO_SMODE, 0, 1}, riruve_off{CO_SMODE, 0, 0}, question{CO_QUESTION, 0, 1},
    question_off{CO_QUESTION, 0, 0}, rrec{CO_RREC, 0, 1}, fsel{CO_FSEL, 0, 1};
item screen(uint64_t vt, int shown) {
    return {k_screen, vt, shown};
}

// Expected: visible screen (item), another screen active, question, Riruve mode, Riruve Record,
// Note Repeat, Knob FX, playhead.
const contract_case k_cases[] = {
    {"nothing found", {}, no_sequencer, {none, 0, 0, 0, 0, 0, 0, -1}},
    {"the Riruve screen alone on top", {riruve}, no_sequencer, {0, 1, 0, 1, 0, 0, 0, -1}},
    {"the Riruve screen and the question kept, neither shown",
     {riruve_off, question_off},
     no_sequencer,
     {none, 0, 0, 0, 0, 0, 0, -1}},
    {"a question over the Riruve screen, laid after it",
     {riruve, question},
     no_sequencer,
     {0, 1, 1, 1, 0, 0, 0, -1}},
    {"a question laid before the Riruve screen wins",
     {question, riruve},
     no_sequencer,
     {0, 1, 1, 1, 0, 0, 0, -1}},
    {"Knob FX and Note Repeat on top are never the visible screen",
     {screen(ctx_vt::knob_fx, 1), screen(ctx_vt::note_repeat, 1), riruve_off},
     no_sequencer,
     {none, 1, 0, 0, 0, 1, 1, -1}},
    {"Note Repeat over Step Edit",
     {screen(ctx_vt::step_edit, 1), screen(ctx_vt::note_repeat, 1), riruve_off},
     no_sequencer,
     {0, 1, 0, 0, 0, 1, 0, -1}},
    {"the first of two screens of a class is the one asked about",
     {screen(ctx_vt::project_save, 0), screen(ctx_vt::project_save, 1), riruve},
     no_sequencer,
     {1, 1, 0, 1, 0, 0, 0, -1}},
    {"Riruve Record and Riruve Select are screens too",
     {fsel, rrec, {CO_KNOBFX, 0, 0}, {CO_SETTER, 0, 0}},
     no_sequencer,
     {0, 1, 0, 0, 1, 0, 0, -1}},
    {"a screen of a class the finder does not list is not seen",
     {screen(0x6e1f000, 1), riruve_off},
     no_sequencer,
     {none, 0, 0, 0, 0, 0, 0, -1}},
    {"kept objects that are no screens",
     {{CO_SETTER, 0, 0}, {CO_STEPEDIT, 0, 0}, {CO_PADBANK, 0, 0}, {CO_KNOBFX, 0, 0}, riruve},
     no_sequencer,
     {4, 1, 0, 1, 0, 0, 0, -1}},
    {"MIDI Config over Resample, both kept",
     {{CO_RESAMPLE, 0, 1}, {CO_MIDICFG, 0, 1}, riruve_off},
     no_sequencer,
     {0, 1, 0, 0, 0, 0, 0, -1}},
    {"objects kept by a pointer they hold, and others",
     {{CO_ERASER, 0, 0}, {CO_SFA, 0, 0}, {CO_FILEMGMT, 0, 0}, {CO_FADER, 0, 0}},
     no_sequencer,
     {none, 0, 0, 0, 0, 0, 0, -1}},
    {"a stopped Sequencer", {{CO_SEQUENCER, 0, 0}}, stopped, {none, 0, 0, 0, 0, 0, 0, 960}},
    {"a playing Sequencer", {{CO_SEQUENCER, 0, 0}}, playing, {none, 0, 0, 0, 0, 0, 0, 960}},
    {"a Sequencer with its extra ticks on",
     {{CO_SEQUENCER, 0, 0}},
     extra_ticks,
     {none, 0, 0, 0, 0, 0, 0, 1008}},
    {"a Sequencer whose sequence went",
     {{CO_SEQUENCER, 0, 0}},
     sequence_gone,
     {none, 0, 0, 0, 0, 0, 0, -1}},
};

struct ScreensContract : ::testing::Test {
    test_root root;
    // Both sides hold global state that still names addresses from the last case, whose arena is
    // gone by now, so both are emptied for the next test.
    void TearDown() override {
        context_test_reset(0);
        standin_screens_reset();
    }
};

TEST_F(ScreensContract, StandInAnswersAsTheRealQueries) {
    for (const contract_case& c : k_cases) {
        // A new arena for each case, declared first so that it outlives both rounds of questions.
        arena a(1 << 16);
        const laid l = lay_real(a, c);
        const answers real = ask(k_real, l);
        lay_standin(c, l);
        const answers standin = ask(k_standin, l);
        EXPECT_TRUE(real == standin) << c.name << "\nreal:\n"
                                     << show(real) << "\nstand-in:\n"
                                     << show(standin);
        // Each side is also held to the table, since two sides that agree on a wrong answer would
        // pass the comparison above.
        for (const answers* x : {&real, &standin}) {
            const char* who = x == &real ? "real: " : "stand-in: ";
            // Index 0 is the answer for no object. With two screens of one class, the first hidden
            // and the second shown, the table wants item 1, so this expects addr[1].
            EXPECT_EQ(x->visible[0], addr_of(l, c.want.visible)) << who << c.name;
            EXPECT_EQ(x->other[0], c.want.other_active) << who << c.name;
            EXPECT_EQ(x->shown[CO_QUESTION], c.want.question) << who << c.name;
            EXPECT_EQ(x->shown[CO_SMODE], c.want.riruve_mode) << who << c.name;
            EXPECT_EQ(x->shown[CO_RREC], c.want.riruve_record) << who << c.name;
            EXPECT_EQ(x->screen_shown[5], c.want.note_repeat) << who << c.name; // k_classes order
            EXPECT_EQ(x->screen_shown[4], c.want.knob_fx) << who << c.name;
            EXPECT_EQ(x->playhead, c.want.playhead) << who << c.name;
            // Without a playhead the 7 from ask must still be there; otherwise the flag is 1 for
            // playing, and 0 for stopped or extra_ticks.
            EXPECT_EQ(x->playing, c.want.playhead < 0 ? 7 : c.seq == playing) << who << c.name;
            // A kept object never counts as another screen to itself.
            for (size_t k = 0; k < l.addr.size(); k++)
                EXPECT_NE(x->visible[k + 1], l.addr[k]) << who << c.name;
            // The Sequencer's current sequence is valid; any other pair is not.
            const int seq_ok = c.seq != no_sequencer && c.seq != sequence_gone;
            // One entry for each pair in ask, in its order, so a pair added there needs its answer
            // here.
            EXPECT_EQ(x->valid, (std::vector<int>{seq_ok, 0, 0, 0, 0})) << who << c.name;
        }
    }
}

} // namespace
