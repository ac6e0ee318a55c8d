// The object finder's thread and slots: 60 passes half a second apart, then the MIDI Config
// screen on request; every accessor reads the slots without locks.
#include "core/context.h"

#include "core/log.h"
#include "core/peek.h"

#include <atomic>
#include "core/lock.h"
#include "core/thread.h"
#include <pthread.h>
#include <unistd.h>

namespace {

std::atomic<uint64_t> g_base;
// One address per CO_ index, 0 while not found. Stores that fill a slot use release and slot()
// reads with acquire, so readers need no lock.
std::atomic<uint64_t> g_slot[CO_COUNT];
// Entries are valid only below g_screen_count, which is stored after them.
std::atomic<uint64_t> g_screens[k_ctx_screen_max];
std::atomic<int> g_screen_count;
std::atomic<int> g_passes;
std::atomic<int> g_ended;
std::atomic<int> g_max_passes{60};
std::atomic<int> g_pause_us{500000};

pthread_mutex_t g_rescan_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_rescan_cv = PTHREAD_COND_INITIALIZER;
// Guarded by g_rescan_mu. It stays set until the finder takes it, so a request made while the
// passes still run is kept, and several requests merge into one scan.
bool g_rescan;

// The pass order: the table's, without the PluginManager, which is found only on request.
const int k_order[] = {CO_FSEL,     CO_SFA,         CO_MIDICFG,   CO_RESAMPLE, CO_SETTER,
                       CO_ERASER,   CO_SEQUENCER,   CO_RREC,      CO_STEPEDIT, CO_MIDIHANDLER,
                       CO_KNOBFX,   CO_SMODE,       CO_QUESTION,  CO_MESSAGE,  CO_FILEMGMT,
                       CO_PADBANK,  CO_SOFTTAKE,    CO_FADER,     CO_SURFACE};

// Indexed directly by CO_ value, so the order must follow that enumeration. A nullptr entry is
// either logged by a branch of log_found or, for the PluginManager, never reaches it.
const char* const k_found_fmt[CO_COUNT] = {
    "context: Sequencer @ %p\n",
    nullptr,
    "context: Riruve Select object @ %p\n",
    "context: RiruveFileAudition object @ %p\n",
    "context: MIDI Config screen @ %p\n",
    "context: Resample screen @ %p\n",
    "context: AutomationParameterSetter @ %p\n",
    nullptr, // with its listener, below
    "context: Riruve Record screen @ %p\n",
    "context: StepEditController @ %p\n",
    "context: ZorMidiHandler @ %p\n",
    "context: DO50KnobFxInserts @ %p\n",
    "context: Riruve screen @ %p\n",
    "context: Question screen @ %p\n",
    "context: Message popup @ %p\n",
    "context: DO50FileManagement @ %p\n",
    "context: PadBankControls @ %p\n",
    nullptr, // with its responder and modes, below
    "context: DO50FaderResponder @ %p\n",
    "context: DO50ControlSurfaceBehaviour @ %p\n",
};

void* P(uint64_t v) { return reinterpret_cast<void*>(v); }

int s32_at(uint64_t a) { return (int)zov_peek_u32(a, 0xffffffffu); }

// kept is the address that goes into the slot, raw the related object the scan came through; only
// the eraser and soft-takeover lines print both.
void log_found(int i, uint64_t kept, uint64_t raw) {
    if (i == CO_ERASER) {
        zov_log("context: AutomationEraser @ %p (listener %p)\n", P(kept), P(raw));
    } else if (i == CO_SOFTTAKE) {
        zov_log("context: SoftTakeoverProperties @ %p (fader responder %p), mode %d fader %d\n",
                P(kept), P(raw), s32_at(kept + 28), s32_at(kept + 92));
    } else if (k_found_fmt[i]) {
        zov_log(k_found_fmt[i], P(kept));
    }
}

uint64_t slot(int i) { return g_slot[i].load(std::memory_order_acquire); }

// Runs the timed passes until one reports nothing missing, then stays alive only for the MIDI
// Config screen. Without finds, the default 60 passes sleep 59 times, 29.5 s plus scanning time,
// as there is no pause after the last.
void* finder_main(void*) {
    const int passes = g_max_passes.load();
    for (int pass = 0; pass < passes; pass++) {
        if (context_finder_pass() == 0) break;
        if (pass + 1 < passes) usleep((useconds_t)g_pause_us.load());
    }
    context_log_missing();
    const uint64_t base = g_base.load();
    while (!slot(CO_MIDICFG)) {
        zov_log("context: MIDI Config screen not found; rescan on request\n");
        {
            zov_guard lk(g_rescan_mu);
            while (!g_rescan) pthread_cond_wait(&g_rescan_cv, &g_rescan_mu);
            // Cleared before the scan, so a request arriving during it causes another. The scan
            // itself runs outside the lock and doesn't hold up requesters.
            g_rescan = false;
        }
        uint64_t m = context_scan_one(base, CO_MIDICFG);
        if (m) {
            g_slot[CO_MIDICFG].store(m, std::memory_order_release);
            zov_log("context: MIDI Config screen @ %p (rescan)\n", P(m));
        }
    }
    // Reached only once the MIDI Config slot is filled; until then the thread counts as not ended,
    // even with its passes used up.
    g_ended.store(1);
    return nullptr;
}

} // namespace

