// The effect catalogue over the host's plug-in list and Knob FX table, with the debug dumps.
#include "effects/fxdump.h"

#include "core/context.h"
#include "core/log.h"
#include "core/peek.h"
#include "core/start.h"
#include "screen/settings.h"

#include <atomic>
#include <cstring>

namespace {

// Cached manager address; 0 makes read_groups locate it again.
std::atomic<uint64_t> g_manager;
std::atomic<uint64_t> g_base;

struct type_entry {
    const char* name;
    int group;
};
// Indexed by row of the host's Knob FX table, so the order must match that table: fxlist_get takes
// the group, and through settings the hidden flag, by the same row number.
const type_entry k_types[k_fx_rows] = {
    {"Delay", 1},          {"Diff Delay", 1},     {"Tape Delay", 1},      {"Riruve Delay", 1},
    {"Reverb Small", 1},   {"Reverb Medium", 1},  {"Reverb Large", 1},    {"Spring Reverb", 1},
    {"HP Filter", 3},      {"LP Filter", 3},      {"BP Filter", 3},       {"Bus Compressor", 2},
    {"Limiter", 2},        {"Pumper", 2},         {"Transient", 2},       {"Noise Gate", 2},
    {"Amp Sim", 4},        {"Tube Drive", 4},     {"Soft Clipper", 4},    {"Ensemble", 5},
    {"Multi-Chorus", 5},   {"Phaser", 5},         {"Flanger", 5},         {"Auto-Wah", 5},
    {"Auto-Pan", 5},       {"Vintage Emulator", 6}, {"Vinyl Emulator", 6}, {"Tape Emulator", 6},
};

// The system's own record of an effect the host table lacks (232 bytes, as the catalogue
// describes it).
struct added_effect {
    uint32_t uid;
    const char* name;
    // ids and names are parallel parameter slots, where -1 with an empty name marks an unused one.
    int32_t ids[6];
    const char* names[6];
    // The values 11 and 24 agree with the places written out as literals in fxlist_get and
    // fxlist_item; moving an effect means changing all three.
    uint32_t after_row;
    uint32_t group;
    fx_preset_pair presets[16];
    int32_t preset_count;
};
// With eight-byte pointers the fields come to 224 bytes, and four bytes of padding after uid and
// after preset_count make 232.
static_assert(sizeof(added_effect) == 232, "232-byte added effect");

// The order is fixed by two numberings: effect k is pseudo row -10 - k and catalogue entry 28 + k.
const added_effect k_added[4] = {
    {fx_uid::studio_comp, "Studio Compressor", {0, 1, 6, 3, 4, 5},
     {"Threshold", "Ratio", "Mix", "Attack", "Release", "Output"}, 11, 2,
     {{0, 1.0f}, {1, 0.0f}, {5, 0.0f}, {6, 1.0f}}, 4},
    {fx_uid::mother_ducker, "Mother Ducker", {0, 1, 3, 4, 5, 2},
     {"Bus", "Threshold", "Ratio", "Attack", "Release", "Soft Knee"}, 11, 2,
     {{6, 0.0f}, {7, 0.25f}}, 2},
    {fx_uid::ducker_input, "Mother Ducker Input", {0, -1, -1, -1, -1, -1},
     {"Bus", "", "", "", "", ""}, 11, 2, {}, 0},
    {fx_uid::stereo_width, "Stereo Width", {0, 5, 6, 1, 2, 3},
     {"Width", "Level Trim", "Pan Trim", "Low", "Mid", "High"}, 24, 5, {}, 0},
};

uint64_t ptr(uint64_t a) { return zov_peek_ptr(a); }

// Pseudo rows -10..-13 name the added effects 0..3.
const added_effect* added_of(int row) {
    // Row -12, for example, gives index 2. Host rows and other negative numbers give null.
    return row <= -10 && row >= -13 ? &k_added[-10 - row] : nullptr;
}

// dst needs room for keep + 1 bytes, as the terminator comes on top.
void copy_cut(char* dst, const char* src, size_t keep) {
    size_t n = strlen(src);
    if (n > keep) n = keep;
    memcpy(dst, src, n);
    dst[n] = 0;
}

struct group_list {
    uint64_t manager, begin;
    uint64_t groups;
};

// The plug-in list's groups, or 0 (with its log line) when it cannot be read.
int read_groups(uint64_t base, group_list* out) {
    if (!base) {
        zov_log("fx: no base\n");
        return 0;
    }
    uint64_t m = g_manager.load();
    if (!m) {
        m = context_locate_plugin_manager(base);
        g_manager.store(m);
    }
    const uint64_t scanner = m ? ptr(m + 0x1d8) : 0;
    // The scanner is accepted only if its first word is the expected vtable address. Otherwise the
    // cached manager is dropped, so a later call can find it once it exists.
    if (!m || !scanner || ptr(scanner) != base + fxdump_off::scanner_vt) {
        zov_log("fx: PluginManager %p / scanner %p not valid\n", reinterpret_cast<void*>(m),
                reinterpret_cast<void*>(scanner));
        g_manager.store(0);
        return 0;
    }
    const uint64_t begin = ptr(scanner + 0x648), end = ptr(scanner + 0x650);
    const uint64_t len = begin && begin <= end ? end - begin : 0;
    // Groups are 32-byte records and at most 64 are accepted (2048 bytes). An empty list with
    // equal, non-null ends is valid and gives zero groups.
    if (!begin || begin > end || len % 32 != 0 || len > 2079) {
        zov_log("fx: bad group list %p..%p\n", reinterpret_cast<void*>(begin),
                reinterpret_cast<void*>(end));
        return 0;
    }
    *out = {m, begin, len / 32};
    return 1;
}

struct kfx_table {
    uint64_t begin, end;
    int rows;
};

// rows stays 0 for a table that is missing, empty, too large or not a whole number of rows, so
// callers check just that. begin and end are still returned for the log.
kfx_table read_table(uint64_t knobfx) {
    kfx_table t{0, 0, 0};
    if (!knobfx) return t;
    t.begin = ptr(knobfx + 0x180);
    t.end = ptr(knobfx + 0x188);
    if (t.begin && t.begin < t.end && (t.end - t.begin) % k_fx_row_bytes == 0 &&
        t.end - t.begin < 22360)
        t.rows = (int)((t.end - t.begin) / k_fx_row_bytes);
    return t;
}

} // namespace

