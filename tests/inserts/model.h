// A small host mixer model for the insert tests: programs with chains of effects, the host's
// insert calls and set-parameter command as thunks in a fake image, and the command target.
#pragma once
#include "fakehost.h"

#include <cstdint>
#include <string>
#include <vector>

struct feffect {
    uint64_t vt;
    uint32_t uid;
    int count;
    float params[16];
    char name[24];
    uint64_t processor; // +208 in the host's layout is kept by the tests that need it
};

struct fchain {
    uint8_t head[80];
    uint8_t flags;
    uint8_t pad[7];
    int count;
    feffect* fx[8];
    int enabled[8];
};

struct fprogram {
    uint64_t vt;
    uint8_t body[2432];
    fchain* chain; // +2440
};
static_assert(__builtin_offsetof(fprogram, chain) == 2440, "chain at +2440");

struct fcmd {
    uint64_t target, object;
    uint32_t pad, id;
    float value;
};

struct fmodel {
    fake_host h;
    std::vector<fcmd> cmds;
    int releases = 0;
    bool loads_work = true;
    // The setter, the command target, its X and project.
    alignas(16) uint8_t setter[64];
    alignas(16) uint8_t target[128];
    alignas(16) uint8_t x[256];
    alignas(16) uint8_t project[4800];
};

fmodel& model();
// Fresh model: hooks the host calls, a valid setter and target, a clear command list.
void model_reset();
feffect* model_effect(uint32_t uid, int count, const char* name);
void model_program(fprogram& p, fchain& c, int count, bool drum = true);
// Host effect id of a uid in this model (1-based place in its plug-in list), 0 unknown.
uint32_t model_effect_id(uint64_t base, uint32_t uid);
std::string model_cmds();
