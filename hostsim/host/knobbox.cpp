// The host's knob boxes: a screen draws each box's label through one call site with the knob's
// parameter object in register 20; the parameter holds its label as a host string at +8 and
// gives its value text through the method at vtable +384 (fed by the value-argument function);
// the drawing context's object gives the font through the method at vtable +224; the measure
// function says how wide a text is in that font (6 pixels a character here).
#include "host/knobbox.h"

#include "host/hoststring.h"
#include "host/record.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {


constexpr uint64_t k_font = 0xf0f0;

struct param {
    const uint64_t* vt;
    host_string label;
    char value[64];
};

host_string value_text(uint64_t p, uint64_t arg);
uint64_t font_of(uint64_t) { return k_font; }

uint64_t g_param_vt[64];
uint64_t g_context_vt[64];
struct {
    const uint64_t* vt;
} g_context_object{g_context_vt};
struct {
    uint64_t zero;
    void* object;
} g_context{0, &g_context_object};

host_string value_text(uint64_t p, uint64_t arg) {
    const param* pr = reinterpret_cast<const param*>(p);
    host_string s{};
    s.text = strdup(pr->value);
    s.len = strlen(pr->value);
    hs_record("knobbox value text \"%s\" arg=0x%lx", pr->value, (unsigned long)arg);
    return s;
}

} // namespace

extern "C" {
uint64_t hs_site_knobval(uint64_t ctx, const host_string* label, uint64_t x, uint64_t y,
                         uint64_t width, uint64_t e, uint64_t flags, uint64_t g, float f);

uint64_t hs_stock_knobval_text(uint64_t p) { return p ^ 0x5a5a; }

float hs_stock_knobval_measure(uint64_t font, const host_string* s) {
    if (font != k_font || !s || !s->text) return 1000.0f;
    return 6.0f * (float)strlen(s->text);
}

uint64_t hs_stock_knobval_draw(uint64_t ctx, const host_string* label, uint64_t x, uint64_t y,
                               uint64_t width, uint64_t, uint64_t flags, uint64_t, float f) {
    hs_record("knobbox draw \"%s\" x=%lu y=%lu width=%lu flags=0x%lx f=%.1f ctx=%s",
              label && label->text ? label->text : "", (unsigned long)x, (unsigned long)y,
              (unsigned long)width, (unsigned long)flags, (double)f,
              ctx == (uint64_t)&g_context ? "ok" : "other");
    return 1;
}
}

// The screen's call of the knob-box draw, with the parameter object in register 20 as the host
// holds it there.
void knobbox_draw(const char* label, const char* value, unsigned width) {
    g_param_vt[384 / 8] = (uint64_t)&value_text;
    g_context_vt[224 / 8] = (uint64_t)&font_of;
    static param p;
    free(p.label.text);
    p.vt = g_param_vt;
    p.label.text = strdup(label);
    p.label.len = strlen(label);
    snprintf(p.value, sizeof p.value, "%s", value);
    register uint64_t x0 asm("x0") = (uint64_t)&g_context;
    register uint64_t x1 asm("x1") = (uint64_t)&p.label;
    register uint64_t x2 asm("x2") = 12;
    register uint64_t x3 asm("x3") = 200;
    register uint64_t x4 asm("x4") = width;
    register uint64_t x5 asm("x5") = 5;
    register uint64_t x6 asm("x6") = 0x31;
    register uint64_t x7 asm("x7") = 7;
    register float s0 asm("s0") = 1.5f;
    register uint64_t x16 asm("x16") = (uint64_t)&hs_site_knobval;
    register uint64_t x17 asm("x17") = (uint64_t)&p;
    asm volatile("str x20, [sp, #-16]!\n\t"
                 "mov x20, x17\n\t"
                 "blr x16\n\t"
                 "ldr x20, [sp], #16"
                 : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3), "+r"(x4), "+r"(x5), "+r"(x6),
                   "+r"(x7), "+w"(s0), "+r"(x16), "+r"(x17)
                 :
                 : "x8", "x9", "x10", "x11", "x12", "x13", "x14", "x15", "x18", "x30", "v1", "v2",
                   "v3", "v4", "v5", "v6", "v7", "v16", "v17", "v18", "v19", "v20", "v21", "v22",
                   "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31", "memory", "cc");
    hs_record("knobbox \"%s\" \"%s\" width=%u result=%lu", label, value, width, (unsigned long)x0);
}
