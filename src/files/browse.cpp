// Browser list scrolling and row memory. Input only stores values and posts jobs; every list
// change runs on the host's UI thread.
#include "files/browse.h"

#include "core/dispatch.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/thread.h"
#include "core/uijob.h"
#include "screen/overlay.h"
#include "screen/settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "core/context.h"

namespace {

constexpr int k_arrow_row = 22;

using scroll_fn = void (*)(uint64_t list_view, int64_t rows);
using count_fn = int64_t (*)(uint64_t model);

// An empty folder name marks a free entry, which entry_for skips.
struct row_memory {
    char folder[k_browse_folder];
    int32_t row;
};

scroll_fn g_scroll;
uint64_t g_base;
int g_debug;
// The browser last enabled, 0 when none. Hooks, input and the hint thread all start from it.
std::atomic<uint64_t> g_current{0};
std::atomic<int> g_thread{0};

// Changed only by UI-thread jobs and the enable handler, which the host runs on its UI thread.
char g_last[2][k_browse_folder];
row_memory g_memory[k_browse_memory];
int g_next_entry;
// Row still to be restored for each browser kind, -1 for none. g_deadline holds the time after
// which it is given up.
std::atomic<int32_t> g_pending[2] = {-1, -1};
int64_t g_deadline[2];

// Only the latest fader value counts, so each one replaces the last; wheel steps add up instead.
// The jobs take them with an exchange, which leaves -1 and 0 for "nothing new".
std::atomic<int> g_fader{-1};
std::atomic<int> g_wheel{0};
ui_once g_fader_job, g_wheel_job;

const browse_services k_services = {context_other_screen_active};
const browse_services* g_svc = &k_services;

uint32_t g_arrow[8 * 8];
bool g_arrow_drawn;
int g_arrow_shown;

// Monotonic, so setting the wall clock cannot stretch or cut short a restore deadline.
int64_t clock_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
int64_t (*g_now)() = clock_ms;

// Any mode but 1, an unreadable one included, gives 0, so the result is always a valid index into
// the two-entry arrays.
int kind_of(uint64_t browser) {
    return zov_peek_u32(browser + browse_off::mode, 0) == 1 ? 1 : 0;
}

bool visible(uint64_t browser) {
    return browser && (zov_peek_u32(browser + browse_off::visible, 0) & 2) != 0;
}

uint64_t model_of(uint64_t browser) { return zov_peek_ptr(browser + browse_off::list_model); }

int selected_of(uint64_t model) {
    return model ? (int)zov_peek_u32(model + browse_off::model_selected, (uint32_t)-1) : -1;
}

// Calls the model's own count function through its vtable, which is host code; the callers here
// are UI-thread jobs. Gives -1 when a pointer on the way cannot be read.
int count_of(uint64_t model) {
    if (!model) return -1;
    const uint64_t vt = zov_peek_ptr(model);
    const uint64_t fn = vt ? zov_peek_ptr(vt + browse_off::model_count_slot) : 0;
    return fn ? (int)reinterpret_cast<count_fn>(fn)(model) : -1;
}

// The folder the browser shows, "" when it cannot be read.
void folder_of(uint64_t browser, char* out) {
    out[0] = 0;
    const uint64_t rec = zov_peek_ptr(browser + browse_off::drive_state);
    const uint64_t text = rec ? zov_peek_ptr(rec + browse_off::folder_string) : 0;
    if (!text) return;
    int n = 0;
    // Read byte by byte, so an unreadable address ends the text there instead of losing all of it.
    // Longer names are cut to k_browse_folder - 1 characters.
    while (n < k_browse_folder - 1) {
        char c;
        if (zov_peek_mem(text + (uint64_t)n, &c, 1) != 0 || c == 0) break;
        out[n++] = c;
    }
    out[n] = 0;
}

void scroll(uint64_t browser, int64_t rows) {
    if (g_scroll) g_scroll(browser + browse_off::list_view, rows);
}

bool over(uint64_t browser) {
    return g_svc->other_screen_active && g_svc->other_screen_active(browser);
}

void fader_job(void*) {
    ui_once_begin(g_fader_job);
    // Takes the newest value; a job that finds -1 has nothing left to do.
    const int v = g_fader.exchange(-1);
    const uint64_t b = g_current.load();
    if (v < 0 || !visible(b)) return;
    const uint64_t model = model_of(b);
    const int count = count_of(model);
    const int r = selected_of(model);
    if (count < 2 || r < 0) return;
    // The top of the fader is the first row. With 101 rows, 127 gives row 0, 64 gives 100 * 63 /
    // 127 = 49, and 0 gives row 100.
    const int target = (count - 1) * (127 - v) / 127;
    // The host function scrolls by a distance, so the target becomes a difference from the
    // selected row.
    if (target != r) scroll(b, target - r);
    if (g_debug) zov_log("browse: fader %d -> row %d of %d\n", v, selected_of(model), count);
}

void wheel_job(void*) {
    ui_once_begin(g_wheel_job);
    const int sum = g_wheel.exchange(0);
    const uint64_t b = g_current.load();
    // Turns in opposite directions can cancel out to 0, which needs no scroll.
    if (sum != 0 && visible(b)) scroll(b, sum);
}

// Tries to put the list back on the remembered row. It may run several times for one folder,
// because the rows can arrive after the first fill.
void restore(uint64_t browser) {
    const int k = kind_of(browser);
    const int p = g_pending[k];
    if (p < 0 || !visible(browser)) return;
    const uint64_t model = model_of(browser);
    const int sel = selected_of(model);
    // Given up when time has run out, the model is gone, or the selection is on a row other than 0
    // and the remembered one, meaning something else has moved it.
    if (g_now() > g_deadline[k] || !model || (sel != 0 && sel != p)) {
        g_pending[k] = -1;
        return;
    }
    // Still waiting: either the selection is already on the row, or the list is too short to
    // contain it. The pending row is kept for the next fill or row change.
    if (sel != 0 || count_of(model) <= p) return;
    scroll(browser, p);
    g_pending[k] = -1;
    char folder[k_browse_folder];
    folder_of(browser, folder);
    zov_log("browse: %s back on row %d\n", folder, selected_of(model));
}

row_memory* entry_for(const char* folder) {
    for (auto& e : g_memory)
        if (e.folder[0] && strcmp(e.folder, folder) == 0) return &e;
    return nullptr;
}

// Gets the browser and the row that was selected when the fill began. If the folder has changed,
// that row belongs to the folder being left, so it is saved under g_last before the new folder's
// row is looked up.
void filled_job(void* data) {
    const uint64_t* d = reinterpret_cast<const uint64_t*>(data);
    const uint64_t browser = d[0];
    const int row = (int)(int64_t)d[1];
    const int k = kind_of(browser);
    char shown[k_browse_folder];
    folder_of(browser, shown);
    if (strcmp(shown, g_last[k]) != 0) {
        if (g_last[k][0] && row >= 0) {
            row_memory* e = entry_for(g_last[k]);
            if (!e) {
                // A new folder takes the next entry in turn and overwrites what was there.
                // Updating a known folder does not move it in that order.
                e = &g_memory[g_next_entry];
                g_next_entry = (g_next_entry + 1) % k_browse_memory;
                snprintf(e->folder, sizeof e->folder, "%s", g_last[k]);
            }
            e->row = row;
        }
        snprintf(g_last[k], sizeof g_last[k], "%s", shown);
        const row_memory* e = entry_for(shown);
        // A remembered row 0 is not queued, since a restore acts only from row 0 and would have
        // nowhere to move.
        g_pending[k] = e && e->row > 0 ? e->row : -1;
        g_deadline[k] = g_now() + k_browse_restore_ms;
    }
    restore(browser);
}

void restore_job(void* data) { restore(reinterpret_cast<const uint64_t*>(data)[0]); }

void* hint_thread(void*) {
    for (;;) {
        browse_hint_pass();
        usleep(50 * 1000);
    }
    return nullptr;
}

} // namespace

