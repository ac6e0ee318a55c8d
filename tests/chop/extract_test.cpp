// Extract in chop mode: the pick texts and codes, the pick on the pads with its LED preview and
// mute group, the writes (one undo group, the source pad last, Manual per pad), the new track and
// its effects, and every step's check of the selection taken when Extract was pressed.
#include "core/hostcall.h"
#include "core/log.h"
#include "fakeui.h"
#include "sampling/chop.h"
#include "sampling/extract.h"
#include "stepedit/automate.h"
#include "tracks/undogrp.h"
#include "screen/ktake.h"
#include "standin.h"
#include "testenv.h"
#include "world.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using u64 = uint64_t;
namespace o = extract_off;

// Zeroed host memory that lives as long as the test.
struct arena {
    // Each block is its own allocation, so the vector can grow without moving memory whose address
    // was already handed out.
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    // Hands out zeroed memory on a 16-byte boundary. The 16 spare bytes pay for the rounding: a
    // block at ...08 becomes ...17 after adding 15, then ...10 after masking, and n bytes still
    // fit behind it. The four low bits of the result are zero, which SetUp uses to tag addresses.
    u64 take(size_t n) {
        blocks.emplace_back(new uint8_t[n + 16]());
        return (reinterpret_cast<u64>(blocks.back().get()) + 15) & ~15ull;
    }
};
// Points at the running fixture's arena. new_program allocates from it, so it must be set before
// the first program is built; TearDown sets it back to null.
arena* g_mem = nullptr;

// One program: 128 pads, each an instrument with a layer, a chop object and an insert chain.
struct program_model {
    // The host-side program block and its array of 128 instrument pointers, both in the arena.
    u64 program = 0, list = 0;
    u64 instr[128] = {}, layer[128] = {}, chain[128] = {};
    // Pads in use, as answered by the fake first-empty and pad-test calls. This lives only in the
    // model, so a test changes it directly without touching host memory.
    int used[128] = {};
    // Mute group as a fraction of 32: group 3 is stored as 3/32 and 0 is Off.
    float mute[128] = {};
    uint32_t slots[128] = {}; // used insert slots
};
// Creation order gives the record tags P0, P1 and so on. SetUp builds the source program first, so
// it is P0 in every test.
std::vector<program_model*> g_programs;
int g_bank_held = 0, g_klink_ok = 1, g_copy_refuses = 0;
// One entry per set of dialog lines, joined with '|'. The third button's text and its highlight
// are appended when dialog_set follows.
std::vector<std::string> g_lines_set;
std::vector<std::vector<uint32_t>> g_leds; // empty entry: the stock colours back

// Returns null for a program no test built; the host functions below check for that before they
// touch the model.
program_model* model_of(u64 program) {
    for (program_model* m : g_programs)
        if (m->program == program) return m;
    return nullptr;
}
// Sixteen pads to a bank, numbered from 1: pad 20 is 'A' + 1 and 4 + 1, so B05, and pad 127 is
// H16.
std::string pad_name(int p) {
    char b[8];
    snprintf(b, sizeof b, "%c%02d", 'A' + p / 16, p % 16 + 1);
    return b;
}
// The host call passes the address of a region inside a layer, so the pad is found by comparing
// that inner address, not the layer's start. pm is written only on a hit; -1 leaves it as it was.
int pad_of_region(u64 region, program_model** pm) {
    for (program_model* m : g_programs)
        for (int p = 0; p < 128; p++)
            if (m->layer[p] + o::layer_region == region) {
                *pm = m;
                return p;
            }
    return -1;
}
std::string prog_tag(u64 program) {
    for (size_t i = 0; i < g_programs.size(); i++)
        if (g_programs[i]->program == program) return "P" + std::to_string(i);
    return "P?";
}

