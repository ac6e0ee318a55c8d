// The extra submix records over a fake mixer: the program table, route resolution, the fold of a
// program's records into A after its sum, load issues and the bus-track top-up.
#include "fakehost.h"
#include "model.h"
#include "padmix/submix.h"
#include "testenv.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Frame count that SetUp writes at config + 168 and the length of the test records' channels, so a
// count above 4 handed to a buffer call would run past a channel.
constexpr uint32_t k_frames = 4;

// The host's resize: every record of the set gets two channels of n frames in one block.
uint64_t h_resize(uint64_t set, uint64_t n, uint64_t, uint64_t) {
    // A set holds a pointer to its records at +8 and their count at +320. Records are 304 bytes
    // apart. A null pointer or a count outside 1 to 8 makes the call do nothing.
    uint64_t recs;
    memcpy(&recs, (void*)(set + 8), 8);
    int32_t count;
    memcpy(&count, (void*)(set + 320), 4);
    if (!recs || count <= 0 || count > 8) return 0;
    for (int k = 0; k < count; k++) {
        uint8_t* r = reinterpret_cast<uint8_t*>(recs + 304 * k);
        // Offset 24 holds the block the record owns, null before the first resize, which free
        // accepts. The new block is zeroed, so a resize drops the old samples.
        void* old;
        memcpy(&old, r + 24, 8);
        free(old);
        // One allocation holds the two channel pointers (16 bytes) and then both channels: n = 4
        // gives 16 + 32 = 48 bytes. Freeing the pointer at +24 therefore releases pointers and
        // samples together.
        auto* block = static_cast<float**>(calloc(1, 16 + 2 * n * sizeof(float)));
        block[0] = reinterpret_cast<float*>(block + 2);
        block[1] = block[0] + n;
        // The same block goes in twice: +16 is where the channel array is read, +24 is the pointer
        // the next resize frees. The length at +4 has to follow n. The flag at +296 is left as it
        // was.
        memcpy(r + 16, &block, 8);
        memcpy(r + 24, &block, 8);
        const uint32_t f = (uint32_t)n;
        memcpy(r + 4, &f, 4);
    }
    return 0;
}
// The largest count the buffer calls were given.
uint32_t g_most;
void h_zero(uint64_t b, uint32_t n) { memset((void*)b, 0, n * sizeof(float)); }
void h_copy(uint64_t d, uint64_t s, uint32_t n) {
    // Copy and add both record their largest count, so a test can see the length of a fold even
    // where the samples come out right. Zeroing is not counted.
    if (n > g_most) g_most = n;
    memcpy((void*)d, (void*)s, n * sizeof(float));
}
void h_add(uint64_t d, uint64_t s, uint32_t n) {
    if (n > g_most) g_most = n;
    for (uint32_t i = 0; i < n; i++) reinterpret_cast<float*>(d)[i] += reinterpret_cast<float*>(s)[i];
}
// A resize that moves the records array as well (the old one is freed).
uint64_t g_moved_to;
uint64_t h_resize_moving(uint64_t set, uint64_t n, uint64_t, uint64_t) {
    uint64_t recs;
    memcpy(&recs, (void*)(set + 8), 8);
    int32_t count;
    memcpy(&count, (void*)(set + 320), 4);
    if (!recs || count <= 0 || count > 8) return 0;
    // The records are copied with their block pointers, so ownership of the blocks passes to the
    // new array. h_resize then frees each old block through the copy, and any address kept from
    // the old array dangles.
    void* moved = calloc((size_t)count, 304);
    memcpy(moved, (void*)recs, 304 * (size_t)count);
    free((void*)recs);
    memcpy((void*)(set + 8), &moved, 8);
    g_moved_to = (uint64_t)moved;
    return h_resize(set, n, 0, 0);
}
// Stands in for several host functions. Its 0 lets a test tell a stock answer from an own record,
// whose address is nonzero.
uint64_t h_stock(uint64_t, uint64_t, uint64_t, uint64_t) { return 0; }
int g_issue_stock;
// Counts the issues that get through to the host, so a count left at 0 means the hook dropped the
// issue.
uint64_t h_issue(uint64_t, uint64_t, uint64_t, uint64_t) { return (uint64_t)++g_issue_stock; }
std::vector<int> g_added;
// Logs the bus asked for and moves the list's end on by one 8-byte entry. No entry is written, so
// the list may start at a made-up address as long as only its ends are used.
void h_add_track(uint64_t project, int bus, int) {
    g_added.push_back(bus);
    uint64_t list, end;
    memcpy(&list, (void*)(project + 0x1288), 8);
    memcpy(&end, (void*)(list + 0x248), 8);
    end += 8;
    memcpy((void*)(list + 0x248), &end, 8);
}

