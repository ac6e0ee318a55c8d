// rawpng: a raw screenshot (rows of XRGB8888 pixels, top to bottom, no header) to a PNG file.
// usage: rawpng in.raw width height out.png
#include <cstdio>
#include <cstdlib>
#include <png.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: rawpng in.raw width height out.png\n");
        return 2;
    }
    long w = strtol(argv[2], nullptr, 10), h = strtol(argv[3], nullptr, 10);
    if (w <= 0 || h <= 0 || w > 8192 || h > 8192) {
        fprintf(stderr, "rawpng: bad size %sx%s\n", argv[2], argv[3]);
        return 2;
    }
    FILE* in = fopen(argv[1], "rb");
    if (!in) {
        perror(argv[1]);
        return 1;
    }
    std::vector<unsigned char> raw((size_t)w * h * 4);
    size_t got = fread(raw.data(), 1, raw.size(), in);
    fclose(in);
    if (got != raw.size()) {
        fprintf(stderr, "rawpng: %s holds %zu bytes, a %ldx%ld frame needs %zu\n", argv[1], got, w,
                h, raw.size());
        return 1;
    }
    // Little-endian XRGB words are B, G, R, X in memory.
    std::vector<unsigned char> rgb((size_t)w * h * 3);
    for (size_t i = 0; i < (size_t)w * h; i++) {
        rgb[i * 3] = raw[i * 4 + 2];
        rgb[i * 3 + 1] = raw[i * 4 + 1];
        rgb[i * 3 + 2] = raw[i * 4];
    }
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = (png_uint_32)w;
    img.height = (png_uint_32)h;
    img.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&img, argv[4], 0, rgb.data(), (png_int_32)(w * 3), nullptr)) {
        fprintf(stderr, "rawpng: %s: %s\n", argv[4], img.message);
        return 1;
    }
    return 0;
}
