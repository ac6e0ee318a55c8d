// Shared by the effect-module tests: one fake host image, a call log the host's functions write
// to, and plain memory for host objects.
#pragma once
#include "fakehost.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

const fake_host& fx_host();

// What the fake host functions were called with, in order: "name(a,b)".
std::vector<std::string>& calls();
std::string calls_text();
void note_call(const std::string& s);

// Zeroed host memory that stays put for the test (pointers into it are well above 0x10000).
struct mem {
    std::vector<uint8_t> bytes;
    explicit mem(size_t n) : bytes(n + 16, 0) {}
    uint64_t at(uint64_t off = 0) {
        uint64_t a = (uint64_t)bytes.data();
        a = (a + 15) & ~(uint64_t)15;
        return a + off;
    }
    template <typename T> void put(uint64_t off, T v) { memcpy((void*)at(off), &v, sizeof v); }
    template <typename T> T get(uint64_t off) {
        T v;
        memcpy(&v, (const void*)at(off), sizeof v);
        return v;
    }
};
