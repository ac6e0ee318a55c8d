// Text from the host's embedded TrueType font, and the widgets built on it.
#pragma once
#include "core/api.h"

constexpr uint64_t k_font_offset = 0x5B7AA80;
constexpr int k_size_list = 679, k_size_small = 704, k_size_caption = 768, k_size_path = 960;

struct knob_takeover;

ZOV_API int text_init(uint64_t base);
ZOV_API int text_draw(uint32_t* buffer, int w, int h, int x, int y, const char* text,
                      uint32_t colour, int size);
ZOV_API int text_width(const char* text, int size);
// Bytes of the character text begins with, as the renderer reads it (a well-formed UTF-8
// sequence, else one Latin-1 byte); 0 at the end.
ZOV_API int text_char_bytes(const char* text);
ZOV_API int text_toggle_b2(uint32_t* buffer, int w, int h, int ox, int oy, const char* label,
                           int on);
ZOV_API int text_toggle_b3(uint32_t* buffer, int w, int h, int ox, int oy, const char* label,
                           int on);
ZOV_API void text_knob(uint32_t* buffer, int w, int h, int oy, int column, const char* label,
                       const char* value, int bipolar, float level, uint32_t colour,
                       uint32_t value_colour);
ZOV_API void text_knob_info(uint32_t* buffer, int w, int h, int oy, int column, const char* label,
                            const char* value, int bipolar, float level, uint32_t colour,
                            uint32_t value_colour);
ZOV_API int text_knob_fits(const char* label, const char* value);
ZOV_API void text_knob_focus(uint32_t* buffer, int w, int h, int oy, int column, uint32_t outer,
                             uint32_t inner);
ZOV_API void text_knob_arrow(uint32_t* buffer, int w, int h, int oy, int column, uint32_t colour,
                             float distance);

// The font's length from its table directory, or 0 when it does not fit in avail bytes.
uint64_t text_font_length(const uint8_t* font, uint64_t avail);
// Tests: forget the face so the next text_init opens it again.
void text_reset_for_test();
