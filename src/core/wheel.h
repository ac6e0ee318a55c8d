// The data wheel's relative value, decoded in one place for every module.
#pragma once
#include "core/api.h"

// Steps of one wheel message: values 0-63 turn one way (+v), 64-127 the other (v - 128).
ZOV_API int zov_wheel_delta(uint32_t value);
