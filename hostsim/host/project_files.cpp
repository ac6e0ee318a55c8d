// Scenario lines of the project files: the project-file object's save, New and load
// (`psave PATH`, `pnew [template]`, `pload PATH [fail]`), folders made or removed under /data or
// the card (`mkdir PATH`, `rmdir PATH`), and the host's New Project question: its record (title
// at +0, answer count at +0x58, the two answer labels at +0x68 and +0x70, their words at +0x78
// and +0x7c, the answers at +0x80) shown through the question call site; the answer step takes
// the last answer offered and runs its first answer as the new-project step.
#include "host/lines.h"
#include "host/project.h"
#include "host/record.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
uint64_t hs_site_tplquestion(uint64_t screen, uint64_t question);
uint64_t hs_site_tplanswer(uint64_t object, const int32_t* answer);
uint64_t hs_site_tplnew(uint64_t controller);
}

namespace {

struct question {
    const char* title[4]; // a host string: its first word points to the text
    uint8_t pad0[0x58 - 32];
    uint32_t count;
    uint8_t pad1[0x68 - 0x5c];
    char* label_a;
    char* label_b;
    uint32_t word_a, word_b;
    uint32_t answers;
};
static_assert(offsetof(question, count) == 0x58 && offsetof(question, label_a) == 0x68 &&
              offsetof(question, word_a) == 0x78 && offsetof(question, answers) == 0x80);

uint8_t g_controller[64];

// The path word of a line: the line's second word, below /data or /media/sd only.
bool path_of(const char* line, int lineno, char* out, size_t size, char* rest = nullptr) {
    char fmt[32];
    snprintf(fmt, sizeof fmt, "%%*s %%%zus %%15s", size - 1);
    char tail[16] = "";
    if (sscanf(line, fmt, out, tail) < 1 ||
        (strncmp(out, "/data/", 6) != 0 && strncmp(out, "/media/sd/", 10) != 0) ||
        strstr(out, "..")) {
        hs_record("scenario: line %d: a path below /data or /media/sd: %s", lineno, line);
        return false;
    }
    if (rest)
        snprintf(rest, 16, "%s", tail);
    return true;
}

int psave_line(char* line, int lineno) {
    char path[256];
    if (!path_of(line, lineno, path, sizeof path))
        return -1;
    project_save(path);
    return 0;
}

int pload_line(char* line, int lineno) {
    char path[256], how[16];
    if (!path_of(line, lineno, path, sizeof path, how) || (how[0] && strcmp(how, "fail") != 0)) {
        hs_record("scenario: line %d: pload PATH [fail]", lineno);
        return -1;
    }
    if (how[0])
        project_fail_next_load();
    project_load(path);
    return 0;
}

int folder_line(char* line, int lineno) {
    char path[256];
    if (!path_of(line, lineno, path, sizeof path))
        return -1;
    const bool make = line[0] == 'm';
    const int r = make ? mkdir(path, 0755) : rmdir(path);
    hs_record("%s %s result=%d errno=%d", make ? "mkdir" : "rmdir", path, r, r ? errno : 0);
    return 0;
}

// New: the stock New of the project-file object, or the New Project question answered with the
// last answer it offers (Template when the library added it).
int pnew_line(char* line, int lineno) {
    char how[16] = "";
    sscanf(line, "%*s %15s", how);
    if (!how[0]) {
        project_new();
        return 0;
    }
    if (strcmp(how, "template") != 0) {
        hs_record("scenario: line %d: pnew [template]", lineno);
        return -1;
    }
    static const char k_title[] = "New Project";
    question q{};
    q.title[0] = k_title;
    q.count = 2;
    q.label_a = strdup("Yes");
    q.label_b = strdup("No");
    q.word_a = 2;
    q.word_b = 1;
    q.answers = 2;
    hs_site_tplquestion(0, (uint64_t)&q);
    hs_record("question New Project answers=%u count=%u labels=%s,%s", q.answers, q.count,
              q.label_a ? q.label_a : "(none)", q.label_b ? q.label_b : "(none)");
    const int32_t answer[4] = {(int32_t)q.count, 0, 0, 0};
    hs_site_tplanswer((uint64_t)g_controller, answer);
    free(q.label_a);
    free(q.label_b);
    return 0;
}

} // namespace

extern "C" {
uint64_t hs_stock_question_show(uint64_t, uint64_t question) {
    hs_record("stock question_show 0x%lx", (unsigned long)question);
    return 0;
}

// The stock answer step knows Yes (1: a new project) and No (2).
uint64_t hs_stock_tplanswer(uint64_t object, const int32_t* answer) {
    const int a = answer ? answer[0] : 0;
    hs_record("stock answer %d", a);
    if (a == 1)
        hs_site_tplnew(object);
    return 0;
}

uint64_t hs_stock_tplnew(uint64_t controller) {
    hs_record("stock new-project step controller=%s", controller ? "set" : "none");
    return 0;
}
}

HS_LINE("psave", psave_line);
HS_LINE("pload", pload_line);
HS_LINE("pnew", pnew_line);
HS_LINE("mkdir", folder_line);
HS_LINE("rmdir", folder_line);
