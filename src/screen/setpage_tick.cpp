// The Settings page's work on the settings thread: values that act at once (Shift+Riruve
// mapping, backlight, pad brightness), the template list, the home-folder picker, SHIFT+PAD 8 and
// the page's visibility and drawing.
#include "screen/setpage_state.h"

#include "core/log.h"
#include "core/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The settings thread's own memory (only this thread touches it).
struct tick_state {
    // -1 matches neither 0 nor 1, so the first tick that finds a stepmap_apply service hands it
    // the current value.
    int stepmap_last = -1;
    int bl_first = 1, bl_level = 0, bl_ticks = 0, bl_failed = 0;
    // Starting at 100 means a stored 100% causes no refresh on the first tick, while 25, 50 or 75
    // does.
    int pad_pct = 100;
    // shown1 and shown5 hold the last on flag given to overlay rows 1 and 5. A tab_look of -1
    // equals no real look, so it forces the tab to be handed over again.
    int shown1 = 0, shown5 = 0, tab_look = -1;
    uint32_t drawn_redraw = 0;
};
tick_state g_t;

uint32_t g_buf[k_setpage_w * k_setpage_h];

// The scan's own list, copied into the shared one under the template lock when complete.
char g_scan[k_setpage_templates][k_template_max + 1];
int g_scan_count;

void stepmap_tick() {
    const int pv = settings_row_value(59) == 3;
    // With no service yet, stepmap_last stays as it was, so the value is still applied once one is
    // there.
    if (pv == g_t.stepmap_last || !g_page_svc.stepmap_apply) return;
    g_t.stepmap_last = pv;
    g_page_svc.stepmap_apply(pv);
}

// The current brightness, or -1 when it cannot be read.
int backlight_read(const char* path) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[16];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    // An empty read counts as unreadable, and so does text that does not start with a number.
    if (n <= 0) return -1;
    buf[n] = 0;
    int v;
    return sscanf(buf, "%d", &v) == 1 ? v : -1;
}

// Turns level 0-3 into target 3-6 and writes it only on a change or on every tenth tick. With
// level 1 the target is 4: a periodic pass lowers 6 to 4 but leaves 2 alone, while a change of
// level also raises 2 to 4.
void backlight_tick() {
    const int level = settings_row_value(45) & 3;
    const bool changed = g_t.bl_first || level != g_t.bl_level;
    g_t.bl_first = 0;
    g_t.bl_level = level;
    g_t.bl_ticks++;
    // Only a lower target is held against the host; full brightness is left to it.
    const bool periodic = g_t.bl_ticks % 10 == 0 && level != 3;
    if (!changed && !periodic) return;
    const char* path = zov_path(ZOV_PATH_BACKLIGHT);
    const int target = level + 3;
    const int cur = backlight_read(path);
    // Below 1 covers both a failed read (-1) and a 0 in the file; a 0 is left as it is.
    if (cur < 1 || cur == target) return;
    if (!changed && cur <= target) return; // the host may dim below the target
    // Never created, never through a link: the file belongs to the kernel.
    int fd = open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Only the first failure of a streak is logged, since the periodic pass would otherwise
        // repeat the message; a successful write clears bl_failed.
        if (!g_t.bl_failed) zov_log("settings: cannot write %s\n", path);
        g_t.bl_failed = 1;
        return;
    }
    char text[16];
    const int len = snprintf(text, sizeof text, "%d\n", target);
    const bool ok = write(fd, text, (size_t)len) == len;
    close(fd);
    if (!ok) {
        if (!g_t.bl_failed) zov_log("settings: cannot write %s\n", path);
        g_t.bl_failed = 1;
        return;
    }
    g_t.bl_failed = 0;
    zov_log("settings: backlight %d -> %d\n", cur, target);
}

void pad_tick() {
    const int pct = settings_pad_brightness();
    if (pct == g_t.pad_pct) return;
    g_t.pad_pct = pct;
    if (g_page_svc.pad_refresh) g_page_svc.pad_refresh();
}

// Takes the request once with exchange. A stored 1 becomes choice 0, which sets an empty path (no
// template); a stored 3 becomes choice 2 and is looked up in the list. If the lookup fails, the
// setting stays.
void template_choice_tick() {
    const int choice = g_page.tpl_choice.exchange(0) - 1;
    if (choice < 0) return;
    char path[k_template_max + 1] = "";
    if (choice > 0 && !setpage_template_entry(choice, path, sizeof path)) return;
    settings_set_template(path); // logs, marks the file and the page
}