// Reads the channel array from the record at each call, so the result stays right after a resize
// replaces the block.
float* chan(uint64_t rec, int c) {
    float** arr;
    memcpy(&arr, (void*)(rec + 16), 8);
    return arr[c];
}
// Bit 0 of the byte at +296 marks a record as silent. A test that writes samples by hand must also
// zero this byte, or the record still counts as clear.
bool clear(uint64_t rec) { return *reinterpret_cast<uint8_t*>(rec + 296) & 1; }

// Installs the fake host functions, then builds the global bus in gob. The constructor hook tells
// a global from a local bus by the caller address set just before it, so that address, the frame
// count in config and the resize function must be in place first.
struct Submix : ::testing::Test {
    test_root root;
    alignas(16) uint8_t config[256] = {};
    alignas(16) uint8_t gob[4096] = {};
    void SetUp() override {
        fake_host& h = model().h;
        for (uint64_t off : {submix_off::clear, submix_off::resolve, submix_off::psum,
                             submix_off::dtor, submix_off::obctor, submix_off::eclear})
            fakehost_fn(h, off, h_stock);
        fakehost_fn(h, submix_off::resize, h_resize);
        fakehost_fn(h, submix_off::issue, h_issue);
        fakehost_fn(h, submix_off::buf_zero, h_zero);
        fakehost_fn(h, submix_off::buf_copy, h_copy);
        fakehost_fn(h, submix_off::buf_add, h_add);
        fakehost_fn(h, submix_off::add_bus_track, h_add_track);
        fakehost_fn(h, submix_off::bus, h_stock);
        g_most = 0;
        submix_attach_for_test(h.base, 0);
        const uint32_t f = k_frames;
        memcpy(config + 168, &f, 4);
        submix_caller_for_test(submix_off::global_ob_ret);
        submix_obctor_hook((uint64_t)gob, 0, (uint64_t)config, 0);
        // Drops what the setup logged, so each test searches its own lines.
        log_clear();
    }
    // Runs while config and gob still exist, so the module lets go of its state before the buffers
    // it was given disappear.
    void TearDown() override { submix_reset_for_test(); }
    // Leaves the caller address set to the local one, so later constructor hook calls also count
    // as program buses until it is changed.
    uint64_t local(uint64_t ob) {
        submix_caller_for_test(submix_off::local_ob_ret1);
        return submix_obctor_hook(ob, 0, (uint64_t)config, 0);
    }
    // A route is two 32-bit integers, type then index, passed by address. It lives on this stack
    // frame and is valid for the length of the call.
    uint64_t resolve(uint64_t ob, int type, int index) {
        int32_t route[2] = {type, index};
        return submix_resolve_hook(ob, (uint64_t)route, 0, 0);
    }
};

