#pragma once
#include "core/api.h"

// Not in this build yet: callers skip them while they are null.
ZOV_WEAK void midiout_init(uint64_t base);
ZOV_WEAK void midiout_sync();
ZOV_WEAK uint64_t midiout_rec_close(uint64_t a, uint64_t b, uint64_t c, int note, uint64_t (*close)(uint64_t, uint64_t, uint64_t, uint64_t));
ZOV_WEAK int midiout_track_ch(uint64_t track);
