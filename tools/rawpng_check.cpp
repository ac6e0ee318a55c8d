// Checks rawpng end to end: known XRGB pixels in, the same colours read back from the PNG, and a
// short raw file refused.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <png.h>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::string tool = argv[1], dir = argv[2];
    const unsigned w = 3, h = 2;
    // XRGB words: red, green, blue / white, black, a mixed colour with junk in the X byte.
    const unsigned px[w * h] = {0x00ff0000, 0x0000ff00, 0x000000ff, 0x00ffffff, 0x00000000, 0xab123456};
    std::string raw = dir + "/check.raw", png = dir + "/check.png", shortraw = dir + "/short.raw";
    FILE* f = fopen(raw.c_str(), "wb");
    if (!f || fwrite(px, 4, w * h, f) != w * h) return 1;
    fclose(f);
    f = fopen(shortraw.c_str(), "wb");
    if (!f || fwrite(px, 4, w * h - 1, f) != w * h - 1) return 1;
    fclose(f);
    std::string cmd = "'" + tool + "' '" + raw + "' 3 2 '" + png + "'";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "rawpng failed on a whole frame\n");
        return 1;
    }
    std::string bad = "'" + tool + "' '" + shortraw + "' 3 2 '" + dir + "/short.png' 2>/dev/null";
    if (system(bad.c_str()) == 0) {
        fprintf(stderr, "rawpng accepted a short frame\n");
        return 1;
    }
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, png.c_str())) return 1;
    img.format = PNG_FORMAT_RGB;
    if (img.width != w || img.height != h) {
        fprintf(stderr, "size %ux%u\n", img.width, img.height);
        return 1;
    }
    std::vector<unsigned char> rgb(w * h * 3);
    if (!png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr)) return 1;
    for (unsigned i = 0; i < w * h; i++) {
        unsigned got = rgb[i * 3] << 16 | rgb[i * 3 + 1] << 8 | rgb[i * 3 + 2];
        if (got != (px[i] & 0xffffff)) {
            fprintf(stderr, "pixel %u: 0x%06x, want 0x%06x\n", i, got, px[i] & 0xffffff);
            return 1;
        }
    }
    puts("rawpng: colours and size kept, short frame refused");
    return 0;
}
