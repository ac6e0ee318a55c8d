// The text side of track and sequence selection: what the Riruve screen's name field shows, the
// label drawn word by word with the held parts red, the current sequence's name after the main
// sequence screen's SEQ label, the sequence names on the Song rows, and the default name of a
// copied sequence.
#include "tracks/trksel_mod.h"

#include "core/context.h"
#include "core/hostcall.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "screen/settings.h"
#include "tracks/trkname.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

using draw_fn = uint64_t (*)(uint64_t painter, const host_string* s, uint64_t position,
                             uint64_t size, uint64_t align, uint64_t clip, float scale);
using width_fn = float (*)(uint64_t font, const host_string* s);
using font_fn = uint64_t (*)(uint64_t canvas);
using style_fn = uint32_t (*)(uint64_t widget, uint64_t role);
using pen_fn = void (*)(uint64_t painter, uint64_t argb);
using append_fn = void (*)(host_string* s, const char* text);
using name_set_fn = void (*)(uint64_t property, const host_string* s);

constexpr uint64_t k_text_role = 0x1000281;
constexpr uint32_t k_red = 0xffff0000;
// The cap leaves room for ".." and the terminator in a 128-byte buffer: 125 + 2 + 1.
constexpr size_t k_name_cap = 125;

// The host functions are set by trksel_text_bind. stock_copy is set apart from them, when the copy
// wrap is placed, and is atomic because the wrap can run while it is being stored.
struct text_module {
    draw_fn draw;
    width_fn width;
    style_fn style;
    pen_fn pen;
    append_fn append;
    name_set_fn name_set;
    std::atomic<ts_fn4> stock_copy;
};
text_module g_tx{};

uint64_t g_paint_widget; // the veneer stores the host's x19 here before each draw
// Set to 1 while a repaint job is waiting, so that several copies in a row post one job.
std::atomic<int> g_copy_posted{0};

// The module's two host strings and the texts they were built from (UI thread only).
struct owned_string {
    host_string s;
    // own compares against this copy. A text of 128 bytes or more would be stored cut, never
    // compare equal and be rebuilt on each call; the callers' buffers of 40 and 128 bytes stay
    // below that.
    char text[128];
    bool made;
};
owned_string g_pad_name, g_next;

bool string_text(const host_string* s, char* out, size_t size) {
    return trksel_string_text((uint64_t)s, out, size) != 0;
}

// True for any byte that is not a UTF-8 continuation byte (10xxxxxx). The terminating zero counts
// as a lead byte too, so a step back that starts at the end of a text stops at once.
bool lead(unsigned char c) { return (c & 0xc0) != 0x80; }

int chars_of(const char* s) {
    int n = 0;
    for (; *s; s++)
        if (lead((unsigned char)*s)) n++;
    return n;
}

// Rebuilt only when the text changed: the old host string goes first.
const host_string* own(owned_string& o, const char* text) {
    // The returned pointer stays valid until a call with another text for the same slot, so a
    // repaint with an unchanged name costs no host allocation.
    if (o.made && strcmp(o.text, text) == 0) return &o.s;
    if (o.made) hostcall_string_free(&o.s);
    // Cleared before the new string is made: if that fails, the slot must not look filled, or the
    // freed string would be returned or freed again.
    o.made = false;
    hostcall_string_make(&o.s, text);
    if (!o.s.text) return nullptr;
    snprintf(o.text, sizeof o.text, "%s", text);
    o.made = true;
    return &o.s;
}

// A host string with characters, or null.
const host_string* named(uint64_t at) {
    // The string is used in place and stays the host's. An empty one gives null as well, which
    // lets the caller fall back to the stock text.
    char c = 0;
    const uint64_t text = at ? zov_peek_ptr(at) : 0;
    if (!text || zov_peek_mem(text, &c, 1) != 0 || !c) return nullptr;
    return reinterpret_cast<const host_string*>(at);
}

// A negative index, such as the -2 of an unknown current sequence, gives 0 and never reaches the
// host.
uint64_t sequence_at(uint64_t project, int index) {
    return g_ts.seq_by_index && project && index >= 0 ? g_ts.seq_by_index(project, index) : 0;
}

