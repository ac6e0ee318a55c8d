// The host's project-file object and its save, New and load: the object leads (+0x50, then a
// string object at +0xa8) to the path of the live project, the file the host works on, and holds
// the project model at +0x90. A load reads the file into the live project and returns its result
// record through the indirect-result register; a save writes the live project to a target. The
// live project is /media/sd/Live.xpj unless HOSTSIM_LIVE_PROJECT names another.
#include "host/project.h"
#include "host/hoststring.h"

#include "host/record.h"
#include "host/shared_stock.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The load's result record: the begin and end of its list of load errors.
struct load_result {
    uint64_t errors_begin, errors_end, errors_cap, pad;
};

char g_live[256];      // the file the host works on
char g_live_path[256]; // the path of the live project
int g_fail_next;       // the next load reports a load error whatever the file

const char* live_file() {
    if (!g_live[0]) {
        const char* e = getenv("HOSTSIM_LIVE_PROJECT");
        snprintf(g_live, sizeof g_live, "%s", e && e[0] ? e : "/media/sd/Live.xpj");
    }
    return g_live;
}
uint8_t g_record[0xa8 + sizeof(host_string)];
uint8_t g_model[64];
uint8_t g_object[0x98];

uint64_t object() {
    if (!g_live_path[0]) snprintf(g_live_path, sizeof g_live_path, "%s", live_file());
    const uint64_t rec = (uint64_t)g_record, model = (uint64_t)g_model;
    memcpy(g_object + 0x50, &rec, 8);
    memcpy(g_object + 0x90, &model, 8);
    const host_string live{const_cast<char*>(g_live_path), strlen(g_live_path), {}};
    memcpy(g_record + 0xa8, &live, sizeof live);
    return (uint64_t)g_object;
}

void set_live(const char* path) {
    snprintf(g_live_path, sizeof g_live_path, "%s", path);
    object();
}

bool copy_file(const char* from, const char* to) {
    if (!strcmp(from, to)) return access(from, F_OK) == 0; // saved over itself: already there
    FILE* in = fopen(from, "rb");
    if (!in) return false;
    FILE* out = fopen(to, "wb");
    if (!out) {
        fclose(in);
        return false;
    }
    char buf[4096];
    size_t n;
    bool ok = true;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) ok = ok && fwrite(buf, 1, n, out) == n;
    fclose(in);
    return fclose(out) == 0 && ok;
}

} // namespace

extern "C" {
load_result hs_site_sidecar_load(uint64_t object, const host_string* path);
uint64_t hs_site_sidecar_save(uint64_t object, const host_string* target, uint64_t a, uint64_t b,
                              uint64_t c);
void hs_site_sidecar_new(uint64_t object);

// The stock load: the file becomes the live project; a missing file is one load error.
load_result hs_stock_sidecar_load(uint64_t, const host_string* path) {
    static uint64_t error;
    load_result r{};
    const bool fail = g_fail_next;
    g_fail_next = 0;
    const bool ok = !fail && path && path->text && copy_file(path->text, live_file());
    if (ok) set_live(live_file());
    else r = {(uint64_t)&error, (uint64_t)&error + 8, 0, 0};
    hs_record("stock project load %s errors=%d", path && path->text ? path->text : "", ok ? 0 : 1);
    return r;
}

// The stock save: the live project written to the target; bit 0 of the result says it was.
uint64_t hs_stock_sidecar_save(uint64_t, const host_string* target, uint64_t a, uint64_t b,
                               uint64_t c) {
    const bool ok = target && target->text && copy_file(g_live_path, target->text);
    if (ok && strcmp(g_live_path, target->text) != 0) stepedit_save_sequences(target->text);
    hs_record("stock project save %s saved=%d args=%lu,%lu,%lu", target && target->text ? target->text : "",
              ok ? 1 : 0, (unsigned long)a, (unsigned long)b, (unsigned long)c);
    return ok ? 0x101 : 0x100;
}

// The stock New: an empty live project.
void hs_stock_sidecar_new(uint64_t) {
    FILE* f = fopen(live_file(), "w");
    if (f) fclose(f);
    set_live(live_file());
    hs_record("stock project new");
}
}

void project_fail_next_load() { g_fail_next = 1; }

void project_load(const char* path) {
    host_string s{const_cast<char*>(path), strlen(path), {}};
    const load_result r = hs_site_sidecar_load(object(), &s);
    hs_record("project load %s errors=%lu", path, (unsigned long)((r.errors_end - r.errors_begin) / 8));
}

void project_save(const char* target) {
    host_string s{const_cast<char*>(target), strlen(target), {}};
    const uint64_t r = hs_site_sidecar_save(object(), &s, 7, 8, 9);
    hs_record("project save %s result=%lu", target, (unsigned long)r);
}

void project_new() {
    hs_site_sidecar_new(object());
    hs_record("project new done");
}
