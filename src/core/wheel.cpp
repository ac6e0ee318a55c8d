/*
 * Sign-extends the low seven bits: 1 stays 1, 127 becomes -1.
 */
#include "core/wheel.h"

int zov_wheel_delta(uint32_t value) {
    const int v = (int)(value & 0x7f);
    return v < 64 ? v : v - 128;
}
