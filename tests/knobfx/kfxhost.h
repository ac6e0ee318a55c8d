// A small host mixer for the Knob FX tests: insert chains, effects with a uid and parameters,
// the Knob FX object with its table, the mixer model with the Out 1/2 master and submixes, and
// the host functions laid as thunks at their offsets. Host callers that the wraps recognise are
// reached from their return place: on AArch64 through a real call from the fake image.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "fakehost.h"

struct fchain {
    uint64_t fx[8];
    uint32_t en[8];
    uint32_t count;
};

struct feffect {
    uint64_t vt;
    uint32_t uid;
    int32_t nparams;
    float params[80];
    uint8_t body[0x400];
};

struct fchannel {
    uint64_t vt;
    uint8_t pad[0x988 - 8];
    uint64_t chain;
};

struct kfx_world {
    fchain master_chain{}, sub_chain[8]{};
    fchannel master{}, sub[8]{};
    uint64_t model[0x140 / 8]{};
    uint64_t model_vt[0x100 / 8]{};
    uint64_t master_vec[1]{};
    uint64_t sub_vec[10]{};
    uint8_t kfx[0x200]{};
    std::vector<uint8_t> table; // 344-byte rows
    std::vector<std::string> calls;
    int fail_loads = 0; // the next n effect loads load nothing
    // The host's pad selection writes into the mask it is given, as it may: "mask XX" records
    // its first byte as the host found it.
    bool padsel_writes = false;
};

// The one image of the binary, with every thunk and the hooks placed (or attached natively).
const fake_host& kh_host();
// A fresh world: a master of `slots` slots, `subs` submixes, a table of `rows` rows whose uids
// are given (others 0x52300000 + row), the side file on and empty, the placement reset.
kfx_world& kh_world(int slots = 8, int subs = 2, int rows = 28);
uint64_t kh_knobfx();
uint64_t kh_mchain();
uint64_t kh_schain(int i);
// A new effect of this uid with n parameters p[i] = i + 0.5.
uint64_t kh_effect(uint32_t uid, int n = 4);
void kh_put(fchain& c, int slot, uint64_t fx, int en = 1);
uint32_t kh_row_uid(int row);
void kh_set_row_uid(int row, uint32_t uid);
// Calls a wrapped host function as a host caller whose return place is ret_off.
uint64_t kh_call_from(uint64_t ret_off, uint64_t fn_off, uint64_t a0 = 0, uint64_t a1 = 0,
                      uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0,
                      uint64_t a6 = 0);

// A drum track of the loaded project (the drum-track list the sync and the route writers read):
// a drum program of `pads` pads, the first `on_submix1` routed to Submix 1 (1, 0), the others to
// their track (0, 0).
uint64_t kh_drum_track(int pads, int on_submix1);
uint64_t kh_drum_program(uint64_t track);
uint64_t kh_pad(uint64_t track, int pad);