// The width of s in the painter's font: the canvas at painter + 8 gives it (vtable +224), as the
// host measures its own labels. Negative when there is no font to measure with.
float width_in(uint64_t painter, const host_string* s) {
    // Each step of the chain is read with a peek and a zero ends it, so a missing canvas gives -1
    // and no call through a bad pointer.
    const uint64_t canvas = painter ? zov_peek_ptr(painter + 8) : 0;
    const uint64_t vt = canvas ? zov_peek_ptr(canvas) : 0;
    const uint64_t method = vt ? zov_peek_ptr(vt + 224) : 0;
    if (!method || !g_tx.width) return -1.0f;
    const uint64_t font = reinterpret_cast<font_fn>(method)(canvas);
    return g_tx.width(font, s);
}

// Positions and sizes travel as two signed 32-bit halves in one register, x or width in the low
// one. The casts through uint32_t keep a negative low half from spreading its sign into the high
// one: pack(-1, 2) is 0x00000002ffffffff.
uint64_t pack(int32_t lo, int32_t hi) {
    return (uint64_t)(uint32_t)lo | (uint64_t)(uint32_t)hi << 32;
}
int32_t lo_of(uint64_t v) { return (int32_t)(uint32_t)v; }
int32_t hi_of(uint64_t v) { return (int32_t)(uint32_t)(v >> 32); }

// Draws a text of the module's own through a host string that lives just for this call. The result
// is 0 when the string could not be made and nothing was drawn.
uint64_t draw_own(uint64_t painter, const char* text, uint64_t position, uint64_t size,
                  uint64_t align, uint64_t clip, float scale) {
    host_string s;
    hostcall_string_make(&s, text);
    const uint64_t r = s.text ? g_tx.draw(painter, &s, position, size, align, clip, scale) : 0;
    hostcall_string_free(&s);
    return r;
}

// The name field: the name source's text, cut to the box with ".." when it is wider.
uint64_t paint_name(uint64_t painter, const host_string* text, uint64_t position, uint64_t size,
                    uint64_t align, uint64_t clip, float scale) {
    const host_string* src = trksel_name_source();
    if (!src) src = text;
    char buf[512];
    string_text(src, buf, sizeof buf);
    // Cutting applies only when the low half of clip is 1; with any other value the whole text is
    // drawn.
    if ((clip & 0xffffffff) == 1 && buf[0]) {
        // The fallback 0.7 serves the measurement alone. The draw still gets the scale the host
        // passed.
        const float sc = scale > 0.0f ? scale : 0.7f;
        // width_in measures unscaled text, so the box is brought to the same units: a width of 140
        // at scale 0.7 holds 200 units.
        const float box = (float)lo_of(size) / sc;
        const float t = width_in(painter, src);
        if (t > box) {
            const int c = chars_of(buf);
            // The number of average-width characters that fit. With 30 characters measuring 300 in
            // a box of 200, each takes 10 and f is 20, so 18 characters are kept and ".." takes
            // the place of two.
            const int f = (int)(box / (t / (float)c));
            // Below 3 there would be no room for one character and the two dots, so the text is
            // drawn uncut.
            if (f >= 3) {
                char cut[k_name_cap + 3];
                trksel_name_cut(buf, f - 2, cut, sizeof cut);
                return draw_own(painter, cut, position, size, align, 1, scale);
            }
        }
    }
    return g_tx.draw(painter, src, position, size, align, clip, scale);
}

