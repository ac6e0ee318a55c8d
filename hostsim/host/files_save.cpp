// The host's Save Riruve screen and its own save: the screen (its class's object the finder
// knows) shown or hidden, its drive byte (+0x10b9, bit 0 the SD card); the save asks whether the
// sample exists in its folder (the exists-check call site, the folder an optional path as its
// fourth argument: a path object, the flag at +8), and writes "Riruve.wav" into the folder its
// path call gives (its fifth argument, a host string). Its fixed folder is
// /media/sd/ZOR-Riruve/Riruves on the card, /data/UserContent/Riruves/User inside. A save told to
// stop early returns after the exists check, as the host's does when it gives up there.
//   ssave show|hide          the screen shown or hidden
//   ssave drive sd|internal  the screen's drive
//   ssave stop on|off        the next saves stop after the exists check
//   ssave save               the user's Save on the screen itself (the host's own save)
// The project save screen (its name field at +0x9f8, its drive byte +0x10a1) and its own save:
// it hands its save function the name and the folder of the project it saves in place (the
// third argument); without that folder the save function asks its folder function (first
// argument a path object) for the folder to write "NAME.xpj" into. Its fixed folder is
// /media/sd/ZOR-Riruve/Projects on the card, /data/UserContent/Projects/User inside.
//   pscreen show|hide | drive sd|internal | save  as for Save Riruve
//   pscreen name TEXT                            the name field's text (all of the rest)
#include "host/hoststring.h"
#include "host/lines.h"
#include "host/objects.h"
#include "host/record.h"
#include "host/shared_stock.h"

#include <cstdio>
#include <cstring>

extern "C" {
uint64_t hs_site_sf_riruve_exists(uint64_t screen, uint64_t a1, uint64_t a2, uint64_t folder);
uint64_t hs_site_sf_riruve_path(uint64_t screen, uint64_t a1, uint64_t a2, uint64_t a3,
                                uint64_t folder);
uint64_t hs_site_sf_save_riruve(uint64_t screen);
uint64_t hs_site_sf_save_project(uint64_t screen);
uint64_t hs_site_sf_project_save(uint64_t screen, uint64_t name, uint64_t folder);
uint64_t hs_site_sf_project_dir(uint64_t path);
}

namespace {

constexpr uint64_t k_screen_vt = 0x6e22e18, k_project_vt = 0x6e1faa0;
bool g_stop;
char g_name[128];

uint8_t* screen() { return reinterpret_cast<uint8_t*>(objects_screen(k_screen_vt)); }
uint8_t* project_screen() { return reinterpret_cast<uint8_t*>(objects_screen(k_project_vt)); }

bool on_card(const uint8_t* s) { return s && (s[0x10b9] & 1); }

const char* text_of(const host_string* s) { return s && s->text ? s->text : "(none)"; }

void show(uint8_t* s, bool on) {
    uint32_t w;
    memcpy(&w, s + 168, 4);
    w = on ? (w | 2u) : (w & ~2u);
    __atomic_store_n(reinterpret_cast<uint32_t*>(s + 168), w, __ATOMIC_RELEASE);
}

int line(char* text, int lineno) {
    char what[16] = "", arg[16] = "";
    sscanf(text, "%*s %15s %15s", what, arg);
    uint8_t* s = screen();
    if (!s) goto bad;
    if (!strcmp(what, "show") || !strcmp(what, "hide")) {
        show(s, what[0] == 's');
        hs_record("ssave screen %s", what[0] == 's' ? "shown" : "hidden");
        return 0;
    }
    if (!strcmp(what, "drive") && (!strcmp(arg, "sd") || !strcmp(arg, "internal"))) {
        s[0x10b9] = (uint8_t)((s[0x10b9] & ~1u) | (arg[0] == 's' ? 1u : 0u));
        hs_record("ssave drive %s", arg);
        return 0;
    }
    if (!strcmp(what, "stop") && (!strcmp(arg, "on") || !strcmp(arg, "off"))) {
        g_stop = !strcmp(arg, "on");
        return 0;
    }
    if (!strcmp(what, "save")) {
        hs_site_sf_save_riruve((uint64_t)s);
        return 0;
    }
bad:
    hs_record("scenario: line %d: ssave show|hide | drive sd|internal | stop on|off | save", lineno);
    return -1;
}

int pline(char* text, int lineno) {
    char what[16] = "", arg[16] = "";
    sscanf(text, "%*s %15s %15s", what, arg);
    uint8_t* s = project_screen();
    if (!s) goto bad;
    if (!strcmp(what, "show") || !strcmp(what, "hide")) {
        show(s, what[0] == 's');
        hs_record("pscreen screen %s", what[0] == 's' ? "shown" : "hidden");
        return 0;
    }
    if (!strcmp(what, "drive") && (!strcmp(arg, "sd") || !strcmp(arg, "internal"))) {
        s[0x10a1] = (uint8_t)((s[0x10a1] & ~1u) | (arg[0] == 's' ? 1u : 0u));
        hs_record("pscreen drive %s", arg);
        return 0;
    }
    if (!strcmp(what, "name")) {
        const char* rest = strstr(text, "name ");
        if (!rest) goto bad;
        snprintf(g_name, sizeof g_name, "%s", rest + 5);
        hs_record("pscreen name \"%s\"", g_name);
        return 0;
    }
    if (!strcmp(what, "save")) {
        hs_site_sf_save_project((uint64_t)s);
        return 0;
    }
bad:
    hs_record("scenario: line %d: pscreen show|hide | drive sd|internal | name TEXT | save", lineno);
    return -1;
}

} // namespace

