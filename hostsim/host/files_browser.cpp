// The host's file browser (the list behind Riruve Select and the project browser): its mode at
// +0x1388 (1 the project browser), its visible bit (bit 1 of +0xa8), its drive-state record at
// +0x1390 (the folder shown, a text, at +0xa8; bit 0 of +0xb0 the drive its switch offers, 1
// External while it shows the internal drive; bit 0 of +0xc8 set when the card may be chosen),
// its drive switch at +0x5d0, its list view at +0xff0, its list model at +0x10b0 (vtable +0x10
// the row count, +0x98 the selected row) and its browser model at +0x120 (the list object at
// +0x150). The host enables it through its enable function, fills the list when a folder is
// entered and sets the list's rows after; the stock scroll moves the selection, the drive switch
// shows the other drive's root, the home folder's open shows that folder.
//   fsel open sample|project FOLDER ROWS  the browser enabled showing FOLDER with ROWS rows
//   fsel close                            the browser disabled
//   fsel enter FOLDER ROWS                the user enters a folder
//   fsel select ROW                       the user selects a row
//   fsel show                             the folder, row and drive into the record
#include "host/bytes.h"
#include "host/hoststring.h"
#include "host/lines.h"
#include "host/record.h"
#include "host/uithread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
uint64_t hs_stock_ui_post(const hs_job* job);
uint64_t hs_site_fsel_en(uint64_t browser, uint64_t enable);
uint64_t hs_site_browse_fill(uint64_t list_view);
uint64_t hs_site_browse_setrows(uint64_t list_model);
}

namespace {

alignas(16) uint8_t g_browser[0x1400];
alignas(16) uint8_t g_rec[0xd0];
alignas(16) uint8_t g_model[0x160];
alignas(16) uint8_t g_list[0x40];
alignas(16) uint8_t g_lmodel[0xa0];
uint64_t g_lmodel_vt[4];
char g_folder[256];
int g_rows;

uint64_t row_count(uint64_t) { return (uint64_t)g_rows; }

bool external(const char* folder) { return !strncmp(folder, "/media/", 7); }

void show_folder(const char* folder) {
    snprintf(g_folder, sizeof g_folder, "%s", folder);
    put<uint64_t>(g_rec, 0xa8, (uint64_t)g_folder);
    put<uint32_t>(g_rec, 0xb0, external(folder) ? 0u : 1u);
}

void make() {
    if (get<uint64_t>(g_browser, 0x1390)) return;
    g_lmodel_vt[0x10 / 8] = (uint64_t)&row_count;
    put<uint64_t>(g_lmodel, 0, (uint64_t)g_lmodel_vt);
    put<uint64_t>(g_browser, 0x10b0, (uint64_t)g_lmodel);
    put<uint64_t>(g_browser, 0x1390, (uint64_t)g_rec);
    put<uint64_t>(g_browser, 0x120, (uint64_t)g_model);
    put<uint64_t>(g_model, 0x150, (uint64_t)g_list);
    put<uint32_t>(g_rec, 0xc8, 1);
}

int selected() { return (int)get<uint32_t>(g_lmodel, 0x98); }

void set_visible(bool on) {
    uint16_t w = get<uint16_t>(g_browser, 0xa8);
    w = on ? (uint16_t)(w | 2) : (uint16_t)(w & ~2);
    __atomic_store_n(reinterpret_cast<uint16_t*>(g_browser + 0xa8), w, __ATOMIC_RELEASE);
}

void enter(const char* folder, int rows) {
    show_folder(folder);
    hs_site_browse_fill((uint64_t)g_browser + 0xff0);
    put<uint32_t>(g_lmodel, 0x98, 0);
    g_rows = rows;
    hs_site_browse_setrows((uint64_t)g_lmodel);
}

// The host enables its browser and enters a folder on its UI thread, as it fills its lists there:
// the jobs its hooks post run after the whole change. The line returns once the host's part ran.
char g_enter_folder[256];
int g_enter_rows;
void enter_job(void*) { enter(g_enter_folder, g_enter_rows); }
void open_job(void*) { hs_site_fsel_en((uint64_t)g_browser, 1); }
uint32_t job_manager(void* dst, const void* src, int op) {
    if (op == 2) memcpy(dst, src, 16);
    return 0;
}
void on_ui(void (*fn)(void*)) {
    hs_job job{};
    job.manager = job_manager;
    job.invoker = fn;
    hs_stock_ui_post(&job);
    ui_thread_drain();
}

int line(char* text, int lineno) {
    make();
    char what[16] = "", a[256] = "";
    int n = 0;
    sscanf(text, "%*s %15s", what);
    if (!strcmp(what, "open")) {
        char mode[16] = "";
        if (sscanf(text, "%*s %*s %15s %255s %d", mode, a, &n) != 3) goto bad;
        put<uint32_t>(g_browser, 0x1388, !strcmp(mode, "project") ? 1u : 0u);
        show_folder(a);
        g_rows = n;
        put<uint32_t>(g_lmodel, 0x98, 0);
        set_visible(true);
        on_ui(open_job);
        // what the enable left is in "fsel show": jobs it posted may still be running
        hs_record("fsel opened %s on %s", mode, a);
        return 0;
    }
    if (!strcmp(what, "close")) {
        hs_site_fsel_en((uint64_t)g_browser, 0);
        set_visible(false);
        hs_record("fsel closed");
        return 0;
    }
    if (!strcmp(what, "enter")) {
        if (sscanf(text, "%*s %*s %255s %d", a, &n) != 2) goto bad;
        snprintf(g_enter_folder, sizeof g_enter_folder, "%s", a);
        g_enter_rows = n;
        on_ui(enter_job);
        hs_record("fsel entered %s rows=%d", a, n);
        return 0;
    }
    if (!strcmp(what, "select")) {
        if (sscanf(text, "%*s %*s %d", &n) != 1 || n < 0 || n >= g_rows) goto bad;
        put<uint32_t>(g_lmodel, 0x98, (uint32_t)n);
        return 0;
    }
    if (!strcmp(what, "show")) {
        hs_record("fsel shows %s row %d of %d, switch offers %s", g_folder, selected(), g_rows,
                  get<uint32_t>(g_rec, 0xb0) & 1 ? "External" : "Internal");
        return 0;
    }
bad:
    hs_record("scenario: line %d: fsel open sample|project FOLDER ROWS | close | enter FOLDER ROWS "
              "| select ROW | show",
              lineno);
    return -1;
}

} // namespace

