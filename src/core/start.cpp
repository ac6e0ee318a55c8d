/*
 * Brings the program up inside the host process: it finds where the host image is mapped, turns
 * fixed offsets into addresses and places hooks at them. zov_constructor drives it all and stops
 * before touching the host when no base is found. Otherwise it fills g_host first, places the
 * core's own hooks next and runs the wiring's table last. The start_ steps with a base argument
 * leave their results in g_host, g_rs_state and g_erase_chain, where a null wrap pointer means
 * that hook is off.
 */
#include "core/start.h"

#include "core/hostcall.h"
#include "core/dispatch.h"
#include "core/synth.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

int zov_debug;
zov_host_table g_host;
rs_render_state g_rs_state;
erase_chain_state g_erase_chain;

// Position matters: entry i becomes g_rs_state.fn[i], so inserting or reordering shifts what the
// resample modules get. Entry 10 repeats host_off::record_flag_set, so a changed offset has to be
// edited in both places.
const uint64_t k_rs_offsets[12] = {0x13ae070, 0x13bb930, 0x276c590, 0x13b16a0,
                                   0x150b380, 0x13b3740, 0x150b540, 0x28070c0,
                                   0x2807210, 0x18c63b0, 0x13904f0, 0x2760000};

namespace {

uint64_t g_base;
uint64_t g_sfa_slot; // written by the capture veneer on the host's thread
// Counts constructor calls, so a repeated start does not register the fork handler twice.
int g_started;

// Fills only the addresses needed from the outset; the remaining fields stay 0 until their own
// start_ step runs.
void fill_host_table(uint64_t base) {
    g_host.stock_note = base + host_off::stock_note;
    g_host.midi_dispatch = base + host_off::midi_dispatch;
    g_host.audition_start = base + host_off::audition_start;
    g_host.audition_stop = base + host_off::audition_stop;
    g_host.entry_is_file = base + host_off::entry_is_file;
    g_host.entry_destroy = base + host_off::entry_destroy;
    g_host.browser_selected = base + host_off::browser_selected;
}

// A hook whose handler's module is not built stays off, as if refused.
template <class Fn> int entry(uint64_t base, uint64_t off, Fn* handler, const char* name) {
    if (!handler) return -1;
    return zov_hook_entry(base + off, reinterpret_cast<void*>(handler), name);
}

// Gives the pointer through which the handler reaches the stock code, or null when there is no
// handler.
template <class Fn> void* wrap(uint64_t base, uint64_t off, Fn handler, const char* name) {
    if (!handler) return nullptr;
    return zov_hook_wrap(base + off, reinterpret_cast<void*>(handler), name);
}

// The kind set by the entry's constructor tells which union member is live. Results of the int and
// pointer inits are dropped, so one failing init does not stop those after it.
void run(const start_entry& e, uint64_t base, int debug) {
    if (e.debug_only && !debug) return;
    switch (e.kind) {
    case start_entry::base_void:
        if (e.bv) e.bv(base);
        break;
    case start_entry::base_int:
        if (e.bi) e.bi(base);
        break;
    case start_entry::base_ptr:
        if (e.bp) e.bp(base);
        break;
    case start_entry::none_void:
        if (e.nv) e.nv();
        break;
    case start_entry::none_int:
        if (e.ni) e.ni();
        break;
    case start_entry::debug_void:
        if (e.dv) e.dv(base, debug);
        break;
    case start_entry::debug_int:
        if (e.di) e.di(base, debug);
        break;
    }
}

} // namespace

uint64_t zov_host_base() { return g_base; }
// The atomic load keeps the 64-bit pointer whole while the host's thread stores it; being relaxed,
// it orders no other memory.
uint64_t zov_sfa_object() { return __atomic_load_n(&g_sfa_slot, __ATOMIC_RELAXED); }
uint64_t* zov_sfa_slot() { return &g_sfa_slot; }

void zov_atfork_child() { peek_forget_pid(); }

// Only the first character counts: "1" and "10" switch debug on, while "0", "true" and an unset
// variable leave it off.
int start_debug_from_env() {
    const char* v = getenv("BRINZO_DEBUG");
    return v && v[0] == '1';
}

