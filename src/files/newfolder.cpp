// New Folder. The label follows the browser's selection, folder and SHIFT; the folder is made
// only inside the removable drive's folder shown, from a name that cannot leave it.
#include "files/newfolder.h"

#include "core/hostcall.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/start.h"
#include "core/thread.h"
#include "screen/dialog.h"
#include "screen/fpick.h"
#include "screen/overlay.h"
#include "screen/text.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "core/context.h"
#include "tracks/trkname.h"


namespace {

// Turns the browser's B3 button into a New Folder command on a removable drive and makes the
// folder. The two hooks run the host's own function first and then let newfolder_label decide from
// mode, SHIFT, folder and selection whether the button changes. That decision lives in g_shown,
// which a polling thread turns into an overlay image. newfolder_open must run before
// newfolder_make, because it stores the parent folder and browser that the name callback needs.
// Failures become a two-line notice, kept until the setup hook next runs with the select screen
// active.
constexpr int k_row = 49;
constexpr int k_w = 107, k_h = 28;
constexpr size_t k_path = 4096;

using wrap_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t, uint64_t);
using entry_fn = uint64_t (*)(uint64_t entry);
using widget_text_fn = void (*)(uint64_t widget, const host_string* text);
using widget_flag_fn = void (*)(uint64_t widget, uint64_t value);
using refresh_fn = void (*)(uint64_t list);

uint64_t g_base;
// Entries that run the host's own code: the values zov_hook_wrap returned after newfolder_init, or
// the plain host addresses after newfolder_attach_for_test.
wrap_fn g_stock, g_sel_stock;
uint64_t g_selected;
entry_fn g_is_file, g_content_release;
widget_text_fn g_widget_text;
widget_flag_fn g_widget_flag;
refresh_fn g_refresh;

// 1 while B3 carries the New Folder label. newfolder_label writes it and the label thread reads
// it, hence the atomic.
std::atomic<int> g_shown{0};
std::atomic<int> g_shift{0};
std::atomic<int> g_thread{0};
// Parent folder stored by newfolder_open, since the name callback receives only the typed name.
// Empty means no folder was opened for naming, and newfolder_make then does nothing.
char g_parent[k_path];
uint64_t g_browser;
char g_notice[2][64];

const newfolder_services k_services = {context_riruve_select_active, context_other_screen_active,
                                       context_fsel_object, trkname_open_folder};
const newfolder_services* g_svc = &k_services;

uint32_t g_image[k_w * k_h];
bool g_image_drawn;
// Last state handed to overlay_update, so that a pass without a change sends nothing.
int g_row_shown;

// Selected entry: -1 unreadable or absent, 0 a folder, 1 a file.
int selected_kind(uint64_t browser) {
    if (!g_selected || !g_is_file) return -1;
    alignas(16) uint8_t result[16] = {};
    zov_call_sret(g_selected, result, browser + newfolder_off::list_view);
    // Bit 0 of byte 8 says whether the result holds an entry. When it is clear there is nothing to
    // query or release.
    if (!(result[8] & 1)) return -1;
    // The entry calls take the record itself (its first word is the entry), as the host's own
    // callers pass it; the destroy frees what the record holds, not the entry.
    const uint64_t record = reinterpret_cast<uint64_t>(result);
    const int file = (int)(g_is_file(record) & 1);
    // The record is released only after is_file has used it, and its content goes before the
    // result itself.
    if (g_content_release) g_content_release(record);
    if (g_hc.release) g_hc.release(result);
    return file;
}

// A host string's text into out; false when unreadable or longer than the buffer allows.
bool read_string(uint64_t str, char* out, size_t size) {
    out[0] = 0;
    const uint64_t text = zov_peek_ptr(str);
    if (!text) return false;
    // Reads byte by byte through the peek call, so a bad address ends in false and not in a crash.
    // With size 4096 a text of 4095 characters still fits with its terminator; one more returns
    // false. Callers use out only after true.
    for (size_t n = 0; n < size; n++) {
        char c;
        if (zov_peek_mem(text + n, &c, 1) != 0) return false;
        out[n] = c;
        if (c == 0) return true;
    }
    out[size - 1] = 0;
    return false;
}

