// Start-up's whole table: every module init (here each a recorder) and every core step (seen by
// its log line or its kept address), in order and with its arguments, with and without debug.
#include "core/synth.h"
#include "wiring/inits.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/start.h"
#include "core/thread.h"
#include "fakehost.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
// Set in the forked child just before start-up runs; the recorders compare the base they are given
// with it.
uint64_t g_want_base;
// Recorders write to the same log as the core, so one text holds both kinds of step in the order
// they really happened.
void step(const char* name, const char* args) { zov_log("step %s(%s)\n", name, args); }
// The address itself is not logged, only whether it is the right one. The expected lines can then
// be fixed text, and an init called with a wrong base shows up as "another base".
void step_base(const char* name, uint64_t base) {
    step(name, base == g_want_base ? "base" : "another base");
}
// Gives for example "step keys_init(base, 1)". The flag is printed as it arrives, so an init that
// is handed a constant instead of the real flag fails in one of the two runs.
void step_debug(const char* name, uint64_t base, int debug) {
    char a[32];
    snprintf(a, sizeof a, "%s, %d", base == g_want_base ? "base" : "another base", debug);
    step(name, a);
}
} // namespace

// Each init records its call; its result, whatever its type, is the zero start-up ignores.
#define BASE(n) extern "C" decltype(n(0)) n(uint64_t b) { step_base(#n, b); return decltype(n(0))(); }
// The return type is taken from the declaration in the header, so the definition agrees with it
// without naming the type here. The form with empty brackets also works for void, where it returns
// nothing.
#define DEBUG(n) extern "C" decltype(n(0, 0)) n(uint64_t b, int d) { step_debug(#n, b, d); return decltype(n(0, 0))(); }
// For inits that take no base: the log line has empty brackets, which also tells them apart from
// those of the other two macros.
#define NONE(n) extern "C" decltype(n()) n() { step(#n, ""); return decltype(n())(); }

// The order of this list has no effect, since it only defines functions; the order under test is
// written in expected(). A new init needs an entry in both places.
BASE(context_init) BASE(shortcuts_init) BASE(recq_init) NONE(overlay_init) NONE(settings_init)
BASE(stepscr_init) NONE(btnled_init) BASE(tvloop_init) BASE(seqpads_init) BASE(nrstep_init)
BASE(padfxfix_init) BASE(automate_init) BASE(autoseq_init) BASE(tvprobe_init) BASE(monitor_init)
BASE(rschops_init) BASE(rsui_init) BASE(tseq_init) BASE(faderstep_init) BASE(overdub_init)
BASE(eq_init) BASE(stereo_init) NONE(eq_ui_init) BASE(tail_init) BASE(tuner_init)
BASE(rearusb_init) BASE(scale_init) BASE(eraseall_init) BASE(namegen_init) BASE(srstop_init)
BASE(ejectfix_init) BASE(duckfix_init) BASE(stepmap_init) BASE(recfx_init) BASE(songclr_init)
BASE(fxfilter_init) BASE(kfxpick_init) BASE(tracklimit_init) BASE(padroute_init) BASE(master_init)
BASE(perffx_init) BASE(sidecar_init) BASE(namepick_init) BASE(savelist_init) BASE(midiout_init)
BASE(knobfx_init) BASE(colorcomp_init) BASE(killeq_init) DEBUG(inmon_init) DEBUG(submix_init)
DEBUG(crashlog_init) NONE(dialog_init) BASE(export_init) BASE(savefolder_init) BASE(copyx_init)
BASE(newtrack_init) BASE(tpl_init) BASE(loadguard_init) BASE(recover_init) BASE(trksel_init)
BASE(padled_init) BASE(padmix_init) BASE(trkmute_init) BASE(selrace_init) BASE(padevmute_init)
BASE(mutefade_init) NONE(selgrid_init) BASE(mixmeter_init) BASE(perfadd_init) BASE(trkname_init)
BASE(trkcolour_init) BASE(chop_init) BASE(explode_init) BASE(extract_init) DEBUG(keys_init)
DEBUG(chordsafe_init) BASE(storage_init) BASE(tempofix_init) BASE(chopfix_init) BASE(browse_init)
BASE(newfolder_init) NONE(sspads_init) BASE(hideauto_init) DEBUG(knobval_init) BASE(keys5probe_init)
DEBUG(keyschord_init)

