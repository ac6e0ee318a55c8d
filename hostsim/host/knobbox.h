// The host's knob boxes: one box drawn the way the host's screens draw it.
#pragma once

// knobbox LABEL VALUE WIDTH: a knob box of that width for a parameter with that label and value.
void knobbox_draw(const char* label, const char* value, unsigned width);