uint64_t browse_current() { return g_current.load(); }
int browse_hint_shown() { return g_arrow_shown; }

void browse_fsel_enable(uint64_t browser, int enable) {
    if (!browser) return;
    if (!enable) {
        uint64_t want = browser;
        // Cleared only if this browser is still the current one. If B is enabled before A is
        // disabled, B stays.
        g_current.compare_exchange_strong(want, 0);
        return;
    }
    g_current.store(browser);
    // The folder on show becomes the starting point, so a refill of that same folder is not taken
    // for a change of folder.
    folder_of(browser, g_last[kind_of(browser)]);
}

int browse_fill_hook(uint64_t list_view) {
    const uint64_t b = g_current.load();
    if (!b || list_view != b + browse_off::list_view) return 0;
    const uint64_t model = model_of(b);
    // The row is read here and not in the job, since the fill may have changed the selection by
    // the time the job runs. The casts carry -1 through the unsigned argument.
    ui_job_post(filled_job, b, (uint64_t)(int64_t)selected_of(model));
    return 0;
}

int browse_setrows_hook(uint64_t list_model) {
    const uint64_t b = g_current.load();
    // Row changes matter only while a restore is waiting, so other calls post no job.
    if (!b || !list_model || list_model != model_of(b) || g_pending[kind_of(b)] < 0) return 0;
    ui_job_post(restore_job, b);
    return 0;
}

