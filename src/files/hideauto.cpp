// Hides the drive-root "autorun" folder in the browsers: the entry filter says no for it.
#include "files/hideauto.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"

#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

using filter_fn = uint64_t (*)(uint64_t, uint64_t);
filter_fn g_stock;
constexpr size_t k_read = 64;

} // namespace

int hideauto_is_autorun(const char* path) {
    if (!path || strncmp(path, "/media/", 7) != 0) return 0;
    const char* drive = path + 7;
    const char* slash = strchr(drive, '/');
    if (!slash || slash == drive) return 0;
    return strcasecmp(slash + 1, "autorun") == 0;
}

uint64_t hideauto_hook(uint64_t value, uint64_t path_ref) {
    const uint64_t text = zov_peek_ptr(path_ref);
    if (text) {
        // The whole window when it is readable; else only up to the end of the text's page (the
        // next one may not be mapped), so a path that crosses a page boundary is still seen.
        const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
        size_t n = k_read;
        char buf[k_read + 1];
        bool read = zov_peek_mem(text, buf, n) == 0;
        if (!read) {
            n = (size_t)(page - (text & (page - 1)));
            if (n > k_read) n = k_read;
            read = zov_peek_mem(text, buf, n) == 0;
        }
        if (read) {
            buf[n] = 0;
            if (memchr(buf, 0, n) && hideauto_is_autorun(buf)) {
                zov_log("hideauto: kit folder hidden\n");
                return 0;
            }
        }
    }
    return g_stock ? (g_stock(value, path_ref) & 1) : 1;
}

void hideauto_init(uint64_t base) {
    if (!base || g_stock) return;
    g_stock = reinterpret_cast<filter_fn>(zov_hook_wrap(
        base + hideauto_off::filter, reinterpret_cast<void*>(hideauto_hook), "hideauto"));
    if (g_stock) zov_log("hideauto: autorun folder hidden in the browsers\n");
}

void hideauto_set_stock_for_test(void* stock) { g_stock = reinterpret_cast<filter_fn>(stock); }
