// The host's drum program as Pad Mix reaches it: program context, insert chains, effects.
#pragma once
#include <cstdint>

// The slot count of one of this model's insert chains; 0 for any other pointer.
int pmm_chain_count(uint64_t chain);
