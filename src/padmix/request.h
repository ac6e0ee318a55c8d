// A request from the input path to a UI-thread job, published as one word so that the job never
// takes the fields of two different requests: extra (8 bits), kind (8, signed), number (16,
// signed) and value (32, signed).
#pragma once
#include <atomic>
#include <cstdint>

inline uint64_t req_pack(int extra, int kind, int number, int value) {
    return (uint64_t)(uint8_t)extra << 56 | (uint64_t)(uint8_t)kind << 48 |
           (uint64_t)(uint16_t)number << 32 | (uint32_t)value;
}
inline int req_extra(uint64_t w) {
    return (int)(uint8_t)(w >> 56);
}
inline int req_kind(uint64_t w) {
    return (int)(int8_t)(uint8_t)(w >> 48);
}
inline int req_number(uint64_t w) {
    return (int)(int16_t)(uint16_t)(w >> 32);
}
inline int req_value(uint64_t w) {
    return (int)(int32_t)(uint32_t)w;
}

// Adds steps to the request when it is for the same kind and number, else starts it afresh.
inline void req_add(std::atomic<uint64_t>& r, int kind, int number, int steps) {
    uint64_t old = r.load();
    for (;;) {
        const bool same = req_kind(old) == kind && req_number(old) == number;
        const uint64_t now = req_pack(0, kind, number, same ? req_value(old) + steps : steps);
        if (r.compare_exchange_weak(old, now))
            return;
    }
}
// Takes the summed steps, leaving kind and number with a sum of 0.
inline uint64_t req_take(std::atomic<uint64_t>& r) {
    uint64_t old = r.load();
    while (!r.compare_exchange_weak(old, req_pack(0, req_kind(old), req_number(old), 0))) {
    }
    return old;
}