void fxdump_set_base(uint64_t base) { g_base.store(base); }
void fxdump_test_reset() { g_manager.store(0); }

// Copies up to 63 characters in steps of 8 bytes through the checked reader. A failed read ends
// the text with what was collected so far, unprintable bytes become dots, and an empty result
// becomes "?", so the output always has at least one character.
void fx_host_text(uint64_t p, char out[64]) {
    int n = 0;
    if (p > k_peek_null_limit) {
        bool done = false;
        for (uint64_t at = p; !done && n < 63; at += 8) {
            char chunk[8];
            if (zov_peek_mem(at, chunk, 8) != 0) break;
            for (int i = 0; i < 8 && n < 63; i++) {
                if (!chunk[i]) {
                    done = true;
                    break;
                }
                const unsigned char c = (unsigned char)chunk[i];
                out[n++] = c >= 0x20 && c <= 0x7e ? (char)c : '.';
            }
        }
    }
    if (n == 0) out[n++] = '?';
    out[n] = 0;
}

void fx_uid_text(uint32_t uid, char out[5]) {
    for (int i = 0; i < 4; i++) {
        // Highest byte first: 0x41424344 reads "ABCD".
        const unsigned c = (uid >> (24 - 8 * i)) & 0xff;
        out[i] = c >= 0x20 && c <= 0x7e ? (char)c : '.';
    }
    out[4] = 0;
}

int fx_table_rows(uint64_t knobfx) { return read_table(knobfx).rows; }

// The id is the entry's running position over all groups, counted from 1; 0 means not found. With
// groups of 3 and 5, the second entry of the second group is 3 + 1 + 1 = 5.
uint32_t fxdump_effect_id(uint64_t base, uint32_t uid) {
    group_list gl;
    if (!read_groups(base, &gl)) return 0;
    uint32_t total = 0;
    for (uint64_t g = 0; g < gl.groups; g++) {
        const uint64_t grp = gl.begin + g * 32;
        const uint64_t entries = ptr(grp + 16);
        const uint32_t count = zov_peek_u32(grp + 28, 0xffffffffu);
        // A failed count read gives 0xffffffff and is caught here too. The search stops
        // altogether, because skipping a group would shift the ids of all that follow.
        if (!entries || count > 1024) return 0;
        for (uint32_t i = 0; i < count; i++)
            if (zov_peek_u32(entries + (uint64_t)i * 96 + 72, 0) == uid) return total + i + 1;
        total += count;
    }
    return 0;
}