// Host functions.
int g_first_empty_calls = 0;
// An unknown program and a full one both give 128, one past the last pad.
int32_t f_first_empty(u64 program) {
    g_first_empty_calls++;
    program_model* m = model_of(program);
    for (int p = 0; m && p < 128; p++)
        if (!m->used[p]) return p;
    return 128;
}
uint32_t f_pad_test(u64 program, uint32_t pad) {
    program_model* m = model_of(program);
    return m && pad < 128 ? (uint32_t)m->used[pad] : 0;
}
// Records the low four bits of the history address, which SetUp tags with 7, so a test can see
// that the group was opened on the right history. Line breaks in the name become '|' to keep the
// record on one line. The history travels in the first scope word so that f_undo_end can print the
// same tag.
host_undo_scope f_undo_begin(u64 history, const host_string* name, const host_string*) {
    std::string n = standin_plain_name(name->text);
    for (char& c : n)
        if (c == '\n') c = '|';
    rec("begin " + std::to_string(history & 0xf) + " " + n);
    return host_undo_scope{{history, 1, 2, 3}};
}
void f_undo_end(host_undo_scope* s) { rec("end " + std::to_string(s->words[0] & 0xf)); }
// Copies what later steps read back: the pad is now in use and has the source's mute group and
// effects. Without this a copied pad would report group 0, and the mute write after the copy could
// not be tested.
void f_copy_pad(u64, u64 from, u64 to, uint32_t a, uint32_t b) {
    rec("copy " + prog_tag(from) + ":" + pad_name((int)a) + "->" + prog_tag(to) + ":" +
        pad_name((int)b));
    program_model* m = model_of(to);
    program_model* s = model_of(from);
    if (m && s) {
        m->used[b] = 1;
        m->mute[b] = s->mute[a];
        m->slots[b] = s->slots[a];
    }
}
// Slice objects by chop number, filled by select; f_set_slice turns an address back into its
// number with it.
u64 g_chops[130] = {};
// Records pad and chop number, for example "slice A04=3". An unexpected undo name or a non-empty
// detail adds a "?", which breaks the exact comparison in the write test.
void f_set_slice(u64, u64 region, u64 slice, const host_string* name, const host_string* detail) {
    program_model* m = nullptr;
    const int p = pad_of_region(region, &m);
    int c = -1;
    for (int i = 0; i < 130; i++)
        if (g_chops[i] == slice) c = i;
    rec("slice " + pad_name(p) + "=" + std::to_string(c) +
        (strcmp(name->text, "Set Pad Slice") ? "?" : "") + (detail->text[0] ? "?" : ""));
    // Marks the layer as playing its own chop, so code that reads the pad back after the write
    // finds the new index.
    if (m) put<int32_t>(m->layer[p] + o::layer_slice_index, k_extract_one_chop);
}
// Besides recording, it keeps the model in step for two kinds of parameter: the mute group and the
// eight insert slots. Other ids are only recorded.
void f_set_param(u64, u64 program, uint32_t pad, uint32_t id, float v) {
    char b[64];
    snprintf(b, sizeof b, "param %s:%s %u %.4g", prog_tag(program).c_str(),
             pad_name((int)pad).c_str(), id, (double)v);
    rec(b);
    program_model* m = model_of(program);
    if (m && id == (uint32_t)k_param_mute_group) m->mute[pad] = v;
    // Clears the slot's bit whatever the value is. With the first slot at id 1105, id 1107 is slot
    // 2, so slots 0x5 become 0x1.
    if (m && id >= (uint32_t)k_extract_param_fx && id < (uint32_t)k_extract_param_fx + 8)
        m->slots[pad] &= ~(1u << (id - k_extract_param_fx));
}
// Only the mute group has a stored value; any other id, an unknown program or a pad past 127 reads
// 0.
float f_get_param(u64 program, uint32_t pad, uint32_t id) {
    program_model* m = model_of(program);
    return m && id == (uint32_t)k_param_mute_group && pad < 128 ? m->mute[pad] : 0.0f;
}
uint32_t f_insert_count(u64 chain) { return chain ? 4 : 0; }
// The chain address identifies the pad. A used slot gives a made-up non-zero address, 0x1000 plus
// the slot, and an empty one gives 0; nothing is stored at that address.
u64 f_insert_effect(u64 chain, uint32_t slot) {
    for (program_model* m : g_programs)
        for (int p = 0; p < 128; p++)
            if (m->chain[p] == chain) return (m->slots[p] >> slot) & 1 ? 0x1000 + slot : 0;
    return 0;
}
void f_select_pad(u64 ctx, uint32_t pad) {
    rec("select " + std::to_string(ctx & 0xf) + " " + std::to_string(pad));
}
// Stores the bank as well as recording it, so a later read of the current bank agrees with the
// call.
void f_set_bank(u64 bank, u64 index) {
    rec("bank " + std::to_string(index));
    put<int32_t>(bank + chop_off::bank_current, (int32_t)index);
}
// The call gets only the chop object, so its pad is found by going through every instrument. The
// mode value lands in the object, while the record names the pad alone.
void f_setmode(u64 chop, u64 mode) {
    put<int32_t>(chop + chop_off::chop_mode, (int32_t)mode);
    for (program_model* m : g_programs)
        for (int p = 0; p < 128; p++)
            if (m->instr[p] && get<u64>(m->instr[p] + chop_off::instr_chop) == chop)
                rec("manual " + prog_tag(m->program) + ":" + pad_name(p));
}

// Builds the pointer web of one program: list to instrument, instrument to layer, chop, chain and
// back to its program. The models are registered in g_programs, and TearDown deletes them; the
// memory they point to belongs to the arena.
program_model* new_program(u64 base) {
    program_model* m = new program_model;
    m->program = g_mem->take(0x2900);
    m->list = g_mem->take(8 * 128);
    put<u64>(m->program + chop_off::program_pads, m->list);
    // One past the last entry: 8 * 128 = 1024 bytes after the start, so the list reads as 128
    // pads.
    put<u64>(m->program + chop_off::program_pads_end, m->list + 8 * 128);
    for (int p = 0; p < 128; p++) {
        m->instr[p] = g_mem->take(0x2500);
        m->layer[p] = g_mem->take(0x900);
        m->chain[p] = g_mem->take(0x60);
        const u64 chop = g_mem->take(0x80);
        put<u64>(chop, base + chop_off::chop_vt);
        put<int32_t>(chop + chop_off::chop_mode, 1);
        put<u64>(m->instr[p] + chop_off::instr_chop, chop);
        put<u64>(m->instr[p] + chop_off::instr_layer, m->layer[p]);
        // The link back to the program is part of what a selection check reads; a test below
        // breaks just this link and expects a refusal.
        put<u64>(m->instr[p] + chop_off::instr_program, m->program);
        put<u64>(m->instr[p] + o::instr_chain, m->chain[p]);
        put<u64>(m->list + 8ull * p, m->instr[p]);
    }
    g_programs.push_back(m);
    return m;
}

struct Extract : ::testing::Test {
    test_root root;
    arena mem;
    u64 S = 0, slice_holder = 0, index_holder = 0, pad_holder = 0, model = 0, setter = 0;
    u64 target = 0, bankobj = 0, data = 0, slices = 0, T = 0;
    program_model* src = nullptr;
    int src_pad = 0;

