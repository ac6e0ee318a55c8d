// waitrec MS TEXT: until the host's record has a line with TEXT, for up to MS ms. For what reaches
// the host after the library's own log line about it (the line is written first, the call made
// after), so the scenario waits for the call itself rather than for a time.
#include "host/waits.h"

#include "host/lines.h"
#include "host/record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// Lines of the file holding text, up to stop of them.
int count_lines(const char* path, const char* text, int stop) {
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    char* line = nullptr;
    size_t cap = 0;
    int n = 0;
    while (n < stop && getline(&line, &cap, f) >= 0) n += strstr(line, text) != nullptr;
    free(line);
    fclose(f);
    return n;
}

} // namespace

bool hs_file_has(const char* path, const char* text) { return count_lines(path, text, 1) > 0; }

int hs_file_count(const char* path, const char* text) { return count_lines(path, text, 1 << 30); }

namespace {

long long ms_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int waitrec_line(char* line, int lineno) {
    unsigned ms = 0;
    int used = 0;
    if (sscanf(line, "%*s %u %n", &ms, &used) != 1 || !used || !line[used]) {
        hs_record("scenario: line %d: waitrec MS TEXT", lineno);
        return -1;
    }
    const char* text = line + used;
    const char* env = getenv("HOSTSIM_RECORD");
    const char* path = env ? env : "/tmp/hostsim.rec";
    const long long until = ms_now() + ms;
    bool found = false;
    while (!(found = hs_file_has(path, text)) && ms_now() < until) usleep(5000);
    // by line number, not text: the record's own line must not match a later wait or count
    hs_record("waitrec line %d found=%d", lineno, found ? 1 : 0);
    return found ? 0 : -1; // a wait that runs out is a missing event: the run fails
}

// waitlogn MS N TEXT: until the library's log has TEXT on N lines, for up to MS ms.
int waitlogn_line(char* line, int lineno) {
    unsigned ms = 0, want = 0;
    int used = 0;
    if (sscanf(line, "%*s %u %u %n", &ms, &want, &used) < 2 || !used || !line[used]) {
        hs_record("scenario: line %d: waitlogn MS N TEXT", lineno);
        return -1;
    }
    const char* text = line + used;
    const long long until = ms_now() + ms;
    int got = 0;
    while ((got = hs_file_count("/tmp/brinzo.log", text)) < (int)want && ms_now() < until)
        usleep(5000);
    hs_record("waitlogn %s found=%d", text, got);
    if (got < (int)want) {
        hs_record("scenario: line %d: waited %u ms, %d of %u log lines have: %s", lineno, ms, got,
                  want, text);
        return -1;
    }
    return 0;
}

} // namespace

HS_LINE("waitrec", waitrec_line);
HS_LINE("waitlogn", waitlogn_line);
