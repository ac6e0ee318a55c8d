// To Seq: the audio tick's hits and layer offsets, the record hooks, the note job inside the
// take's undo group, the thread's disarm, the button and the label.
#include "world.h"
#include "core/hostcall.h"
#include "sampling/tseq.h"
#include "sampling/tseq_state.h"
#include "testenv.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using u64 = uint64_t;
template <typename T> void put(void* base, size_t off, T v) { memcpy((uint8_t*)base + off, &v, sizeof v); }
template <typename T> T get(const void* base, size_t off) {
    T v;
    memcpy(&v, (const uint8_t*)base + off, sizeof v);
    return v;
}
int64_t clock_ns() { return world().now_ns; }

void f_on(u64, int, int pad, int, float) { call("on(" + std::to_string(pad) + ")"); }
void f_off(u64, int, int pad) { call("off(" + std::to_string(pad) + ")"); }
void f_play(u64, int) { call("play"); }
void f_after(u64, int64_t ticks) { call("after(" + std::to_string(ticks) + ")"); }
void f_post(const ui_job* job) {
    ui_job copy{};
    copy.manager = job->manager;
    copy.invoker = job->invoker;
    job->manager(&copy, job, 2);
    world().jobs.push_back(copy);
}
void f_assign(host_string* s, const char* text) {
    s->text = strdup(text);
    s->len = strlen(text);
}
void f_release(void* s) { free(static_cast<host_string*>(s)->text); }
host_undo_scope f_begin(u64, const host_string* name, const host_string*) {
    call(std::string("begin(") + name->text + ")");
    return host_undo_scope{};
}
void f_end(host_undo_scope*) { call("end"); }
u64 g_command = 0;
u64 f_push(u64, u64) {
    call("push");
    tseq_done_hook(g_command); // the host completes the take while pushing it
    return 7;
}
std::vector<u64> g_removed;
void f_set_insert(u64, u64 key) { g_removed.push_back(key); }
u64 f_set_find(u64 set, u64) { return set + 8; }
void f_add_event(u64 ctrl, int pad, int, float) {
    call("add(" + std::to_string(pad) + ",T=" + std::to_string(get<int64_t>((void*)ctrl, 112)) +
         ",len=" + std::to_string(get<int64_t>((void*)ctrl, 120)) + ")");
    zov_saved_regs regs{};
    regs.x[1] = get<u64>((void*)ctrl, 192);
    regs.x[2] = 0x5000; // the removal set: never read by the stand-ins
    tseq_replace_hook(&regs);
}

struct take_model {
    alignas(16) uint8_t take[0x200] = {};
    alignas(16) uint8_t rec[0x900] = {};
    alignas(16) uint8_t player[0x300] = {};
    alignas(16) uint8_t loopobj[0x100] = {};
    alignas(16) uint8_t tempo[0x300] = {};
    alignas(16) uint8_t seq[0x800] = {};
    alignas(16) uint8_t countin[0x100] = {};
    take_model() {
        put(take, 136, (u64)rec);
        put(take, 160, (u64)player);
        put(take, 168, (u64)tempo);
        put(player, 600, (u64)loopobj);
        put<int64_t>(loopobj, 176, 3840);
        put<float>(tempo, 344, 120.0f);
        put(seq, 1864, (u64)countin);
    }
    void state(int s) { put<int32_t>(rec, 1176, s); }
    void playing(int on) { put<uint32_t>(player, 136, on); }
    void tick(int64_t t) { put(player, 184, t); }
};

struct instr_model {
    alignas(16) uint8_t in[0x2400] = {};
    std::vector<uint8_t> layers = std::vector<uint8_t>(2864 * 8);
    instr_model() {
        put(in, 8936, (u64)layers.data());
        put<u64>(layers.data(), 1192, 0xabc000);          // layer 1 has a sample
        put<u64>(layers.data(), 1192 + 2864 * 2, 0xabd000); // and layer 3
        put<int32_t>(layers.data(), 872, 100);
        put<int32_t>(layers.data(), 872 + 2864 * 2, 0);
    }
    int32_t offset(int i) { return get<int32_t>(layers.data(), 872 + 2864 * (size_t)i); }
};

