// Ask Before Erase Pad, ERASE in the host's Mute mode, and the two host mute flags switched on
// after start-up, loads and mute resets.
#pragma once
#include "core/api.h"

constexpr uint32_t k_mode_riruve = 0x20a7;
constexpr uint32_t k_mode_mute = 0x30f4;
constexpr uint32_t k_mode_overlay = 0x3080;

// The erase-pad chain's handlers (wraps: they call through the stock pointers of the chain).
ZOV_WEAK void mute_erasepad_hook(uint64_t object, uint32_t pad, float velocity);
ZOV_WEAK void mute_pad_hook(uint64_t object, uint32_t pad, float value);
ZOV_WEAK void mute_padspb_hook(uint64_t object, uint32_t pad, float value);
// The "mutereset"/"muteprog" entry handler: posts the flags job, lets stock run.
ZOV_WEAK int mute_reset_hook(uint64_t a0);

ZOV_WEAK int zov_clear_pad_block(int pad, int pressed, int released);
ZOV_API void clearpad_erase_job(void* data);
ZOV_API void clearpad_mute_erase_job(void* data);
ZOV_WEAK void mute_flags_job(void* data);
ZOV_WEAK void zov_mute_flags_loaded();

// Tests: the stock functions the three wraps call through; 0 clears the question state.
ZOV_API void clearpad_test_set(uint64_t erasepad_stock, uint64_t mutepad_stock,
                               uint64_t mutepadspb_stock);