int context_init(uint64_t base) {
    // Must be stored before the thread starts, because the first pass reads it.
    g_base.store(base);
    if (zov_thread_start(finder_main, nullptr, "context") != 0) {
        zov_log("context: finder thread create failed\n");
        return -1;
    }
    return 0;
}

// Clears what was found and the counters, but keeps the pass limit and pause from
// context_test_timing and doesn't stop a finder that is running.
void context_test_reset(uint64_t base) {
    g_base.store(base);
    for (auto& s : g_slot) s.store(0);
    for (auto& s : g_screens) s.store(0);
    g_screen_count.store(0);
    g_passes.store(0);
    g_ended.store(0);
    zov_guard lk(g_rescan_mu);
    g_rescan = false;
}

// Returns how much is still missing, 0 telling finder_main to stop. All the missing screens
// together count as one: two empty slots and a short screen list give 3.
int context_finder_pass() {
    const uint64_t base = g_base.load();
    uint32_t want = 0;
    // One bit per CO_ index, so indices must stay below 32. Filled slots are left out, and their
    // first hit is never replaced by a pass.
    for (int i : k_order)
        if (!slot(i)) want |= 1u << i;
    const int known = g_screen_count.load();
    const int want_screens = known < k_ctx_screen_max;
    // One walk for every missing object and the screens: each object still gets its first hit.
    ctx_scan_result r;
    context_scan(base, want, want_screens, &r);
    int missing = 0;
    for (int i : k_order) {
        if (!(want & (1u << i))) continue;
        if (r.found[i]) {
            g_slot[i].store(r.found[i], std::memory_order_release);
            log_found(i, r.found[i], r.raw[i]);
        } else {
            missing++;
        }
    }
    // Each scan collects the screens afresh, so the list is rewritten from the start, and only
    // when it has grown; a shorter result leaves the earlier list in place.
    if (want_screens && r.screen_count > known) {
        for (int k = 0; k < r.screen_count; k++) g_screens[k].store(r.screens[k]);
        // Stored last with release: a reader that sees the new count also sees the entries below
        // it.
        g_screen_count.store(r.screen_count, std::memory_order_release);
        zov_log("context: %d of %d stock screens found\n", r.screen_count, k_ctx_screen_max);
    }
    g_passes.fetch_add(1);
    return missing + (g_screen_count.load() < k_ctx_screen_max ? 1 : 0);
}

