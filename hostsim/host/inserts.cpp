// Insert chains and the plug-in manager, as the mixer, Pad Mix and the chop area lay them.
#include "host/inserts.h"

#include "host/bytes.h"
#include "host/record.h"

#include <cstring>
#include <sys/mman.h>

namespace {

constexpr uint64_t k_chain_tag = 0x4e49414843; // "CHAIN"
constexpr int k_chains = 1024;
constexpr size_t k_mgr_bytes = 0x2000, k_scanner = 0x200, k_groups = 0x900, k_entries = 0xa00;
constexpr int k_max_entries = (int)((k_mgr_bytes - k_entries) / 96);

// Every chain laid: the chain calls look an address up here rather than read unknown memory.
// Chains are laid on the scenario and UI threads and looked up on either: a slot is claimed,
// then its pointer published.
insert_chain* g_chains[k_chains];
int g_claimed;
uint8_t* g_manager;

} // namespace

void inserts_init(insert_chain* c, uint64_t count) {
    memset(c, 0, sizeof *c);
    c->tag = k_chain_tag;
    c->count = count <= 8 ? count : 8;
    if (inserts_find((uint64_t)c)) return;
    const int n = __atomic_fetch_add(&g_claimed, 1, __ATOMIC_ACQ_REL);
    if (n >= k_chains) {
        hs_record("inserts: more than %d chains", k_chains);
        return;
    }
    __atomic_store_n(&g_chains[n], c, __ATOMIC_RELEASE);
}

insert_chain* inserts_find(uint64_t address) {
    int n = __atomic_load_n(&g_claimed, __ATOMIC_ACQUIRE);
    if (n > k_chains) n = k_chains;
    for (int i = 0; i < n; i++)
        if (insert_chain* c = __atomic_load_n(&g_chains[i], __ATOMIC_ACQUIRE); c && (uint64_t)c == address)
            return c;
    return nullptr;
}

uint64_t inserts_fx(const insert_chain* c, uint64_t slot) { return slot < c->count ? c->fx[slot] : 0; }

uint64_t inserts_on(const insert_chain* c, uint64_t slot) { return slot < c->count ? c->enabled[slot] : 0; }

void inserts_put(insert_chain* c, int slot, uint64_t fx) {
    if (slot < 0 || slot >= 8) return;
    c->fx[slot] = fx;
    c->enabled[slot] = fx ? 1 : 0;
}

void inserts_plugins(const uint32_t* uids, int n) {
    if (!g_manager) {
        void* mem = mmap(nullptr, k_mgr_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) return;
        const uint64_t base = hs_base();
        uint8_t* m = static_cast<uint8_t*>(mem);
        uint8_t* scanner = m + k_scanner;
        uint8_t* groups = m + k_groups;
        put(m, 0, base + 0x6da1f90);
        put(m, 0x1d8, (uint64_t)scanner);
        put(scanner, 0, base + 0x6e77eb0);
        put(scanner, 0x648, (uint64_t)groups);
        put(scanner, 0x650, (uint64_t)groups + 32);
        put(groups, 16, (uint64_t)(m + k_entries));
        g_manager = m;
    }
    if (n > k_max_entries) n = k_max_entries;
    uint8_t* entries = g_manager + k_entries;
    for (int i = 0; i < n; i++) put32(entries, 96 * (size_t)i + 72, uids[i]);
    put32(g_manager + k_groups, 28, (uint32_t)n);
}
