// The Export page's thread: the view it sits in, the B3 label, the folder picker's requests and
// answers, and the drawing of the page into overlay rows 38-40.
#include "core/log.h"
#include "files/export_state.h"
#include "screen/overlay.h"
#include "screen/settings.h"
#include "screen/text.h"

#include <cstdio>
#include <cstring>

namespace {

// Runs the Export page from a thread pass that repeats every 30 ms: it watches the sequence switch
// and the render deadline, closes the page when its view is gone, keeps the B3 label right, serves
// the folder picker and then draws. Drawing goes into one 320 x 231 picture, of which three strips
// are handed to overlay rows 38 to 40. The redraw count and the view mode decide whether a pass
// draws at all, so a change of page state shows only after export_redraw or a mode change.
constexpr int k_w = 320, k_h = 231;
constexpr uint32_t k_white = 0xffffff;

uint32_t g_img[k_w * k_h];
uint32_t g_drawn_count = ~0u;
int g_drawn_mode = -2;
int g_rows_shown = 0;
int g_label_shown = 0;
int g_pass = 0;
int g_sd_seen = -1;

void fill(int x0, int x1, int y0, int y1, uint32_t c) {
    for (int y = y0 < 0 ? 0 : y0; y <= y1 && y < k_h; y++)
        for (int x = x0 < 0 ? 0 : x0; x <= x1 && x < k_w; x++) g_img[y * k_w + x] = c;
}

void chevron(int top) {
    for (int j = 0; j < 12; j++) {
        const int k = j < 6 ? 5 - j : j - 6;
        fill(14 + k, 14 + k + (k == 5 ? 1 : 2), top + j, top + j, k_white);
    }
}

void draw_page() {
    if (g_xp.picker_open.load()) {
        fpick_draw(&g_xp.picker, g_img, k_h, 9, "Use Folder");
        return;
    }
    memset(g_img, 0, sizeof g_img);
    chevron(8);
    text_draw(g_img, k_w, k_h, 44, 18, "Back", k_white, k_size_small);
    text_draw(g_img, k_w, k_h, 265 - text_width("Export", k_size_small) / 2, 18, "Export", k_white,
              k_size_small);
    int list[11];
    const int n = export_rows(list);
    const int top = g_xp.top.load(), cursor = g_xp.cursor.load();
    // Seven rows of 26 pixels fit: the last one covers y 197 to 222 of 231.
    for (int i = 0; i < 7 && top + i < n; i++) {
        const int r = top + i;
        if (r == cursor) {
            fill(4, 293, 41 + 26 * i, 66 + 26 * i, 0x2e2e33);
            fill(3, 3, 41 + 26 * i, 66 + 26 * i, 0x17171a);
            fill(294, 294, 41 + 26 * i, 66 + 26 * i, 0x17171a);
        }
        // Indexed by row kind, not by screen position, so the order must match the kinds 0 to 10
        // of export_row_value.
        static const char* const k_labels[11] = {
            "Sequence",    "Start", "End",    "Export Mixdown", "Export Stems", "Mixdown Master FX",
            "Tail",        "Folder", "Stems Folder", "BPM in Name", "Separator"};
        char value[128];
        export_row_value(list[r], value, sizeof value);
        const int y = 58 + 26 * i;
        text_draw(g_img, k_w, k_h, 16, y, k_labels[list[r]], k_white, k_size_list);
        text_draw(g_img, k_w, k_h, 286 - text_width(value, k_size_list), y, value, k_white,
                  k_size_list);
    }
}

void hide_rows() {
    overlay_update(38, nullptr, 0);
    overlay_update(39, nullptr, 0);
    overlay_update(40, nullptr, 0);
    g_rows_shown = 0;
}

void picker_step() {
    // The exchange takes each request once. 2 opens the picker at the default folder with a
    // notice, 1 at the current export folder.
    const int req = g_xp.picker_request.exchange(0);
    if (req == 2) {
        char dir[k_export_path];
        export_default_folder(dir, sizeof dir);
        fpick_open(&g_xp.picker, dir);
        snprintf(g_xp.picker.notice, sizeof g_xp.picker.notice, "Folder not found: pick one");
        g_xp.picker_open.store(1);
        export_redraw();
    } else if (req == 1) {
        char dir[k_export_path];
        export_folder(dir, sizeof dir);
        fpick_open(&g_xp.picker, dir);
        g_xp.picker_open.store(1);
        export_redraw();
    }
    if (!g_xp.picker_open.load()) return;
    const int action = g_xp.picker.action.exchange(0);
    if (!action) return;
    const int result = fpick_run(&g_xp.picker, action);
    if (result == FPICK_RESULT_USE) {
        // A path the settings refuse keeps the picker open with the notice; only a stored one
        // closes it.
        if (settings_set_export_dir(g_xp.picker.path) != 0) {
            snprintf(g_xp.picker.notice, sizeof g_xp.picker.notice, "Path too long");
        } else {
            zov_log("export: folder %s\n", g_xp.picker.path);
            g_xp.picker_open.store(0);
        }
    } else if (result == FPICK_RESULT_LEAVE) {
        g_xp.picker_open.store(0);
    }
    export_redraw();
}

} // namespace

