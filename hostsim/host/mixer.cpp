// The host's mixer as far as the master insert slots reach it: the mixer builds the Out 1/2
// master program and bus programs through its two builder calls; a program builds its insert
// chain with the requested slot count and keeps it at +0x988; the slot-count function reads it.
#include "host/mixer.h"

#include "host/inserts.h"
#include "host/record.h"
#include "host/shared_stock.h"

#include <cstdint>

extern "C" {
uint64_t hs_site_ret_out12(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                          uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t hs_site_mp_bus(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                        uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t hs_site_ret_out12_chain(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t, uint64_t);
}

namespace {

struct program {
    uint8_t body[0x988];
    insert_chain* inserts;
};

program g_programs[4];
insert_chain g_chains[4];
int g_built;

} // namespace

// The program constructor: its insert chain of four slots, then the chain kept in the program.
extern "C" uint64_t hs_stock_master_mp(uint64_t self, uint64_t, uint64_t, uint64_t) {
    // past its own four chains a program (an extra submix bus) gets none, not stale memory
    if (g_built >= 4) {
        reinterpret_cast<program*>(self)->inserts = nullptr;
        return 0;
    }
    insert_chain* c = &g_chains[g_built++];
    hs_site_ret_out12_chain((uint64_t)c, 0, 0, 0, 4, 0, 0, 0);
    reinterpret_cast<program*>(self)->inserts = c;
    hs_record("stock program this=0x%lx chain=0x%lx", (unsigned long)self, (unsigned long)c);
    return self;
}

extern "C" uint64_t hs_stock_master_ins(uint64_t self, uint64_t, uint64_t, uint64_t,
                                        uint64_t count) {
    inserts_init(reinterpret_cast<insert_chain*>(self), count);
    hs_record("stock inserts ctor count=%lu", (unsigned long)count);
    return self;
}

extern "C" uint64_t hs_stock_insert_count(uint64_t self) {
    const insert_chain* c = inserts_find(self);
    if (c) return c->count;
    // The Knob FX area keeps chains of its own layout.
    const int other = knobfx_model_count(self);
    return other >= 0 ? (uint64_t)other : 0;
}

void mixer_build() {
    // The Out 1/2 master with its program type and flag as the host's builder passes them (the
    // last four arguments on the stack), then one bus program.
    hs_site_ret_out12((uint64_t)&g_programs[0], 1, 2, 3, 4, 5, 6, 7, 8, 9, 5, 1);
    hs_site_mp_bus((uint64_t)&g_programs[1], 1, 2, 3, 4, 5, 6, 7, 8, 9, 6, 0);
    hs_record("mixer: master slots=%lu bus slots=%lu", (unsigned long)g_programs[0].inserts->count,
              (unsigned long)g_programs[1].inserts->count);
}
