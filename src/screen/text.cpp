// The text renderer: FreeType found in the process, the face opened from the host image.
#include "screen/text.h"

#include "core/paths.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include "core/lock.h"

namespace {
using init_fn = FT_Error (*)(FT_Library*);
using face_fn = FT_Error (*)(FT_Library, const FT_Byte*, FT_Long, FT_Long, FT_Face*);
using size_fn = FT_Error (*)(FT_Face, FT_F26Dot6, FT_F26Dot6, FT_UInt, FT_UInt);
using load_fn = FT_Error (*)(FT_Face, FT_ULong, FT_Int32);

pthread_mutex_t g_ft_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<FT_Face> g_face{nullptr};
FT_Library g_lib = nullptr;
size_fn g_set_size = nullptr;
load_fn g_load = nullptr;
int g_size = 0;

uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }
uint32_t be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Bytes from addr to the end of the contiguous readable mappings that hold it (0 when none
// does). A mapping without read access ends the span: an image's segments can have a no-access
// gap between them.
uint64_t mapped_after(uint64_t addr) {
    FILE* f = fopen(zov_path(ZOV_PATH_PROC_MAPS), "re");
    if (!f) return 0;
    char line[512];
    uint64_t end = 0;
    while (fgets(line, sizeof line, f)) {
        unsigned long lo = 0, hi = 0;
        char perms[8] = "";
        if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
        const bool readable = perms[0] == 'r';
        if (end) {
            if (lo != end || !readable) break;
            end = hi;
        } else if (addr >= lo && addr < hi) {
            if (!readable) break;
            end = hi;
        }
    }
    fclose(f);
    return end > addr ? end - addr : 0;
}

// The next character of a name: a well-formed UTF-8 sequence (the track modules cut names on
// its boundaries) as its code point, any other byte as its Latin-1 character, so names written
// in Latin-1 still read as before. Overlong forms, surrogates and code points past U+10FFFF are
// not well formed.
uint32_t next_char(const unsigned char*& p) {
    const unsigned char b = *p;
    int n = 0;
    uint32_t cp = 0, lo = 0x80, hi = 0xbf; // the range of the first continuation byte
    if (b >= 0xc2 && b <= 0xdf) {
        n = 1;
        cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
        n = 2;
        cp = b & 0x0f;
        if (b == 0xe0) lo = 0xa0;
        if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        n = 3;
        cp = b & 0x07;
        if (b == 0xf0) lo = 0x90;
        if (b == 0xf4) hi = 0x8f;
    }
    for (int i = 1; i <= n; i++) {
        const unsigned char c = p[i]; // a terminating zero ends the sequence as ill-formed
        if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xbf)) {
            n = 0;
            break;
        }
        cp = cp << 6 | (c & 0x3f);
    }
    if (n == 0) cp = b;
    p += n + 1;
    return cp;
}

// Sets the character size when it differs from the cached one; false when FreeType refused.
bool use_size(FT_Face face, int size) {
    if (size == g_size) return true;
    if (g_set_size(face, 0, size, 72, 72) != 0) return false;
    g_size = size;
    return true;
}
} // namespace

uint64_t text_font_length(const uint8_t* font, uint64_t avail) {
    if (avail < 12) return 0;
    uint64_t n = be16(font + 4);
    uint64_t len = 12 + 16 * n;
    if (len > avail) return 0;
    for (uint64_t i = 0; i < n; i++) {
        const uint8_t* rec = font + 12 + 16 * i;
        uint64_t end = (uint64_t)be32(rec + 8) + be32(rec + 12);
        if (end > avail) return 0;
        if (end > len) len = end;
    }
    return len;
}

