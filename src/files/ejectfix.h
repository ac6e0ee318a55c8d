// After the host's eject step: the stock folders it leaves in an unmounted mount point go.
#pragma once
#include "core/api.h"

namespace ejectfix_off {
constexpr uint64_t eject = 0x14feb50;
}

ZOV_WEAK void ejectfix_init(uint64_t base);
// The wrap "ejectfix": the stock eject step with all its arguments, then the clean-up.
ZOV_API uint64_t ejectfix_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                               uint64_t a5, uint64_t a6, uint64_t a7);
// The clean-up alone: every empty mount point left under the media folder.
void ejectfix_clean();

// Tests: the stock eject step the wrap calls.
void ejectfix_set_stock_for_test(void* stock);