bool folder_shown(uint64_t browser, char* out, size_t size) {
    const uint64_t rec = zov_peek_ptr(browser + newfolder_off::drive_state);
    return rec && read_string(rec + newfolder_off::folder_string, out, size);
}

void set_text(uint64_t widget, const char* text) {
    if (!g_widget_text) return;
    host_string s;
    // The host string lives only for this call: made, handed to the widget function, then freed.
    hostcall_string_make(&s, text);
    g_widget_text(widget, &s);
    hostcall_string_free(&s);
}

// Each line holds 63 characters and a terminator; longer text, such as a long strerror message, is
// cut.
void set_notice(const char* a, const char* b) {
    snprintf(g_notice[0], sizeof g_notice[0], "%s", a);
    snprintf(g_notice[1], sizeof g_notice[1], "%s", b);
}

int select_active() { return g_svc->riruve_select_active ? g_svc->riruve_select_active() : 0; }

int over_browser() {
    const uint64_t fsel = g_svc->fsel_object ? g_svc->fsel_object() : 0;
    return g_svc->other_screen_active ? g_svc->other_screen_active(fsel) : 0;
}

int notice_check() { return select_active() && !over_browser(); }

void show_notice() {
    // Outside the select screen the notice is kept, not dropped, so a later setup call can still
    // show it.
    if (!g_notice[0][0] || !select_active()) return;
    dialog_request r{};
    r.title = "NEW FOLDER";
    r.line1 = g_notice[0];
    r.line2 = g_notice[1];
    r.b3_label = "OK";
    r.no_cancel = 1;
    r.check = notice_check;
    const int result = dialog_ask(&r);
    zov_log("newfolder: notice \"%s %s\" -> %d\n", g_notice[0], g_notice[1], result);
    // Cleared whatever dialog_ask returned, so one failure is asked about once.
    set_notice("", "");
}

// A folder name that stays inside its parent and that the drives accept.
bool name_ok(const char* name) {
    // Only the exact names are refused here: "..a" passes. With "/" refused below, the name is a
    // single path part and the new folder is a direct child of g_parent. The empty name is handled
    // by newfolder_make.
    if (!strcmp(name, ".") || !strcmp(name, "..")) return false;
    return strpbrk(name, "/\\:*?\"<>|") == nullptr;
}

// The browser's folder list, when it has one of the two list classes.
uint64_t folder_list(uint64_t browser) {
    // Follows browser, model, holder and list, giving 0 as soon as one pointer is missing. The
    // object's first word must then match one of two known vtables, because the list_folder offset
    // and g_refresh are only meaningful for those classes.
    const uint64_t model = zov_peek_ptr(browser + newfolder_off::model);
    const uint64_t holder = model ? zov_peek_ptr(model + newfolder_off::model_list) : 0;
    const uint64_t list = holder ? zov_peek_ptr(holder + newfolder_off::list) : 0;
    const uint64_t vt = list ? zov_peek_ptr(list) : 0;
    if (!vt || (vt != g_base + newfolder_off::list_vt_a && vt != g_base + newfolder_off::list_vt_b))
        return 0;
    return list;
}

void* label_thread(void*) {
    for (;;) {
        newfolder_label_pass();
        usleep(30 * 1000);
    }
    return nullptr;
}

} // namespace

void newfolder_shift(int held) { g_shift.store(held ? 1 : 0); }
int newfolder_shown() { return g_shown.load(); }
int newfolder_row_shown() { return g_row_shown; }
const char* newfolder_notice(int line) { return line == 0 || line == 1 ? g_notice[line] : ""; }