// The label word by word: the parts a held button is changing in red.
uint64_t paint_label(uint64_t painter, uint64_t widget, const char* text, float measured,
                     uint64_t position, uint64_t size, uint64_t align, uint64_t clip,
                     float scale) {
    const uint32_t c = g_tx.style(widget, k_text_role);
    const int box = lo_of(size);
    // Held to the box width, so that the word offsets derived from it stay inside the box.
    const float W = measured > (float)box ? (float)box : measured;
    const size_t len = strlen(text);
    // Words are placed by an average width per byte, not measured one by one. For "S03 T05 A01",
    // 11 bytes measuring 110, each byte takes 10: "T05" starts at byte 4, so it is drawn at offset
    // 40 with width 30.
    const float per = W / (float)len;
    // A queued sequence keeps the S word red after the SEQ button is released, until the queue is
    // empty.
    const bool seq = ts_load(trksel_state.seq_held) || g_ts.queued_seq.load() >= 0;
    const bool bank = trksel_really_held();
    const bool riruve = ts_load(trksel_state.riruve_no_shift) != 0;
    // The words first, so that the last one is known.
    struct word { size_t at, n; } words[24];
    int count = 0;
    for (size_t i = 0; i < len && count < 24;) {
        if (text[i] == ' ') {
            i++;
            continue;
        }
        // A word ends at 15 bytes so that it fits w with its terminator; the rest of a longer one
        // becomes the next word.
        size_t n = 0;
        while (i + n < len && text[i + n] != ' ' && n < 15) n++;
        words[count++] = {i, n};
        i += n;
    }
    uint64_t r = 0;
    for (int k = 0; k < count; k++) {
        char w[16];
        memcpy(w, text + words[k].at, words[k].n);
        w[words[k].n] = 0;
        // The sequence word is sought only in first place, while the track word may come first or
        // second. The last word is the pad, whose bank letter runs from A to H, so it cannot be
        // taken for either.
        const bool red = (k == 0 && w[0] == 'S' && seq) || (w[0] == 'T' && bank) ||
                         (k == count - 1 && riruve);
        // Each offset is computed from the start of the label, so rounding errors don't add up
        // from word to word.
        const int off = (int)lroundf((float)words[k].at * per);
        int width = (int)ceilf((float)words[k].n * per);
        // Rounding up may push the last word past the box, so its width ends at the box edge.
        if (width > box - off) width = box - off;
        g_tx.pen(painter, red ? k_red : c);
        r = draw_own(painter, w, pack(lo_of(position) + off, hi_of(position)),
                     pack(width, hi_of(size)), align, clip, scale);
    }
    // The pen belongs to the painter and outlives this call; without this, whatever the host draws
    // next could come out red.
    g_tx.pen(painter, c);
    return r;
}

// After the main sequence screen's SEQ label: the current sequence's name, small and grey.
void paint_seq_name(uint64_t painter, uint64_t widget, const host_string* text,
                    uint64_t position, uint64_t size, uint64_t align) {
    char t[128], n[128];
    string_text(text, t, sizeof t);
    const uint64_t project = padroute_project();
    const uint64_t cur = project ? zov_peek_ptr(project + trksel_f::proj_seq) : 0;
    trksel_seq_name(cur, n, sizeof n);
    // Nothing is added when the label or the name is empty, or when the label already shows the
    // name itself.
    if (!t[0] || !n[0] || strcmp(t, n) == 0) return;
    // The name is placed by an offset from the left edge of the box, which is right only when the
    // label starts there, that is when the low bit of align is set.
    if (!(align & 1)) {
        if (trksel_verbose())
            zov_log("trksel: SEQ label justification 0x%x, not left: no name\n",
                    (unsigned)(align & 0xffffffff));
        return;
    }
    const float tw = width_in(painter, text);
    if (tw < 0) return;
    // The label's width plus one average character as a gap: "SEQ 01" measuring 60 has 6 bytes of
    // 10 each, so the name starts at 70.
    const int g = (int)ceilf(tw + tw / (float)strlen(t));
    const int box = lo_of(size);
    // The label fills the box, so there is no room for a name after it.
    if (box <= g) return;
    const uint32_t c = g_tx.style(widget, k_text_role);
    // Only the colour changes to grey; the alpha of the widget's own text colour is kept.
    g_tx.pen(painter, (c & 0xff000000u) | 0xa6a6a6u);
    // Three quarters of the label's size: the draw's own font scale does what a scaled canvas
    // with the coordinates divided by 0.75 would.
    draw_own(painter, n, pack(lo_of(position) + g, hi_of(position)), pack(box - g, hi_of(size)),
             align, 1, 0.75f);
    g_tx.pen(painter, c);
}

void copy_repaint_job(void*) {
    // Cleared before the work, so that a copy finishing from here on posts a job of its own.
    g_copy_posted.store(0);
    // The user may have left the sequence screen between the post and this run; then there is no
    // label to repaint.
    if (context_visible_screen_vt(0) != trksel_off::seq_screen_vt) return;
    const uint64_t screen = context_visible_screen(0);
    if (screen && g_ts.widget_update)
        g_ts.widget_update(screen + trksel_f::seq_label, 0,
                           zov_peek_u32(screen + trksel_f::seq_label_word, 0));
}