uint64_t start_find_base(const char* maps_path) {
    FILE* f = fopen(maps_path, "re");
    if (!f) return 0;
    char line[512];
    uint64_t base = 0;
    // A line longer than the buffer comes in pieces: the start address is parsed from its first
    // piece only, and the name may be in any piece (it never straddles two, as it is matched
    // again with the piece before it kept in front).
    uint64_t start = 0;
    bool at_start = true, matched = false;
    char tail[16] = "";
    while (fgets(line, sizeof line, f)) {
        if (at_start) {
            // Parsing stops at the dash, so "5580000000-5583000000 r-xp" gives 0x5580000000.
            start = strtoull(line, nullptr, 16);
            matched = false;
            tail[0] = 0;
        }
        char joined[sizeof tail + sizeof line];
        snprintf(joined, sizeof joined, "%s%s", tail, line);
        if (strstr(joined, "/ZOR Riruve")) matched = true;
        const size_t len = strlen(line);
        at_start = len > 0 && line[len - 1] == '\n';
        // The name searched for has 11 characters, so the last 10 bytes are enough to complete one
        // split between pieces. A longer name needs a larger keep and possibly a larger tail.
        const char* keep = len > 10 ? line + len - 10 : line;
        memcpy(tail, keep, strlen(keep) + 1); // at most 10 bytes and the terminator
        // Judged only once the whole line is read. The image has several mappings in any order,
        // and the lowest start among them is the base.
        if (at_start && matched && start && (!base || start < base)) base = start;
    }
    // A last line without a newline never reaches the test inside the loop.
    if (!at_start && matched && start && (!base || start < base)) base = start;
    fclose(f);
    return base;
}

