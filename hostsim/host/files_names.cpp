// The host's sample naming as its edit screens ask it: its sample-name function (through one of
// its call sites) takes a proposed name for a sample (its name at +0xa8, its file path at +0x120,
// each a string whose first word points to the text) and gives the proposal back; the number the
// host reads from a name is the one it ends with (0 when none).
//   spick [own=FILE] NAME...  the name the host proposes for a sample whose file is FILE
#include "host/hoststring.h"
#include "host/lines.h"
#include "host/record.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" host_string hs_site_namepick_1(uint64_t object, const host_string* proposed,
                                          uint64_t sample);
extern "C" uint64_t hs_site_entry_destroy(host_string* s);

namespace {

int line(char* text, int lineno) {
    int used = 0;
    sscanf(text, "%*s %n", &used);
    const char* rest = text + used;
    char own[256] = "";
    if (!strncmp(rest, "own=", 4)) {
        int n = 0;
        if (sscanf(rest, "own=%255s %n", own, &n) != 1 || !n) rest = "";
        else rest += n;
    }
    if (!used || !rest[0]) {
        hs_record("scenario: line %d: spick [own=FILE] NAME...", lineno);
        return -1;
    }
    static char name[256], path[320];
    static uint8_t sample[0x128];
    snprintf(name, sizeof name, "%s", rest);
    snprintf(path, sizeof path, "/media/sd/Live_[ProjectData]/%s", own);
    const char* p = name;
    memcpy(sample + 0xa8, &p, 8);
    p = own[0] ? path : "";
    memcpy(sample + 0x120, &p, 8);
    static char proposed_text[256];
    snprintf(proposed_text, sizeof proposed_text, "%s", rest);
    host_string proposed{proposed_text, strlen(proposed_text), {}};
    host_string r = hs_site_namepick_1(0, &proposed, (uint64_t)sample);
    hs_record("spick '%s' -> '%s'", rest, r.text ? r.text : "(none)");
    hs_site_entry_destroy(&r);
    return 0;
}

} // namespace

HS_LINE("spick", line);

extern "C" {

// The host accepts any proposal: its name comes back as a string of its own.
host_string hs_stock_sample_name(uint64_t, const host_string* proposed, uint64_t) {
    host_string s{};
    const char* t = proposed && proposed->text ? proposed->text : "";
    s.len = strlen(t);
    s.text = static_cast<char*>(malloc(s.len + 1));
    if (s.text) memcpy(s.text, t, s.len + 1);
    hs_record("stock sample_name '%s'", t);
    return s;
}

uint64_t hs_stock_name_number(const host_string* name) {
    const char* t = name && name->text ? name->text : "";
    size_t n = strlen(t), i = n;
    while (i > 0 && isdigit((unsigned char)t[i - 1])) i--;
    return i < n ? (uint64_t)atoi(t + i) : 0;
}

} // extern "C"