void newfolder_label(uint64_t browser, int shift) {
    // Any mode other than 0 leaves both the button and g_shown as they are.
    if (!browser || zov_peek_u32(browser + newfolder_off::mode, 1) != 0) return;
    const uint64_t widget = browser + newfolder_off::b3_widget;
    char folder[k_path];
    // The tests run from cheap to costly, so the host is asked for the selection last. Only a
    // selected file (1) blocks the label; a folder (0) and no readable selection (-1) both allow
    // it.
    if (!shift && folder_shown(browser, folder, sizeof folder) && fpick_is_ext(folder) &&
        strlen(folder) <= 4094 && selected_kind(browser) != 1) {
        set_text(widget, "New Folder");
        if (g_widget_flag) g_widget_flag(widget, 1);
        g_shown.store(1);
        return;
    }
    // The exchange makes the restore happen once, on the change from shown to not shown. If the
    // label was never set, the host's own text is left alone.
    if (!g_shown.exchange(0)) return;
    set_text(widget, "Preview");
    // Runs the host's setup again to rebuild the button's normal state. It goes through g_stock
    // and not newfolder_hook, so this function is not entered again.
    if (g_stock) g_stock(browser, 0, 0, 0, 0, 0, 0, 0);
}

// The wraps pass every argument register on: the stock functions' own count is not known.
uint64_t newfolder_hook(uint64_t browser, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                       uint64_t a5, uint64_t a6, uint64_t a7) {
    // The host's function goes first because it may set the button itself; the label is then
    // written over its result. Its return value is passed back unchanged.
    const uint64_t r = g_stock ? g_stock(browser, a1, a2, a3, a4, a5, a6, a7) : 0;
    newfolder_label(browser, g_shift.load());
    show_notice();
    return r;
}

uint64_t newfolder_sel_hook(uint64_t browser, uint64_t a1, uint64_t a2, uint64_t a3,
                           uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    const uint64_t r = g_sel_stock ? g_sel_stock(browser, a1, a2, a3, a4, a5, a6, a7) : 0;
    newfolder_label(browser, g_shift.load());
    return r;
}

void newfolder_open(uint64_t browser) {
    char folder[k_path];
    // A folder with ".." parts would let the new folder land outside the drive.
    if (!browser || selected_kind(browser) == 1 || !folder_shown(browser, folder, sizeof folder) ||
        !fpick_is_ext(folder) || strlen(folder) >= 4095 || !fpick_path_plain(folder)) {
        zov_log("newfolder: no folder on a mounted drive -- not opened\n");
        return;
    }
    snprintf(g_parent, sizeof g_parent, "%s", folder);
    g_browser = browser;
    // Drops an unshown notice from an earlier attempt, so it cannot appear after this one.
    set_notice("", "");
    zov_log("newfolder: name screen for a folder in \"%s\"\n", g_parent);
    if (g_svc->open_folder) g_svc->open_folder(newfolder_make);
}

void newfolder_make(const char* name) {
    if (!name || !g_parent[0]) return;
    // An empty name ends quietly, with only a log line; a name with forbidden characters also
    // leaves a notice.
    if (!name[0] || !name_ok(name)) {
        zov_log("newfolder: name \"%s\" refused\n", name);
        if (name[0]) set_notice("This name cannot be", "a folder name.");
        return;
    }
    char path[k_path];
    // snprintf returns the full length it needed, so a cut path never reaches mkdir. With a parent
    // of 4000 characters, a name of 94 gives 4095 and fits, while 95 gives 4096 and is refused.
    if (snprintf(path, sizeof path, "%s/%s", g_parent, name) >= (int)sizeof path) {
        set_notice("The name is too long.", "");
        return;
    }
    if (mkdir(path, 0777) == 0) {
        bool refreshed = false;
        const uint64_t list = g_browser ? folder_list(g_browser) : 0;
        char shown[k_path];
        // The browser may show another folder by the time the name is entered. The list is
        // refreshed only when it still shows g_parent; otherwise the folder exists and the log
        // says the list was not refreshed.
        if (list && g_refresh && read_string(list + newfolder_off::list_folder, shown, sizeof shown) &&
            strcmp(shown, g_parent) == 0) {
            g_refresh(list);
            refreshed = true;
        }
        zov_log("newfolder: made \"%s\" (list %s)\n", path, refreshed ? "refreshed" : "NOT refreshed");
        return;
    }
    // Saved first, because the logging call may change errno before it is tested below.
    const int err = errno;
    zov_log("newfolder: mkdir \"%s\" failed: %s\n", path, strerror(err));
    if (err == EEXIST)
        set_notice("A folder with this name", "already exists.");
    else
        set_notice("Could not make the folder.", strerror(err));
}

