// Glyphs per second at the dialog's text size, from the font in a fake host image.
#include "fakehost.h"
#include "font_host.h"
#include "screen/text.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

namespace {
bool open_font() {
    // The host links FreeType; the font set-up loads it into the process the same way.
    static const bool ok = [] {
        static fake_host host = fakehost_create();
        return font_lay(host.base);
    }();
    return ok;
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