// Applies the same group checks as fxdump_effect_id, so a non-zero total is also the highest id
// that function can return.
ZOV_REPLACEABLE uint32_t fxdump_effect_total(uint64_t base) {
    group_list gl;
    if (!read_groups(base, &gl)) return 0;
    uint32_t total = 0;
    for (uint64_t g = 0; g < gl.groups; g++) {
        const uint64_t grp = gl.begin + g * 32;
        const uint32_t count = zov_peek_u32(grp + 28, 0xffffffffu);
        if (!ptr(grp + 16) || count > 1024) return 0;
        total += count;
    }
    return total;
}

// Turns a display position into a catalogue entry by replaying the merged order: positions 0 to 11
// are rows 0 to 11, 12 to 14 are entries 28 to 30, 15 to 27 are rows 12 to 24, 28 is entry 31, and
// 29 to 31 are rows 25 to 27.
int fxlist_item(int position, const char** name) {
    if (position < 0 || position >= k_fx_entries) return -1;
    int row = 0;
    for (int pos = 0;; pos++) {
        int entry;
        if (row == 12 && pos >= 12 && pos <= 14) {
            entry = 28 + (pos - 12);
        } else if (row == 25 && pos == 28) {
            entry = 31;
        } else {
            if (row > 27) return -1;
            entry = row++;
        }
        if (pos == position) {
            if (name) *name = entry < k_fx_rows ? fxfilter_name(entry) : k_added[entry - 28].name;
            return entry;
        }
    }
}

int fxlist_get(uint64_t knobfx, fx_pick_item* items, int capacity) {
    const kfx_table t = read_table(knobfx);
    int hidden[k_fx_entries];
    int all = 1;
    for (int i = 0; i < k_fx_entries; i++) {
        hidden[i] = settings_insfx_hidden(i) != 0;
        if (!hidden[i]) all = 0;
    }
    // Hiding everything would leave nothing to pick, so it counts as hiding nothing.
    if (all)
        for (int& h : hidden) h = 0;
    if (t.rows == 0 || capacity < 1 || !items) return 0;
    int n = 0;
    auto add_added = [&](int k) {
        // Hidden flags use the catalogue numbering of fxlist_item, in which the added effects
        // follow the host rows.
        if (hidden[28 + k] || n >= capacity) return;
        fx_pick_item& it = items[n++];
        it.uid = k_added[k].uid;
        it.row = -10 - k;
        it.group = k_added[k].group;
        copy_cut(it.name, k_added[k].name, 23);
    };
    for (int row = 0; row < t.rows && n < capacity; row++) {
        // Rows past the known catalogue have no flag and are always listed. A hidden row still
        // goes on to the check below, so effects placed after row 11 or 24 do not vanish with it.
        if (!(row < k_fx_rows && hidden[row])) {
            const uint64_t r = t.begin + (uint64_t)row * k_fx_row_bytes;
            fx_pick_item& it = items[n++];
            it.uid = zov_peek_u32(r, 0);
            it.row = row;
            it.group = (uint32_t)fxfilter_group(row);
            char text[64];
            fx_host_text(ptr(r + 8), text);
            copy_cut(it.name, text, 23);
        }
        // The added effects depend on these rows existing: a table with fewer than 12 rows lists
        // none of them.
        if (row == 11) {
            add_added(0);
            add_added(1);
            add_added(2);
        } else if (row == 24) {
            add_added(3);
        }
    }
    return n;
}

