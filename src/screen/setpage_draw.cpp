// Drawing of the Settings page (a 320 x 227 picture for overlay row 1) and of the B2 tab, painted
// straight into the framebuffer at every flip while MIDI Config shows.
#include "screen/setpage_state.h"

#include "screen/text.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Draws the Settings page and its B2 tab from the shared page state without changing that state.
// setpage_draw clears the buffer, adds the Back mark and hands over to the list, template or row
// drawing according to the sub-page; each of these shows up to seven lines from its own scroll
// position, built from the same bar, left and right helpers. settings_b2_paint works on the
// caller's framebuffer instead, with each fill clipped to its size. Template paths are shared with
// another writer, so they are read between the template lock and unlock calls.
constexpr uint32_t k_white = 0xffffff, k_grey = 0xa6a6a6, k_bar = 0x2e2e33, k_edit = 0x36b2ff;
constexpr int W = k_setpage_w, H = k_setpage_h;

// Both ends are inclusive, so 120 to 205 is 86 pixels. Ranges are clipped to the buffer, with
// stride doubling as its width, and a range that ends up empty draws nothing.
void fill(uint32_t* px, int stride, int height, int x0, int x1, int y0, int y1, uint32_t c) {
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x1 > stride - 1) x1 = stride - 1;
    if (y1 > height - 1) y1 = height - 1;
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) px[(size_t)y * stride + x] = c;
}

void chevron(uint32_t* buf, int top) {
    for (int j = 0; j < 12; j++) {
        // k falls from 5 to 0 and rises again, which puts the tip at x 14 in the two middle rows
        // and the open ends at x 19.
        const int k = j < 6 ? 5 - j : j - 6;
        fill(buf, W, H, 14 + k, 14 + k + (k == 5 ? 1 : 2), top + j, top + j, k_white);
    }
}

// Cuts text with ".." one character at a time until it is at most max pixels wide.
void shorten(char* text, size_t size, int max) {
    if (text_width(text, k_size_list) <= max) return;
    // The copy is needed because each attempt below overwrites text.
    char orig[256];
    snprintf(orig, sizeof orig, "%s", text);
    // Cuts fall between characters, never inside a UTF-8 sequence.
    int cut[sizeof orig];
    int cuts = 0;
    for (int at = 0; orig[at]; at += text_char_bytes(orig + at)) cut[cuts++] = at;
    // Tries the longest cut first: "Outro" becomes "Outr..", then "Out..", and at the last just
    // "..", which stays even if it is still too wide.
    for (int k = cuts - 1; k >= 0; k--) {
        snprintf(text, size, "%.*s..", cut[k], orig);
        if (text_width(text, k_size_list) <= max) return;
    }
}

void left(uint32_t* buf, int s, const char* t, uint32_t c) { text_draw(buf, W, H, 16, 47 + 28 * s, t, c, k_size_list); }
void right(uint32_t* buf, int s, const char* t, uint32_t c) {
    if (t && t[0]) text_draw(buf, W, H, 286 - text_width(t, k_size_list), 47 + 28 * s, t, c, k_size_list);
}
void bar(uint32_t* buf, int s) { fill(buf, W, H, 5, 294, 29 + 28 * s, 56 + 28 * s, k_bar); }

void draw_list(uint32_t* buf) {
    const int kind = g_page.list_kind.load(), size = setpage_list_size(kind);
    const int sel = g_page.list_sel.load(), first = g_page.list_first.load();
    // For the kinds other than Insert FX the list kind itself is the mask number, so this must
    // agree with k_list_mask, which push_on_list uses.
    const uint32_t mask = settings_mask(kind == SETLIST_INSFX ? SETTINGS_MASK_INS : kind);
    for (int s = 0; s < 7 && first + s < size; s++) {
        const int i = first + s;
        const char* name = nullptr;
        int bit = i;
        if (kind == SETLIST_KNOBFX) {
            name = g_page_svc.fxfilter_name(i);
        } else if (kind == SETLIST_INSFX) {
            bit = g_page_svc.fxlist_item(i, &name);
            if (bit < 0) name = nullptr;
        } else {
            name = setpage_preset_name(kind, i);
        }
        if (i == sel) bar(buf, s);
        left(buf, s, name ? name : "?", k_white);
        // A set bit means Off. The range test comes before the shift, because shifting a 32-bit
        // mask by 32 or more is undefined; an entry without a bit reads On.
        const bool off = bit >= 0 && bit < 32 && ((mask >> bit) & 1);
        right(buf, s, off ? "Off" : "On", k_white);
    }
}