// "Sequence %2d" (one conversion, nothing after) or "Seq A01"-like: the host's own names.
bool default_name(const char* name) {
    int m;
    char l, x;
    // The extra %c detects trailing characters. "Sequence 12" converts one item and matches;
    // "Sequence 12b" and "Sequence 123" convert two, since %2d stops after two digits, and count
    // as the user's own names.
    if (sscanf(name, "Sequence %2d%c", &m, &x) == 1) return true;
    return sscanf(name, "Seq %c%2d%c", &l, &m, &x) == 2 && l >= 'A' && l <= 'Z';
}

} // namespace

void trksel_name_cut(const char* text, int keep, char* out, size_t size) {
    if (!out || !size) return;
    size_t end = 0;
    int chars = 0;
    // The first keep characters: stop at the lead byte of the next one.
    for (; text[end]; end++) {
        // Continuation bytes pass without being counted, so the last kept character stays whole.
        if (lead((unsigned char)text[end])) {
            if (chars == keep) break;
            chars++;
        }
    }
    if (end > k_name_cap) {
        // The cap may fall inside a character, so the end moves back to a lead byte and the split
        // character is dropped entirely.
        end = k_name_cap;
        while (end > 0 && !lead((unsigned char)text[end])) end--;
    }
    while (end > 0 && text[end - 1] == ' ') end--;
    // Room is kept for ".." and its terminator: with size 10 at most 7 bytes of text remain. This
    // can split a character again, hence the second step back.
    if (end + 3 > size) end = size >= 3 ? size - 3 : 0;
    while (end > 0 && !lead((unsigned char)text[end])) end--;
    memcpy(out, text, end);
    // The 3 bytes copied are the two dots and the terminator. A buffer below 3 bytes gets an empty
    // text.
    if (size >= 3) memcpy(out + end, "..", 3);
    else out[0] = 0;
}

// Chooses what the name field shows; null means the stock text. The result is either a host string
// used in place or one of the module's two cached strings, so the caller must not free it.
const host_string* trksel_name_source() {
    const uint64_t project = padroute_project();
    if (!project) return nullptr;
    const bool bank = trksel_really_held();
    int kind;
    // A held button overrides the setting, and SEQ wins over PAD BANK. Kind 2 is the sequence
    // name, 0 the pad's label, and anything else the track name.
    if (ts_load(trksel_state.seq_held))
        kind = 2;
    else if (bank)
        kind = 1;
    else
        kind = settings_riruve_name();
    const int q = g_ts.queued_seq.load();
    // The queued sequence is announced only while neither button is held, because a held button
    // shows its own preview.
    if (q >= 0 && kind != 2 && !bank) {
        // name gives at most 99 characters, so with "Next " the text stays within what own can
        // store.
        char name[100], text[128];
        trksel_seq_name(sequence_at(project, q), name, sizeof name);
        snprintf(text, sizeof text, "Next %s", name);
        return own(g_next, text);
    }
    if (kind == 2) {
        const int s = trksel_seq_index(project);
        const int n = (int)zov_peek_u32(project + trksel_f::proj_nseq, 0);
        // With no known sequence the preview index is negative, sequence_at gives 0 and the stock
        // text stays.
        const uint64_t sq = sequence_at(project, trksel_seq_preview_for_view(s, n));
        return sq ? named(sq + trksel_f::seq_name) : nullptr;
    }
    const uint64_t cur = zov_peek_ptr(project + trksel_f::proj_track);
    if (kind == 0) {
        // This is -1 until the label hook has seen a pad, and then the stock text stays.
        const int pad = g_ts.label_pad.load();
        char buf[40];
        if (!cur || pad < 0 || !trkname_pad_label ||
            !trkname_pad_label(cur, 0, pad, buf, sizeof buf))
            return nullptr;
        return buf[0] ? own(g_pad_name, buf) : nullptr;
    }
    uint64_t tracks[16] = {};
    int count = 0;
    // When the current track is not a drum track, pos is -1, and unless the preview picks another,
    // the name comes from cur.
    const int pos = trksel_tracks(project, tracks, &count);
    const int p = trksel_preview(pos, count);
    uint64_t track = cur; // the current drum track, or the current track that is not one
    if (p >= 0) track = p < count ? tracks[p] : 0; // a new track has no name yet
    return track ? named(track + trksel_f::track_name) : nullptr;
}