int fxlist_preset(uint64_t knobfx, const fx_pick_item* item, fx_preset_pair* out,
                  int capacity) {
    if (!item || !out) return 0;
    if (const added_effect* a = added_of(item->row)) {
        int n = capacity < a->preset_count ? capacity : a->preset_count;
        // Also stops a negative capacity before it becomes a huge size in memcpy.
        if (n <= 0) return 0;
        memcpy(out, a->presets, sizeof(fx_preset_pair) * (size_t)n);
        return n;
    }
    const kfx_table t = read_table(knobfx);
    if (item->row < 0 || item->row >= t.rows || capacity < 1) return 0;
    const uint64_t r = t.begin + (uint64_t)item->row * k_fx_row_bytes;
    const uint64_t pb = ptr(r + 320), pe = ptr(r + 328);
    // Presets are eight-byte pairs of id and float, 64 at most.
    if (!pb || pb >= pe || pe - pb > 512) return 0;
    int n = 0;
    for (uint64_t at = pb; at + 8 <= pe && n < capacity; at += 8) {
        float v;
        // Pairs with an unreadable value or a negative id are left out and not counted, so the
        // result has no gaps.
        if (zov_peek_mem(at + 4, &v, 4) != 0) continue;
        const int32_t id = (int32_t)zov_peek_u32(at, 0xffffffffu);
        if (id < 0) continue;
        out[n++] = {(uint32_t)id, v};
    }
    return n;
}

// Host rows come before the added effects, so fxmap_get, which asks for one row, prefers the
// host's. The added ones are found even when the table cannot be read.
int fxmap_rows(uint64_t knobfx, uint32_t uid, int* rows, int capacity) {
    if (!rows || capacity <= 0) return 0;
    const kfx_table t = read_table(knobfx);
    int n = 0;
    for (int row = 0; row < t.rows && n < capacity; row++)
        if (zov_peek_u32(t.begin + (uint64_t)row * k_fx_row_bytes, 0) == uid) rows[n++] = row;
    for (int k = 0; k < 4 && n < capacity; k++)
        if (k_added[k].uid == uid) rows[n++] = -10 - k;
    return n;
}

int fxmap_get_row(uint64_t knobfx, int row, fx_row_info* info) {
    if (!info) return 0;
    // Cleared first, so an unknown row leaves an empty record and not the previous contents.
    memset(info, 0, sizeof *info);
    if (const added_effect* a = added_of(row)) {
        copy_cut(info->name, a->name, 23);
        for (int i = 0; i < 6; i++) {
            info->ids[i] = a->ids[i];
            copy_cut(info->names[i], a->names[i], 15);
        }
        return 1;
    }
    const kfx_table t = read_table(knobfx);
    if (row < 0 || row >= t.rows) return 0;
    const uint64_t r = t.begin + (uint64_t)row * k_fx_row_bytes;
    char text[64];
    fx_host_text(ptr(r + 8), text);
    copy_cut(info->name, text, 23);
    for (int i = 0; i < 6; i++) {
        // Six slots of 48 bytes start at offset 32, each with its id first and its name pointer 8
        // bytes on: slot 2 is at 128 and 136. They end at 320, where the preset pointers begin.
        info->ids[i] = (int32_t)zov_peek_u32(r + 32 + 48 * (uint64_t)i, 0xffffffffu);
        if (info->ids[i] < 0) continue;
        fx_host_text(ptr(r + 40 + 48 * (uint64_t)i), text);
        copy_cut(info->names[i], text, 15);
    }
    return 1;
}

int fxmap_get(uint64_t knobfx, uint32_t uid, fx_row_info* info) {
    int row;
    if (fxmap_rows(knobfx, uid, &row, 1) != 1) {
        if (info) memset(info, 0, sizeof *info);
        return 0;
    }
    return fxmap_get_row(knobfx, row, info);
}

const char* fxfilter_name(int row) { return row >= 0 && row < k_fx_rows ? k_types[row].name : "?"; }
int fxfilter_group(int row) { return row >= 0 && row < k_fx_rows ? k_types[row].group : 0; }

uint32_t knobfx_uid(uint64_t effect) {
    const uint64_t vt = effect ? ptr(effect) : 0;
    // Offset 48 is the seventh entry of a table of eight-byte pointers.
    const uint64_t method = vt ? ptr(vt + 48) : 0;
    if (!method) return 0;
    alignas(16) uint8_t record[k_fx_descriptor_bytes];
    // The method fills this record through a result pointer. Zeroing it first means that fields it
    // leaves alone reach the release loop as zeros.
    memset(record, 0, sizeof record);
    zov_call_sret(method, record, effect);
    uint32_t uid;
    // The uid is copied out before the record's first seven eight-byte fields go to the host's
    // release routine, whose address is known only after fxdump_set_base.
    memcpy(&uid, record + 72, 4);
    const uint64_t base = g_base.load();
    if (base) {
        auto release = reinterpret_cast<void (*)(void*)>(base + fxdump_off::release);
        for (int i = 0; i < 7; i++) release(record + 8 * i);
    }
    return uid;
}