void export_draw_pass(int mode) {
    if (mode == 3) {
        if (g_rows_shown) hide_rows();
        // Remembering mode 3 makes the next pass in another mode differ from it, so the page is
        // drawn again even if the redraw count has not moved.
        g_drawn_mode = mode;
        return;
    }
    const uint32_t count = g_xp.redraw.load();
    if (count == g_drawn_count && mode == g_drawn_mode) return;
    g_drawn_count = count;
    g_drawn_mode = mode;
    if (!g_xp.open.load() || mode < 0) {
        if (g_rows_shown) hide_rows();
        return;
    }
    draw_page();
    overlay_batch_begin();
    overlay_update(38, g_img, mode != 1);
    overlay_update(39, g_img + 31 * k_w, 1);
    overlay_update(40, g_img + 191 * k_w, mode != 2);
    overlay_batch_end();
    g_rows_shown = 1;
}

void export_page_pass() {
    if (!g_xp.on.load()) return;
    // Both watches come before the page checks, so a running export goes on being watched after
    // the page has closed.
    export_switch_watch();
    export_deadline_watch();

    const int mode = export_view_mode();
    if (mode < 0 && g_xp.open.load()) {
        g_xp.open.store(0);
        g_xp.picker_open.store(0);
        export_redraw();
    }

    const int label = mode >= 0 && !export_q_question() && (mode == 0 || mode == 2) &&
                      !g_xp.open.load() && !g_xp.running.load();
    if (label != g_label_shown) {
        overlay_update(41, nullptr, label);
        g_label_shown = label;
    }

    if (g_xp.open.load()) {
        picker_step();
        // Looks for the card on each 16th pass, about every 480 ms, since the default folder
        // depends on it. The first look only stores the state; later changes redraw.
        if (!g_xp.picker_open.load() && (++g_pass % 16) == 0) {
            const char* sd = fpick_sd();
            const int seen = sd[0] && fpick_exists(sd) ? 1 : 0;
            if (seen != g_sd_seen) {
                if (g_sd_seen >= 0) export_redraw();
                g_sd_seen = seen;
            }
        }
    }
    export_draw_pass(mode);
}

void export_b3_paint(uint32_t* pixels, int stride, int height) {
    if (!pixels || stride <= 0) return;
    const int right = stride < k_w ? stride : k_w;
    if (height > 9)
        for (int y = 9; y <= 29 && y < height; y++)
            for (int x = 214; x < right; x++) pixels[(size_t)y * stride + x] = 0;
    text_draw(pixels, stride, height, 265 - text_width("Export", k_size_small) / 2, 27, "Export",
              k_white, k_size_small);
}

const uint32_t* export_picture_for_test() { return g_img; }