void picker_request_tick() {
    // The exchange runs before the open check, so a request that arrives with the page closed is
    // dropped and cannot open the picker later.
    if (!g_page.picker_req.exchange(0) || !g_page.open.load()) return;
    char path[k_fpick_path];
    if (!settings_home_dir(path, sizeof path)) {
        const char* sd = fpick_sd();
        const char* base = sd[0] && fpick_exists(sd) ? sd : zov_path(ZOV_PATH_DATA_ROOT);
        snprintf(path, sizeof path, "%s/Riruves", base);
    }
    fpick_open(&g_page.picker, path);
    g_page.picker_head.store(fpick_head_flags(&g_page.picker));
    // Stored after the picker and its header flags are filled, so a thread that sees
    // SETPAGE_PICKER finds them ready.
    g_page.sub.store(SETPAGE_PICKER);
    settings_redraw_bump();
}

void picker_action_tick() {
    if (g_page.sub.load() != SETPAGE_PICKER) return;
    const int action = g_page.picker.action.exchange(0);
    if (!action) return;
    const int r = fpick_run(&g_page.picker, action);
    g_page.picker_head.store(fpick_head_flags(&g_page.picker));
    if (r == FPICK_RESULT_USE) {
        if (settings_set_dir(SETTINGS_DIR_HOME, g_page.picker.path) == 0) {
            zov_log("settings: home folder %s\n", g_page.picker.path);
            g_page.sub.store(SETPAGE_MAIN);
        } else {
            // On refusal sub stays on the picker, so the notice is seen and another folder can be
            // chosen.
            snprintf(g_page.picker.notice, sizeof g_page.picker.notice, "Path too long");
        }
    } else if (r == FPICK_RESULT_LEAVE) {
        g_page.sub.store(SETPAGE_MAIN);
    }
    settings_redraw_bump();
}

bool is_project(const char* name) {
    size_t n = strlen(name);
    // At least five characters means one before the extension: "a.XPJ" counts, a bare ".xpj" does
    // not.
    return n >= 5 && strcasecmp(name + n - 4, ".xpj") == 0;
}

// Adds the projects of one folder (and of its sub-folders, one level) to the scan.
void scan_folder(const char* dir, int depth) {
    DIR* d = opendir(dir);
    if (!d) return;
    // Testing the count before each entry keeps the index below in range, also after a
    // sub-folder's scan has filled the list.
    while (g_scan_count < k_setpage_templates) {
        dirent* e = readdir(d);
        if (!e) break;
        const char* name = e->d_name;
        // The dot test also drops "." and "..", which would make the scan re-enter folders. A name
        // with a newline is skipped because settings_set_template refuses such a path.
        if (name[0] == '.' || strchr(name, '\n')) continue;
        char full[k_template_max + 2];
        int n = snprintf(full, sizeof full, "%s/%s", dir, name);
        // snprintf returns the full length even when it cuts the text, so this also catches paths
        // too long for a g_scan entry.
        if (n < 0 || n > k_template_max) continue;
        struct stat st;
        if (stat(full, &st) != 0) continue;
        if (S_ISREG(st.st_mode) && is_project(name)) {
            memcpy(g_scan[g_scan_count++], full, (size_t)n + 1);
        } else if (S_ISDIR(st.st_mode) && depth == 0 && !strstr(name, "_[ProjectData]")) {
            scan_folder(full, 1);
        }
    }
    closedir(d);
}

int by_file_name(const void* a, const void* b) {
    const char* x = static_cast<const char*>(a);
    const char* y = static_cast<const char*>(b);
    const char* xs = strrchr(x, '/');
    const char* ys = strrchr(y, '/');
    return strcasecmp(xs ? xs + 1 : x, ys ? ys + 1 : y);
}

void rescan_tick() {
    if (!g_page.rescan_req.exchange(0)) return;
    g_scan_count = 0;
    char dir[k_fpick_path];
    snprintf(dir, sizeof dir, "%s/Projects", zov_path(ZOV_PATH_DATA_ROOT));
    scan_folder(dir, 0);
    const int internal = g_scan_count;
    // The internal projects are sorted apart from the card's, so they stay first in the list and
    // also get the first claim on its entries.
    qsort(g_scan, (size_t)internal, sizeof g_scan[0], by_file_name);
    const char* sd = fpick_sd();
    if (sd[0]) {
        snprintf(dir, sizeof dir, "%s/Projects", sd);
        scan_folder(dir, 0);
        qsort(g_scan[internal], (size_t)(g_scan_count - internal), sizeof g_scan[0], by_file_name);
    }
    // The slow folder scan is done by now; the lock covers just the copy and the count, so paths
    // and count change together for readers holding it.
    settings_template_lock();
    memcpy(g_page.tpl, g_scan, sizeof g_scan[0] * (size_t)g_scan_count);
    g_page.tpl_count.store(g_scan_count);
    settings_template_unlock();
    // The selection may lie past a shorter list.
    if (g_page.tpl_sel.load() > g_scan_count) g_page.tpl_sel.store(g_scan_count);
    // The first visible entry must not lie below the selection. Entry 0 is "no template", so 3
    // projects give entries 0-3: a selection of 5 becomes 3, and a first of 4 follows it.
    if (g_page.tpl_first.load() > g_page.tpl_sel.load()) g_page.tpl_first.store(g_page.tpl_sel.load());
    zov_log("settings: %d projects for the template list\n", g_scan_count);
    settings_redraw_bump();
}