int knobfx_perf_of(uint32_t uid) {
    switch (uid) {
    case fx_uid::pad_fx: return 1;
    case fx_uid::flex_beat: return 2;
    case fx_uid::color_comp:
    case fx_uid::color_comp2: return 3;
    default: return 0;
    }
}

void fxdump_run(uint64_t base) {
    group_list gl;
    if (!read_groups(base, &gl)) {
        zov_log("fx: no dump\n");
        return;
    }
    zov_log("fx: PluginManager %p groups %lu\n", reinterpret_cast<void*>(gl.manager),
            (unsigned long)gl.groups);
    int sum = 0;
    for (uint64_t g = 0; g < gl.groups; g++) {
        const uint64_t grp = gl.begin + g * 32;
        const uint64_t entries = ptr(grp + 16);
        const int count = (int)zov_peek_u32(grp + 28, 0xffffffffu);
        zov_log("fx: group %lu entries %p count %d\n", (unsigned long)g,
                reinterpret_cast<void*>(entries), count);
        // An unreadable count arrives as -1 and is skipped here. Unlike the id search, the dump
        // carries on with the next group, and the final sum leaves the bad one out.
        if (!entries || count < 1 || count > 1024) continue;
        for (int i = 0; i < count; i++) {
            const uint64_t e = entries + (uint64_t)i * 96;
            const uint32_t uid = zov_peek_u32(e + 72, 0);
            char ut[5], name[64], format[64];
            fx_uid_text(uid, ut);
            fx_host_text(ptr(e), name);
            fx_host_text(ptr(e + 16), format);
            zov_log("fx: g=%lu i=%d uid=0x%08x '%s' name=\"%s\" format=\"%s\"\n",
                    (unsigned long)g, i, uid, ut, name, format);
        }
        sum += count;
    }
    zov_log("fx: done, %d entries\n", sum);
}

void fxdump_kfx(uint64_t base, uint64_t knobfx) {
    const kfx_table t = read_table(knobfx);
    if (t.rows == 0) {
        zov_log("kfx: no table (%p..%p)\n", reinterpret_cast<void*>(t.begin),
                reinterpret_cast<void*>(t.end));
        return;
    }
    for (int row = 0; row < t.rows; row++) {
        const uint64_t r = t.begin + (uint64_t)row * k_fx_row_bytes;
        const uint32_t uid = zov_peek_u32(r, 0);
        char ut[5], name[64], shrt[64];
        fx_uid_text(uid, ut);
        fx_host_text(ptr(r + 8), name);
        fx_host_text(ptr(r + 16), shrt);
        // The id is looked up by walking the plug-in list again for each row; 0 means the list has
        // no such uid.
        zov_log("kfx: row %d uid=0x%08x '%s' id=%d name=\"%s\" short=\"%s\"\n", row, uid, ut,
                (int)fxdump_effect_id(base, uid), name, shrt);
        for (int i = 0; i < 6; i++) {
            const int id = (int)zov_peek_u32(r + 32 + 48 * (uint64_t)i, 0xffffffffu);
            if (id < 0) continue;
            char pn[64];
            fx_host_text(ptr(r + 40 + 48 * (uint64_t)i), pn);
            // Slots 0 to 2 are the plain knobs and 3 to 5 the shifted ones, so slot 4 prints as
            // SHIFT+K2.
            zov_log("kfx:   %sK%d param %d \"%s\"\n", i < 3 ? "" : "SHIFT+", i % 3 + 1, id, pn);
        }
        const uint64_t pb = ptr(r + 320), pe = ptr(r + 328);
        if (pb && pb <= pe && pe - pb <= 512) {
            for (uint64_t at = pb; at + 8 <= pe; at += 8) {
                // An unreadable value is printed as 0, whereas fxlist_preset drops the pair.
                float v = 0;
                zov_peek_mem(at + 4, &v, 4);
                zov_log("kfx:   preset param %d = %g\n", (int)zov_peek_u32(at, 0xffffffffu),
                        (double)v);
            }
        }
    }
    zov_log("kfx: done, %d rows\n", t.rows);
}
