// Start drive and home folder of the browsers. Only openings from a known host screen are
// changed, so moving around inside a browser is left as stock does it.
#include "files/storage.h"

#include "core/hostcall.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/thread.h"
#include "core/uijob.h"
#include "files/browse.h"
#include "screen/fpick.h"
#include "screen/settings.h"

#include <atomic>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/context.h"

// Steers a browser to the home folder or the chosen start drive, and a save screen to its chosen
// drive, at the moment the host enables it. A poll thread keeps the last nonzero visible-screen
// value in g_last, and the handlers change something only while that value is 0 or stands in this
// table. Browser handlers switch the drive at once and post home_job for the folder; save-screen
// handlers leave the work to save_job. storage_init has to fill the host function pointers first,
// since the steps that need one quit when it is null.
const uint64_t k_storage_known_vt[k_storage_known] = {
    0x6e1cfb8, 0x6e1f788, 0x6e1faa0, 0x6e20070, 0x6e212a0,
    0x6e22970, 0x6e22e18, 0x6e23e38, 0x6e24a00, 0x6e24f38,
};

namespace {

using drive_fn = void (*)(uint64_t object, uint64_t drive);
using screen_fn = void (*)(uint64_t screen);
using path_fn = void (*)(void* path, const host_string* text);
using list_folder_fn = void (*)(uint64_t list, const void* path);
using open_folder_fn = void (*)(uint64_t model, uint64_t mode_word, const void* path);

drive_fn g_drive_set, g_drive_switch;
screen_fn g_apply_sample, g_apply_project;
path_fn g_path;
list_folder_fn g_list_folder;
open_folder_fn g_open_folder;
uint64_t g_base;
// Written by the poll thread and read by the handlers, hence atomic; 0 means no screen has been
// seen yet.
std::atomic<uint64_t> g_last{0};
// Set by the first storage_init, so a later one does not start a second poll thread.
std::atomic<int> g_thread{0};

const storage_services k_services = {context_visible_screen_vt};
const storage_services* g_svc = &k_services;

int tid() { return (int)syscall(SYS_gettid); }
const char* drive_name(int d) { return d ? "External" : "Internal"; }

// Answers yes while g_last is still 0, so an opening before the first screen is polled is handled
// too. After that the value must equal a table entry.
bool known() {
    const uint64_t vt = g_last.load(std::memory_order_acquire);
    if (vt == 0) return true;
    for (uint64_t k : k_storage_known_vt)
        if (k == vt) return true;
    return false;
}

// Tests bit 1 of the word: 2 or 3 counts as shown, 1 does not.
bool shown(uint64_t object) { return (zov_peek_u32(object + storage_off::visible, 0) & 2) != 0; }
int drive_bit(uint64_t rec) { return (int)(zov_peek_u32(rec + storage_off::drive_bit, 0) & 1); }
bool can_choose(uint64_t rec) { return (zov_peek_u32(rec + storage_off::can_choose, 0) & 1) != 0; }

// d is 0 for internal and 1 for external. The bit is read again after g_drive_set, and
// g_drive_switch runs only if it still equals d; callers make the same comparison before coming
// here.
void switch_to(uint64_t browser, uint64_t rec, int d) {
    if (!g_drive_set || !g_drive_switch) return;
    g_drive_set(browser + storage_off::drive_switch_obj, (uint64_t)d);
    if (drive_bit(rec) == d) g_drive_switch(browser, (uint64_t)d);
}

// False for an unset or empty setting and for a folder that does not resolve onto a drive; out may
// be used only after true.
bool home(char* out, size_t size) {
    return settings_home_dir(out, size) > 0 && out[0] != 0 && fpick_resolved_on_drive(out);
}

// Runs later as a UI job, so what storage_fsel_enabled checked may have changed: home folder, mode
// and visibility are tested again, and model and list are fetched afresh.
void home_job(void* data) {
    const uint64_t browser = reinterpret_cast<const uint64_t*>(data)[0];
    char dir[128];
    if (!home(dir, sizeof dir) || !g_path || !g_list_folder || !g_open_folder) return;
    const uint64_t model = zov_peek_ptr(browser + storage_off::model);
    const uint64_t list = model ? zov_peek_ptr(model + storage_off::model_list) : 0;
    if (!list || zov_peek_u32(browser + storage_off::mode, 1) != 0 || !shown(browser)) return;
    host_string text;
    hostcall_string_make(&text, dir);
    // Room for the host's path object, built in place from the text. Both folder calls take its
    // address, so it is released only after them.
    alignas(16) uint8_t path[64] = {};
    g_path(path, &text);
    g_list_folder(list, path);
    g_open_folder(model, browser + storage_off::mode, path);
    if (g_hc.release) g_hc.release(path);
    hostcall_string_free(&text);
    zov_log("storage: Riruve Select -> home %s (tid %d)\n", dir, tid());
}

// data holds the screen, then 1 for a sample save or 0 for a project save. The setting is read
// here, not passed along, so a change made after posting still counts.
void save_job(void* data) {
    const uint64_t* d = reinterpret_cast<const uint64_t*>(data);
    const uint64_t screen = d[0];
    const int sample = (int)d[1];
    const int setting = sample ? settings_storage() : settings_project_storage();
    if ((setting != 0 && setting != 1) || !shown(screen)) return;
    const screen_fn apply = sample ? g_apply_sample : g_apply_project;
    if (!apply) return;
    *reinterpret_cast<volatile uint8_t*>(
        screen + (sample ? storage_off::sample_drive : storage_off::project_drive)) =
        (uint8_t)setting;
    // The drive byte must be in the screen before this call, which is handed nothing but the
    // screen.
    apply(screen);
    zov_log("storage: %s save -> %s (tid %d)\n", sample ? "riruve" : "project",
            drive_name(setting), tid());
}

void* poll_thread(void*) {
    for (;;) {
        storage_poll_pass();
        usleep(30 * 1000);
    }
    return nullptr;
}

} // namespace

