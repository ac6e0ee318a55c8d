// Input monitoring's host objects as the monitor follows them: the gate object M, the input
// source's owner W (source word at +0x24), the main volume X (+4), the speaker rule E with its
// chain E+0x148 -> A, A+0x5e0 -> B to the route word.
#pragma once
#include <cstdint>
#include <cstring>

struct inmon_objects {
    alignas(16) uint8_t m[0x200] = {};
    alignas(16) uint8_t w[0x100] = {};
    alignas(16) uint8_t x[0x10] = {};
    alignas(16) uint8_t e[0x200] = {};
    alignas(16) uint8_t a[0x600] = {};
    alignas(16) uint8_t b[0x100] = {};
    explicit inmon_objects(float vol = 1.0f) {
        const uint64_t pa = (uint64_t)a, pb = (uint64_t)b;
        memcpy(e + 0x148, &pa, 8);
        memcpy(a + 0x5e0, &pb, 8);
        volume(vol);
    }
    void volume(float v) { memcpy(x + 4, &v, 4); }
    void source(int32_t s) { memcpy(w + 0x24, &s, 4); }
};