struct ToSeq : ::testing::Test {
    test_root root;
    take_model t;
    instr_model im;
    void SetUp() override {
        world_reset();
        fake_host& h = host();
        fakehost_fn(h, tseq_off::note_on, f_on);
        fakehost_fn(h, tseq_off::note_off, f_off);
        fakehost_fn(h, tseq_off::seq_play, f_play);
        fakehost_fn(h, tseq_off::start_after, f_after);
        fakehost_fn(h, tseq_off::undo_push, f_push);
        fakehost_fn(h, tseq_off::set_insert, f_set_insert);
        fakehost_fn(h, tseq_off::set_find, f_set_find);
        fakehost_fn(h, tseq_off::add_event, f_add_event);
        fakehost_fn(h, 0xff4f70, f_post);
        fakehost_fn(h, host_off::string_assign, f_assign);
        fakehost_fn(h, host_off::release, f_release);
        fakehost_fn(h, host_off::undo_begin, f_begin);
        fakehost_fn(h, host_off::undo_end, f_end);
        hostcall_init(h.base);
        tseq_attach_for_test(h.base, clock_ns);
        tseq_reset_for_test();
        world().midihandler = 0x9000;
        world().toseq = 1;
        world().sequencer = (u64)t.seq;
        g_removed.clear();
        log_clear();
    }
    void TearDown() override { tseq_reset_for_test(); }
    // Arms a take on a playing sequence and measures 2400 frames per 100 ticks.
    void arm_and_measure() {
        t.state(0);
        t.playing(1);
        t.tick(0);
        tseq_start_hook((u64)t.take, 5);
        ASSERT_EQ(g_tseq.armed.load(), 1);
        for (int i = 0; i <= 5; i++) {
            t.tick(100 * i);
            tseq_audio_tick(2400);
        }
    }
    void post_toseq_hit(int pad, int64_t T) {
        g_tseq_trig.start.store(T);
        g_tseq_trig.loop.store(3840);
        g_tseq_trig.instrument.store((u64)im.in);
        g_tseq_trig.player.store((u64)t.player);
        g_tseq_trig.velocity.store(1.0f);
        g_tseq_trig.pad.store(pad);
    }
};

TEST_F(ToSeq, NewPadStartsAtThePlayheadsPlaceInItsSample) {
    arm_and_measure();
    g_tseq.armed.store(0); // the take is complete: the measurement stands
    t.tick(1000);
    post_toseq_hit(20, 0);
    tseq_audio_tick(256);
    EXPECT_EQ(calls(), "on(20)");
    EXPECT_EQ(im.offset(0), 100 + 24000);
    EXPECT_EQ(im.offset(2), 24000);
    EXPECT_EQ(im.offset(1), 0); // no sample there: left alone
    t.tick(1010);
    tseq_audio_tick(256); // one period later the offsets are back
    EXPECT_EQ(im.offset(0), 100);
    EXPECT_EQ(im.offset(2), 0);
    tseq_thread_pass();
    EXPECT_NE(log_text().find("tseq: pad trigger played (ticks since T=1000, offset +24000 "
                              "frames on 2 layers, layer Offset was 100)\n"),
              std::string::npos);
}

TEST_F(ToSeq, ShiftedOffsetsGoBackWithoutATickAndKeepAnEditMadeSince) {
    arm_and_measure();
    g_tseq.armed.store(0);
    t.tick(1000);
    post_toseq_hit(20, 0);
    tseq_audio_tick(256);
    ASSERT_EQ(im.offset(0), 100 + 24000);
    // The stream stops: the thread's second pass without a tick restores.
    tseq_thread_pass();
    EXPECT_EQ(im.offset(0), 100 + 24000);
    tseq_thread_pass();
    EXPECT_EQ(im.offset(0), 100);
    EXPECT_EQ(im.offset(2), 0);
    // The user edits layer 3's offset while it is shifted: the next tick keeps the edit.
    t.tick(2000);
    post_toseq_hit(21, 0);
    tseq_audio_tick(256);
    ASSERT_EQ(im.offset(2), 48000);
    put<int32_t>(im.layers.data(), 872 + 2864 * 2, 555);
    tseq_audio_tick(256);
    EXPECT_EQ(im.offset(2), 555);
    EXPECT_EQ(im.offset(0), 100);
}