    // Order matters here: the host image is laid before functions are placed in it, and g_mem is
    // set before new_program allocates. Several tests call TearDown and SetUp themselves to start
    // each case from fresh state, so everything a case can change is set again here.
    void SetUp() override {
        lay_host();
        g_mem = &mem;
        fake_host& h = host();
        fakehost_fn(h, o::first_empty, f_first_empty);
        fakehost_fn(h, host_off::pad_test, f_pad_test);
        fakehost_fn(h, host_off::undo_begin, f_undo_begin);
        fakehost_fn(h, host_off::undo_end, f_undo_end);
        fakehost_fn(h, o::copy_pad, f_copy_pad);
        fakehost_fn(h, o::set_slice, f_set_slice);
        fakehost_fn(h, host_off::set_param, f_set_param);
        fakehost_fn(h, host_off::pad_param, f_get_param);
        fakehost_fn(h, host_off::insert_count, f_insert_count);
        fakehost_fn(h, host_off::insert_effect, f_insert_effect);
        fakehost_fn(h, host_off::select_pad_fn, f_select_pad);
        fakehost_fn(h, chop_off::set_bank, f_set_bank);
        fakehost_fn(h, chop_off::setmode, f_setmode);
        hostcall_init(h.base);
        extract_reset_for_test();
        extract_attach_for_test(h.base);
        chop_attach_for_test(h.base, 0, 0);
        ktake_set_clock(nullptr);
        // Only clears the list; the models themselves were deleted by the TearDown before.
        g_programs.clear();
        g_bank_held = 0, g_klink_ok = 1, g_copy_refuses = 0;
        g_first_empty_calls = 0;
        g_lines_set.clear();
        g_leds.clear();
        memset(g_chops, 0, sizeof g_chops);

        src = new_program(h.base);
        S = mem.take(0x200);
        g_w.smode = S;
        g_w.riruve_mode = 1;
        slice_holder = mem.take(0x70);
        index_holder = mem.take(0x660);
        pad_holder = mem.take(0x70);
        model = mem.take(0x60);
        // The screen reaches the slice, its index and the pad through three separate holders. They
        // must agree with each other, and select fills all three.
        put<u64>(S + o::sm_slice_holder, slice_holder);
        put<u64>(S + o::sm_index_holder, index_holder);
        put<u64>(S + o::sm_pad_holder, pad_holder);
        put<u64>(S + chop_off::sm_model, model);
        put<uint8_t>(model + chop_off::model_active, 1);
        // The command target, its history and a stopped sequence.
        setter = mem.take(0x40);
        target = mem.take(0x80);
        put<u64>(setter + o::setter_target, target);
        // take leaves the low four bits zero, so OR-ing in 5 here and 7 for the history gives each
        // address a visible tag: "select 5 0" and "begin 7" in the records prove the right object
        // was passed.
        put<u64>(setter + o::setter_context, mem.take(16) | 0x5);
        put<u64>(target + o::target_history, mem.take(64) | 0x7);
        const u64 a = mem.take(0x800), b = mem.take(0x200);
        T = mem.take(0x200);
        // The stopped state is two things together: a zero play flag in T and the expected method
        // in slot 0x18 of its table. The playback test changes each in turn.
        const u64 vt = mem.take(0x40);
        put<u64>(target + automate_off::play_a, a);
        put<u64>(a + automate_off::play_b, b);
        put<u64>(b + automate_off::play_c, T);
        put<u64>(T, vt);
        put<u64>(vt + 0x18, h.base + automate_off::direct_vslot);
        g_w.setter = setter;
        // Pad bank A.
        const u64 pb = mem.take(0x150);
        bankobj = mem.take(0x160);
        put<u64>(pb + chop_off::padbank_bank, bankobj);
        g_w.padbank = pb;
        // One track with the source program.
        const u64 track = mem.take(0xc00);
        put<u64>(track + chop_off::track_program, src->program);
        g_w.tracks[0] = track;
        g_w.track_count = 1;
        // The default selection: pad A01 with eight slices, slice 2 selected. Tests that call
        // select again keep A01 marked as used.
        select(0, 8, 2);
        // Drops whatever setting up logged, so log checks see only the test's own steps.
        log_clear();
    }
    // Deletes the models but not the arena's blocks, which last until the fixture itself goes.
    // Resetting g_w drops the addresses of this run.
    void TearDown() override {
        for (program_model* m : g_programs) delete m;
        g_programs.clear();
        g_w = world{};
        g_mem = nullptr;
    }
    // The source pad plays n slices, slice sel selected.
    void select(int pad, int n, int sel) {
        src_pad = pad;
        src->used[pad] = 1;
        const u64 instr = src->instr[pad];
        const u64 sample = mem.take(0x200);
        data = mem.take(0x100);
        // Room for 130 entries; the end pointer, not the allocation, says how many slices there
        // are.
        slices = mem.take(8 * 130);
        put<u64>(src->layer[pad] + chop_off::layer_sample, sample);
        put<u64>(sample + chop_off::sample_chop, data);
        put<u64>(data + chop_off::chop_slices, slices);
        put<u64>(data + chop_off::chop_slices_end, slices + 8ull * n);
        for (int i = 0; i < n; i++) {
            g_chops[i] = mem.take(0xe0);
            // Ranges that name their slice: 2000 to 2999 can only be slice 2, so a log line shows
            // which slice was read.
            put<int64_t>(g_chops[i] + o::slice_start, 1000 * i);
            put<int64_t>(g_chops[i] + o::slice_end, 1000 * i + 999);
            put<u64>(slices + 8ull * i, g_chops[i]);
        }
        // Pad, slice object and index have to describe the same choice. A test wanting a stale
        // selection changes one of them after this.
        put<u64>(pad_holder + o::holder_obj, instr);
        put<u64>(slice_holder + o::holder_obj, g_chops[sel]);
        put<int32_t>(index_holder + o::index_word, sel);
        g_w.instr = instr;
    }
    void set_bank(int b) { put<int32_t>(bankobj + chop_off::bank_current, b); }
    const asked_dialog& last() { return dialogs().back(); }
    // Extract pressed, then the first question answered (2 Pad, 3 Track), the pick job run.
    void to_pick(int answer) {
        extract_wrap(S);
        ASSERT_FALSE(dialogs().empty());
        ASSERT_EQ(last().title, "Extract");
        last().answer(answer);
        run_ui();
        clear_calls();
    }
    void answer_pick(int answer) {
        // The dialog is marked closed before its answer arrives, then run_ui performs the work the
        // answer queued.
        g_w.dialog = 0;
        dialogs().back().answer(answer);
        run_ui();
    }
};

