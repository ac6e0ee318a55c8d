// The host's sequence copy on the drum-track project: its command record holds the project
// (+80), the source index (+96) and the destination index (+100); the stock copy gives the
// destination (a new sequence when it is the next free one) the source's name. A sequence's name
// property (+136) is set through the host's property setter; the main sequence screen's name
// label (+3016, its word at +3056) is repainted through the widget update.
#include "host/tracks.h"

#include "host/lines.h"
#include "host/objects.h"
#include "host/record.h"
#include "host/shared_stock.h"

#include <cstdio>
#include <cstring>

extern "C" uint64_t hs_site_trksel_copyseq(uint64_t copy, uint64_t a1, uint64_t a2, uint64_t a3);

namespace {

constexpr uint64_t k_seq_screen_vt = 0x6e23e38;

int seq_no(uint64_t seq) {
    for (int q = 0; q < tracks_seq_count(); q++)
        if (tracks_seq(q) == seq) return q + 1;
    return 0;
}

// seqcopy FROM TO: the host copies sequence FROM to TO (the host's numbers).
int seqcopy_line(char* line, int lineno) {
    int from = 0, to = 0;
    if (sscanf(line, "%*s %d %d", &from, &to) != 2 || !tracks_project()) {
        hs_record("scenario: line %d: seqcopy FROM TO (after tracks new)", lineno);
        return -1;
    }
    static uint8_t copy[128];
    const uint64_t project = tracks_project();
    const int32_t src = from - 1, dst = to - 1;
    memcpy(copy + 80, &project, 8);
    memcpy(copy + 96, &src, 4);
    memcpy(copy + 100, &dst, 4);
    // The name label's word, which the repaint hands the widget update: one more each copy.
    static uint32_t word;
    word++;
    if (const uint64_t screen = objects_screen(k_seq_screen_vt))
        memcpy(reinterpret_cast<void*>(screen + 3056), &word, 4);
    const uint64_t r = hs_site_trksel_copyseq((uint64_t)copy, 0, 0, 0);
    hs_record("seqcopy returned %lu", (unsigned long)r);
    return 0;
}
HS_LINE("seqcopy", seqcopy_line);

// seqname [N TEXT]: sequence N named TEXT (as a rename before would); alone, each name recorded.
int seqname_line(char* line, int lineno) {
    int n = 0, at = 0;
    if (sscanf(line, "%*s %d %n", &n, &at) == 1 && at) {
        if (!tracks_seq(n - 1)) {
            hs_record("scenario: line %d: seqname N TEXT: no sequence %d", lineno, n);
            return -1;
        }
        tracks_seq_rename(tracks_seq(n - 1), line + at);
        return 0;
    }
    for (int q = 0; q < tracks_seq_count(); q++)
        hs_record("sequence S%d \"%s\"", q + 1, tracks_seq_name(tracks_seq(q)));
    return 0;
}
HS_LINE("seqname", seqname_line);

} // namespace

extern "C" uint64_t hs_stock_trksel_copyseq(const uint8_t* copy, uint64_t, uint64_t, uint64_t) {
    uint64_t project;
    int32_t src, dst;
    memcpy(&project, copy + 80, 8);
    memcpy(&src, copy + 96, 4);
    memcpy(&dst, copy + 100, 4);
    const uint64_t from = project == tracks_project() ? tracks_seq(src) : 0;
    uint64_t to = from ? tracks_seq(dst) : 0;
    if (from && !to && dst == tracks_seq_count()) to = tracks_seq_add();
    hs_record("stock seq_copy S%d -> S%d \"%s\" %s", src + 1, dst + 1, from ? tracks_seq_name(from) : "?",
              to ? "copied" : "refused");
    if (!to) return 0;
    char name[64];
    snprintf(name, sizeof name, "%s", tracks_seq_name(from));
    tracks_seq_rename(to, name);
    return 7; // what the caller gets back, passed through the wrap
}

int tracks_seq_name_set(uint64_t property, const char* text) {
    for (int q = 0; q < tracks_seq_count(); q++) {
        const uint64_t seq = tracks_seq(q);
        if (property != seq + 136) continue;
        hs_record("stock seq_name_set S%d \"%s\" -> \"%s\"", seq_no(seq), tracks_seq_name(seq), text);
        tracks_seq_rename(seq, text);
        return 1;
    }
    return 0;
}

extern "C" uint64_t hs_stock_seq_name_field(uint64_t widget, uint64_t zero, uint64_t word) {
    hs_record("stock seq_name_field widget=+%ld zero=%lu word=%lu",
              (long)(widget - objects_screen(k_seq_screen_vt)), (unsigned long)zero, (unsigned long)word);
    return 0;
}
