// Glyphs per second at the dialog's text size, from the font in a fake host image.
#include "fakehost.h"
#include "screen/text.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <vector>

namespace {
bool open_font() {
    static int done = 0;
    if (done) return done > 0;
    done = -1;
    // The host links FreeType; here it is loaded into the process the same way.
    if (!dlopen("libfreetype.so.6", RTLD_NOW | RTLD_GLOBAL)) return false;
    std::ifstream f("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string font = ss.str();
    static fake_host host = fakehost_create();
    memcpy(reinterpret_cast<void*>(host.base + k_font_offset), font.data(), font.size());
    if (text_init(host.base) != 0) return false;
    done = 1;
    return true;
}

void BM_GlyphsAtDialogSize(benchmark::State& st) {
    if (!open_font()) {
        st.SkipWithError("no font");
        return;
    }
    std::vector<uint32_t> buf(320 * 236, 0);
    const char* line = "Erase Pad A01? The pad loses";
    const size_t n = strlen(line);
    for (auto _ : st) benchmark::DoNotOptimize(text_draw(buf.data(), 320, 236, 31, 125, line, 0xffffff, 1056));
    st.SetItemsProcessed((int64_t)(st.iterations() * n));
}
BENCHMARK(BM_GlyphsAtDialogSize);
} // namespace
