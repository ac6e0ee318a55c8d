// The host's live objects, in anonymous memory, for the object finder.
#pragma once
#include <cstdint>

void objects_create();
// The pad (0-15) whose LED object this is, or -1.
int objects_pad_of_led(uint64_t led);
// Shows or hides a stock screen by its name ("midicfg", "fsel", "riruve", "saveload",
// "question"): the visible bit of its screen word.
int objects_show(const char* name, int visible);
// A stock screen shown or hidden, and whether it is shown: bit 1 of its word at +168, written
// with release order because the library reads it from another thread.
void objects_set_shown(uint8_t* screen, bool shown);
bool objects_shown(const uint8_t* screen);
// The live object of a class (by its vtable's image offset) last made, or null.
uint8_t* objects_find(uint64_t vtable);
// The Riruve screen object.
uint8_t* objects_riruve_screen();
// Whether this is the pad-bank controls object.
int objects_is_pad_controls(uint64_t object);
// The AutomationParameterSetter (its +32 is the host command target), the Sequencer and the
// PadBankControls object.
uint8_t* objects_setter();
uint64_t objects_sequencer();
uint64_t objects_pad_bank();
// The first of the other stock screens of this class (its vtable's image offset), or 0.
uint64_t objects_screen(uint64_t vtable);
// The StepEditController and the PadBankControls objects (the Step Edit model fills them).
uint8_t* objects_stepedit();
uint8_t* objects_padbank();
// The AutomationEraser (its writer at +40 and the object it erases in at +48).
uint8_t* objects_eraser();
// The DO50KnobFxInserts object the finder knows (its effect table at +0x180..+0x188).
uint64_t objects_knobfx();
// The Riruve Select browser's audition: "call" runs the host's audition function on its
// RiruveFileAudition object, "volume" records that object's volume (+272), "audio" and "folder"
// make the selected row an audio file or a folder. 0, or -1 for another word.
int objects_audition(const char* what);
// The host's pad-bank selection mode on or off on its controls object: the selection shown flag
// (+6864) set before the mode's function runs, or cleared after it.
void objects_bank_select(int on);
// The host relights Step Edit's pads (its Pad View LED function on the pad-LED object).
void objects_stepled();