TEST_F(Submix, RoutesResolveToTheOwnRecords) {
    const uint64_t a = submix_global_records();
    ASSERT_NE(a, 0u);
    EXPECT_EQ(resolve((uint64_t)gob, 1, 0), a);
    // On the global bus, type 1 with index 0 to 7 selects the record of the same index: index 7
    // lies 7 * 304 = 2128 bytes in. Index 8 is the first one past the end.
    EXPECT_EQ(resolve((uint64_t)gob, 1, 7), a + 304 * 7);
    EXPECT_EQ(resolve((uint64_t)gob, 1, 8), 0u) << "stock";
    EXPECT_EQ(resolve((uint64_t)gob, 2, 0), 0u) << "stock";
    alignas(16) static uint8_t prog[0xc00];
    local((uint64_t)prog + 0xb98);
    const uint64_t fp = submix_local_records((uint64_t)prog + 0xb98);
    ASSERT_NE(fp, 0u);
    EXPECT_EQ(resolve((uint64_t)prog + 0xb98, 1, 0), 0u) << "Submix 1 stays the program's own";
    // A program has no extra record for index 0, so its records are shifted by one: index 3 is
    // slot 2, 608 bytes in.
    EXPECT_EQ(resolve((uint64_t)prog + 0xb98, 1, 3), fp + 304 * 2);
}

TEST_F(Submix, ProgramSumFoldsIntoA) {
    alignas(16) static uint8_t prog[0xc00];
    const uint64_t ob = (uint64_t)prog + 0xb98;
    local(ob);
    const uint64_t fp = submix_local_records(ob);
    const uint64_t a = submix_global_records();
    // Bus 3 (F_p[1]) carries signal twice; A[2] is copied the first time and added next.
    for (int pass = 0; pass < 2; pass++) {
        for (int c = 0; c < 2; c++)
            for (uint32_t i = 0; i < k_frames; i++) chan(fp + 304, c)[i] = 0.25f * (float)(c + 1);
        *reinterpret_cast<uint8_t*>(fp + 304 + 296) = 0;
        // The global route at gob + 0x148 is still (0, 0), which resolves to the stock 0, so there
        // is no destination to fold into. The program's record must be cleared all the same.
        submix_psum_hook((uint64_t)prog, (uint64_t)gob, k_frames, 0);
    }
    // The host's stock sum gives 0 and the global route goes to stock here: no fold.
    EXPECT_TRUE(clear(a + 304 * 2));
    EXPECT_TRUE(clear(fp + 304)) << "a program's records are cleared after every sum";
    EXPECT_EQ(chan(fp + 304, 0)[0], 0.0f);
    // With the global bus routed to a submix the sum folds.
    int32_t route[2] = {1, 0};
    // Type 1, index 0 now resolves to the first global record, a nonzero destination.
    memcpy(gob + 0x148, route, 8);
    for (int pass = 0; pass < 2; pass++) {
        // The preceding sum cleared the record, so samples and flag are set again for each pass.
        for (uint32_t i = 0; i < k_frames; i++) chan(fp + 304, 1)[i] = 0.5f;
        *reinterpret_cast<uint8_t*>(fp + 304 + 296) = 0;
        submix_psum_hook((uint64_t)prog, (uint64_t)gob, k_frames, 0);
    }
    EXPECT_FALSE(clear(a + 304 * 2));
    // The first pass copies 0.5 and the second adds 0.5. A second copy would leave 0.5 here, and a
    // missed fold 0.
    EXPECT_FLOAT_EQ(chan(a + 304 * 2, 1)[3], 1.0f);
    // The mixer's clear zeroes A again.
    alignas(16) static uint8_t mixer[0x200];
    const uint64_t g = (uint64_t)gob;
    // The clear hook gets the mixer and reaches the global bus through the pointer at +0x130.
    memcpy(mixer + 0x130, &g, 8);
    submix_clear_hook((uint64_t)mixer, 0, 0, 0);
    EXPECT_TRUE(clear(a + 304 * 2));
    EXPECT_EQ(chan(a + 304 * 2, 1)[3], 0.0f);
}

