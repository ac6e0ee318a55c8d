// Start-up: host base from the memory map, the debug flag, the constructor without a host, and
// the two chains whose first links decide about the rest.
#include "core/paths.h"
#include "core/patch.h"
#include "core/hostcall.h"
#include "core/start.h"
#include "fakehost.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// Handlers of modules that are not built: defined here so the chains have something to place.
namespace {
// Bumped by the init functions below. run_table zeroes them in its child and sends them back
// through a pipe, since the parent's copies never see the child's changes.
int g_chops_calls, g_rsui_calls;
}
extern "C" {
void rs_done_hook() {}
void rs_kind2_hook() {}
void rs_pad_hook() {}
void rs_pad_event_hook() {}
void rs_track_hook() {}
void mute_erasepad_hook() {}
void mute_pad_hook() {}
void mute_padspb_hook() {}
// Counting calls instead of setting a flag makes a second run show up as 2, which fails the
// comparison with the expected 1.
void rschops_init(uint64_t) { g_chops_calls++; }
void rsui_init(uint64_t) { g_rsui_calls++; }
}

namespace {

// Gives bare lower-case digits without 0x or padding, the form a memory map line starts with; log
// expectations add the 0x themselves.
std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "%lx", (unsigned long)v);
    return b;
}

} // namespace

TEST(Start, BaseIsTheLowestHostMapping) {
    test_root root;
    // Pushes the host name more than 600 characters into its line. The address must still come
    // from the start of that line: the case expects 0x9000000, and a reader that missed the long
    // line would answer 0xa000000 from the next one.
    const std::string long_path(600, 'p');
    struct maps_case {
        const char* what;
        std::string text;
        // Zero stands for no host found. In "lowest of several" the first matching line starts at
        // 0x5500200000 and the lowest at 0x5500000000, so taking the first match would fail.
        uint64_t base;
    } cases[] = {
        {"none", "00400000-00500000 r-xp 00000000 08:01 1 /usr/bin/other\n", 0},
        {"empty", "", 0},
        {"one", "5500000000-5500100000 r-xp 00000000 08:01 7 /opt/ZOR Riruve\n", 0x5500000000},
        {"lowest of several",
         "5500200000-5500300000 rw-p 00200000 08:01 7 /opt/ZOR Riruve\n"
         "7f00000000-7f00001000 r--p 00000000 08:01 9 /lib/libc.so.6\n"
         "5500000000-5500100000 r--p 00000000 08:01 7 /opt/ZOR Riruve\n"
         "5500100000-5500200000 r-xp 00100000 08:01 7 /opt/ZOR Riruve\n",
         0x5500000000},
        {"name elsewhere in the line does not match", "1000-2000 r-xp 0 0:0 0 /opt/ZOR Riruv\n", 0},
        {"long line, name in a later piece",
         "9000000-9100000 r-xp 0 0:0 0 /" + long_path + "/ZOR Riruve\n"
         "a000000-a100000 r-xp 0 0:0 0 /opt/ZOR Riruve\n",
         0x9000000},
        {"long line whose later piece starts with hex digits",
         "b000000-b100000 r-xp 0 0:0 0 /" + std::string(510, 'q') + "abc/ZOR Riruve\n", 0xb000000},
    };
    for (const maps_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(root.path("maps"), c.text);
        EXPECT_EQ(start_find_base(root.path("maps").c_str()), c.base);
    }
    // A file that cannot be opened gives the same 0 as a map without the host.
    EXPECT_EQ(start_find_base(root.path("missing").c_str()), 0u);
}

TEST(Start, DebugFlagFromTheFirstCharacter) {
    struct {
        const char* value; // null: unset
        int debug;
    } cases[] = {{nullptr, 0}, {"", 0}, {"1", 1}, {"1abc", 1}, {"10", 1}, {"0", 0},
                 {"2", 0},     {" 1", 0}, {"yes", 0}, {"true", 0}};
    const char* saved = getenv("BRINZO_DEBUG");
    // The text is copied before the loop because setenv and unsetenv may invalidate the pointer
    // getenv returned; afterwards that pointer only tells set from unset.
    std::string keep = saved ? saved : "";
    for (auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("BRINZO_DEBUG", c.value, 1);
        else
            unsetenv("BRINZO_DEBUG");
        EXPECT_EQ(start_debug_from_env(), c.debug);
    }
    if (saved)
        setenv("BRINZO_DEBUG", keep.c_str(), 1);
    else
        unsetenv("BRINZO_DEBUG");
}

TEST(Start, NoHostMappingLogsTwoLinesAndDoesNothing) {
    test_root root;
    write_file(root.path("maps"), "00400000-00500000 r-xp 00000000 08:01 1 /usr/bin/other\n");
    zov_paths_override(ZOV_PATH_PROC_MAPS, root.path("maps").c_str());
    unsetenv("BRINZO_DEBUG");
    // Cleared so that a non-zero stock_note at the end could only come from this constructor call.
    g_host = zov_host_table{};
    zov_constructor();
    zov_paths_override(ZOV_PATH_PROC_MAPS, nullptr);
    // The whole log is compared, so any extra line from an init step that ran without a base fails
    // the test.
    EXPECT_EQ(log_text(), "=== brinzo 0.2.0 loaded pid=" + std::to_string(getpid()) +
                              " debug=0 ===\ninit: no base, abort\n");
    EXPECT_EQ(zov_host_base(), 0u);
    EXPECT_EQ(g_host.stock_note, 0u);
}