void draw_templates(uint32_t* buf) {
    char current[k_template_max + 1];
    settings_template(current, sizeof current);
    const int first = g_page.tpl_first.load(), sel = g_page.tpl_sel.load();
    // Held over the whole loop, since path points straight into the shared table and the count
    // must match it.
    settings_template_lock();
    const int count = g_page.tpl_count.load();
    // The limit is inclusive because entry 0 is None; entry e shows the template stored at e - 1.
    for (int s = 0; s < 7 && first + s <= count; s++) {
        const int e = first + s;
        const char* path = e == 0 ? "" : g_page.tpl[e - 1];
        char name[k_template_max + 4];
        if (e == 0)
            snprintf(name, sizeof name, "None");
        else
            setpage_project_name(path, name, sizeof name);
        // The current template reads Default wherever it is stored; the storage name is given to
        // the others.
        const char* tag = strcmp(path, current) == 0 ? "Default" : e == 0 ? "" : fpick_is_ext(path) ? "External" : "Internal";
        // Name and tag share 258 of the 270 pixels between x 16 and x 286, which leaves a gap of
        // at least 12 once the name fits.
        shorten(name, sizeof name, 258 - text_width(tag, k_size_list));
        if (e == sel) bar(buf, s);
        left(buf, s, name, k_white);
        right(buf, s, tag, k_white);
    }
    settings_template_unlock();
}

// The value text of a row that has no value names of its own: Home Folder and Default Template.
void special_value(int row, char* out, size_t size) {
    // Row 1 is the template; any other row is treated as the home folder, so callers must pass 1
    // or 10.
    if (row == 1) {
        char tpl[k_template_max + 1];
        if (!settings_template(tpl, sizeof tpl))
            snprintf(out, size, "None");
        else
            setpage_project_name(tpl, out, size);
        return;
    }
    char dir[k_dir_max + 1];
    if (!settings_home_dir(dir, sizeof dir)) {
        snprintf(out, size, "None");
        return;
    }
    const char* root = fpick_root(dir);
    // Shows the last part of the path, or "/" for the root itself. A folder Beats on external
    // storage that can't be found reads "SD: Beats (missing)".
    const char* last = strcmp(dir, root) == 0 ? "/" : strrchr(dir, '/') ? strrchr(dir, '/') + 1 : dir;
    snprintf(out, size, "%s%s%s", fpick_is_ext(dir) ? "SD: " : "Int: ", last, fpick_exists(dir) ? "" : " (missing)");
}

void draw_rows(uint32_t* buf) {
    const bool shortcuts = g_page.sub.load() == SETPAGE_SHORTCUTS;
    const int last = shortcuts ? k_short_last : k_main_last;
    const int first = g_page.first.load(), cursor = g_page.cursor.load();
    const bool editing = g_page.editing.load() != 0;
    const settings_row* t = settings_table();
    for (int s = 0; s < 7 && first + s <= last; s++) {
        const int row = first + s;
        if (row < 0) continue;
        const settings_row& r = t[row];
        // Headers are drawn in grey, without a bar or a value, and have to be handled before the
        // value code, which expects a count of 0 or more.
        if (r.count < 0) {
            left(buf, s, r.label, k_grey);
            continue;
        }
        if (row == cursor) bar(buf, s);
        const uint32_t c = row == cursor && editing ? k_edit : k_white;
        char value[k_template_max + 4];
        // Tested ahead of the count, so these two rows show their setting and not the ">" of a row
        // without values.
        if (row == 1 || row == 10) {
            special_value(row, value, sizeof value);
            shorten(value, sizeof value, 258 - text_width(r.label, k_size_list));
        } else if (r.count == 0) {
            snprintf(value, sizeof value, ">");
        } else {
            const int v = settings_row_value(row);
            // With a name table, a null name or a value out of range leaves the text blank; the
            // plain number is for rows that have no table.
            const char* n = r.names && v >= 0 && v < r.count ? r.names[v] : nullptr;
            if (n)
                snprintf(value, sizeof value, "%s", n);
            else if (r.names)
                value[0] = 0;
            else
                snprintf(value, sizeof value, "%d", v);
        }
        left(buf, s, r.label, c);
        right(buf, s, value, c);
    }
}

