// The object finder over real anonymous memory: first valid hit, decoys, mapping limits,
// file-backed memory, the combined pass, the thread's passes and log lines.
#include "core/context.h"
#include "core/peek.h"
#include "core/thread.h"
#include "objfixture.h"
#include "testenv.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

const size_t kPage = (size_t)sysconf(_SC_PAGESIZE);

std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "%p", reinterpret_cast<void*>(v));
    return b;
}

bool wait_for(bool (*cond)(), int ms) {
    for (int i = 0; i < ms / 10; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// Every object of the table at a distinct place, plus 28 stock screens; kept[] as the finder
// should report them.
struct world {
    arena a{4 << 20};
    uint64_t at[CO_COUNT] = {};
    uint64_t kept[CO_COUNT] = {};
    uint64_t screens[28] = {};
    explicit world(uint32_t skip = 0, int screens_wanted = 28) {
        for (int k = 0; k < CO_COUNT; k++) {
            if (skip & (1u << k)) continue;
            at[k] = a.take(object_bytes(k) + 16);
            kept[k] = lay_object(a, k, at[k]);
        }
        // Screens that are also table objects are counted from the table; the rest are plain
        // screens, one per class, then Step Edit again until 28 (address order = find order).
        int n = 0;
        for (int c = 0; c < k_ctx_screen_classes && n < screens_wanted; c++) {
            const uint64_t vt = k_ctx_screen_vts[c];
            // A class that is also a table object passes that object's check: never a plain one.
            bool is_obj = false;
            for (uint64_t t : {ctx_vt::riruve_select, ctx_vt::midi_config, ctx_vt::resample,
                               ctx_vt::riruve_screen, ctx_vt::question, ctx_vt::riruve_record})
                if (vt == t) is_obj = true;
            if (is_obj) continue;
            screens[n] = a.take(200);
            lay_screen(a, screens[n++], vt, 0);
        }
        while (n < screens_wanted) {
            screens[n] = a.take(200);
            lay_screen(a, screens[n++], ctx_vt::step_edit, 0);
        }
    }
};

class Finder : public ::testing::Test {
  protected:
    test_root root;
    void SetUp() override {
        context_test_reset(obj_host().base);
        peek_force_method(PEEK_AUTO);
    }
    void TearDown() override {
        peek_force_method(PEEK_AUTO);
        context_test_reset(0);
    }
};

TEST_F(Finder, FirstValidCandidateWinsOverDecoysAndLimits) {
    const uint64_t base = obj_host().base;
    arena a(1 << 16);
    // Right vtable, wrong check word, at a lower address than the real Sequencer.
    const uint64_t decoy = a.take(2000);
    lay_object(a, CO_SEQUENCER, decoy);
    a.put(decoy + 16, base + 0x6e7f3b0);
    const uint64_t real = a.take(2000);
    lay_object(a, CO_SEQUENCER, real);
    const uint64_t second = a.take(2000);
    lay_object(a, CO_SEQUENCER, second);
    EXPECT_EQ(context_scan_one(base, CO_SEQUENCER), real);

    // A StepEditController whose 56 bytes run past the end of its mapping into a read-only
    // neighbour that holds a valid check word: refused, since it is not one object.
    uint8_t* two = static_cast<uint8_t*>(mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    const uint64_t edge = (uint64_t)two + kPage - 16;
    const uint64_t vt = base + ctx_vt::stepedit_ctl;
    memcpy(reinterpret_cast<void*>(edge), &vt, 8);
    const uint64_t check = base + 0x6d8ec60;
    memcpy(reinterpret_cast<void*>(edge + 48), &check, 8);
    mprotect(two + kPage, kPage, PROT_READ);
    EXPECT_EQ(context_scan_one(base, CO_STEPEDIT), 0u);

    // Objects in file-backed memory are not the host's heap.
    std::string path = root.path("tmp/objects.bin");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 16), 0);
    void* fm = mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(fm, MAP_FAILED);
    lay_object(a, CO_MIDIHANDLER, (uint64_t)fm + 64);
    EXPECT_EQ(context_scan_one(base, CO_MIDIHANDLER), 0u);
    // Once a copy lives in anonymous memory it is found there.
    const uint64_t anon = a.take(64);
    lay_object(a, CO_MIDIHANDLER, anon);
    EXPECT_EQ(context_scan_one(base, CO_MIDIHANDLER), anon);

    munmap(fm, 1 << 16);
    close(fd);
    munmap(two, 2 * kPage);
}

// Nothing on a thread's stack is the host's object: neither the copy another walk holds while it
// reads the block (here a walk going on all the time) nor what a module thread keeps there (glibc
// keeps an ended thread's stack for the next thread, contents and all).
std::atomic<int> g_stack_state{0};
uint64_t g_stack_object = 0;
arena* g_stack_aux = nullptr;
void* keeps_an_object(void*) {
    alignas(16) uint8_t obj[64];
    lay_object(*g_stack_aux, CO_SETTER, (uint64_t)obj);
    g_stack_object = (uint64_t)obj;
    g_stack_state.store(1);
    while (g_stack_state.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_stack_state.store(3);
    return nullptr;
}

TEST_F(Finder, CopiesOfObjectsOnThreadStacksAreNeverFound) {
    const uint64_t base = obj_host().base;
    arena aux(1 << 12);
    // Alone in a one-block mapping, so the other walk's block is exactly its copy.
    const size_t size = 16384;
    uint8_t* r = static_cast<uint8_t*>(mmap(nullptr, size + 2 * kPage, PROT_NONE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(r, MAP_FAILED);
    uint8_t* alone = r + kPage;
    ASSERT_EQ(mprotect(alone, size, PROT_READ | PROT_WRITE), 0);
    const uint64_t at = (uint64_t)alone + 256;
    lay_object(aux, CO_SETTER, at);
    std::atomic<int> stop{0};
    std::thread busy([&] {
        while (!stop.load()) context_scan_one(base, CO_SETTER);
    });
    for (int i = 0; i < 50; i++) EXPECT_EQ(context_scan_one(base, CO_SETTER), at);
    stop.store(1);
    busy.join();
    munmap(r, size + 2 * kPage);

    g_stack_state.store(0);
    g_stack_aux = &aux;
    ASSERT_EQ(zov_thread_start(keeps_an_object, nullptr, "test"), 0);
    while (g_stack_state.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(context_scan_one(base, CO_SETTER), 0u) << "live thread, object at " << hex(g_stack_object);
    // A thread of the host's own that walked once keeps words of its walk in its stack; here it
    // keeps an object-like pattern there, which no later walk from elsewhere may take. (Started
    // while the module thread lives, so glibc cannot hand it that thread's listed stack.)
    std::atomic<int> step{0};
    uint64_t on_stack = 0;
    std::thread host_thread([&] {
        alignas(16) uint8_t obj[64];
        lay_object(aux, CO_SETTER, (uint64_t)obj);
        on_stack = (uint64_t)obj;
        context_scan_one(base, CO_MIDIHANDLER);
        step.store(1);
        while (step.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        asm volatile("" : : "r"(obj) : "memory");
    });
    while (step.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(context_scan_one(base, CO_SETTER), 0u) << "a walking thread, object at " << hex(on_stack);
    step.store(2);
    host_thread.join();
    g_stack_state.store(2);
    while (g_stack_state.load() != 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(Finder, KeptObjectsFollowTheirPointers) {
    const uint64_t base = obj_host().base;
    world w;
    EXPECT_EQ(context_scan_one(base, CO_ERASER), w.kept[CO_ERASER]);
    EXPECT_NE(w.kept[CO_ERASER], w.at[CO_ERASER]);
    EXPECT_EQ(context_scan_one(base, CO_SOFTTAKE), w.kept[CO_SOFTTAKE]);
    // A responder whose property pointer is not a multiple of 4 is refused.
    w.a.put(w.at[CO_SOFTTAKE] + 160, w.kept[CO_SOFTTAKE] + 66);
    EXPECT_EQ(context_scan_one(base, CO_SOFTTAKE), 0u);
    // The PluginManager is found on request.
    EXPECT_EQ(context_locate_plugin_manager(base), w.at[CO_PLUGIN_MANAGER]);
}

// One walk for every missing object gives exactly what one walk per object gives.
void combined_equals_one_by_one() {
    const uint64_t base = obj_host().base;
    world w;
    // Decoys ahead of some of them: a wrong check word, and a bad setter field.
    arena d(1 << 16);
    for (int k : {CO_SEQUENCER, CO_SETTER, CO_SURFACE, CO_FADER}) {
        const uint64_t at = d.take(object_bytes(k) + 16);
        lay_object(d, k, at);
        d.put(at + (k == CO_SETTER ? 40 : k == CO_SURFACE ? 624 : k == CO_FADER ? 248 : 16), 3);
    }
    ctx_scan_result r;
    context_scan(base, (1u << CO_COUNT) - 1, 1, &r);
    for (int k = 0; k < CO_COUNT; k++) {
        EXPECT_EQ(r.found[k], context_scan_one(base, k)) << "object " << k;
        EXPECT_EQ(r.found[k], w.kept[k]) << "object " << k;
    }
    ASSERT_EQ(r.screen_count, 28);
}

TEST_F(Finder, CombinedPassEqualsOnePassPerObject) { combined_equals_one_by_one(); }

TEST_F(Finder, CombinedPassEqualsOnePassPerObjectThroughThePipeFallback) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer checks every buffer handed to write(), and a heap walk meets its redzones.
    GTEST_SKIP() << "the pipe fallback reads poisoned bytes by design";
#endif
    peek_force_method(PEEK_PIPE);
    combined_equals_one_by_one();
    EXPECT_EQ(peek_current_method(), PEEK_PIPE);
}

TEST_F(Finder, FullFirstPassLogsEachObjectInOrderAndNothingMissing) {
    world w;
    EXPECT_EQ(context_finder_pass(), 0);
    const std::string log = log_text();
    const uint64_t st = w.kept[CO_SOFTTAKE];
    const std::string want =
        "context: Riruve Select object @ " + hex(w.at[CO_FSEL]) + "\n" +
        "context: RiruveFileAudition object @ " + hex(w.at[CO_SFA]) + "\n" +
        "context: MIDI Config screen @ " + hex(w.at[CO_MIDICFG]) + "\n" +
        "context: Resample screen @ " + hex(w.at[CO_RESAMPLE]) + "\n" +
        "context: AutomationParameterSetter @ " + hex(w.at[CO_SETTER]) + "\n" +
        "context: AutomationEraser @ " + hex(w.kept[CO_ERASER]) + " (listener " +
        hex(w.at[CO_ERASER]) + ")\n" + "context: Sequencer @ " + hex(w.at[CO_SEQUENCER]) + "\n" +
        "context: Riruve Record screen @ " + hex(w.at[CO_RREC]) + "\n" +
        "context: StepEditController @ " + hex(w.at[CO_STEPEDIT]) + "\n" +
        "context: ZorMidiHandler @ " + hex(w.at[CO_MIDIHANDLER]) + "\n" +
        "context: DO50KnobFxInserts @ " + hex(w.at[CO_KNOBFX]) + "\n" +
        "context: Riruve screen @ " + hex(w.at[CO_SMODE]) + "\n" +
        "context: Question screen @ " + hex(w.at[CO_QUESTION]) + "\n" +
        "context: Message popup @ " + hex(w.at[CO_MESSAGE]) + "\n" +
        "context: DO50FileManagement @ " + hex(w.at[CO_FILEMGMT]) + "\n" +
        "context: PadBankControls @ " + hex(w.at[CO_PADBANK]) + "\n" +
        "context: SoftTakeoverProperties @ " + hex(st) + " (fader responder " +
        hex(w.at[CO_SOFTTAKE]) + "), mode 0 fader 0\n" +
        "context: DO50FaderResponder @ " + hex(w.at[CO_FADER]) + "\n" +
        "context: DO50ControlSurfaceBehaviour @ " + hex(w.at[CO_SURFACE]) + "\n" +
        "context: 28 of 28 stock screens found\n";
    EXPECT_EQ(log, want);
    EXPECT_EQ(context_sequencer_object(), w.at[CO_SEQUENCER]);
    EXPECT_EQ(context_ready(), 1);
    log_clear();
    context_log_missing();
    EXPECT_EQ(log_text(), "");
}

bool ended() { return context_finder_ended() != 0; }

TEST_F(Finder, ThreadEndsAfterOneFullPassWithoutPause) {
    world w;
    context_test_timing(60, 500000);
    ASSERT_EQ(context_init(obj_host().base), 0);
    // A pause would take half a second; a full first pass ends the thread at once.
    ASSERT_TRUE(wait_for(ended, 20000));
    EXPECT_EQ(context_finder_passes(), 1);
    EXPECT_EQ(log_text().find("not found"), std::string::npos);
}

TEST_F(Finder, MissingObjectsAreNamedThenMidiConfigComesOnRequest) {
    world w((1u << CO_MIDICFG) | (1u << CO_RESAMPLE) | (1u << CO_STEPEDIT) | (1u << CO_SFA), 20);
    context_test_timing(2, 1000);
    ASSERT_EQ(context_init(obj_host().base), 0);
    auto waiting = [] {
        return log_text().find("rescan on request\n") != std::string::npos;
    };
    for (int i = 0; i < 2000 && !waiting(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(waiting());
    const std::string log = log_text();
    const std::string tail =
        "context: Resample screen not found (B2/B3 Pad/Seq stays off)\n"
        "context: Riruve Record screen / StepEditController not found (To Seq off)\n"
        "context: only 23 of 28 stock screens found (our pages may cover overlays)\n"
        "context: RiruveFileAudition not found (waits for stock capture)\n"
        "context: MIDI Config screen not found; rescan on request\n";
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    EXPECT_EQ(context_finder_passes(), 2);
    // 20 plain screens plus the Question, Riruve and Riruve Record screens of the table.
    EXPECT_NE(log.find("context: 23 of 28 stock screens found\n"), std::string::npos);

    arena late(1 << 12);
    const uint64_t m = late.take(200);
    lay_object(late, CO_MIDICFG, m);
    context_request_rescan();
    ASSERT_TRUE(wait_for(ended, 20000));
    EXPECT_NE(log_text().find("context: MIDI Config screen @ " + hex(m) + " (rescan)\n"),
              std::string::npos);
    EXPECT_EQ(context_midicfg_object(), m);
    // Nothing else is searched again.
    EXPECT_EQ(context_stepedit_object(), 0u);
}

} // namespace