// The hooks the core places for its neighbours: present, so that every step tries its placement.
extern "C" {
// The bodies can be empty because no host code runs in this test: only the addresses of these
// functions are used, as targets for the hooks.
int mute_reset_hook(uint64_t) { return 0; }
void padhit_select_hook(uint64_t, uint64_t) {}
void stepedit_text_hook(zov_saved_regs*) {}
void mute_erasepad_hook(uint64_t, uint32_t, float) {}
void mute_pad_hook(uint64_t, uint32_t, float) {}
void mute_padspb_hook(uint64_t, uint32_t, float) {}
uint64_t rs_pad_hook(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return 0; }
uint64_t rs_kind2_hook(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return 0; }
uint64_t rs_pad_event_hook(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return 0; }
uint64_t rs_track_hook(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return 0; }
uint64_t rs_done_hook(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return 0; }
}

// The watcher is asked for, not run.
int zov_thread_start(void* (*fn)(void*), void*, const char*) {
    // Replaces the real helper, so the child stays single-threaded and no other thread can mix
    // lines into the log. The function pointer is compared, not the name, and 0 is returned
    // without any thread behind it.
    zov_log("step thread(%s)\n", fn == synth_watcher ? "synth_watcher" : "another");
    return 0;
}

namespace {

// What start-up must do, in order: "step NAME(ARGS)" lines of the recorders and the thread
// helper, and for the core's own hooks the first word of the line the engine logs for them.
std::vector<std::string> expected(int debug) {
    // The same text ends every init that takes the flag, in both runs, so it is built once.
    const char* d = debug ? "base, 1" : "base, 0";
    // Entries must match whole lines for the recorders but only the prefix, with its colon, for
    // the core hooks. Steps that merely keep an address log nothing and are missing here; the test
    // checks them through the kept array.
    std::vector<std::string> w = {
        "step context_init(base)", "step shortcuts_init(base)", "step recq_init(base)",
        "step overlay_init()", "step settings_init()", "step stepscr_init(base)",
        "step btnled_init()", "step tvloop_init(base)", "step seqpads_init(base)",
        "step nrstep_init(base)", "step padfxfix_init(base)", "step automate_init(base)",
        "step autoseq_init(base)", "step tvprobe_init(base)", "step monitor_init(base)",
        // 16: the resample chain
        "rs_done:", "rs_kind2:", "rs_pad:", "rs_pad_event:", "rs_track:",
        "step rschops_init(base)", "step rsui_init(base)",
        // 18, 19, 21, 22
        "mutereset:", "muteprog:", "padhit_select:", "erasepad:", "mutepad:", "mutepadspb:",
        "stepedit:",
        "step tseq_init(base)", "step faderstep_init(base)", "step overdub_init(base)",
        "step eq_init(base)", "step stereo_init(base)", "step eq_ui_init()", "step tail_init(base)",
        "step tuner_init(base)", "step rearusb_init(base)", "step scale_init(base)",
        "step eraseall_init(base)", "step namegen_init(base)", "step srstop_init(base)",
        "step ejectfix_init(base)", "step duckfix_init(base)", "step stepmap_init(base)",
        "step recfx_init(base)", "step songclr_init(base)", "step fxfilter_init(base)",
        "step kfxpick_init(base)", "step tracklimit_init(base)", "step padroute_init(base)",
        "step master_init(base)", "step perffx_init(base)", "step sidecar_init(base)",
        "step namepick_init(base)", "step savelist_init(base)", "step midiout_init(base)",
        "step knobfx_init(base)", "step colorcomp_init(base)", "step killeq_init(base)"};
    // These three get the debug flag, so their text depends on the run and cannot stand in the
    // fixed list above.
    for (const char* n : {"inmon_init", "submix_init", "crashlog_init"})
        w.push_back(std::string("step ") + n + "(" + d + ")");
    for (const char* s : {"step dialog_init()", "step export_init(base)", "step savefolder_init(base)",
                          "step copyx_init(base)", "step newtrack_init(base)", "step tpl_init(base)",
                          "step loadguard_init(base)", "step recover_init(base)", "step trksel_init(base)",
                          "step padled_init(base)", "step padmix_init(base)", "step trkmute_init(base)",
                          "step selrace_init(base)", "step padevmute_init(base)",
                          "step mutefade_init(base)", "step selgrid_init()", "step mixmeter_init(base)",
                          "step perfadd_init(base)", "step trkname_init(base)",
                          "step trkcolour_init(base)", "step chop_init(base)",
                          "tapled:", // 78
                          "step explode_init(base)", "step extract_init(base)"})
        w.push_back(s);
    for (const char* n : {"keys_init", "chordsafe_init"}) w.push_back(std::string("step ") + n + "(" + d + ")");
    for (const char* s : {"step storage_init(base)", "step tempofix_init(base)", "step chopfix_init(base)",
                          "step browse_init(base)", "step newfolder_init(base)", "step sspads_init()",
                          "step hideauto_init(base)"})
        w.push_back(s);
    w.push_back(std::string("step knobval_init(") + d + ")");
    // Only a debug start asks for the watcher and the keys5 probe. The block sits between two
    // steps that happen in both runs, so the steps after it are checked not to depend on it.
    if (debug) {
        w.push_back("step thread(synth_watcher)");
        w.push_back("synth: watcher on " + std::string(zov_path(ZOV_PATH_CMD)));
        w.push_back("step keys5probe_init(base)");
    }
    // Expected last in both runs: anything start-up logs as a step after this makes the lists
    // differ in length.
    w.push_back(std::string("step keyschord_init(") + d + ")");
    return w;
}

// The lines of the log that tell a step: recorders, the thread, the watcher and the core hooks.
std::vector<std::string> steps_in(const std::string& log) {
    // The colon is part of each prefix. Without it "rs_pad" would also match a line of
    // rs_pad_event, and "mutepad" one of mutepadspb.
    static const char* const hooks[] = {"rs_done:", "rs_kind2:", "rs_pad:", "rs_pad_event:",
                                        "rs_track:", "mutereset:", "muteprog:", "padhit_select:",
                                        "erasepad:", "mutepad:", "mutepadspb:", "stepedit:", "tapled:"};
    std::vector<std::string> got;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        // A search that may only match at position 0 is a prefix test. These lines are kept whole,
        // so their arguments are compared too.
        if (line.rfind("step ", 0) == 0 || line.rfind("synth: watcher on ", 0) == 0) {
            got.push_back(line);
            continue;
        }
        // A hook may log several lines in a row, and they count as one step. If another step comes
        // between them the prefix is added again, so a hook placed twice at different points is
        // still noticed.
        for (const char* h : hooks)
            if (line.rfind(h, 0) == 0 && (got.empty() || got.back() != h)) got.push_back(h);
    }
    return got;
}

