// The Riruve screen's label update: it builds the pad label string of its current pad through its
// call of the pad label writer (the call site the selection label redirects) and keeps the text.
#include "host/record.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct host_string {
    char* text;
    uint64_t len;
    char inline_buf[16];
};

} // namespace

extern "C" {
uint64_t hs_site_trksel_label(host_string* dst, uint64_t pad);

// The stock writer: the bank letter and the pad's number.
uint64_t hs_stock_pad_name_writer(host_string* dst, uint64_t pad) {
    char text[8];
    const unsigned p = (unsigned)pad & 0x7f;
    text[0] = (char)('A' + (p / 16) % 8);
    text[1] = (char)('0' + (p % 16 + 1) / 10);
    text[2] = (char)('0' + (p % 16 + 1) % 10);
    text[3] = 0;
    dst->text = strdup(text);
    dst->len = 3;
    return 0;
}

uint64_t hs_stock_trksel_labelupd(uint64_t screen) {
    host_string s{};
    hs_site_trksel_label(&s, 20);
    hs_record("riruve label \"%s\" screen=%s", s.text ? s.text : "", screen ? "ok" : "none");
    free(s.text);
    return 0;
}
}