TEST_F(Submix, TableFullIsLoggedOnceAndSlotsAreReused) {
    // The buses serve as distinct addresses to register: 256 fill the table and the one at index
    // 256 is refused.
    static uint8_t obs[257][16];
    for (int i = 0; i < 257; i++) local((uint64_t)obs[i]);
    EXPECT_EQ(submix_local_records((uint64_t)obs[256]), 0u);
    local((uint64_t)obs[256]);
    const std::string log = log_text();
    // Equal first and last positions rule out a second message after the repeated refusal. They
    // would also be equal if the text were absent, so the next check is needed to prove it is
    // there.
    EXPECT_EQ(log.find("submix: table full (256)"), log.rfind("submix: table full (256)"));
    EXPECT_NE(log.find("submix: table full (256) -- new programs keep stock routes\n"), std::string::npos);
    // A destroyed program frees its slot for the next one.
    submix_dtor_hook((uint64_t)obs[10] - 0xb98, 0, 0, 0);
    EXPECT_EQ(submix_local_records((uint64_t)obs[10]), 0u);
    // The destructor hook takes the program, whose bus sits at +0xb98, hence the subtraction
    // above. With that one slot free, the bus refused twice now gets records.
    local((uint64_t)obs[256]);
    EXPECT_NE(submix_local_records((uint64_t)obs[256]), 0u);
}

TEST_F(Submix, LoadIssuesForOurBusesAreDropped) {
    // An issue is dropped when the name is Submix 2 to 8 and the mixer has the extra buses.
    // "Submix 22" guards against matching only the first digit, and the last case shows that with
    // one bus the name alone is not enough.
    struct { const char* name; int buses; bool dropped; } cases[] = {
        {"Submix 2", 8, true}, {"Submix 8", 8, true}, {"Submix 9", 8, false},
        {"Submix 1", 8, false}, {"Submix 22", 8, false}, {"Submix 5", 1, false},
    };
    for (auto& c : cases) {
        submix_mixer_for_test(0, c.buses);
        g_issue_stock = 0;
        log_clear();
        const char* text = c.name;
        // The name argument is the address of a char pointer, not the text itself.
        submix_issue_hook(0, 4, (uint64_t)&text, 0);
        EXPECT_EQ(g_issue_stock, c.dropped ? 0 : 1) << c.name;
        EXPECT_NE(log_text().find(c.dropped ? "\" dropped tid=" : "\" kept\n"), std::string::npos);
    }
    // A name cannot break or forge a log line.
    log_clear();
    const char* forged = "Submix 9\nsubmix: x\\";
    submix_issue_hook(0, 4, (uint64_t)&forged, 0);
    // The newline becomes \x0a and the backslash is doubled, so the whole name stays within one
    // quoted line.
    EXPECT_NE(log_text().find("submix: load issue 4 \"Submix 9\\x0asubmix: x\\\\\" kept\n"),
              std::string::npos)
        << log_text();
    g_issue_stock = 0;
    // Issue 3 comes with a null name pointer and must reach the host without the name being read.
    submix_issue_hook(0, 3, 0, 0);
    EXPECT_EQ(g_issue_stock, 1);
}