// One start-up in a child (its statics, hooks and watcher flag stay there); gives its log.
std::string run_inits(const fake_host& h, int debug, uint64_t kept[4]) {
    // Cleared before the fork, so the text returned at the end holds this run alone.
    log_clear();
    int fds[2];
    // With no pipe there is no run: the empty log cannot equal the expected list, so the test
    // fails rather than passing unnoticed.
    if (pipe(fds) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        // This assignment exists only in the child's copy of memory, and must come before the
        // first init is called.
        g_want_base = h.base;
        start_run_inits(h.base, debug);
        // g_host is filled in the child, where the parent cannot see it, so the four addresses
        // travel back through the pipe. The order here is the order of the indices that the test
        // checks.
        const uint64_t k[4] = {g_host.record_flag_set, g_host.mute_erase, g_host.clearpad_erase,
                               g_host.text_append};
        ssize_t n = write(fds[1], k, sizeof k);
        // Leaves without running exit handlers or the test framework's own ending, which belong to
        // the parent. A short write turns into exit status 1.
        _exit(n == sizeof k ? 0 : 1);
    }
    // The parent must close its writing end before it reads. Otherwise a child that died early
    // would leave the read waiting for ever, because the pipe would still have a writer.
    close(fds[1]);
    // Four addresses of 8 bytes make 32. After a short read they are all set to zero, so the
    // comparisons fail on a known value and not on leftover memory.
    if (read(fds[0], kept, 32) != 32) memset(kept, 0, 32);
    close(fds[0]);
    int status = 0;
    // The child is waited for before the log is read, so its last lines are in it. A crash or a
    // failed write is reported by the check below.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return log_text();
}

TEST(StartOrder, EveryStepInTheTablesOrderWithItsArguments) {
    test_root root;
    fake_host h = fakehost_create(0x3000000);
    // The first links of the two chains must place, or their later steps are rightly skipped.
    for (uint64_t off : {host_off::rs_done, host_off::rs_kind2, host_off::rs_pad, host_off::erasepad})
        fakehost_word(h, off, 0xd503233f);
    // Both runs start from the same parent state, since each child takes its patches and statics
    // with it; the second is a true first start as well.
    for (int debug : {0, 1}) {
        SCOPED_TRACE(debug ? "debug" : "no debug");
        uint64_t kept[4];
        const std::string log = run_inits(h, debug, kept);
        // The whole log is printed on a mismatch, because the list of steps alone does not show
        // why a hook was not placed.
        EXPECT_EQ(steps_in(log), expected(debug)) << log;
        // Steps 17, 20 and 22 keep host addresses.
        EXPECT_EQ(kept[0], h.base + 0x13904f0);
        EXPECT_EQ(kept[1], h.base + 0x14b4a70);
        EXPECT_EQ(kept[2], h.base + 0x14c23e0);
        EXPECT_EQ(kept[3], h.base + 0xf213c0);
    }
    fakehost_destroy(h);
}

} // namespace
