// The host's Pad FX screen and its per-pad performance effects.
#pragma once

// padfx press|release|pressure PAD [VALUE], padfx leave, padfx process: the host's handler
// functions (process: 33 audio blocks of the Pad FX process).
void padfx_line(const char* what, int pad, float value);