void context_log_missing() {
    struct line {
        // b is a second object the same feature needs, or -1 for none. The line is logged once if
        // either is absent, so a missing Step Edit controller alone gives the Record screen line.
        int a, b;
        const char* text;
    };
    static const line k_lines[] = {
        {CO_RESAMPLE, -1, "context: Resample screen not found (B2/B3 Pad/Seq stays off)\n"},
        {CO_SETTER, -1, "context: AutomationParameterSetter not found (mute record off)\n"},
        {CO_ERASER, -1, "context: AutomationEraser not found (ERASE+pad in Mute mode off)\n"},
        {CO_RREC, CO_STEPEDIT,
         "context: Riruve Record screen / StepEditController not found (To Seq off)\n"},
        {CO_MIDIHANDLER, -1,
         "context: ZorMidiHandler not found (To Seq first pass stays silent)\n"},
        {CO_KNOBFX, -1, "context: DO50KnobFxInserts not found (pad resample prints no knob FX)\n"},
        {CO_SMODE, -1, "context: Riruve screen not found (EQ page off)\n"},
        {CO_QUESTION, -1, "context: Question screen not found (EQ page may cover dialogs)\n"},
        {CO_MESSAGE, -1, "context: Message popup not found (Scale bar may cover popups)\n"},
        {CO_SOFTTAKE, -1, "context: SoftTakeoverProperties not found (Pad Mix knobs: Pickup)\n"},
        {CO_FADER, -1,
         "context: DO50FaderResponder not found (mixer FADER follows the menu after Step "
         "Edit)\n"},
        {CO_SURFACE, -1,
         "context: DO50ControlSurfaceBehaviour not found (Pad/Track View ignore FULL LEVEL)\n"},
        {CO_FILEMGMT, -1,
         "context: DO50FileManagement not found (KEYS root is saved only with other edits)\n"},
    };
    for (const line& l : k_lines)
        if (!slot(l.a) || (l.b >= 0 && !slot(l.b))) zov_log("%s", l.text);
    const int n = g_screen_count.load();
    if (n < k_ctx_screen_max)
        zov_log("context: only %d of %d stock screens found (our pages may cover overlays)\n", n,
                k_ctx_screen_max);
    if (!slot(CO_FSEL)) zov_log("context: Riruve Select object not found (feature stays off)\n");
    if (!slot(CO_SFA)) zov_log("context: RiruveFileAudition not found (waits for stock capture)\n");
}

void context_test_timing(int passes, int pause_us) {
    g_max_passes.store(passes);
    g_pause_us.store(pause_us);
}

int context_finder_passes() { return g_passes.load(); }
int context_finder_ended() { return g_ended.load(); }

// Does nothing once the screen is known. Otherwise it only sets the flag and wakes the finder; the
// scan happens on that thread, so the caller must look at the slot later for the result.
void context_request_rescan() {
    if (slot(CO_MIDICFG)) return;
    zov_guard lk(g_rescan_mu);
    g_rescan = true;
    pthread_cond_broadcast(&g_rescan_cv);
}

uint64_t context_relocate_sequencer() {
    const uint64_t base = g_base.load();
    if (!base) return 0;
    uint64_t s = context_scan_one(base, CO_SEQUENCER);
    // Stored even when the scan returns 0, so a failed relocation drops the previous address
    // instead of leaving a stale one. With no base yet, the slot isn't touched.
    g_slot[CO_SEQUENCER].store(s, std::memory_order_release);
    zov_log("context: Sequencer @ %p (relocated)\n", P(s));
    return s;
}

// Scans on the caller's thread at each call and keeps nothing, so the PluginManager's slot stays 0
// and the caller has to hold on to the result.
uint64_t context_locate_plugin_manager(uint64_t base) {
    return context_scan_one(base, CO_PLUGIN_MANAGER);
}

// Shared with the queries.
uint64_t context_slot(int i) { return slot(i); }
uint64_t context_base() { return g_base.load(); }
// out needs room for k_ctx_screen_max entries. The acquire load of the count pairs with the
// release store in context_finder_pass, which is why relaxed loads are enough for the entries.
int context_screen_list(uint64_t* out) {
    const int n = g_screen_count.load(std::memory_order_acquire);
    for (int k = 0; k < n; k++) out[k] = g_screens[k].load(std::memory_order_relaxed);
    return n;
}