void trksel_name_field_text(char* out, size_t size) {
    const host_string* s = trksel_name_source();
    if (!s || !string_text(s, out, size) || !out[0]) snprintf(out, size, "(stock)");
}

// Stands in for a draw call shared by many widgets, so it first finds out which one is being
// painted. The name field and the selection label get their own painting; all other text is drawn
// as the host asked, and only the SEQ label gets an addition.
uint64_t trksel_paint_hook(uint64_t painter, const host_string* text, uint64_t position,
                           uint64_t size, uint64_t align, uint64_t clip, float scale) {
    const uint64_t w = __atomic_load_n(&g_paint_widget, __ATOMIC_RELAXED);
    const uint64_t smode = context_smode_object();
    if (smode && w == smode + trksel_f::name_widget)
        return paint_name(painter, text, position, size, align, clip, scale);
    if (smode && w == smode + trksel_f::label_widget) {
        char t[64];
        string_text(text, t, sizeof t);
        // With nothing held or queued no part would be red, so the label is drawn in one piece at
        // the host's own spacing.
        const bool held = ts_load(trksel_state.seq_held) || g_ts.queued_seq.load() >= 0 ||
                          trksel_really_held() || ts_load(trksel_state.riruve_no_shift);
        if (t[0] && held && lo_of(size) > 0) {
            const float measured = width_in(painter, text);
            // A width of zero or less, such as -1 for no font, gives no word positions, and the
            // label falls through to the plain draw.
            if (measured > 0)
                return paint_label(painter, w, t, measured, position, size, align, clip, scale);
        }
        return g_tx.draw(painter, text, position, size, align, clip, scale);
    }
    const uint64_t r = g_tx.draw(painter, text, position, size, align, clip, scale);
    // If w is the SEQ label, the screen object starts seq_label bytes before it and its first word
    // is that screen's vtable. The comparison with w prevents a wrap below zero, and the peek is
    // needed because for other widgets that address may be anything.
    if (w > trksel_f::seq_label &&
        zov_peek_ptr(w - trksel_f::seq_label) == g_ts.base + trksel_off::seq_screen_vt)
        paint_seq_name(painter, w, text, position, size, align);
    return r;
}

// Runs before the host's call, with its registers. x0 points to a block holding one string at 0,
// the row's text at 8 and the sequence at 80.
void trksel_song_hook(zov_saved_regs* regs) {
    const uint64_t r = regs->x[0];
    if (!r || !g_tx.append) return;
    host_string* row = reinterpret_cast<host_string*>(zov_peek_ptr(r + 8));
    const uint64_t sq = zov_peek_ptr(r + 80);
    char text[64];
    if (!row || !sq || !string_text(row, text, sizeof text)) return;
    // x catches a third character after the number. The digit test below is needed as well,
    // because %2d alone would accept a blank or a sign after the letter.
    char l, x;
    int m;
    // A capital letter and one or two digits, nothing else: the row's own bank and number.
    if (sscanf(text, "%c%2d%c", &l, &m, &x) != 2 || l < 'A' || l > 'Z' ||
        !(text[1] >= '0' && text[1] <= '9'))
        return;
    const int k = l - 'A';
    // The row's text must name the very sequence it points to: "B03" gives k = 1 and m = 3, so
    // index 18.
    if (k * 16 + m - 1 != (int32_t)zov_peek_u32(sq + trksel_f::seq_index, (uint32_t)-1)) return;
    host_string* other = reinterpret_cast<host_string*>(zov_peek_ptr(r));
    // Both functions are required together, so that the string is never released without being
    // given its new, empty text.
    if (other && g_hc.release && g_hc.string_assign) {
        g_hc.release(other);
        g_hc.string_assign(other, "");
    }
    char name[100], seq_row[80], seq_no[32];
    trksel_seq_name(sq, name, sizeof name);
    snprintf(seq_row, sizeof seq_row, "Seq %s", text);
    snprintf(seq_no, sizeof seq_no, "Sequence %02d", k * 16 + m);
    // Names that only repeat the row add nothing: for "B03" these are "Seq B03" and "Sequence 19".
    if (!name[0] || !strcmp(name, seq_row) || !strcmp(name, seq_no)) return;
    char add[104];
    snprintf(add, sizeof add, " %s", name);
    if (trksel_verbose()) zov_log("trksel: song row \"%s%s\"\n", text, add);
    g_tx.append(row, add);
}

