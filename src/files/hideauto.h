// The "autorun" folder at the root of each removable drive, hidden from the host's browsers.
#pragma once
#include "core/api.h"

namespace hideauto_off {
constexpr uint64_t filter = 0x1daf940;
}

ZOV_WEAK void hideauto_init(uint64_t base);
// The wrap "hideauto": 0 hides the entry, else the stock filter's bit 0.
ZOV_API uint64_t hideauto_hook(uint64_t value, uint64_t path_ref);
// 1 when the path is /media/<drive>/autorun (any case).
int hideauto_is_autorun(const char* path);

void hideauto_set_stock_for_test(void* stock);