TEST_F(ToSeq, HoldRestoresAndKeepsShiftsOffUntilReleased) {
    arm_and_measure();
    g_tseq.armed.store(0);
    t.tick(1000);
    post_toseq_hit(20, 0);
    tseq_audio_tick(256);
    ASSERT_EQ(im.offset(0), 100 + 24000);
    tseq_hold(1); // a save begins: the file gets the stock offsets
    EXPECT_EQ(im.offset(0), 100);
    EXPECT_EQ(im.offset(2), 0);
    post_toseq_hit(21, 0);
    tseq_audio_tick(256);
    EXPECT_EQ(im.offset(0), 100); // no shift while held
    tseq_hold(0);
    post_toseq_hit(22, 0);
    tseq_audio_tick(256);
    EXPECT_EQ(im.offset(0), 100 + 24000);
}

TEST_F(ToSeq, WithoutAMeasurementLateHitsAreSkipped) {
    t.playing(1);
    struct row {
        int64_t past;
        const char* want;
    } rows[] = {{300, ""}, {200, "on(21)"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.past);
        world().calls.clear();
        t.tick(r.past);
        post_toseq_hit(21, 0);
        tseq_audio_tick(256);
        EXPECT_EQ(calls(), r.want);
        EXPECT_EQ(im.offset(0), 100);
    }
    EXPECT_EQ(g_tseq_trig.status.load(), 1);
}

TEST_F(ToSeq, SoundingHitEndsJustBeforeTheSequencerReachesT) {
    t.playing(1);
    t.tick(3000);
    post_toseq_hit(22, 3100); // 3000 - 3100 mod 3840 = 3740 ticks past: stock would skip
    t.tick(3100 + 100);
    post_toseq_hit(22, 3100);
    tseq_audio_tick(256);
    ASSERT_EQ(calls(), "on(22)");
    world().calls.clear();
    // The playhead moves 10 ticks a period; it loops round towards T = 3100.
    int64_t tick = 3200;
    for (int i = 0; i < 1000 && world().calls.empty(); i++) {
        tick = (tick + 10) % 3840;
        t.tick(tick);
        tseq_audio_tick(256);
    }
    EXPECT_EQ(calls(), "off(22)");
    EXPECT_EQ((3100 - tick + 3840) % 3840, 20); // the first look within max(24, 2 x 10)
    // A playhead that jumps past T releases too.
    world().calls.clear();
    t.tick(3000);
    post_toseq_hit(23, 2900);
    tseq_audio_tick(256);
    t.tick(3500);
    tseq_audio_tick(256);
    t.tick(2950); // round the loop and past T between two looks
    tseq_audio_tick(256);
    EXPECT_EQ(calls(), "on(23) off(23)");
}

TEST_F(ToSeq, PlainHitsReleaseAfterTheirDelayOrTheNextHit) {
    world().now_ns = 1000;
    tseq_trigger_post(3, 250);
    tseq_audio_tick(256);
    tseq_trigger_post_vel(4, 250, 0.5f);
    tseq_audio_tick(256);
    EXPECT_EQ(calls(), "on(3) off(3) on(4)");
    world().calls.clear();
    world().now_ns += 249999999;
    tseq_audio_tick(256);
    EXPECT_EQ(calls(), "");
    world().now_ns += 1;
    tseq_audio_tick(256);
    EXPECT_EQ(calls(), "off(4)");
    // Without the MIDI handler the hit is dropped.
    world().midihandler = 0;
    tseq_trigger_post(5, 10);
    tseq_audio_tick(256);
    EXPECT_EQ(g_tseq_trig.status.load(), 255);
    EXPECT_EQ(g_tseq_trig.pad.load(), -1);
    tseq_thread_pass();
    EXPECT_NE(log_text().find("tseq: pad trigger skipped (no player)"), std::string::npos);
}