// The whole start-up over a fake host found through the memory map, in a child so the hooks
// and handlers it installs stay there.
TEST(Start, ConstructorFindsTheFakeHostAndPlacesItsHooks) {
    test_root root;
    // The size must exceed the highest offset touched, here the capture hook at 0x20bd210.
    fake_host h = fakehost_create(0x3000000);
    ASSERT_NE(h.base, 0u);
    // The capture hook is placed only over PACIASP (0xd503233f), and the tapled patch is checked
    // against its stock word, so both are planted before start-up runs.
    fakehost_word(h, host_off::sfa_capture, 0xd503233f);
    fakehost_word(h, host_off::tapled, k_tapled_stock);
    // The host is split into two mappings with the upper one listed first, so the base is right
    // only if the lowest start wins.
    write_file(root.path("maps"), hex(h.base + 0x1000000) + "-" + hex(h.base + 0x3000000) +
                                      " rwxp 0 0:0 0 /x/ZOR Riruve\n" + hex(h.base) + "-" +
                                      hex(h.base + 0x1000000) + " r-xp 0 0:0 0 /x/ZOR Riruve\n");
    zov_paths_override(ZOV_PATH_PROC_MAPS, root.path("maps").c_str());
    setenv("BRINZO_DEBUG", "1yes", 1);
    pid_t pid = fork();
    if (pid == 0) {
        zov_constructor();
        // Assertions made in the child would not reach the parent's test result, so all checks
        // fold into one exit status. Each resolved address must equal the base plus its fixed
        // offset.
        const bool ok = zov_host_base() == h.base && (uint64_t)g_hc.ui_post == h.base + 0xff4f70 &&
                        g_host.browser_selected == h.base + 0x15b7090 &&
                        g_host.stock_note == h.base + 0x159eef0 && zov_debug == 1 &&
                        fakehost_read_word(h, host_off::tapled) == k_tapled_word &&
                        insn::is_b(fakehost_read_word(h, host_off::sfa_capture));
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    unsetenv("BRINZO_DEBUG");
    zov_paths_override(ZOV_PATH_PROC_MAPS, nullptr);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    const std::string log = log_text();
    // rfind with position 0 can match only at the start, which makes this a prefix test. The text
    // stops at "veneer=0x" because the veneer's address is not known beforehand. The pid is the
    // child's, as the child wrote the banner.
    EXPECT_EQ(log.rfind("=== brinzo 0.2.0 loaded pid=" + std::to_string(pid) + " debug=1 ===\n"
                        "init: base=0x" + hex(h.base) + "\n"
                        "sfa: capture installed target=0x" + hex(h.base + 0x20bd210) + " veneer=0x",
                        0),
              0u)
        << log;
    fakehost_destroy(h);
}

// The capture veneer: its words, and its refusal on a foreign first word.
TEST(Start, SfaCaptureVeneer) {
    test_root root;
    fake_host h = fakehost_create(0x2100000);
    ASSERT_NE(h.base, 0u);
    const uint64_t target = h.base + host_off::sfa_capture;
    // 0xd503201f is NOP, a valid instruction but not the expected one; the refusal must leave it
    // in place.
    fakehost_word(h, host_off::sfa_capture, 0xd503201f);
    EXPECT_EQ(start_place_sfa(h.base), -1);
    EXPECT_EQ(log_text(), "sfa: 0x" + hex(target) + " not PACIASP (0xd503201f) -- K3 volume off\n");
    EXPECT_EQ(fakehost_read_word(h, host_off::sfa_capture), 0xd503201fu);

    fakehost_word(h, host_off::sfa_capture, 0xd503233f);
    ASSERT_EQ(start_place_sfa(h.base), 0);
    const uint32_t b = fakehost_read_word(h, host_off::sfa_capture);
    ASSERT_TRUE(insn::is_b(b));
    // The veneer's address is recovered by decoding the branch now standing at the target.
    const uint64_t ven = insn::branch_dest(target, b);
    uint32_t v[6];
    memcpy(v, reinterpret_cast<void*>(ven), sizeof v);
    const uint64_t slot = (uint64_t)zov_sfa_slot();
    // The veneer first replays the PACIASP that the branch replaced. 0x58000070 loads x16 from 12
    // bytes ahead, which from ven + 4 is ven + 16, the literal in v[4] and v[5]. 0xf9000200 stores
    // x0 at that address, and the branch returns to the word after the hook.
    EXPECT_EQ(v[0], 0xd503233fu);
    EXPECT_EQ(v[1], 0x58000070u);
    EXPECT_EQ(v[2], 0xf9000200u);
    EXPECT_EQ(v[3], insn::b_to(ven + 12, target + 4));
    EXPECT_EQ((uint64_t)v[4] | (uint64_t)v[5] << 32, slot);
    fakehost_destroy(h);
}

namespace {

// One run of the init table over a fake host in which chosen hook places hold foreign words.
struct chain_result {
    // Keep every field an int: with no padding between them, the struct can cross the pipe as raw
    // bytes and be compared with memcmp.
    int done, kind2, pad, pad_event, track_placed, chops, rsui, erasepad, mutepad, mutepadspb;
    int tapled; // a step after both chains
};

// A broken_off of 0 breaks nothing. The inits run in a forked child, so hooks and stock pointers
// set by one case do not carry over to the next.
chain_result run_table(uint64_t broken_off, std::string* log) {
    fake_host h = fakehost_create(0x3000000);
    for (uint64_t off : {host_off::rs_done, host_off::rs_kind2, host_off::rs_pad,
                         host_off::rs_pad_event, host_off::erasepad, host_off::mutepad,
                         host_off::mutepadspb})
        fakehost_word(h, off, 0xd503233f);
    // This place is a call site, so it needs a BL to the expected callee, not a function's first
    // word.
    fakehost_bl(h, host_off::rs_track_site, host_off::rs_track_callee);
    fakehost_word(h, host_off::tapled, k_tapled_stock);
    // Must follow the writes above, or the good word would replace the broken one.
    if (broken_off) fakehost_word(h, broken_off, 0x12345678);
    log_clear();
    int fds[2];
    chain_result r{};
    if (pipe(fds) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        g_chops_calls = g_rsui_calls = 0;
        start_run_inits(h.base, 0);
        // A stock pointer that is no longer null is taken as the sign that its hook was placed.
        chain_result c{g_rs_state.done_stock != nullptr,
                       g_rs_state.kind2_stock != nullptr,
                       g_rs_state.pad_stock != nullptr,
                       g_rs_state.pad_event_stock != nullptr,
                       g_rs_state.track_placed,
                       g_chops_calls,
                       g_rsui_calls,
                       g_erase_chain.erasepad_stock != nullptr,
                       g_erase_chain.mutepad_stock != nullptr,
                       g_erase_chain.mutepadspb_stock != nullptr,
                       fakehost_read_word(h, host_off::tapled) == k_tapled_word};
        ssize_t n = write(fds[1], &c, sizeof c);
        _exit(n == sizeof c ? 0 : 1);
    }
    // With the parent's write end closed, a child that dies before writing gives end of file;
    // otherwise the read would block forever.
    close(fds[1]);
    // A short read becomes all zeros, which matches no case because every expected row has tapled
    // at 1.
    if (read(fds[0], &r, sizeof r) != sizeof r) r = chain_result{};
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    *log = log_text();
    fakehost_destroy(h);
    return r;
}

} // namespace

TEST(Start, ChainsSkipTheirLaterLinksAfterAFailedFirstOne) {
    test_root root;
    struct chain_case {
        const char* what;
        uint64_t broken;
        // Values follow the field order of chain_result. With rs_done refused, the first seven are
        // 0, while the erasepad chain and tapled still give 1, so one chain's failure does not
        // stop the other.
        chain_result want;
        const char* absent[5]; // names that must not appear in the log at all
    } cases[] = {
        {"all placed", 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {}},
        {"rs_done refused", host_off::rs_done, {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1},
         {"rs_kind2", "rs_pad", "rs_track"}},
        {"rs_kind2 refused", host_off::rs_kind2, {1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1},
         {"rs_pad", "rs_pad_event", "rs_track"}},
        {"rs_pad refused", host_off::rs_pad, {1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 1},
         {"rs_pad_event", "rs_track"}},
        {"rs_pad_event refused: the chain goes on", host_off::rs_pad_event,
         {1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1}, {}},
        {"rs_track refused: both inits still run", host_off::rs_track_site,
         {1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1}, {}},
        {"erasepad refused", host_off::erasepad, {1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1},
         {"mutepad", "mutepadspb"}},
        {"mutepad refused: mutepadspb still tried", host_off::mutepad,
         {1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1}, {}},
    };
    for (const chain_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string log;
        chain_result r = run_table(c.broken, &log);
        // On a mismatch the fields print as one run of digits in order; the rs_pad_event case
        // should read 11101111111.
        EXPECT_EQ(memcmp(&r, &c.want, sizeof r), 0)
            << r.done << r.kind2 << r.pad << r.pad_event << r.track_placed << r.chops << r.rsui
            << r.erasepad << r.mutepad << r.mutepadspb << r.tapled;
        for (const char* name : c.absent)
            if (name) {
                // The colon keeps a name from matching a longer one: "rs_pad:" is not found in
                // "rs_pad_event:", nor "mutepad:" in "mutepadspb:".
                EXPECT_EQ(log.find(std::string(name) + ":"), std::string::npos) << name;
            }
    }
}
