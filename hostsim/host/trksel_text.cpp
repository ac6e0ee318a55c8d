// The Riruve screen's label update and its widgets' text drawing. The label update builds the pad
// label string of its current pad through its call of the pad label writer (the call site the
// selection label redirects). A widget paints its text through one draw-text call with the widget
// in register 19 and the font scale in s0; the painter's canvas (+8) gives the font through its
// vtable's +224, which the knob boxes' measure function knows (6 pixels a character). A Song row
// is drawn through a call whose first argument holds a second text (+0), the row's label (+8)
// and the row's sequence (+80; its name's host string at +216, its index at +1152).
#include "host/hoststring.h"
#include "host/lines.h"
#include "host/objects.h"
#include "host/record.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {


constexpr uint64_t k_font = 0xf0f0; // the font the measure function knows

uint64_t font_of(uint64_t) { return k_font; }
uint64_t g_canvas_vt[64];
struct {
    const uint64_t* vt;
} g_canvas{g_canvas_vt};
struct {
    uint64_t zero;
    void* canvas;
} g_painter{0, &g_canvas};

} // namespace

extern "C" {
uint64_t hs_site_trksel_label(host_string* dst, uint64_t pad);
uint64_t hs_site_trksel_paint(uint64_t painter, const host_string* s, uint64_t position,
                              uint64_t size, uint64_t align, uint64_t clip, float scale);
uint64_t hs_site_trksel_song(uint64_t row);

struct song_row {
    host_string* other;
    host_string* label;
    uint8_t pad[64];
    uint64_t sequence;
};

uint64_t hs_stock_trksel_songfn(const song_row* r) {
    hs_record("song row \"%s\" other \"%s\"", r->label->text ? r->label->text : "",
              r->other->text ? r->other->text : "(none)");
    return 0;
}

// The stock writer: the bank letter and the pad's number.
uint64_t hs_stock_pad_name_writer(host_string* dst, uint64_t pad) {
    char text[8];
    const unsigned p = (unsigned)pad & 0x7f;
    snprintf(text, sizeof text, "%c%02u", 'A' + (p / 16) % 8, p % 16 + 1);
    dst->text = strdup(text);
    dst->len = strlen(text);
    return 0;
}

uint64_t hs_stock_trksel_labelupd(uint64_t screen) {
    host_string s{};
    hs_site_trksel_label(&s, 20);
    hs_record("riruve label \"%s\" screen=%s", s.text ? s.text : "", screen ? "ok" : "none");
    free(s.text);
    return 0;
}

uint64_t hs_stock_trksel_draw(uint64_t painter, const host_string* s, uint64_t position,
                              uint64_t size, uint64_t align, uint64_t clip, float scale) {
    hs_record("widget draw \"%s\" x=%d y=%d width=%d height=%d align=0x%x clip=%u scale=%.3f%s",
              s && s->text ? s->text : "", (int32_t)position, (int32_t)(position >> 32),
              (int32_t)size, (int32_t)(size >> 32), (unsigned)align, (unsigned)clip,
              (double)scale, painter == (uint64_t)&g_painter ? "" : " painter=other");
    return 1;
}

uint64_t hs_stock_trksel_style(uint64_t, uint64_t role) {
    return role == 0x1000281 ? 0xff203040 : 0;
}

uint64_t hs_stock_trksel_pen(uint64_t, uint64_t argb) {
    hs_record("widget pen %08x", (unsigned)argb);
    return 0;
}
}

namespace {

// One widget's paint: its draw-text call with the widget in x19 and the scale in s0.
void paint(uint64_t widget, const char* text, unsigned width, unsigned clip) {
    g_canvas_vt[224 / 8] = (uint64_t)&font_of;
    host_string s{};
    s.text = strdup(text);
    s.len = strlen(text);
    register uint64_t x0 asm("x0") = (uint64_t)&g_painter;
    register uint64_t x1 asm("x1") = (uint64_t)&s;
    register uint64_t x2 asm("x2") = 40 | (uint64_t)5 << 32;
    register uint64_t x3 asm("x3") = width | (uint64_t)20 << 32;
    register uint64_t x4 asm("x4") = 0x81;
    register uint64_t x5 asm("x5") = clip;
    register float s0 asm("s0") = 0.875f;
    register uint64_t x16 asm("x16") = (uint64_t)&hs_site_trksel_paint;
    register uint64_t x17 asm("x17") = widget;
    asm volatile("str x19, [sp, #-16]!\n\t"
                 "mov x19, x17\n\t"
                 "blr x16\n\t"
                 "ldr x19, [sp], #16"
                 : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3), "+r"(x4), "+r"(x5), "+w"(s0),
                   "+r"(x16), "+r"(x17)
                 :
                 : "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13", "x14", "x15", "x18",
                   "x30", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v16", "v17", "v18", "v19",
                   "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30",
                   "v31", "memory", "cc");
    free(s.text);
}

// rpaint label|name|other WIDTH CLIP TEXT: a widget of the Riruve screen (its label at +4752, its
// name field at +5176, or a widget of no known place) paints TEXT in a box WIDTH wide.
int rpaint_line(char* line, int lineno) {
    char which[16];
    unsigned width, clip;
    int at = 0;
    if (sscanf(line, "%*s %15s %u %u %n", which, &width, &clip, &at) != 3 || !at) {
        hs_record("scenario: line %d: rpaint label|name|other WIDTH CLIP TEXT", lineno);
        return -1;
    }
    const uint64_t screen = (uint64_t)objects_riruve_screen();
    const uint64_t widget = !strcmp(which, "label")  ? screen + 4752
                            : !strcmp(which, "name") ? screen + 5176
                                                     : screen + 64;
    paint(widget, line + at, width, clip);
    hs_record("widget painted %s", which);
    return 0;
}
HS_LINE("rpaint", rpaint_line);

// songrow LABEL INDEX [NAME]: a Song row labelled LABEL for the sequence of that index and name.
int songrow_line(char* line, int lineno) {
    char label[16];
    int index, at = 0;
    if (sscanf(line, "%*s %15s %d %n", label, &index, &at) != 2) {
        hs_record("scenario: line %d: songrow LABEL INDEX [NAME]", lineno);
        return -1;
    }
    static uint8_t sequence[1200];
    static char name[64];
    snprintf(name, sizeof name, "%s", at ? line + at : "");
    host_string seq_name{name, strlen(name), {}};
    memcpy(sequence + 216, &seq_name, sizeof seq_name);
    memcpy(sequence + 1152, &index, 4);
    host_string other{strdup("1:1"), 3, {}}, text{strdup(label), strlen(label), {}};
    song_row r{&other, &text, {}, (uint64_t)sequence};
    hs_site_trksel_song((uint64_t)&r);
    free(other.text);
    free(text.text);
    return 0;
}
HS_LINE("songrow", songrow_line);

} // namespace