// A posted pad the host's note-on does not have (the debug word takes any number) plays nothing
// and leaves a sounding hit alone.
TEST_F(ToSeq, PostedPadOutsideThePadsIsNeverStruck) {
    world().now_ns = 1000;
    tseq_trigger_post(3, 250);
    tseq_audio_tick(256);
    world().calls.clear();
    for (int pad : {128, 1000, -2}) {
        SCOPED_TRACE(pad);
        log_clear();
        tseq_trigger_post(pad, 10);
        tseq_audio_tick(256);
        EXPECT_EQ(calls(), "");
        char line[80];
        snprintf(line, sizeof line, "tseq: trigger pad %d is not a pad (0-127) -- not played\n", pad);
        EXPECT_NE(log_text().find(line), std::string::npos) << log_text();
    }
    tseq_trigger_post(127, 10);
    tseq_audio_tick(256);
    EXPECT_EQ(calls(), "off(3) on(127)");
}

// The start-up chain: Add Event must begin as the host's functions do, then the four entry hooks
// go in one after another, a refused one leaving the later ones untried and To Seq off. (The
// rows all stop the chain, so no module thread starts here.)
TEST(ToSeqInit, EachEntryOnlyAfterTheOneBefore) {
    const struct {
        uint64_t off;
        const char* name;
    } chain[] = {{tseq_off::add_event, "Add Event"}, {tseq_off::finish, "tseq_finish"},
                 {tseq_off::done, "tseq_done"},      {tseq_off::now, "tseq_now"},
                 {tseq_off::start, "tseq_start"}};
    const int was_ready = g_tseq.ready.exchange(0); // another test's attach counts as an init
    for (int bad = 0; bad < 5; bad++) {
        SCOPED_TRACE(chain[bad].name);
        test_root root;
        fake_host h = fakehost_create();
        uint32_t laid[5];
        for (int i = 0; i < 5; i++) {
            fakehost_word(h, chain[i].off, i == bad ? 0 : 0xd503233f);
            laid[i] = fakehost_read_word(h, chain[i].off);
        }
        tseq_init(h.base);
        // Add Event is only checked, never hooked; the entries after it are.
        for (int i = 1; i < 5; i++)
            EXPECT_EQ(fakehost_read_word(h, chain[i].off) != laid[i], bad > 0 && i < bad)
                << chain[i].name;
        const std::string log = log_text();
        EXPECT_EQ(log.find("tseq: Add Event not PACIASP -- To Seq off\n") != std::string::npos,
                  bad == 0)
            << log;
        EXPECT_EQ(log.find("tseq: init"), std::string::npos) << log;
        EXPECT_EQ(fakehost_read_word(h, tseq_off::add_event), laid[0]);
        EXPECT_EQ(g_tseq.ready.load(), 0);
        fakehost_destroy(h);
    }
    g_tseq.ready.store(was_ready);
}