// The "sfa" capture: an inline entry veneer that stores the function's first argument.
int start_place_sfa(uint64_t base) {
    const uint64_t target = base + host_off::sfa_capture;
    uint32_t first = zov_peek_u32(target, 0);
    // The veneer replays this instruction and resumes at target + 4, which is right only if the
    // overwritten word is exactly this one. PACIASP does not depend on its own address, so it can
    // run from the veneer.
    if (first != insn::paciasp) {
        zov_log("sfa: 0x%lx not PACIASP (0x%08x) -- K3 volume off\n", (unsigned long)target,
                first);
        return -1;
    }
    // A direct AArch64 branch reaches about 128 MB either way, so the veneer has to lie near the
    // target.
    void* page = alloc_near(target);
    if (!page) {
        zov_log("sfa: alloc_near failed -- K3 volume off\n");
        return -1;
    }
    const uint64_t veneer = (uint64_t)page;
    const uint64_t slot = (uint64_t)&g_sfa_slot;
    // Words 0 to 3 are code, words 4 and 5 hold the slot's address. The load sits at byte 4 and
    // its literal at byte 16, hence 12; the branch back sits at byte 12. x16 is a scratch register
    // at a call boundary, so the arguments reach the function unchanged.
    uint32_t v[6] = {insn::paciasp, insn::ldr_x16_lit(12), insn::str_x_at_x16 + 0,
                     insn::b_to(veneer + 12, target + 4), 0, 0};
    memcpy(&v[4], &slot, 8);
    zov_code_write(page, v, sizeof v);
    if (mprotect(page, (size_t)sysconf(_SC_PAGESIZE), PROT_READ | PROT_EXEC) != 0) {
        zov_log("sfa: mprotect veneer failed\n");
        return -1;
    }
    if (!insn::in_branch_range(target, veneer)) {
        zov_log("sfa: veneer out of branch range\n");
        return -1;
    }
    // Execute permission stays on while writing, because other host threads may be running code in
    // the same page.
    if (zov_page_protect(target, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
        zov_log("sfa: mprotect target failed\n");
        return -1;
    }
    // Placed last, when the veneer is complete and executable, since from here on the host's calls
    // go through it.
    uint32_t b = insn::b_to(target, veneer);
    zov_code_write(reinterpret_cast<void*>(target), &b, 4);
    zov_page_protect(target, PROT_READ | PROT_EXEC);
    zov_log("sfa: capture installed target=0x%lx veneer=0x%lx\n", (unsigned long)target,
            (unsigned long)veneer);
    return 0;
}

void start_resample_chain(uint64_t base) {
    const start_core_hooks& h = start_hooks;
    // Stored before the first wrap, because the host may enter a handler as soon as its hook is
    // in.
    g_rs_state.base = base;
    for (int i = 0; i < 12; i++) g_rs_state.fn[i] = base + k_rs_offsets[i];
    g_rs_state.done_stock = wrap(base, host_off::rs_done, h.rs_done, "rs_done");
    if (!g_rs_state.done_stock) return;
    g_rs_state.kind2_stock = wrap(base, host_off::rs_kind2, h.rs_kind2, "rs_kind2");
    if (!g_rs_state.kind2_stock) return;
    g_rs_state.pad_stock = wrap(base, host_off::rs_pad, h.rs_pad, "rs_pad");
    if (!g_rs_state.pad_stock) return;
    g_rs_state.pad_event_stock = wrap(base, host_off::rs_pad_event, h.rs_pad_event, "rs_pad_event");
    g_rs_state.track_callee = base + host_off::rs_track_callee;
    // Becomes 1 only when a handler exists and the redirect succeeded. Neither this nor a null
    // pad_event_stock keeps the two inits below from running.
    g_rs_state.track_placed =
        h.rs_track && install_call_redirect(base + host_off::rs_track_site,
                                            g_rs_state.track_callee,
                                            reinterpret_cast<void*>(h.rs_track), "rs_track") == 0;
    if (h.rschops_init) h.rschops_init(base);
    if (h.rsui_init) h.rsui_init(base);
}

void start_mute_resets(uint64_t base) {
    g_host.record_flag_set = base + host_off::record_flag_set;
    // One handler serves both entries, and either hook may fail without affecting the other.
    entry(base, host_off::mute_reset, start_hooks.mute_reset, "mutereset");
    entry(base, host_off::mute_prog, start_hooks.mute_reset, "muteprog");
}

void start_padhit(uint64_t base) {
    // Stored even without a handler. The redirect changes one call site, so other callers of this
    // function are unaffected.
    g_host.select_pad = base + host_off::select_pad;
    if (start_hooks.padhit_select)
        install_call_redirect(base + host_off::padhit_site, g_host.select_pad,
                              reinterpret_cast<void*>(start_hooks.padhit_select), "padhit_select");
}

void start_erase_chain(uint64_t base) {
    // Both addresses are stored before the early return, so they are available even when the wrap
    // fails.
    g_host.mute_erase = base + host_off::mute_erase;
    g_host.clearpad_erase = base + host_off::clearpad_erase;
    const start_core_hooks& h = start_hooks;
    g_erase_chain.erasepad_stock = wrap(base, host_off::erasepad, h.erasepad, "erasepad");
    if (!g_erase_chain.erasepad_stock) return;
    g_erase_chain.mutepad_stock = wrap(base, host_off::mutepad, h.mutepad, "mutepad");
    g_erase_chain.mutepadspb_stock = wrap(base, host_off::mutepadspb, h.mutepadspb, "mutepadspb");
}

void start_stepedit_text(uint64_t base) {
    g_host.text_append = base + host_off::text_append;
    if (start_hooks.stepedit_text)
        zov_hook_call_pre(base + host_off::stepedit_site, base + host_off::stepedit_callee,
                          reinterpret_cast<void*>(start_hooks.stepedit_text), "stepedit");
}

void start_tapled(uint64_t base) {
    // Replaces a table load into w1 with the constant 33, whatever index x1 holds.
    zov_patch_word(base + host_off::tapled, k_tapled_stock, k_tapled_word, "tapled");
}

void start_command_watcher() {
    static int watcher_started;
    if (watcher_started || !synth_watcher) return;
    // Set before the thread is created, so a failed creation is not tried again.
    watcher_started = 1;
    if (zov_thread_start(synth_watcher, nullptr, "synth") == 0) {
        zov_log("synth: watcher on %s\n", zov_path(ZOV_PATH_CMD));
    } else {
        zov_log("synth: thread create failed\n");
    }
}

void start_run_inits(uint64_t base, int debug) {
    for (size_t i = 0; i < start_table.count; i++) run(start_table.at[i], base, debug);
}

void zov_constructor() {
    if (g_started++ == 0) pthread_atfork(nullptr, nullptr, zov_atfork_child);
    for (size_t i = 0; i < start_lookups.count; i++)
        if (start_lookups.at[i]) start_lookups.at[i]();
    zov_debug = start_debug_from_env();
    zov_log("=== brinzo %s loaded pid=%d debug=%d ===\n", BRINZO_VERSION, (int)getpid(),
            zov_debug);
    uint64_t base = start_find_base(zov_path(ZOV_PATH_PROC_MAPS));
    g_base = base; // 0 when none was found, whatever an earlier start found
    if (!base) {
        zov_log("init: no base, abort\n");
        return;
    }
    zov_log("init: base=0x%lx\n", (unsigned long)base);
    // Has to precede the hooks and inits below, whose code may call the host through this table.
    fill_host_table(base);
    hostcall_init(base);
    start_place_sfa(base);
    entry(base, host_off::cc_parser, zov_cc_hook, "cchook");
    entry(base, host_off::stock_note, zov_note_hook, "notehook");
    start_run_inits(base, zov_debug);
}