// One part of the tab's two-part switch, lit or dark, on rows 32-36.
void switch_part(uint32_t* px, int stride, int height, int x0, int x1, bool lit) {
    fill(px, stride, height, x0, x1, 32, 32, lit ? 0x595959 : 0x18181b);
    fill(px, stride, height, x0, x1, 33, 35, lit ? k_white : 0x45454d);
    fill(px, stride, height, x0, x1, 36, 36, lit ? k_grey : 0x2d2d32);
}

} // namespace

void setpage_project_name(const char* path, char* out, size_t size) {
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    size_t n = strlen(name);
    // Drops the extension in upper or lower case, so "Beat.XPJ" shows as "Beat". The length test
    // keeps the comparison from starting before the name.
    if (n >= 4 && strcasecmp(name + n - 4, ".xpj") == 0) n -= 4;
    snprintf(out, size, "%.*s", (int)n, name);
}

void setpage_draw(uint32_t* buf) {
    // Clearing everything first removes lines of the previous picture that this pass does not draw
    // over.
    for (int i = 0; i < W * H; i++) buf[i] = 0;
    chevron(buf, 4);
    text_draw(buf, W, H, 44, 14, "Back", k_white, k_size_list);
    switch (g_page.sub.load()) {
    case SETPAGE_LIST: draw_list(buf); break;
    case SETPAGE_TEMPLATES: draw_templates(buf); break;
    default: draw_rows(buf); break;
    }
}

// Copies the path while the lock is held, so the caller's text stays intact when the list changes
// later. n counts from 1, and the buffer is left untouched when n is out of range.
const char* setpage_template_entry(int n, char* buffer, size_t size) {
    settings_template_lock();
    const bool ok = n >= 1 && n <= g_page.tpl_count.load();
    if (ok) snprintf(buffer, size, "%s", g_page.tpl[n - 1]);
    settings_template_unlock();
    return ok ? buffer : nullptr;
}

void settings_b2_paint(uint32_t* px, int stride, int height) {
    if (!px || stride <= 0 || height <= 0) return;
    const bool mon = g_page_svc.monitor_shown && g_page_svc.monitor_shown();
    const bool open = g_page.open.load() != 0;
    // The monitor bar covers rows 0 to 12, so while it shows the tab starts below it and the line
    // on row 9 is left out.
    const int tab_top = mon ? 13 : 10;
    if (open && g_page.sub.load() == SETPAGE_PICKER) {
        fill(px, stride, height, 119, 290, mon ? 13 : 9, 35, 0);
        if (!mon) fill(px, stride, height, 120, 205, 9, 9, 0x4c4c4c);
        // The picker's header is drawn for a 320-wide frame only.
        if (stride == 320)
            fpick_head_as(px, height, 0, tab_top, "Use Folder", g_page.picker_head.load());
        return;
    }
    if (!mon) fill(px, stride, height, 120, 205, 9, 9, 0x4c4c4c);
    fill(px, stride, height, 120, 205, tab_top, 28, k_white);
    fill(px, stride, height, 120, 205, 29, 29, k_grey);
    const char* caption = open ? "Settings" : "MIDI Config";
    // Centres the caption in the tab's 86 pixels: one 60 pixels wide starts at x 133.
    text_draw(px, stride, height, 120 + (86 - text_width(caption, k_size_caption)) / 2, 23, caption, 0x000000,
              k_size_caption);
    // The lit part is 13 pixels wide and the dark one 7, with a gap of 4 between them. The left
    // part is lit for MIDI Config, the right one for Settings.
    switch_part(px, stride, height, 151, open ? 157 : 163, !open);
    switch_part(px, stride, height, open ? 162 : 168, 174, open);
    // The version box starts on row 13, so a shorter buffer has no room for it.
    if (height < 14) return;
    fill(px, stride, height, 207, 290, 13, 34, 0);
    const char* version = "ZOV-" BRINZO_VERSION;
    text_draw(px, stride, height, 286 - text_width(version, k_size_list), 27, version, k_white, k_size_list);
}
