// The popup host the Riruve screen leads to: its lookup answers with the place that holds the
// popup manager, whose show function is the host's message popup (recorded by its stub).
#include "host/popup.h"

#include "host/record.h"

#include <cstddef>
#include <cstring>
#include <pthread.h>

namespace {

struct alignas(16) popup_host {
    uint8_t head[56];
    pthread_mutex_t lock; // +56, held around the lookup
    uint8_t tail[64];
};
static_assert(offsetof(popup_host, lock) == 56);

popup_host g_host;
alignas(16) uint8_t g_popup_manager[256];
uint64_t g_manager_slot = (uint64_t)g_popup_manager;

} // namespace

void popup_attach(uint8_t* riruve_screen) {
    pthread_mutex_init(&g_host.lock, nullptr);
    const uint64_t host = (uint64_t)&g_host;
    memcpy(riruve_screen + 256, &host, 8);
}

// The lookup, called with the popup host locked: the place holding the manager for the key.
extern "C" uint64_t hs_stock_popup_lookup(uint64_t host, uint64_t key) {
    hs_record("stock popup_lookup host=%d key=0x%lx", host == (uint64_t)&g_host ? 1 : 0, (unsigned long)key);
    return host == (uint64_t)&g_host ? (uint64_t)&g_manager_slot : 0;
}
