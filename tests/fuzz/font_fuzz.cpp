// The font as the host image holds it: the input is laid at the font's offset so that it ends
// where a readable mapping ends and a no-access page follows (a gap between an image's
// segments), then opened, measured and drawn. Reading past the input faults at once.
#include "fuzz.h"
#include "screen/text.h"

#include <cstring>
#include <ft2build.h>
#include <sys/mman.h>
#include <unistd.h>
#include FT_FREETYPE_H

// The library finds FreeType in the process, as the host provides it on the device.
FT_Error (*volatile g_keep_freetype)(FT_Library*) = FT_Init_FreeType;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_root();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t span = (size + page - 1) / page * page + page;
    uint8_t* region = static_cast<uint8_t*>(
        mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    FUZZ_CHECK(region != MAP_FAILED, "no memory for the image");
    // [region, region + span): readable, the input at its very end; then one page of no access.
    mprotect(region + span, page, PROT_NONE);
    uint8_t* font = region + span - size;
    memcpy(font, data, size);
    const uint64_t base = (uint64_t)font - k_font_offset;

    text_reset_for_test();
    if (text_init(base) == 0) {
        static const char* const k_texts[] = {"A", "Cancel", "\x01\x7f\xff AAA"};
        uint32_t pixels[64 * 24];
        for (const char* t : k_texts)
            for (int sz : {k_size_list, k_size_path}) {
                (void)text_width(t, sz);
                memset(pixels, 0, sizeof pixels);
                text_draw(pixels, 64, 24, 2, 18, t, 0xffffff, sz);
            }
    }
    text_reset_for_test();
    munmap(region, span + page);
    return 0;
}