TEST_F(Submix, TopUpAddsTheMissingBusTracks) {
    alignas(16) static uint8_t project[0x1300], list[0x300];
    // The begin address is made up; the track count follows from (end - begin) / 8. With one track
    // the end is 0x100008, with eight it is 0x100040.
    const uint64_t l = (uint64_t)list, begin = 0x100000;
    memcpy(project + 0x1288, &l, 8);
    for (int have : {1, 8}) {
        const uint64_t end = begin + 8 * (uint64_t)have;
        memcpy(list + 0x240, &begin, 8);
        memcpy(list + 0x248, &end, 8);
        g_added.clear();
        submix_mixer_for_test(0, 8);
        submix_topup((uint64_t)project);
        EXPECT_EQ(submix_bus_tracks((uint64_t)project), 8);
        EXPECT_EQ(g_added.size(), (size_t)(8 - have));
        if (have == 1) {
            // The track already there stands for bus 0, so the missing ones are asked for in order
            // from 1 to 7.
            EXPECT_EQ(g_added, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
        }
    }
    // A null project gives -1, which keeps it apart from a project with no bus tracks.
    EXPECT_EQ(submix_bus_tracks(0), -1);
}

alignas(16) uint8_t g_ltrk[2][0xc00], g_lprog[2][0x2820], g_lpad[3][0x600];
int loaded_tracks(uint64_t* t) {
    t[0] = (uint64_t)g_ltrk[0];
    t[1] = (uint64_t)g_ltrk[1];
    return 2;
}

// After a load, with debugging on, each track and pad routed to Submix 2-8 is logged with its
// audio route, whether or not bus tracks had to be added; Submix 1 and other routes are not.
TEST_F(Submix, DebugLogsTheLoadedSubmixRoutes) {
    const uint64_t base = model().h.base, vt = base + 0x6ec6860;
    // Writes the route pair and, audio_off bytes further on, the audio pair. The distance is 0x70
    // for both programs and pads.
    auto route = [](uint8_t* at, int32_t type, int32_t index, int32_t atype, int32_t aindex,
                    size_t audio_off) {
        memcpy(at, &type, 4);
        memcpy(at + 4, &index, 4);
        memcpy(at + audio_off, &atype, 4);
        memcpy(at + audio_off + 4, &aindex, 4);
    };
    static uint64_t pads[3];
    for (int t = 0; t < 2; t++) {
        memcpy(g_lprog[t], &vt, 8);
        const uint64_t p = (uint64_t)g_lprog[t];
        memcpy(g_ltrk[t] + 0xbb8, &p, 8);
    }
    route(g_lprog[0] + 0x568, 1, 0, 1, 0, 0x5d8 - 0x568); // Submix 1: not logged
    route(g_lprog[1] + 0x568, 1, 3, 1, 3, 0x5d8 - 0x568);
    route(g_lpad[0] + 0x4f0, 1, 5, 1, 5, 0x560 - 0x4f0);
    route(g_lpad[1] + 0x4f0, 0, 0, 0, 0, 0x560 - 0x4f0);  // the master
    route(g_lpad[2] + 0x4f0, 1, 7, 2, 0, 0x560 - 0x4f0);
    for (int i = 0; i < 3; i++) pads[i] = (uint64_t)g_lpad[i];
    // The pads form a begin and end pointer pair over three 8-byte entries, so the end is 24 bytes
    // on. Program 1 keeps both null and so has no pads.
    const uint64_t pb = (uint64_t)pads, pe = pb + sizeof pads;
    memcpy(g_lprog[0] + 0x2808, &pb, 8);
    memcpy(g_lprog[0] + 0x2810, &pe, 8);
    submix_tracks_for_test(loaded_tracks);

    alignas(16) static uint8_t project[0x1300], list[0x300];
    const uint64_t l = (uint64_t)list, begin = 0x100000;
    memcpy(project + 0x1288, &l, 8);
    // Pad 1 goes to the master and is skipped, yet pad 2 keeps its number. Pad 2 also shows that
    // the route decides what is logged, since its audio pair (2,0) is not a submix.
    const char* want = "submix: loaded track 0 pad 0 route (1,5) audio (1,5)\n"
                       "submix: loaded track 0 pad 2 route (1,7) audio (2,0)\n"
                       "submix: loaded track 1 route (1,3) audio (1,3)\n";
    for (int debug : {0, 1}) {
        for (int have : {1, 8}) {
            SCOPED_TRACE(testing::Message() << "debug " << debug << ", " << have << " bus tracks");
            submix_attach_for_test(model().h.base, debug);
            submix_mixer_for_test(0, 8);
            const uint64_t end = begin + 8 * (uint64_t)have;
            memcpy(list + 0x240, &begin, 8);
            memcpy(list + 0x248, &end, 8);
            log_clear();
            submix_topup((uint64_t)project);
            const std::string got = log_text();
            // The top-up line depends on tracks being missing, not on the debug setting.
            EXPECT_EQ(got.find("submix: topup bus tracks") != std::string::npos, have < 8);
            const size_t at = got.find("submix: loaded track");
            if (debug) {
                ASSERT_NE(at, std::string::npos) << got;
                // Compares through to the end of the log, so an extra route line or anything
                // logged after the routes fails too.
                EXPECT_EQ(got.substr(at), want);
            } else {
                EXPECT_EQ(at, std::string::npos) << got;
            }
        }
    }
    submix_tracks_for_test(nullptr);
}

} // namespace