// Waits a limited number of ticks for MIDI Config to show. Starting from 2, two ticks without it
// each ask for a rescan, and the second logs that it did not show; if it shows before that, the
// wait ends and the page opens.
void countdown_tick(bool mc) {
    const int left = g_page.countdown.load();
    if (left <= 0) return;
    if (mc) {
        g_page.countdown.store(0);
        if (!g_page.open.load()) setpage_open();
        zov_log("settings: SHIFT+PAD 8 opens Settings\n");
        return;
    }
    if (g_page_svc.request_rescan) g_page_svc.request_rescan();
    g_page.countdown.store(left - 1);
    if (left - 1 == 0) zov_log("settings: SHIFT+PAD 8: MIDI Config did not show\n");
}

// Hiding a row that is already hidden is skipped, but showing a shown one goes through, which is
// how new pixels reach the overlay.
void show(int row, int& shown, const uint32_t* pixels, int on) {
    if (!on && !shown) return;
    if (g_page_svc.overlay_update) g_page_svc.overlay_update(row, pixels, on);
    shown = on;
}

void visibility_tick(bool mc) {
    // Leaving MIDI Config closes the page; another screen on top, handled next, only hides it, so
    // the page returns still open.
    if (!mc) {
        if (g_page.open.load()) setpage_close();
        show(1, g_t.shown1, nullptr, 0);
        show(5, g_t.shown5, nullptr, 0);
        g_t.tab_look = -1;
        return;
    }
    if (setpage_other_over(g_page_svc)) {
        show(1, g_t.shown1, nullptr, 0);
        show(5, g_t.shown5, nullptr, 0);
        g_t.tab_look = -1;
        return;
    }
    const int open = g_page.open.load();
    const bool mon = g_page_svc.monitor_shown && g_page_svc.monitor_shown();
    // The tab paints itself at every flip; it is handed over again only when its look changes.
    const int look = open | (g_page.sub.load() == SETPAGE_PICKER) << 1 | (int)mon << 2;
    if (!g_t.shown5 || look != g_t.tab_look) {
        show(5, g_t.shown5, nullptr, 1);
        g_t.tab_look = look;
    }
    if (!open) {
        show(1, g_t.shown1, nullptr, 0);
        return;
    }
    // Read before drawing: a change made while the page is drawn raises the count again, and the
    // next tick redraws.
    const uint32_t redraw = settings_redraw_count();
    if (g_t.shown1 && redraw == g_t.drawn_redraw) return;
    g_t.drawn_redraw = redraw;
    if (g_page.sub.load() == SETPAGE_PICKER)
        fpick_draw(&g_page.picker, g_buf, k_setpage_h, 13, "Use Folder");
    else
        setpage_draw(g_buf);
    show(1, g_t.shown1, g_buf, 1);
}

} // namespace

// The order matters: requests are handled before visibility_tick, so their result is drawn in the
// same tick. mc is read once so that countdown_tick and visibility_tick agree, and the page the
// countdown opens can appear at once.
void settings_page_tick() {
    stepmap_tick();
    backlight_tick();
    pad_tick();
    template_choice_tick();
    picker_request_tick();
    picker_action_tick();
    rescan_tick();
    const bool mc = setpage_mc_shown(g_page_svc);
    countdown_tick(mc);
    visibility_tick(mc);
}

void setpage_reset_for_test() {
    g_t = tick_state{};
    g_page.open.store(0);
    g_page.sub.store(0);
    g_page.cursor.store(0);
    g_page.first.store(0);
    g_page.editing.store(0);
    g_page.saved_first.store(0);
    g_page.list_kind.store(0);
    g_page.list_sel.store(0);
    g_page.list_first.store(0);
    g_page.tpl_sel.store(0);
    g_page.tpl_first.store(0);
    g_page.tpl_choice.store(0);
    g_page.picker_req.store(0);
    g_page.rescan_req.store(0);
    g_page.countdown.store(0);
    for (auto& m : g_page.marks) m.store(0);
    settings_template_lock();
    // The old paths stay in tpl; a count of 0 marks them as unused.
    g_page.tpl_count.store(0);
    settings_template_unlock();
    g_page.picker.action.store(0);
}
