// The channel mixer (view 1) and the pad mixer (view 2): input, selection and drawing.
#pragma once
#include "core/api.h"

// screen state: 0 nothing over Pad Mix, 1 Note Repeat over it, 2 Knob FX over it.
ZOV_WEAK int mixview_note(int view, int note, int shift, int state);
ZOV_WEAK int mixview_cc(int view, int cc, int value, int shift, int state);
ZOV_WEAK void mixview_padhit(int pad);
ZOV_WEAK void mixview_frame(int view, int state, const char* b1_label, int shift, int first,
                            int* shown26, int* shown27, int* shown28);
ZOV_WEAK void mixview_hide();