int text_init(uint64_t base) {
    zov_guard g(g_ft_lock);
    if (g_face.load()) return 0;
    auto init = reinterpret_cast<init_fn>(dlsym(RTLD_DEFAULT, "FT_Init_FreeType"));
    auto open = reinterpret_cast<face_fn>(dlsym(RTLD_DEFAULT, "FT_New_Memory_Face"));
    auto set = reinterpret_cast<size_fn>(dlsym(RTLD_DEFAULT, "FT_Set_Char_Size"));
    auto load = reinterpret_cast<load_fn>(dlsym(RTLD_DEFAULT, "FT_Load_Char"));
    if (!init || !open || !set || !load) return -1;
    const uint64_t addr = base + k_font_offset;
    const uint64_t avail = base ? mapped_after(addr) : 0;
    const uint8_t* font = reinterpret_cast<const uint8_t*>(addr);
    if (avail < 4 || memcmp(font, "\x00\x01\x00\x00", 4) != 0) return -2;
    // The directory decides how much FreeType may read: it must end inside the host image.
    uint64_t len = text_font_length(font, avail);
    if (!len) return -5;
    if (!g_lib && init(&g_lib) != 0) {
        g_lib = nullptr;
        return -3;
    }
    FT_Face face = nullptr;
    if (open(g_lib, font, (FT_Long)len, 0, &face) != 0 || !face) return -4;
    g_set_size = set;
    g_load = load;
    g_size = 0;
    g_face.store(face);
    return 0;
}

ZOV_REPLACEABLE int text_draw(uint32_t* buffer, int w, int h, int x, int y, const char* text,
                              uint32_t colour, int size) {
    FT_Face face = g_face.load();
    if (!face || !text || !buffer) return x;
    zov_guard g(g_ft_lock);
    if (!use_size(face, size)) return x;
    const int cr = (colour >> 16) & 0xff, cg = (colour >> 8) & 0xff, cb = colour & 0xff;
    int pen = x;
    for (const unsigned char* p = (const unsigned char*)text; *p && pen < w;) {
        if (g_load(face, next_char(p), FT_LOAD_RENDER) != 0) continue;
        FT_GlyphSlot s = face->glyph;
        const FT_Bitmap& bm = s->bitmap;
        int top = y - s->bitmap_top, left = pen + s->bitmap_left;
        if (bm.buffer && bm.pitch > 0)
            for (int r = 0; r < (int)bm.rows; r++) {
                int by = top + r;
                if (by < 0 || by >= h) continue;
                const uint8_t* src = bm.buffer + (size_t)r * bm.pitch;
                for (int c = 0; c < (int)bm.width; c++) {
                    int bx = left + c;
                    int a = src[c];
                    if (bx < 0 || bx >= w || !a) continue;
                    uint32_t& px = buffer[(size_t)by * w + bx];
                    int orr = (px >> 16) & 0xff, og = (px >> 8) & 0xff, ob = px & 0xff;
                    orr += (cr - orr) * a / 255;
                    og += (cg - og) * a / 255;
                    ob += (cb - ob) * a / 255;
                    px = (uint32_t)orr << 16 | (uint32_t)og << 8 | (uint32_t)ob;
                }
            }
        pen += (int)(s->advance.x >> 6);
    }
    return pen;
}

int text_char_bytes(const char* text) {
    if (!text || !*text) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    next_char(p);
    return (int)(p - reinterpret_cast<const unsigned char*>(text));
}

int text_width(const char* text, int size) {
    FT_Face face = g_face.load();
    if (!face || !text) return 0;
    zov_guard g(g_ft_lock);
    if (!use_size(face, size)) return 0;
    int wsum = 0;
    for (const unsigned char* p = (const unsigned char*)text; *p;)
        if (g_load(face, next_char(p), 0) == 0) wsum += (int)(face->glyph->advance.x / 64);
    return wsum;
}

void text_reset_for_test() {
    zov_guard g(g_ft_lock);
    // Freed: the fuzz target opens a face per input.
    using done_fn = FT_Error (*)(FT_Face);
    auto done = reinterpret_cast<done_fn>(dlsym(RTLD_DEFAULT, "FT_Done_Face"));
    FT_Face face = g_face.exchange(nullptr);
    if (face && done) done(face);
    g_size = 0;
}