TEST_F(Extract, PickTextsAndCodes) {
    // start and n describe the range and used the occupied pads. The codes tell the cases apart: 0
    // all free, 1 past the last pad, 2 the source pad inside, 3 other pads in use. For the first
    // row, 121 + 8 = 129 is more than 128, so the range does not fit.
    struct row {
        int all, start, n;
        std::vector<int> used;
        int code;
        const char *l1, *l2, *l3, *b3;
    } rows[] = {
        {1, 121, 8, {}, 1, "8 chops from H10:", "Push the pad for chop 1.", "they do not fit.", ""},
        {0, 0, 1, {}, 2, "Chop to A01", "Push the pad for the chop.",
         "That is the source pad.", ""},
        {1, 0, 8, {}, 2, "8 chops to A01-A08", "Push the pad for chop 1.",
         "The source pad is in it.", "Replace"},
        {0, 4, 1, {}, 0, "Chop to A05", "Push the pad for the chop.",
         "The pad is empty.", "Do It!"},
        {1, 16, 8, {}, 0, "8 chops to B01-B08", "Push the pad for chop 1.",
         "All pads are empty.", "Do It!"},
        {1, 16, 8, {17, 18}, 3, "8 chops to B01-B08", "Push the pad for chop 1.",
         "Used: B02, B03", "Replace"},
        {1, 16, 8, {16, 18, 20, 21, 23}, 3, "8 chops to B01-B08", "Push the pad for chop 1.",
         "Used: B01, B03, B05 +2", "Replace"},
        {0, 16, 1, {16}, 3, "Chop to B01", "Push the pad for the chop.", "Used: B01", "Replace"},
    };
    for (const row& r : rows) {
        extract_reset_for_test();
        // Starts at 1 because pad 0 is the source and must stay in use.
        for (int p = 1; p < 128; p++) src->used[p] = 0;
        for (int p : r.used) src->used[p] = 1;
        extract_wrap(S); // remembers the selection: source pad A01
        // Answer 3 chooses all chops and 2 the single one. This decides between "Replace" and no
        // third button when the source pad is in the range. The queued pick job is not run; the
        // texts are asked for directly.
        dialogs().back().answer(r.all ? 3 : 2);
        extract_texts t{};
        // At most three used pads are named and the rest counted: five used pads read "B01, B03,
        // B05 +2".
        EXPECT_EQ(extract_pick_texts(r.start, r.n, &t), r.code) << r.l1;
        EXPECT_STREQ(t.line1, r.l1);
        EXPECT_STREQ(t.line2, r.l2);
        EXPECT_STREQ(t.line3, r.l3) << r.l1;
        EXPECT_STREQ(t.b3, r.b3) << r.l1;
        fakeui_clear();
    }
}

TEST_F(Extract, AllChopsPickedOnThePadsWriteInOneGroupSourceLast) {
    select(2, 4, 1);           // the source at A03, four chops
    src->used[5] = 1;           // A06 in use
    src->mute[2] = 3.0f / 32;   // the source's group 3
    to_pick(3);
    ASSERT_EQ(last().title, "Extract Track");
    EXPECT_EQ(last().b2, "New Track");
    // In use are A01 from SetUp, the source A03 and A06. That leaves A02 alone and A04-A05 as a
    // pair, both too short for four chops, so the run starts at A07, pad 6.
    EXPECT_EQ(extract_start_pad(), 6) << "the first run of four free pads";
    EXPECT_EQ(last().line1, "4 chops to A07-A10");
    EXPECT_EQ(last().b3, "Do It!");
    EXPECT_EQ(last().b3_highlight, 1);
    EXPECT_EQ(extract_mute_group(), 3);
    ASSERT_EQ(extract_pick_active(), 1);
    // Marks a dialog as open, the state in which pads get pushed; answer_pick clears it again.
    g_w.dialog = 1;
    // A01 pushed on bank A: the range holds the source pad, which all-chops mode may replace.
    EXPECT_EQ(extract_pick_pad(0, 1, 0), 1);
    EXPECT_EQ(extract_pick_pad(0, 0, 1), 1) << "the release of a swallowed press";
    EXPECT_EQ(extract_pick_pad(0, 0, 1), 0) << "only once";
    // The push only queues the new start; start pad, log and dialog lines change when the queue
    // runs.
    run_ui();
    EXPECT_EQ(extract_start_pad(), 0);
    EXPECT_TRUE(log_has("extract: pick start 0: 4 chops to A01-A04 / The source pad is in it.\n"));
    ASSERT_FALSE(g_lines_set.empty());
    // The last field is the highlight: 0 for "Replace", where "Do It!" on empty pads has 1.
    EXPECT_EQ(g_lines_set.back(),
              "4 chops to A01-A04|Push the pad for chop 1.|The source pad is in it.|Replace|0");
    clear_calls();
    answer_pick(3);
    // The source A03 is written last because every copy is taken from it; setting its slice sooner
    // would make the later copies start from a pad with one chop. It needs no copy itself, and
    // each pad's slice follows its place in the range, so A04 gets 3 before A03 gets 2. The mode
    // changes come after the undo group has ended.
    EXPECT_EQ(joined(),
              "begin 7 Extract A03|to A01-A04  "
              "copy P0:A03->P0:A01 param P0:A01 1118 0 slice A01=0 "
              "copy P0:A03->P0:A02 param P0:A02 1118 0 slice A02=1 "
              "copy P0:A03->P0:A04 param P0:A04 1118 0 slice A04=3 "
              "param P0:A03 1118 0 slice A03=2 "
              "end 7 redo_done manual P0:A01 manual P0:A02 manual P0:A04 manual P0:A03");
    EXPECT_TRUE(log_has("extract: Do It from pad 2 (sliceIndex 1)\n"));
    EXPECT_TRUE(log_has("extract: 4 of 4 chops done (Pads A01-A04)\n"));
    // Slice 2 starts at 2000 and ends at 2999, and pad 2 is A03, the source written last.
    EXPECT_TRUE(log_has("extract:   slice [2000..2999] -> pad 2 own [0..0] sliceIndex 129\n"));
    EXPECT_EQ(popups().back(), "Extracted to:|Pads A01-A04");
}