void newfolder_label_pass() {
    // SHIFT hides the overlay within one pass, even before newfolder_label runs again and clears
    // g_shown.
    const int want = g_shown.load() && !g_shift.load() && select_active() && !over_browser() &&
                     !dialog_open();
    if (want == g_row_shown) return;
    // The image never changes, so it is drawn on first use and kept. The text is centred on x 54:
    // a width of 60 starts at 24.
    if (want && !g_image_drawn) {
        memset(g_image, 0, sizeof g_image);
        const char* label = "New Folder";
        text_draw(g_image, k_w, k_h, 54 - text_width(label, k_size_caption) / 2, 18, label,
                  0xffffff, k_size_caption);
        g_image_drawn = true;
    }
    g_row_shown = want;
    overlay_update(k_row, want ? g_image : nullptr, want);
}

void newfolder_attach_for_test(uint64_t base) {
    g_base = base;
    g_selected = base + newfolder_off::selected;
    g_is_file = reinterpret_cast<entry_fn>(base + newfolder_off::is_file);
    g_content_release = reinterpret_cast<entry_fn>(base + newfolder_off::content_release);
    g_widget_text = reinterpret_cast<widget_text_fn>(base + newfolder_off::widget_text);
    g_widget_flag = reinterpret_cast<widget_flag_fn>(base + newfolder_off::widget_flag);
    g_refresh = reinterpret_cast<refresh_fn>(base + newfolder_off::refresh);
    g_stock = reinterpret_cast<wrap_fn>(base + newfolder_off::setup);
    g_sel_stock = reinterpret_cast<wrap_fn>(base + newfolder_off::selection);
}

void newfolder_init(uint64_t base) {
    if (!base) return;
    // The exchange lets only the first call start the thread, and a failed start is not tried
    // again.
    if (!g_thread.exchange(1) && zov_thread_start(label_thread, nullptr, "newfolder") != 0)
        zov_log("newfolder: thread not started\n");
    g_stock = reinterpret_cast<wrap_fn>(zov_hook_wrap(
        base + newfolder_off::setup, reinterpret_cast<void*>(newfolder_hook), "newfolder"));
    // Without the setup wrap the remaining host pointers stay null; the code tests each of them
    // before calling it.
    if (!g_stock) return;
    g_sel_stock = reinterpret_cast<wrap_fn>(zov_hook_wrap(base + newfolder_off::selection,
                                                          reinterpret_cast<void*>(newfolder_sel_hook),
                                                          "newfolder_sel"));
    // newfolder_attach_for_test overwrites both pointers with the plain host addresses, which are
    // now hooked. The wrap results are kept here and put back, so the hooks still reach the host's
    // own code.
    const wrap_fn stock = g_stock, sel = g_sel_stock;
    newfolder_attach_for_test(base);
    g_stock = stock;
    g_sel_stock = sel;
    zov_log("newfolder: installed\n");
}

void newfolder_set_services_for_test(const newfolder_services* s) {
    g_svc = s ? s : &k_services;
}

// Leaves the host pointers, the services and the drawn image in place, and sends nothing to the
// overlay.
void newfolder_reset_for_test() {
    g_shown.store(0);
    g_shift.store(0);
    g_parent[0] = 0;
    g_browser = 0;
    set_notice("", "");
    g_row_shown = 0;
}