// A record of two channels over a block of its own, not clear.
struct frec {
    alignas(16) uint8_t bytes[304] = {};
    float* chans[2];
    explicit frec(uint32_t frames) {
        const int32_t two = 2;
        memcpy(bytes, &two, 4);
        memcpy(bytes + 4, &frames, 4);
        chans[0] = static_cast<float*>(calloc(frames, sizeof(float)));
        chans[1] = static_cast<float*>(calloc(frames, sizeof(float)));
        // The record points at the chans member of this very object, so the object must stay alive
        // and in place while its bytes, or a copy of them, are in use.
        float** arr = chans;
        memcpy(bytes + 16, &arr, 8);
    }
    ~frec() {
        free(chans[0]);
        free(chans[1]);
    }
};

TEST_F(Submix, AHostFrameCountPastTheRecordsIsCutToThem) {
    alignas(16) static uint8_t prog[0xc00];
    const uint64_t ob = (uint64_t)prog + 0xb98;
    local(ob);
    const uint64_t fp = submix_local_records(ob);
    int32_t route[2] = {1, 0};
    memcpy(gob + 0x148, route, 8);
    // The program's sum: its bus 3 records fold into A[2], each 4 frames long.
    for (uint32_t i = 0; i < k_frames; i++) chan(fp + 304, 0)[i] = 0.5f;
    *reinterpret_cast<uint8_t*>(fp + 304 + 296) = 0;
    // The host claims 8 frames while the records hold 4.
    submix_psum_hook((uint64_t)prog, (uint64_t)gob, 2 * k_frames, 0);
    // Equality also proves that a copy or add took place, since the maximum starts at 0.
    EXPECT_EQ(g_most, k_frames);
    EXPECT_FLOAT_EQ(chan(submix_global_records() + 304 * 2, 0)[3], 0.5f);

    // The bus pass folds the global bus's own Submix 1 into A[0].
    g_most = 0;
    alignas(16) static uint8_t mixer[0x200];
    const uint64_t gp = (uint64_t)gob;
    memcpy(mixer + 0x130, &gp, 8);
    submix_clear_hook((uint64_t)mixer, 0, 0, 0);
    frec own(k_frames);
    own.chans[1][k_frames - 1] = 0.25f;
    // The global bus keeps its own Submix 1 record inline at +16. The copy still points at the
    // channels of own, which therefore has to outlive the bus hook.
    memcpy(gob + 16, own.bytes, 304);
    submix_bus_hook(2 * k_frames, (uint64_t)mixer + 0x100, (uint64_t)gob, 0);
    EXPECT_EQ(g_most, k_frames);
    EXPECT_FLOAT_EQ(chan(submix_global_records(), 1)[k_frames - 1], 0.25f);
}

TEST_F(Submix, AResizeThatMovesTheRecordsIsFollowed) {
    fakehost_fn(model().h, submix_off::resize, h_resize_moving);
    const uint64_t before = submix_global_records();
    submix_resize_hook((uint64_t)gob, 16, 0, 0);
    ASSERT_NE(g_moved_to, 0u);
    EXPECT_NE(g_moved_to, before);
    // The record address must be read again from the set after the host's resize; one remembered
    // from before would point into the freed array.
    EXPECT_EQ(submix_global_records(), g_moved_to);
    EXPECT_EQ(resolve((uint64_t)gob, 1, 3), g_moved_to + 304 * 3);
    // SetUp installs h_resize as well, so a test that stops at the assertion above does not pass
    // the moving version on.
    fakehost_fn(model().h, submix_off::resize, h_resize);
}

