// Button LEDs and pad colours on the control surface: the raw-MIDI interposer remembers what
// the host sent, scales pad colours to the brightness setting and can swap the RIRUVE and SEQ
// button LEDs.
#pragma once
#include "core/api.h"

#include <alsa/asoundlib.h>

using rawmidi_write_fn = ssize_t (*)(snd_rawmidi_t*, const void*, size_t);
using rawmidi_close_fn = int (*)(snd_rawmidi_t*);

ZOV_API ssize_t snd_rawmidi_write(snd_rawmidi_t* handle, const void* bytes, size_t length);
// The surface's handle closed: forgets it and the stock values it carried, then closes it.
ZOV_API int snd_rawmidi_close(snd_rawmidi_t* handle);
// Resolves the next snd_rawmidi_write and snd_rawmidi_close; start-up calls it before anything
// else.
ZOV_WEAK void rawmidi_next_init();

ZOV_WEAK void btnled_init();
// 1 swaps the RIRUVE and SEQ button LEDs, 0 gives them back.
ZOV_API void btnled_override(int on);
// Whether the RIRUVE and SEQ LEDs are swapped now (the last override).
ZOV_API int btnled_swapped();
// Sends every remembered pad colour again at the current brightness.
ZOV_API void btnled_pad_refresh();
// Calls cb (offset of the controller byte, controller, value, user) for every controller 06 or
// 07 on channel 1 in the stream; gives their number.
ZOV_API int btnled_scan(const uint8_t* bytes, size_t length,
                        void (*cb)(size_t offset, int controller, int value, void* user),
                        void* user);
// A colour component at a brightness percentage: never 0 unless it was 0.
ZOV_API int btnled_scale(int component, int percent);

// Tests: the function the interposer forwards to (returns the previous one).
rawmidi_write_fn btnled_next_swap(rawmidi_write_fn fn);
// Tests: the close the interposer forwards to (returns the previous one).
rawmidi_close_fn btnled_next_close_swap(rawmidi_close_fn fn);
// Tests: the function found now (null when none), and back to "not looked up yet".
rawmidi_write_fn btnled_next();
void rawmidi_next_forget_for_test();
// Tests: the surface handle and the remembered stock values, as after btnled_init.
void btnled_reset_for_test();
struct btnled_stock {
    int riruve, seq;
    int pad[17][3];
};
btnled_stock btnled_stock_values();