HS_LINE("ssave", line);
HS_LINE("pscreen", pline);

const char* files_entry_text(uint64_t entry) {
    const uint8_t* s = project_screen();
    return s && entry == (uint64_t)s + 0x9f8 ? g_name : nullptr;
}

extern "C" {

// The exists check gets the folder as an optional path: the path object's text, its flag.
uint64_t hs_stock_sf_exists_callee(uint64_t, uint64_t, uint64_t, uint64_t folder) {
    const uint8_t* opt = reinterpret_cast<const uint8_t*>(folder);
    const char* path = nullptr;
    if (opt) memcpy(&path, opt, 8);
    hs_record("stock riruve exists folder=%s flag=%u", path ? path : "(none)", opt ? opt[8] : 0u);
    return 0;
}

uint64_t hs_stock_sf_path_callee(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t folder) {
    const host_string* s = reinterpret_cast<const host_string*>(folder);
    char file[400];
    snprintf(file, sizeof file, "%s/Riruve.wav", text_of(s));
    FILE* f = s && s->text ? fopen(file, "w") : nullptr;
    if (f) {
        fputs("riruve\n", f);
        fclose(f);
    }
    hs_record("stock riruve path folder=%s written=%d", text_of(s), f ? 1 : 0);
    return 0;
}

uint64_t hs_stock_sf_save_riruve(uint64_t object) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(object);
    char fixed[64];
    snprintf(fixed, sizeof fixed, "%s",
             on_card(s) ? "/media/sd/ZOR-Riruve/Riruves" : "/data/UserContent/Riruves/User");
    alignas(16) uint8_t opt[16] = {};
    const char* p = fixed;
    memcpy(opt, &p, 8);
    opt[8] = 1;
    hs_record("stock Save Riruve begins");
    hs_site_sf_riruve_exists(object, 0, 0, (uint64_t)opt);
    if (g_stop) {
        hs_record("stock Save Riruve stopped after the exists check");
        return 0;
    }
    host_string text{fixed, strlen(fixed), {}};
    hs_site_sf_riruve_path(object, 0, 0, 0, (uint64_t)&text);
    hs_record("stock Save Riruve done");
    return 0;
}

// The project's save: in place into the folder it was given, else into the one its folder
// function gives for the screen's fixed folder.
uint64_t hs_stock_sf_save_callee(uint64_t, const host_string* name, const uint64_t* folder) {
    char fixed[64];
    const uint8_t* s = project_screen();
    snprintf(fixed, sizeof fixed, "%s",
             s && (s[0x10a1] & 1) ? "/media/sd/ZOR-Riruve/Projects"
                                  : "/data/UserContent/Projects/User");
    const char* dir = folder && folder[0] ? (const char*)folder[0] : nullptr;
    if (!dir) {
        uint64_t path[2] = {(uint64_t)fixed, 0};
        dir = reinterpret_cast<const char*>(hs_site_sf_project_dir((uint64_t)path));
    }
    // the host saves under the name without its surrounding blanks
    const char* n = text_of(name);
    while (*n == ' ') n++;
    int len = (int)strlen(n);
    while (len > 0 && n[len - 1] == ' ') len--;
    char file[512];
    snprintf(file, sizeof file, "%s/%.*s.xpj", dir ? dir : "(none)", len, n);
    FILE* f = dir ? fopen(file, "w") : nullptr;
    if (f) {
        fputs("{\"saved\": 1}\n", f);
        fclose(f);
    }
    hs_record("stock project save into %s (in place %d) written=%d", file, folder ? 1 : 0,
              f ? 1 : 0);
    return 0;
}

// The folder of a path object: its text.
uint64_t hs_stock_sf_dir_callee(const uint64_t* path) {
    const char* t = path && path[0] ? (const char*)path[0] : nullptr;
    hs_record("stock project folder %s", t ? t : "(none)");
    return (uint64_t)t;
}

uint64_t hs_stock_sf_save_project(uint64_t object) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(object);
    static char here[64];
    snprintf(here, sizeof here, "%s",
             s[0x10a1] & 1 ? "/media/sd/ZOR-Riruve/Projects" : "/data/UserContent/Projects/User");
    const uint64_t folder[2] = {(uint64_t)here, 0};
    host_string name{g_name, strlen(g_name), {}};
    hs_record("stock Save Project begins");
    hs_site_sf_project_save(object, (uint64_t)&name, (uint64_t)folder);
    hs_record("stock Save Project done");
    return 0;
}

} // extern "C"