TEST_F(ToSeq, RecordStartArmsOnlyWhenItMay) {
    struct row {
        const char* what;
        int state, playing, counting, toseq, valid, want_armed;
    } rows[] = {
        {"recorder busy", 1, 1, 0, 1, 1, 0},
        {"To Seq off", 0, 1, 0, 0, 1, 0},
        {"playing", 0, 1, 0, 1, 1, 1},
        {"counting in", 0, 0, 1, 1, 1, 0},
        {"stopped, no Sequencer", 0, 0, 0, 1, 0, 0},
        {"stopped", 0, 0, 0, 1, 1, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tseq_reset_for_test();
        world().calls.clear();
        t.state(r.state);
        t.playing(r.playing);
        put<uint32_t>(t.player, 272, r.counting);
        world().toseq = r.toseq;
        world().sequencer_valid = r.valid;
        EXPECT_EQ(tseq_start_hook((u64)t.take, 5), 0);
        EXPECT_EQ(g_tseq.armed.load(), r.want_armed);
    }
    EXPECT_EQ(g_tseq.handoff.load(), (u64)t.seq); // the stopped case hands the Sequencer over
    EXPECT_EQ(g_tseq.T.load(), 0);
}

TEST_F(ToSeq, StoppedStartPlaysTheSequenceAndDelaysTheRecording) {
    t.state(0);
    t.playing(0);
    put<int32_t>(t.countin, 160, 1);
    tseq_start_hook((u64)t.take, 5);
    int32_t seen_mode = -1;
    (void)seen_mode;
    EXPECT_EQ(tseq_now_hook((u64)t.rec), 1);
    EXPECT_EQ(calls(), "play after(12)"); // 1 + trunc(120 x 256 x 960 / 2646000)
    EXPECT_EQ(get<int32_t>(t.countin, 160), 1);
    // A second "now" without a hand-off: stock.
    EXPECT_EQ(tseq_now_hook((u64)t.rec), 0);
    // Mode outside 0-2 disarms.
    tseq_start_hook((u64)t.take, 5);
    put<int32_t>(t.countin, 160, 5);
    EXPECT_EQ(tseq_now_hook((u64)t.rec), 0);
    EXPECT_EQ(g_tseq.armed.load(), 0);
    // A pending count-in start that another recorder takes: disarmed.
    put<int32_t>(t.countin, 160, 0);
    tseq_start_hook((u64)t.take, 5);
    EXPECT_EQ(tseq_now_hook(0x1234), 0);
    EXPECT_EQ(g_tseq.armed.load(), 0);
    EXPECT_NE(log_text().find("tseq: count-in start not taken -- disarmed, stock start\n"),
              std::string::npos);
}

TEST_F(ToSeq, CancelledBeforeTheSignalDisarms) {
    t.state(0);
    t.playing(1);
    tseq_start_hook((u64)t.take, 5);
    tseq_thread_pass();
    t.state(1);
    tseq_thread_pass();
    t.state(0);
    tseq_thread_pass();
    EXPECT_EQ(g_tseq.armed.load(), 0);
    EXPECT_NE(log_text().find("tseq: cancelled before the recording started -- disarmed\n"),
              std::string::npos);
}

// The Step Edit controller, its context and clip, the program with its note table and an
// event tree of three notes (two of them the pad's).
struct step_model {
    alignas(16) uint8_t ctrl[0x300] = {};
    alignas(16) uint8_t holder[0x100] = {};
    alignas(16) uint8_t ectx[0x400] = {};
    alignas(16) uint8_t clip[0x800] = {};
    alignas(16) uint8_t program[0x2900] = {};
    alignas(16) uint8_t nodes[3][0x60] = {};
    alignas(16) uint8_t command[0x80] = {};
    int32_t pads[1] = {20};
    u64 instr[32] = {};
    u64 command_slot = 0;
    step_model(u64 manager, u64 in) {
        put(ctrl, 576, (u64)holder);
        put(holder, 96, manager);
        put(ctrl, 584, (u64)ectx);
        put(ectx, 184, (u64)program);
        put(ectx, 976, (u64)clip);
        put<int32_t>(program, 5288 + 4 * 60, 20);
        put<int32_t>(program, 5288 + 4 * 61, 21);
        put(program, 10248, (u64)instr);
        put(program, 10256, (u64)(instr + 32));
        instr[20] = in;
        // tree: root node 1 with left node 0 and right node 2; header at list + 104
        uint8_t* list = clip + 1672;
        u64 header = (u64)list + 104;
        put(list, 104 + 8, (u64)nodes[1]);
        put(list, 120, (u64)nodes[0]);
        put<int64_t>(list, 136, 3);
        put(nodes[1], 8, header);
        put(nodes[1], 16, (u64)nodes[0]);
        put(nodes[1], 24, (u64)nodes[2]);
        put(nodes[0], 8, (u64)nodes[1]);
        put(nodes[2], 8, (u64)nodes[1]);
        const int8_t notes[3] = {60, 61, 60};
        for (int i = 0; i < 3; i++) {
            nodes[i][40] = 3;
            put<int8_t>(nodes[i], 80, notes[i]);
        }
        put(command, 104, (u64)pads);
        put(command, 112, (u64)(pads + 1));
        command_slot = (u64)command;
    }
};

TEST_F(ToSeq, TakeAndNoteLandInOneUndoStep) {
    const u64 manager = 0x4242;
    step_model sm(manager, (u64)im.in);
    world().stepedit = (u64)sm.ctrl;
    g_command = (u64)sm.command;
    t.state(0);
    t.playing(1);
    put<uint32_t>(t.take, 284, 1); // sync: the take starts at the sequence start
    t.tick(500);
    tseq_start_hook((u64)t.take, 20);
    tseq_finish_hook((u64)t.take);
    EXPECT_EQ(tseq_busy(), 1);
    EXPECT_EQ(tseq_undo_hook(manager, (u64)&sm.command_slot), 7u);
    EXPECT_EQ(calls(), "begin(To\xC2\xA0Seq\xC2\xA0" "B05 ) push add(20,T=0,len=3840) end");
    EXPECT_EQ(run_jobs(), 0);
    ASSERT_EQ(g_removed.size(), 2u); // the two older notes of the pad, in tree order
    EXPECT_EQ(g_removed[0], (u64)sm.nodes[0] + 32);
    EXPECT_EQ(g_removed[1], (u64)sm.nodes[2] + 32);
    EXPECT_EQ(get<u64>(sm.ctrl, 192), 0u); // put back
    EXPECT_NE(log_text().find("(step edit closed)"), std::string::npos);
    EXPECT_EQ(g_tseq_trig.pad.load(), 20); // the hit is posted
    EXPECT_EQ(g_tseq_trig.instrument.load(), (u64)im.in);
    EXPECT_EQ(tseq_busy(), 0);
}

TEST_F(ToSeq, WithoutTheGroupTheNoteComesAsAJob) {
    step_model sm(0x4242, (u64)im.in);
    world().stepedit = (u64)sm.ctrl;
    t.state(0);
    t.playing(1);
    put<uint32_t>(t.take, 284, 1);
    tseq_start_hook((u64)t.take, 20);
    tseq_finish_hook((u64)t.take);
    EXPECT_EQ(tseq_done_hook((u64)sm.command), 0);
    EXPECT_EQ(tseq_busy(), 1); // the note job is pending
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(run_jobs(), 1);
    EXPECT_EQ(calls(), "add(20,T=0,len=3840)");
    // A take without a start tick adds nothing.
    tseq_reset_for_test();
    put<uint32_t>(t.take, 284, 0);
    tseq_start_hook((u64)t.take, 20);
    tseq_finish_hook((u64)t.take);
    tseq_done_hook((u64)sm.command);
    EXPECT_EQ(run_jobs(), 0);
    EXPECT_NE(log_text().find("tseq: done but no pad/start (pads=1 T=-1)\n"), std::string::npos);
}

TEST_F(ToSeq, ButtonAndLabel) {
    EXPECT_EQ(tseq_note(13, 127), 0); // elsewhere: the host's
    world().riruve_record = 1;
    EXPECT_EQ(tseq_note(13, 127), 1);
    EXPECT_EQ(world().toseq, 0);
    EXPECT_EQ(tseq_note(13, 0), 1);
    EXPECT_EQ(tseq_note(14, 127), 0);
    tseq_thread_pass();
    EXPECT_EQ(world().row_shown[4], 1);
    EXPECT_EQ(tseq_label_shown(), 1);
    const int n = world().row_updates[4];
    tseq_thread_pass();
    EXPECT_EQ(world().row_updates[4], n);
    world().toseq = 1;
    tseq_thread_pass();
    EXPECT_EQ(world().row_updates[4], n + 1);
    std::vector<uint32_t> fb(320 * 240, 0x123456);
    tseq_paint(fb.data(), 320, 240);
    EXPECT_EQ(fb[20 * 320 + 150], 0xFFFFFFu);
    world().toseq = 0;
    std::fill(fb.begin(), fb.end(), 0x123456);
    tseq_paint(fb.data(), 320, 240);
    EXPECT_EQ(fb[15 * 320 + 150], 0xFFFFFFu);
    EXPECT_EQ(fb[20 * 320 + 150], 0x123456u); // off: left as the host drew it
    world().riruve_record = 0;
    tseq_thread_pass();
    EXPECT_EQ(world().row_shown[4], 0);
    EXPECT_EQ(tseq_label_shown(), 0);
}

} // namespace
