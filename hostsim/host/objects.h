// The host's live objects, in anonymous memory, for the object finder.
#pragma once
#include <cstdint>

void objects_create();
// The pad (0-15) whose LED object this is, or -1.
int objects_pad_of_led(uint64_t led);
// Shows or hides a stock screen by its name ("midicfg", "fsel"): the visible bit of its screen word.
int objects_show(const char* name, int visible);
// Whether this is the pad-bank controls object.
int objects_is_pad_controls(uint64_t object);
// The StepEditController (null before objects_create).
uint8_t* objects_stepedit();