uint64_t trksel_copyseq_hook(uint64_t copy, uint64_t a1, uint64_t a2, uint64_t a3) {
    const ts_fn4 stock = g_tx.stock_copy.load();
    // The stock copy goes first, because the name tested below is the one it leaves in the
    // destination sequence.
    const uint64_t r = stock ? stock(copy, a1, a2, a3) : 0;
    // The destination index. An unreadable one becomes -1, for which sequence_at finds nothing and
    // the renaming is skipped.
    const int d = (int32_t)zov_peek_u32(copy + 100, (uint32_t)-1);
    const uint64_t project = zov_peek_ptr(copy + 80);
    const uint64_t sq = sequence_at(project, d);
    char name[100], want[32];
    // Only a default name is replaced, so a name the user gave is carried over by the copy. Index
    // 4 gets "Sequence 05".
    if (sq && trksel_seq_name(sq, name, sizeof name) && default_name(name)) {
        snprintf(want, sizeof want, "Sequence %02d", d + 1);
        if (strcmp(name, want) != 0 && g_tx.name_set) {
            host_string s;
            hostcall_string_make(&s, want);
            if (s.text) g_tx.name_set(sq + trksel_f::seq_name_prop, &s);
            hostcall_string_free(&s);
            if (trksel_verbose())
                zov_log("trksel: copy to sequence %d: \"%s\" -> \"%s\"\n", d + 1, name, want);
        }
    }
    // If the post fails the flag is cleared again; otherwise no later copy would ever post a
    // repaint.
    if (!g_copy_posted.exchange(1) && ui_job_post(copy_repaint_job) != 0) g_copy_posted.store(0);
    return r;
}

// Computes addresses and changes no host code. It has to run before the paint redirect goes live,
// since the paint hook calls draw without a null check.
void trksel_text_bind(uint64_t base) {
    using namespace trksel_off;
    g_tx.draw = reinterpret_cast<draw_fn>(base + draw_text);
    g_tx.width = reinterpret_cast<width_fn>(base + text_width);
    g_tx.style = reinterpret_cast<style_fn>(base + style_colour);
    g_tx.pen = reinterpret_cast<pen_fn>(base + pen_colour);
    g_tx.append = reinterpret_cast<append_fn>(base + text_append);
    g_tx.name_set = reinterpret_cast<name_set_fn>(base + name_set);
}

void trksel_text_place_early(uint64_t base) {
    using namespace trksel_off;
    zov_hook_call_pre(base + song_site, base + song_callee,
                      reinterpret_cast<void*>(trksel_song_hook), "trksel_song");
    // The wrap returns the way into the stock function, which the copy hook calls.
    g_tx.stock_copy.store(reinterpret_cast<ts_fn4>(zov_hook_wrap(
        base + copy_seq, reinterpret_cast<void*>(trksel_copyseq_hook), "trksel_copyseq")));
}

void trksel_text_place_paint(uint64_t base) {
    using namespace trksel_off;
    // Only this one call site is redirected, so the hook can call draw_text itself without coming
    // back here. Register 19, the widget, is saved to g_paint_widget on the way.
    install_call_redirect_reg(base + paint_site, base + draw_text,
                              reinterpret_cast<void*>(trksel_paint_hook), &g_paint_widget, 19,
                              "trksel_paint");
}

void trksel_paint_widget_set(uint64_t widget) {
    __atomic_store_n(&g_paint_widget, widget, __ATOMIC_RELAXED);
}

void trksel_copy_stock_set(uint64_t fn) { g_tx.stock_copy.store(reinterpret_cast<ts_fn4>(fn)); }

void trksel_text_reset_for_test() {
    g_paint_widget = 0;
    g_copy_posted.store(0);
    g_tx.stock_copy.store(nullptr);
    for (owned_string* o : {&g_pad_name, &g_next}) {
        // The host strings are freed before their slots are zeroed, or their memory would be lost.
        if (o->made) hostcall_string_free(&o->s);
        *o = owned_string{};
    }
}
