// The host's message popup as the library's popup call finds it: a popup host at the Riruve
// screen's +256, its mutex at +56, and its lookup of the popup manager by key.
#pragma once
#include <cstdint>

// Lays the popup host on the Riruve screen.
void popup_attach(uint8_t* riruve_screen);
