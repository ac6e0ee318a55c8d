// The host's live objects, in anonymous memory, for the object finder.
#pragma once
#include <cstdint>

void objects_create();
// The pad (0-15) whose LED object this is, or -1.
int objects_pad_of_led(uint64_t led);
// Shows or hides a stock screen by its name ("midicfg", "fsel", "riruve"): the visible bit of its screen word.
int objects_show(const char* name, int visible);
// The Riruve screen object.
uint64_t objects_riruve_screen();
// Whether this is the pad-bank controls object.
int objects_is_pad_controls(uint64_t object);
// The AutomationParameterSetter object the finder knows.
uint64_t objects_setter();
// The DO50KnobFxInserts object the finder knows (its effect table at +0x180..+0x188).
uint64_t objects_knobfx();