void storage_poll_pass() {
    if (!g_svc->visible_screen_vt) return;
    const uint64_t vt = g_svc->visible_screen_vt(0);
    // A zero answer is dropped, so the previous screen stays on record.
    if (vt) g_last.store(vt, std::memory_order_release);
}

uint64_t storage_last_screen() { return g_last.load(); }

void storage_fsel_enabled(uint64_t browser, int enable) {
    browse_fsel_enable(browser, enable);
    if (!enable || !browser || !known()) return;
    const uint64_t rec = zov_peek_ptr(browser + storage_off::drive_state);
    const uint32_t mode = zov_peek_u32(browser + storage_off::mode, 0);
    char dir[128];
    if (settings_riruve_home() == 1 && home(dir, sizeof dir) && rec && mode == 0 &&
        fpick_exists(dir)) {
        const int d = fpick_is_ext(dir);
        // An external home folder needs a browser that can choose its drive; without that, control
        // falls through to the start-drive part, which changes nothing either. An internal home
        // folder goes ahead regardless.
        if (!(d == 1 && !can_choose(rec))) {
            if (drive_bit(rec) == d) switch_to(browser, rec, d);
            ui_job_post(home_job, browser);
            return;
        }
    }
    // Mode 0 follows the sample storage setting, every other mode the project one.
    const int setting = mode != 0 ? settings_project_storage() : settings_storage();
    if (setting != 0 && setting != 1) return;
    if (!rec || !can_choose(rec)) return;
    const int d = setting;
    if (drive_bit(rec) != d) return;
    zov_log("storage: browser mode %d -> %s (tid %d)\n", (int)mode, drive_name(d), tid());
    switch_to(browser, rec, d);
}

void storage_ssave_shown(uint64_t screen) {
    const int s = settings_storage();
    if (!screen || (s != 0 && s != 1) || !known()) return;
    ui_job_post(save_job, screen, 1);
}

int storage_fsel_hook(uint64_t browser, uint64_t enable) {
    storage_fsel_enabled(browser, (int)(enable & 1));
    return 0;
}

int storage_fsel2_hook(uint64_t object, uint64_t enable) {
    // The second entry gets a pointer 0xb0 into the browser: 0x10b0 gives browser 0x1000. The
    // comparison keeps the subtraction from giving zero or wrapping round.
    if (object > storage_off::second_entry)
        storage_fsel_enabled(object - storage_off::second_entry, (int)(enable & 1));
    return 0;
}

int storage_psave_hook(uint64_t screen, uint64_t enable) {
    const int s = settings_project_storage();
    if ((enable & 1) && screen && (s == 0 || s == 1) && known())
        ui_job_post(save_job, screen, 0);
    return 0;
}

int storage_psave2_hook(uint64_t object, uint64_t enable) {
    if (object > storage_off::second_entry)
        storage_psave_hook(object - storage_off::second_entry, enable);
    return 0;
}

void storage_attach_for_test(uint64_t base) {
    g_base = base;
    g_drive_set = reinterpret_cast<drive_fn>(base + storage_off::drive_set);
    g_drive_switch = reinterpret_cast<drive_fn>(base + storage_off::drive_switch);
    g_apply_sample = reinterpret_cast<screen_fn>(base + storage_off::apply_sample);
    g_apply_project = reinterpret_cast<screen_fn>(base + storage_off::apply_project);
    g_path = reinterpret_cast<path_fn>(base + storage_off::path_from_string);
    g_list_folder = reinterpret_cast<list_folder_fn>(base + storage_off::list_folder);
    g_open_folder = reinterpret_cast<open_folder_fn>(base + storage_off::open_folder);
}

void storage_init(uint64_t base) {
    if (!base) return;
    // The pointers come before the hooks, because a handler can run as soon as its hook is in.
    storage_attach_for_test(base);
    zov_hook_entry(base + storage_off::fsel_en, reinterpret_cast<void*>(storage_fsel_hook),
                   "fsel_en");
    zov_hook_entry(base + storage_off::fsel_en2, reinterpret_cast<void*>(storage_fsel2_hook),
                   "fsel_en2");
    zov_hook_entry(base + storage_off::psave_en, reinterpret_cast<void*>(storage_psave_hook),
                   "psave_en");
    zov_hook_entry(base + storage_off::psave_en2, reinterpret_cast<void*>(storage_psave2_hook),
                   "psave_en2");
    if (!g_thread.exchange(1) && zov_thread_start(poll_thread, nullptr, "storage") != 0)
        zov_log("storage: thread not started\n");
}

void storage_set_services_for_test(const storage_services* s) { g_svc = s ? s : &k_services; }

// With g_last back at 0, known() answers yes until a poll stores a screen.
void storage_reset_for_test() { g_last.store(0); }