TEST_F(Extract, SelectedSliceGoesToTheFirstEmptyPadAndTheSourceCannotTakeIt) {
    to_pick(2);
    ASSERT_EQ(last().title, "Extract Pad");
    EXPECT_EQ(last().b2, "");
    // A01 is the source and in use, so the first empty pad is A02.
    EXPECT_EQ(extract_start_pad(), 1);
    EXPECT_EQ(last().line1, "Chop to A02");
    g_w.dialog = 1;
    EXPECT_EQ(extract_pick_pad(0, 1, 0), 1);
    run_ui();
    // With a single chop the source pad is refused, so the third button's text is empty, unlike
    // the all-chops case.
    EXPECT_EQ(g_lines_set.back(),
              "Chop to A01|Push the pad for the chop.|That is the source pad.||0");
    clear_calls();
    answer_pick(3); // B3 would be disabled; an answer anyway asks again and writes nothing
    EXPECT_EQ(joined().find("begin"), std::string::npos);
    EXPECT_EQ(last().title, "Extract Pad");
}

TEST_F(Extract, APadThatPlaysOneChopOnlyShowsTheNotice) {
    // The index value for a pad that already plays its own chop, the same one f_set_slice leaves
    // behind.
    put<int32_t>(index_holder + o::index_word, k_extract_one_chop);
    extract_wrap(S);
    // The notice is queued, not shown from within the press, so no dialog exists until run_ui.
    EXPECT_TRUE(dialogs().empty());
    run_ui();
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(last().title, "Extract: 1 chop");
    EXPECT_EQ(last().line1, "This pad plays one chop.");
    EXPECT_EQ(last().line2, "UNDO gives all chops back.");
    EXPECT_EQ(last().b3, "OK");
    EXPECT_EQ(last().no_cancel, 1);
    EXPECT_TRUE(log_has("extract: pad 0 plays its own chop -- notice 0, nothing done\n"));
    EXPECT_EQ(joined(), "");
}

TEST_F(Extract, StockRunsOutsideChopModeAndNothingRunsWithADialogOpen) {
    put<uint8_t>(model + chop_off::model_active, 0);
    extract_wrap(S); // no stock known here: nothing to call, nothing asked
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(extract_chop_active(S), 0);
    put<uint8_t>(model + chop_off::model_active, 1);
    EXPECT_EQ(extract_chop_active(S), 1);
    g_w.dialog = 1;
    extract_wrap(S);
    EXPECT_TRUE(dialogs().empty());
    EXPECT_TRUE(log_has("extract: another dialog is open -- nothing done\n"));
    EXPECT_TRUE(log_has("extract: play gate 0\n"));
}

// The press logs what it read of the selection; the host's first empty pad is asked once, by the
// pick that uses it.
TEST_F(Extract, ThePressLogsTheSelectionAndThePickAsksForTheFirstEmptyPadOnce) {
    // Pads 0 and 1 are now in use, so the first empty pad is 2.
    src->used[1] = 1;
    to_pick(2);
    EXPECT_TRUE(log_has("extract: play gate 0\n"));
    EXPECT_TRUE(log_has("extract:   slice 2 "));
    EXPECT_EQ(g_first_empty_calls, 1);
    EXPECT_EQ(extract_start_pad(), 2);
}

TEST_F(Extract, PlayingSequenceShowsDisabledDuringPlaybackAndWritesNothing) {
    to_pick(3);
    // Playback starts after the pick was opened, so the check has to happen at the answer and not
    // only at the press.
    put<uint8_t>(T + automate_off::play_flag, 1);
    answer_pick(3);
    EXPECT_EQ(popups().back(), "Extract Failed|Disabled During Playback");
    EXPECT_TRUE(log_has("extract: Do It, but the sequence plays -- nothing done\n"));
    EXPECT_EQ(joined(), "");
    // Another method at the recorder's slot counts as playing too.
    put<uint8_t>(T + automate_off::play_flag, 0);
    // The flag is zero again here; the foreign method address alone must be enough to refuse.
    put<u64>(get<u64>(T) + 0x18, 0x1234);
    to_pick(3);
    answer_pick(3);
    EXPECT_EQ(joined(), "");
}