// Returns 1 when the control was taken for the list, 0 when it was left alone: no visible browser,
// another screen over it, fader scrolling switched off, or a different control.
int browse_cc(int cc, int value, int shift) {
    const uint64_t b = g_current.load();
    if (!visible(b) || over(b)) return 0;
    if (cc == cs::fader) {
        if (!settings_fader_scroll()) return 0;
        g_fader.store(value);
        ui_once_post(g_fader_job, fader_job);
        return 1;
    }
    if (cc == cs::wheel && shift) {
        // The wheel sends 7-bit signed steps: 1 is +1 and 127 is -1. Each step counts as ten rows,
        // so 127 adds -10.
        const int d = value < 64 ? value : value - 128;
        g_wheel.fetch_add(10 * d);
        ui_once_post(g_wheel_job, wheel_job);
        return 1;
    }
    return 0;
}

void browse_hint_pass() {
    const uint64_t b = g_current.load();
    const int want = visible(b) && !over(b);
    // The overlay is updated only on a change, so most of the 50 ms passes end here. The arrow is
    // drawn once and then reused.
    if (want == g_arrow_shown) return;
    if (want && !g_arrow_drawn) {
        memset(g_arrow, 0, sizeof g_arrow);
        overlay_shift_arrow(g_arrow, 8, 8, 0, 0);
        g_arrow_drawn = true;
    }
    g_arrow_shown = want;
    overlay_update(k_arrow_row, want ? g_arrow : nullptr, want);
}

void browse_attach_for_test(uint64_t base, int64_t (*now_ms)()) {
    g_base = base;
    g_scroll = reinterpret_cast<scroll_fn>(base + browse_off::scroll);
    g_now = now_ms ? now_ms : clock_ms;
    const char* v = getenv("BRINZO_DEBUG");
    g_debug = v && v[0] == '1';
}

void browse_init(uint64_t base) {
    if (!base) return;
    // The exchange keeps a second call from starting another thread.
    if (!g_thread.exchange(1) && zov_thread_start(hint_thread, nullptr, "browse") != 0)
        zov_log("browse: thread not started\n");
    // Sets the scroll function and the clock before the hooks go in, because a hook can post a job
    // that uses them at once.
    browse_attach_for_test(base, nullptr);
    zov_hook_entry(base + browse_off::fill, reinterpret_cast<void*>(browse_fill_hook),
                   "browse_fill");
    zov_hook_entry(base + browse_off::setrows, reinterpret_cast<void*>(browse_setrows_hook),
                   "browse_setrows");
}

void browse_set_services_for_test(const browse_services* s) { g_svc = s ? s : &k_services; }

// Clears the browsing state only; the scroll function, the clock, the services and the drawn arrow
// stay.
void browse_reset_for_test() {
    g_current.store(0);
    memset(g_last, 0, sizeof g_last);
    memset(g_memory, 0, sizeof g_memory);
    g_next_entry = 0;
    g_pending[0] = g_pending[1] = -1;
    g_fader.store(-1);
    g_wheel.store(0);
    g_fader_job.posted.store(0);
    g_wheel_job.posted.store(0);
    g_arrow_shown = 0;
}