TEST_F(Submix, ADestroyedProgramsRecordsOutliveTwoAudioCycles) {
    alignas(16) static uint8_t progs[3][0xc00];
    alignas(16) static uint8_t mixer[0x200];
    const uint64_t gp = (uint64_t)gob;
    memcpy(mixer + 0x130, &gp, 8);
    const uint64_t ob = (uint64_t)progs[0] + 0xb98;
    local(ob);
    const uint64_t fp = submix_local_records(ob);
    // The bus is unregistered at once, but its records go on a retired list whose length the test
    // hook returns.
    submix_dtor_hook((uint64_t)progs[0], 0, 0, 0);
    EXPECT_EQ(submix_local_records(ob), 0u);
    EXPECT_EQ(submix_retired_for_test(), 1) << "not freed at once";
    // The audio side may still be in the cycle that looked the records up.
    EXPECT_TRUE(clear(fp));
    // Each clear marks one audio cycle. Each count below is taken after a constructor or
    // destructor call: one clear keeps the first program's records, and the second clear lets the
    // next call free them.
    submix_clear_hook((uint64_t)mixer, 0, 0, 0);
    local((uint64_t)progs[1] + 0xb98);
    EXPECT_EQ(submix_retired_for_test(), 1) << "one cycle since is not enough";
    submix_clear_hook((uint64_t)mixer, 0, 0, 0);
    submix_dtor_hook((uint64_t)progs[1], 0, 0, 0);
    EXPECT_EQ(submix_retired_for_test(), 1) << "the first freed, the second waiting";
    submix_clear_hook((uint64_t)mixer, 0, 0, 0);
    submix_clear_hook((uint64_t)mixer, 0, 0, 0);
    local((uint64_t)progs[2] + 0xb98);
    EXPECT_EQ(submix_retired_for_test(), 0);
}

// The audio side (clear, program sums, route lookups) against programs made and destroyed on
// another thread. Under the sanitizers a record freed under the audio side is a report.
TEST_F(Submix, AudioSideAgainstProgramsComingAndGoing) {
    alignas(16) static uint8_t progs[4][0xc00];
    alignas(16) static uint8_t mixer[0x200];
    const uint64_t gp = (uint64_t)gob;
    memcpy(mixer + 0x130, &gp, 8);
    int32_t route[2] = {1, 0};
    memcpy(gob + 0x148, route, 8);
    std::atomic<int> stop{0}, cycles{0};
    // Does what a host's audio thread does in a cycle: clear first, then a lookup and a sum for
    // each program. A lookup may give 0, as the program may be gone at that moment.
    std::thread audio([&] {
        while (!stop.load()) {
            submix_clear_hook((uint64_t)mixer, 0, 0, 0);
            cycles.fetch_add(1);
            for (auto& p : progs) {
                const uint64_t ob = (uint64_t)p + 0xb98;
                const uint64_t r = resolve(ob, 1, 3);
                if (r) *reinterpret_cast<volatile uint8_t*>(r + 296) = 0; // the host writes it
                submix_psum_hook((uint64_t)p, (uint64_t)gob, k_frames, 0);
            }
        }
    });
    // Set once here, and the loop calls the constructor hook directly instead of through local(),
    // which would set it again every round.
    submix_caller_for_test(submix_off::local_ob_ret1);
    for (int round = 0; round < 2000; round++) {
        auto& p = progs[round % 4];
        submix_obctor_hook((uint64_t)p + 0xb98, 0, (uint64_t)config, 0);
        // The wait below asks for three counts because one clear may have run before this call
        // without being counted yet. With 10 seen, clear 11 may be that one, but 12 and 13 come
        // after the destruction, which makes the two cycles needed.
        submix_dtor_hook((uint64_t)p, 0, 0, 0);
        // Let the audio side move on, as it does between a host's program changes.
        const int seen = cycles.load();
        while (cycles.load() < seen + 3) std::this_thread::yield();
    }
    stop.store(1);
    // The thread uses stop, cycles and mixer by reference, so it must end before the test returns
    // and before the final state is checked.
    audio.join();
    for (auto& p : progs) EXPECT_EQ(submix_local_records((uint64_t)p + 0xb98), 0u);
    // The last destroyed program has no later constructor or destructor call to free its records,
    // so exactly one entry remains.
    EXPECT_EQ(submix_retired_for_test(), 1) << "each earlier one freed by a later call";
    EXPECT_EQ(log_text().find("retire list full"), std::string::npos);
}
