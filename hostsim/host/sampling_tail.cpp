// The Riruve screen's B1 row and waveform for the Tail page: three stock B1 labels, the page
// word, the waveform widget with its drawing area, and a selected pad whose first layer has a
// sample and play settings (Tail Start and Tail Length, the region); the host's page switch, the
// play-settings getter and the label list functions acting on them.
#include "host/bytes.h"
#include "host/lines.h"
#include "host/objects.h"
#include "host/record.h"
#include "host/shared_stock.h"

#include <cstdio>
#include <cstring>
#include <sys/mman.h>

extern "C" uint64_t hs_site_tail_b1(uint64_t owner, uint64_t page);

namespace {

// Riruve screen, widgets, instrument, layer, sample, play settings, as the host keeps them.
constexpr size_t sm_texts = 920, sm_count = 932, sm_page = 936, sm_widget = 400, sm_wave = 9384;
constexpr size_t wave_inner = 736, inner_area = 272;
constexpr size_t w_parent = 24, w_x = 32, w_y = 36, w_w = 40, w_h = 44;
constexpr size_t instr_layers = 8936, layer_size = 2864, layer_sample = 1192, sample_data = 304;
constexpr size_t ps_region_start = 120, ps_region_end = 208, ps_length = 736, ps_start = 824;
constexpr size_t ctx_program = 0xb8, ctx_pad = 0x5f8, program_pads = 0x2808;

uint8_t* g_mem;
size_t g_used;
uint8_t* g_layer;
uint8_t* g_settings;
char g_label[3][16] = {"Trim", "Pitch", "Env"};

uint8_t* take(size_t n) {
    constexpr size_t k_size = 1 << 20;
    if (!g_mem) {
        void* m = mmap(nullptr, k_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return nullptr;
        g_mem = static_cast<uint8_t*>(m);
    }
    const size_t need = (n + 63) & ~size_t{63};
    if (g_used + need > k_size) return nullptr;
    uint8_t* p = g_mem + g_used;
    g_used += need;
    return p;
}
uint64_t u(const void* p) { return reinterpret_cast<uint64_t>(p); }
uint8_t* widget(uint8_t* parent, int x, int y, int w, int h) {
    uint8_t* o = take(64);
    if (!o) return nullptr;
    put(o, w_parent, u(parent));
    put32(o, w_x, (uint32_t)x);
    put32(o, w_y, (uint32_t)y);
    put32(o, w_w, (uint32_t)w);
    put32(o, w_h, (uint32_t)h);
    return o;
}

// tail START LENGTH: pad A01 selected, its layer's Tail Start and Length, one second of sample
// at 48 kHz; the B1 row with three stock labels; the waveform's area at x 20, y 90, 280 x 100.
int tail_line(char* line, int) {
    float start = 0, length = 0;
    uint8_t* s = objects_riruve_screen();
    uint8_t* setter = objects_setter();
    if (sscanf(line, "tail %f %f", &start, &length) != 2 || !s || !setter) return -1;
    uint8_t* program = take(0x2900);
    uint8_t* list = take(8);
    uint8_t* instr = take(0x2400);
    uint8_t* layers = take(layer_size);
    uint8_t* sample = take(0x140);
    uint8_t* data = take(16);
    uint8_t* ctx = take(0x600);
    uint8_t* texts = take(24);
    g_settings = take(0x340);
    if (!program || !list || !instr || !layers || !sample || !data || !ctx || !texts || !g_settings)
        return -1;
    g_layer = layers;
    put(program, program_pads, u(list));
    put(program, program_pads + 8, u(list) + 8);
    put(list, 0, u(instr));
    put(instr, instr_layers, u(layers));
    put(instr, instr_layers + 8, u(layers) + layer_size);
    put(layers, layer_sample, u(sample));
    put(sample, sample_data, u(data));
    put32(data, 4, 48000); // frames
    put32(data, 8, 48000); // rate
    putf(g_settings, ps_start, start);
    putf(g_settings, ps_length, length);
    put(g_settings, ps_region_start, 0);
    put(g_settings, ps_region_end, 48000);
    put(ctx, ctx_program, u(program));
    put32(ctx, ctx_pad, 0);
    put(setter, 24, u(ctx));
    for (int i = 0; i < 3; i++) put(texts, 8 * (size_t)i, u(g_label[i]));
    put(s, sm_texts, u(texts));
    put32(s, sm_count, 3);
    uint8_t* parent = widget(nullptr, 10, 80, 300, 120);
    uint8_t* wave = widget(parent, 4, 0, 290, 110);
    uint8_t* inner = take(300);
    uint8_t* area = widget(parent, 10, 10, 280, 100);
    uint8_t* labels = take(64);
    if (!parent || !wave || !inner || !area || !labels) return -1;
    put(wave, wave_inner, u(inner));
    put(inner, inner_area, u(area));
    put(s, sm_wave, u(wave));
    put(s, sm_widget, u(labels));
    objects_set_shown(s, true);
    hs_record("tail pad start=%.3f length=%.3f", (double)start, (double)length);
    return 0;
}
HS_LINE("tail", tail_line);

// tailpage N: B1 pushed to page N; the host shows that page.
int page_line(char* line, int) {
    int page = 0;
    uint8_t* s = objects_riruve_screen();
    if (sscanf(line, "tailpage %d", &page) != 1 || !s) return -1;
    uint8_t* owner = take(128);
    if (!owner) return -1;
    const uint64_t r = hs_site_tail_b1(u(owner), (uint64_t)page);
    __atomic_store_n(reinterpret_cast<int32_t*>(s + sm_page), page, __ATOMIC_RELEASE);
    hs_record("tail page %d", page);
    (void)r;
    return 0;
}
HS_LINE("tailpage", page_line);

// taillabels N: the host builds its B1 row again with N labels.
int labels_line(char* line, int) {
    int n = 0;
    uint8_t* s = objects_riruve_screen();
    if (sscanf(line, "taillabels %d", &n) != 1 || !s) return -1;
    __atomic_store_n(reinterpret_cast<int32_t*>(s + sm_count), n, __ATOMIC_RELEASE);
    return 0;
}
HS_LINE("taillabels", labels_line);

struct text_span {
    const char* const* texts;
    uint64_t count;
};

} // namespace

extern "C" uint64_t hs_stock_tail_b1(uint64_t, uint64_t page) {
    hs_record("stock tail_b1 page=%lu", (unsigned long)page);
    return 0;
}

extern "C" uint64_t hs_stock_tail_settings(uint64_t layer) {
    return layer && layer == u(g_layer) ? u(g_settings) : sampling_resample_region(layer);
}

extern "C" uint64_t hs_stock_tail_labels_make(uint64_t* out, const text_span* span) {
    char line[128] = {};
    size_t n = 0;
    for (uint64_t i = 0; span && i < span->count && i < 8; i++)
        n += (size_t)snprintf(line + n, sizeof line - n, "%s%s", i ? "|" : "",
                              span->texts[i] ? span->texts[i] : "");
    hs_record("stock tail_labels_make %s", line);
    if (out) out[0] = span ? span->count : 0;
    return 0;
}

extern "C" uint64_t hs_stock_tail_labels_set(uint64_t, const uint64_t* list) {
    uint8_t* s = objects_riruve_screen();
    hs_record("stock tail_labels_set count=%lu", (unsigned long)(list ? list[0] : 0));
    if (s && list)
        __atomic_store_n(reinterpret_cast<int32_t*>(s + sm_count), (int32_t)list[0],
                         __ATOMIC_RELEASE);
    return 0;
}
