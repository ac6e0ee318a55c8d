// The host's insert chains and its plug-in list, one model for every area that lays them.
// A chain: its tag and slot count, up to eight effects at +16, the all-on flags at +80 (the
// library reads them there) and whether each slot's effect is on. The chain calls (count, the
// effect in a slot, whether it is on) answer from here for any chain an area laid.
#pragma once
#include <cstddef>
#include <cstdint>

struct insert_chain {
    uint64_t tag;
    uint64_t count;
    uint64_t fx[8];
    uint32_t flags; // bit 0: all inserts on
    uint32_t enabled[8];
};
static_assert(offsetof(insert_chain, flags) == 80);

// A chain of COUNT slots (at most eight) made in place, empty, and known to the chain calls from
// then on. The memory is the caller's: its area decides where the host keeps it.
void inserts_init(insert_chain* c, uint64_t count);
// The chain at this address when an area laid one there, else null (nothing is read from an
// address that is not a chain).
insert_chain* inserts_find(uint64_t address);
// The effect in a slot and whether it is on: 0 for a slot past the chain's count.
uint64_t inserts_fx(const insert_chain* c, uint64_t slot);
uint64_t inserts_on(const insert_chain* c, uint64_t slot);
// An effect put in a slot, on; 0 empties the slot.
void inserts_put(insert_chain* c, int slot, uint64_t fx);

// The host's plug-in manager in anonymous memory, where the object finder looks for it: its
// scanner (+0x1d8) with one group of entries (96 bytes each, the uid at +72). Laid once; each
// call lists these uids in the group.
void inserts_plugins(const uint32_t* uids, int n);