HS_LINE("fsel", line);

extern "C" {

uint64_t hs_stock_fsel_en(uint64_t browser, uint64_t enable) {
    hs_record("stock browser enable=%lu mine=%d", (unsigned long)(enable & 1),
              browser == (uint64_t)g_browser ? 1 : 0);
    return 0;
}

uint64_t hs_stock_fsel_drive_set(uint64_t object, uint64_t drive) {
    hs_record("stock drive switch set %lu mine=%d", (unsigned long)drive,
              object == (uint64_t)g_browser + 0x5d0 ? 1 : 0);
    return 0;
}

// The browser shows the root of the other drive.
uint64_t hs_stock_fsel_drive_switch(uint64_t browser, uint64_t drive) {
    if (browser != (uint64_t)g_browser) return 0;
    show_folder(drive & 1 ? "/media/sd" : "/data/UserContent");
    hs_record("stock browser drive -> %s", drive & 1 ? "External" : "Internal");
    return 0;
}

// A path object's first word is a copy of its text (the path-from-string function's).
uint64_t hs_stock_fsel_list_folder(uint64_t list, const uint64_t* path) {
    hs_record("stock list folder %s mine=%d", path && path[0] ? (const char*)path[0] : "(none)",
              list == (uint64_t)g_list ? 1 : 0);
    return 0;
}

uint64_t hs_stock_fsel_open_folder(uint64_t model, uint64_t mode, const uint64_t* path) {
    const char* p = path && path[0] ? (const char*)path[0] : nullptr;
    if (model == (uint64_t)g_model && mode == (uint64_t)g_browser + 0x1388 && p) show_folder(p);
    hs_record("stock open folder %s mine=%d", p ? p : "(none)", model == (uint64_t)g_model ? 1 : 0);
    return 0;
}

// The list view scrolls by rows: the selection moves, within the list.
uint64_t hs_stock_browse_scroll(uint64_t view, int64_t rows) {
    if (view != (uint64_t)g_browser + 0xff0) return 0;
    int64_t s = selected() + rows;
    s = s < 0 ? 0 : (s >= g_rows ? g_rows - 1 : s);
    put<uint32_t>(g_lmodel, 0x98, (uint32_t)s);
    hs_record("stock list scroll %ld -> row %ld", (long)rows, (long)s);
    return 0;
}

} // extern "C"
