// Start-up of the settings store and the settings thread, which writes the file after changes.
#include "screen/settings_store.h"

#include "core/log.h"
#include "core/thread.h"
#include "screen/setpage.h"

#include <ctime>
#include <unistd.h>

// The Settings page's own work on this thread (Shift+Riruve mapping, backlight, pad brightness,
// template list, home-folder picker, drawing) comes with the page; until then it is skipped.

namespace {

std::atomic<int> g_thread_started;

uint64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

void* settings_thread(void*) {
    for (;;) {
        if (settings_page_tick) settings_page_tick();
        settings_save_tick(now_ms());
        usleep(30000);
    }
    return nullptr;
}

} // namespace

void settings_init() {
    settings_load();
    if (g_thread_started.exchange(1)) return;
    if (zov_thread_start(settings_thread, nullptr, "settings") != 0) {
        g_thread_started.store(0);
        zov_log("settings: thread not started\n");
    }
}
