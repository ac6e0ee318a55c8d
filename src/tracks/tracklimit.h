// Track limit patches: seven host instruction words that let more tracks take part in project
// load, a command path and Half/Double Seq.
#pragma once
#include "core/api.h"

struct tracklimit_word {
    const char* name;
    uint64_t off;
    uint32_t stock;
    uint32_t word;
};
constexpr int k_tracklimit_words = 7;
extern "C" __attribute__((visibility("default"))) const tracklimit_word
    tracklimit_table[k_tracklimit_words];

ZOV_WEAK void tracklimit_init(uint64_t base);