// No undo history on the command target: nothing is written outside a group, on either path.
TEST_F(Extract, ATargetWithoutUndoHistoryWritesNothing) {
    struct row {
        int answer; // 3: pads (Do It), 2: a new track
        const char* log;
    } rows[] = {
        {3, "extract: Do It, but the command target has no undo history -- nothing done\n"},
        {2, "extract: New Track, but the command target has no undo history -- nothing done\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.answer);
        // The history is gone before Extract is pressed, yet the questions still come; the refusal
        // is expected at the final answer.
        put<u64>(target + o::target_history, 0);
        clear_calls();
        to_pick(3);
        answer_pick(r.answer);
        run_ui();
        ASSERT_FALSE(popups().empty());
        EXPECT_EQ(popups().back(), "Extract Failed|No Undo History");
        EXPECT_TRUE(log_has(r.log)) << log_text();
        EXPECT_EQ(joined(), "");
    }
}

TEST_F(Extract, ASelectionChangedBetweenStepsWritesNothing) {
    // Each row breaks one link of the remembered selection and leaves the rest intact, so a check
    // that skipped one link would fail its row. In the slice array row, offset 16 is entry 2, the
    // selected slice. The rows take the fixture as a parameter because a lambda without captures
    // is what converts to a plain function pointer.
    struct row {
        const char* what;
        void (*change)(Extract* t);
    } rows[] = {
        {"slice index", [](Extract* t) { put<int32_t>(t->index_holder + o::index_word, 3); }},
        {"slice object", [](Extract* t) { put<u64>(t->slice_holder + o::holder_obj, g_chops[4]); }},
        {"slice array", [](Extract* t) { put<u64>(t->slices + 16, g_chops[5]); }},
        {"pad", [](Extract* t) { put<u64>(t->pad_holder + o::holder_obj, t->src->instr[9]); }},
        {"pad list", [](Extract* t) { put<u64>(t->src->list, t->src->instr[9]); }},
        {"program", [](Extract* t) { put<u64>(t->src->instr[0] + chop_off::instr_program, 0x4242); }},
        {"screen", [](Extract* t) { g_w.smode = t->mem.take(0x200); }},
        {"chop mode", [](Extract* t) { put<uint8_t>(t->model + chop_off::model_active, 0); }},
        {"Riruve screen", [](Extract*) { g_w.riruve_mode = 0; }},
        {"host question", [](Extract*) { g_w.question = 1; }},
    };
    for (const row& r : rows)
        for (int answer : {3, 2}) { // Do It, New Track
            // A fresh fixture for each case, since the change made by the row before would
            // otherwise cause the refusal by itself.
            TearDown();
            SetUp();
            to_pick(3);
            r.change(this);
            // Cleared after the change, so the expected message must come from the answer.
            log_clear();
            answer_pick(answer);
            EXPECT_EQ(joined(), "") << r.what;
            EXPECT_TRUE(log_has(
                answer == 3 ? "extract: Do It, but the pad or slice changed -- nothing done\n"
                            : "extract: New Track, but the pad or slice changed -- nothing done\n"))
                << r.what << " " << answer;
        }
}

TEST_F(Extract, AChangedSelectionEndsEveryLaterStep) {
    // The first question and the pick job check too.
    put<int32_t>(index_holder + o::index_word, 7); // the index no longer names the selected slice
    extract_wrap(S);
    EXPECT_TRUE(dialogs().empty());
    EXPECT_TRUE(log_has("extract: the pad or slice changed (src 0) -- nothing done\n"));
    // The first question is asked with the selection as it was taken; change it before the pick.
    TearDown();
    SetUp();
    extract_wrap(S);
    put<int32_t>(index_holder + o::index_word, 6);
    last().answer(3);
    run_ui();
    // Still only the first question: the pick dialog was not opened.
    EXPECT_EQ(dialogs().size(), 1u);
    EXPECT_TRUE(log_has("extract: pick: 8 chops or the pad changed -- nothing done\n"));
}

TEST_F(Extract, MuteGroupOffGivesEveryPadGroupZeroAndTheKnobSteps) {
    select(0, 3, 0);
    src->mute[0] = 5.0f / 32;
    to_pick(3);
    EXPECT_EQ(extract_mute_group(), 5);
    char text[16];
    int pct = -1;
    // Value 201 turns the group one step down, from 5 to 4. The percentage is 4 * 100 / 32 = 12.5,
    // shown as 12.
    extract_mute_knob(1, 201, text, sizeof text, &pct);
    EXPECT_STREQ(text, "4");
    EXPECT_EQ(pct, 12);
    // Far more steps than the four that remain; the group stops at Off and does not wrap.
    for (int i = 0; i < 40; i++) extract_mute_knob(1, 201, text, sizeof text, &pct);
    EXPECT_STREQ(text, "Off");
    EXPECT_EQ(pct, 0);
    extract_mute_knob(0, 200, text, sizeof text, &pct); // K1 is not the mute knob
    EXPECT_EQ(extract_mute_group(), 0);
    g_w.dialog = 1;
    EXPECT_EQ(extract_pick_pad(0, 1, 0), 1); // A01-A03: every pad holds the source's 5
    run_ui();
    clear_calls();
    answer_pick(3);
    // The copies bring the source's group 5 with them, so each pad, the source included, goes from
    // 5 to 0 and needs its own write.
    EXPECT_TRUE(log_has("extract:   mute grp 5 -> 0\n"));
    EXPECT_FALSE(log_has("extract:   mute grp 0 -> 0\n"));
    const std::string j = joined();
    EXPECT_NE(j.find("param P0:A02 1097 0"), std::string::npos);
    EXPECT_NE(j.find("param P0:A03 1097 0"), std::string::npos);
    EXPECT_NE(j.find("param P0:A01 1097 0"), std::string::npos);
    for (int p = 0; p < 3; p++) EXPECT_EQ(src->mute[p], 0.0f) << p;
    // Unchanged pads log the same value twice and are not written.
    TearDown();
    SetUp();
    select(0, 2, 0);
    to_pick(3);
    answer_pick(3);
    EXPECT_TRUE(log_has("extract:   mute grp 0 -> 0\n"));
    // Parameter 1097 is the mute group, and nothing wrote it because old and new value are both 0.
    EXPECT_EQ(joined().find("1097"), std::string::npos);
}

TEST_F(Extract, MuteKnobTakesTheHardwareKnobThroughTakeover) {
    g_w.takeover = KTAKE_JUMP;
    to_pick(3);
    char text[16];
    int pct = 0;
    // In jump mode the knob's position counts at once: 127 is the top of its range and gives group
    // 32, which is 100 percent.
    extract_mute_knob(1, 127, text, sizeof text, &pct);
    EXPECT_EQ(extract_mute_group(), 32);
    EXPECT_STREQ(text, "32");
    EXPECT_EQ(pct, 100);
    extract_mute_knob(1, -1, text, sizeof text, &pct); // a query only
    EXPECT_EQ(extract_mute_group(), 32);
}

TEST_F(Extract, PadFilterWhilePicking) {
    to_pick(3);
    g_w.dialog = 1;
    set_bank(1);
    // The arguments are the pad within the bank, press and release; both zero means pressure,
    // which is swallowed while picking.
    EXPECT_EQ(extract_pick_pad(3, 0, 0), 1) << "pressure is ours";
    g_bank_held = 1;
    EXPECT_EQ(extract_pick_pad(3, 1, 0), 0) << "PAD BANK held: the dispatcher changes the bank";
    EXPECT_EQ(extract_pick_pad(3, 0, 1), 0) << "nor its release";
    g_bank_held = 0;
    // There are eight banks, 0 to 7. With 9 the push is still swallowed, but no job is queued for
    // it.
    set_bank(9);
    EXPECT_EQ(extract_pick_pad(3, 1, 0), 1);
    EXPECT_EQ(ui_pending(), 0u) << "no bank, no start";
    set_bank(1);
    EXPECT_EQ(extract_pick_pad(4, 1, 0), 1);
    run_ui();
    // Bank 1 times 16 plus pad 4 gives 20.
    EXPECT_EQ(extract_start_pad(), 20);
    // The dialog closes while pads 3 and 4 are held: their releases are still swallowed.
    answer_pick(1);
    EXPECT_EQ(extract_pick_pad(3, 0, 1), 1);
    EXPECT_EQ(extract_pick_pad(4, 0, 1), 1);
    // Picking is over, so a new push passes through; only presses swallowed before the close have
    // their releases swallowed.
    EXPECT_EQ(extract_pick_pad(5, 1, 0), 0);
    EXPECT_EQ(extract_pick_pad(5, 0, 1), 0);
    EXPECT_EQ(last().title, "Extract") << "Back asks the first question again";
}

TEST_F(Extract, LedPreviewColoursTheBankAndGivesItBack) {
    select(2, 4, 0);
    src->used[4] = 1;
    src->used[9] = 1;
    to_pick(3);
    g_w.dialog = 1;
    EXPECT_EQ(extract_pick_pad(3, 1, 0), 1); // start A04: A04-A07, A05 in use
    run_ui();
    ASSERT_FALSE(g_leds.empty());
    // One colour per pad of bank A. White is the source A03, orange the free pads of the range,
    // and red the used one, A05. Used pads outside the range, A01 and A10, are dim blue, and the
    // rest are dark.
    const std::vector<uint32_t> want = {0x061e28, 0, 0xffffff, 0xff7600, 0xff0000, 0xff7600,
                                        0xff7600, 0, 0, 0x061e28, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(g_leds.back(), want);
    // Pad Mix holding the LEDs: nothing installed or restored.
    const size_t before = g_leds.size();
    g_w.leds_by_padmix = 1;
    EXPECT_EQ(extract_pick_pad(6, 1, 0), 1);
    run_ui();
    EXPECT_EQ(g_leds.size(), before);
    g_w.leds_by_padmix = 0;
    // A bank change seen by the check refreshes the preview; the answer gives the LEDs back.
    set_bank(1);
    EXPECT_EQ(last().check(), 1);
    run_ui();
    // B01 is neither used nor in the range, so it is dark; on bank A the first entry was A01's dim
    // blue, which shows the preview was rebuilt.
    EXPECT_EQ(g_leds.back()[0], 0u);
    answer_pick(1);
    EXPECT_TRUE(g_leds.back().empty());
    // Another screen over the Riruve screen fails the check.
    g_w.other_screen = 1;
    EXPECT_EQ(last().check(), 0);
}

// made is the program the inserted track will hold, and insert_result steers
// newtrack_insert_after: negative values and 5 are returned without inserting, others insert the
// track.
struct ExtractTrack : Extract {
    program_model* made = nullptr;
    int insert_result = -2;
};
ExtractTrack* g_track_test = nullptr;

TEST_F(ExtractTrack, NewTrackSitsAfterTheSourceInOneOuterGroup) {
    g_track_test = this;
    select(0, 3, 0);
    src->slots[0] = 0x5; // slots 0 and 2 hold effects
    // Two tracks of other programs around the source's.
    program_model* other = new_program(host().base);
    const u64 t0 = mem.take(0xc00), t2 = mem.take(0xc00);
    put<u64>(t0 + chop_off::track_program, other->program);
    put<u64>(t2 + chop_off::track_program, other->program);
    // Moves the source track to index 1 before index 0 is overwritten. The new track then belongs
    // at index 2, shown as T03.
    g_w.tracks[1] = g_w.tracks[0];
    g_w.tracks[0] = t0;
    g_w.tracks[2] = t2;
    g_w.track_count = 3;
    made = new_program(host().base);
    insert_result = 1;
    to_pick(3);
    answer_pick(2);
    ASSERT_EQ(last().title, "PAD A01 HAS 2 FX");
    EXPECT_EQ(last().line1, "3 chops: 3 x the FX.");
    EXPECT_EQ(last().b3, "To Track");
    EXPECT_TRUE(log_has("extract: FX question: pad 0 slots 0x5, 3 chops\n"));
    clear_calls();
    last().answer(3);
    run_ui();
    const std::string j = joined();
    // The outer group opens before the track is inserted, so one undo covers the track as well.
    // The name ends in a space, which is why two spaces follow it when the next record is joined
    // on.
    EXPECT_EQ(j.substr(0, j.find(" insert")), "begin 7 Extract A01|to T03 A01-A03 ");
    EXPECT_NE(j.find("insert after 1 begin 7 Extract A01|to T03 A01-A03  copy P0:A01->P2:A01"),
              std::string::npos)
        << j;
    // The new pads' used slots emptied, the effects once on the track, then the outer group ends.
    EXPECT_NE(j.find("manual P2:A03 param P2:A01 1105 0 param P2:A01 1107 0 param P2:A02 1105 0"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("slotcopy 0 slotcopy 2 end 7 redo_done"), std::string::npos) << j;
    // The new track's first pad is selected only after the group is closed; 5 is the tag of the
    // command context.
    EXPECT_NE(j.find("redo_done select 5 0 bank 0"), std::string::npos) << j;
    EXPECT_EQ(j.find("copy P0:A01->P0"), std::string::npos) << "the source program untouched";
    EXPECT_TRUE(log_has("extract: To Track: 3 chop pads cleared, slots 0x5 on the track\n"));
    EXPECT_EQ(popups().back(), "Extracted to:|T03 Pads A01-A03");
}

TEST_F(ExtractTrack, NewTrackRefusals) {
    g_track_test = this;
    // tracks is the number of tracks, klink the link check, result what the insert returns, and fx
    // whether the source pad has an effect. An insert result of 5 is refused too, since the new
    // track should sit at index 1. An empty log means none is checked.
    struct row {
        int tracks, klink, result, fx;
        const char* popup;
        const char* log;
    } rows[] = {
        {16, 1, 1, 0, "Extract Failed|16 Tracks Max",
         "extract: new track: source track 16 of 16 -- nothing done\n"},
        {0, 1, 1, 0, "Extract Failed|No Track",
         "extract: new track: source track 0 of 0 -- nothing done\n"},
        {1, 1, -1, 0, "Extract Failed|No New Track", "extract: new track failed (-1)\n"},
        {1, 1, 5, 0, "Extract Failed|No New Track", "extract: new track failed (5)\n"},
        {1, 0, 1, 1, "Extract Failed|Not Done", ""},
    };
    for (const row& r : rows) {
        TearDown();
        SetUp();
        g_track_test = this;
        made = new_program(host().base);
        insert_result = r.result;
        src->slots[0] = r.fx ? 1 : 0;
        g_klink_ok = r.klink;
        for (int i = 1; i < r.tracks; i++) g_w.tracks[i] = g_w.tracks[0];
        g_w.track_count = r.tracks;
        to_pick(3);
        answer_pick(2);
        // The effects question appears only when the pad has effects, so only that row has one
        // more dialog to answer.
        if (r.fx) last().answer(3);
        run_ui();
        EXPECT_EQ(popups().back(), r.popup) << r.popup;
        EXPECT_TRUE(!r.log[0] || log_has(r.log)) << r.log;
        // No slice was set, so a refused new track leaves the pads without any chop written.
        EXPECT_EQ(joined().find("slice"), std::string::npos) << r.popup;
    }
}

TEST_F(ExtractTrack, ARefusedSlotCopyLeavesThePadsWritten) {
    g_track_test = this;
    made = new_program(host().base);
    insert_result = 1;
    select(0, 2, 0);
    src->slots[0] = 0x3;
    g_copy_refuses = 1;
    to_pick(3);
    answer_pick(2);
    last().answer(3);
    run_ui();
    // The pads were written before the effects were copied, and a failed copy leaves them as they
    // are; only the message changes.
    EXPECT_NE(joined().find("slice A02=1"), std::string::npos);
    EXPECT_EQ(popups().back(), "Extract|FX Copy Failed");
    EXPECT_FALSE(log_has("extract: To Track:"));
}

} // namespace

extern "C" {
// These definitions have C linkage and take the place of the dialog, LED and track functions that
// the code under test calls. They record their arguments or answer from the switches above.
void dialog_set_lines(const char* a, const char* b, const char* c) {
    g_lines_set.push_back(std::string(a) + "|" + b + "|" + c);
}
void dialog_set(const char*, const char* b3, int highlight) {
    // Appends to the newest lines; with no lines recorded yet, the call leaves no trace.
    if (!g_lines_set.empty())
        g_lines_set.back() += std::string("|") + b3 + "|" + std::to_string(highlight);
}
int padmix_leds_on() { return g_w.leds_by_padmix; }
// Copies the sixteen colours, since the caller's array need not outlive the call. Null means the
// stock colours return and is kept as an empty entry.
int padled_override(const uint32_t* colours) {
    g_leds.push_back(colours ? std::vector<uint32_t>(colours, colours + 16)
                             : std::vector<uint32_t>{});
    return 1;
}
int trksel_held() { return g_bank_held; }
int padmix_klink_ok(uint64_t) { return g_klink_ok; }
// The call is recorded even when it is set to fail, and a "?" marks one made without all_on.
int padmix_slot_copy(uint64_t, int slot, uint64_t, int all_on) {
    rec("slotcopy " + std::to_string(slot) + (all_on ? "" : "?"));
    return g_copy_refuses ? -1 : 0;
}
int newtrack_insert_after(int index) {
    rec("insert after " + std::to_string(index));
    ExtractTrack* t = g_track_test;
    if (!t || t->insert_result < 0 || t->insert_result == 5) return t ? t->insert_result : -1;
    const u64 track = t->mem.take(0xc00);
    put<u64>(track + chop_off::track_program, t->made->program);
    // Shifts from the end down so that no track is overwritten before it has moved. With index 1
    // and three tracks, entry 2 goes to 3, the new track takes 2 and the count becomes 4.
    for (int i = g_w.track_count; i > index + 1; i--) g_w.tracks[i] = g_w.tracks[i - 1];
    g_w.tracks[index + 1] = track;
    g_w.track_count++;
    return index + 1;
}
void undo_name(char* buf, size_t size, const char* first, const char* second) {
    standin_undo_name(buf, size, first, second);
}
// The drum-track groups' open and close: the host's begin with the joined name, its end, then
// the redo fix-up (recorded).
undo_group_guard newtrack_group_open(uint64_t history, const char* action, const char* detail) {
    undo_group_guard g{};
    g.history = history;
    // Without a history the guard stays zeroed and nothing is recorded; the close sees the zero
    // and does nothing either.
    if (!history) return g;
    char name[64];
    undo_name(name, sizeof name, action, detail);
    host_string n{name, strlen(name), {}}, empty{const_cast<char*>(""), 0, {}};
    const host_undo_scope scope = f_undo_begin(history, &n, &empty);
    // The guard carries the scope words until the close, which rebuilds the scope from them to end
    // the same group.
    memcpy(g.scope, scope.words, sizeof g.scope);
    return g;
}
void newtrack_group_close(undo_group_guard* g) {
    if (!g->history) return;
    host_undo_scope scope{};
    memcpy(scope.words, g->scope, sizeof g->scope);
    f_undo_end(&scope);
    // Recorded after the end, so tests can check that the redo fix-up follows each closed group.
    rec("redo_done");
}
}
