// The side file's model: getters for every module, setters that rewrite the live side file.
#include "files/sidecar_mod.h"

#include "core/log.h"
#include "core/peek.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// Constant-initialised: modules may read it from inits that run before any static constructor.
sidecar_state g_sc = {-2, {-2, -2, -2}, {}, {}, {}, 0, 0, {}, 0, {}, {}};
std::atomic<int> g_sc_on{0};
std::atomic<uint8_t> g_sc_busy{0};
std::atomic<int> g_sc_dirty{0};
char g_sc_live[k_sidecar_path];

namespace {

bool refused() { return !g_sc_on.load() || g_sc_busy.load(); }

int find_track(const char* name) {
    for (int i = 0; i < g_sc.track_count; i++)
        if (strcmp(g_sc.tracks[i].track, name) == 0) return i;
    return -1;
}

int find_padname(const char* track, int pad) {
    for (int i = 0; i < g_sc.padname_count; i++)
        if (g_sc.padnames[i].pad == pad && strcmp(g_sc.padnames[i].track, track) == 0) return i;
    return -1;
}

// Tables keep no order: the last element fills the gap.
void remove_track(int i) {
    g_sc.tracks[i] = g_sc.tracks[--g_sc.track_count];
    memset(&g_sc.tracks[g_sc.track_count], 0, sizeof g_sc.tracks[0]);
}
void remove_padname(int i) {
    g_sc.padnames[i] = g_sc.padnames[--g_sc.padname_count];
    memset(&g_sc.padnames[g_sc.padname_count], 0, sizeof g_sc.padnames[0]);
}

void copy_name(char* dst, size_t size, const char* src) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

void mark_absent(int i) {
    g_sc.present[i] = 0;
    memset(&g_sc.fx[i], 0, sizeof g_sc.fx[i]);
}

int set_track_value(const char* field, bool midich, const char* track, int value, int max) {
    const int on = g_sc_on.load(), busy = g_sc_busy.load();
    if (!track || !sidecar_name_ok(track, 63) || value < 0 || value > max || !on || busy) {
        zov_log("sidecar: %s of '%s' = %d not stored (on %d busy %d)\n", field,
                track ? track : "", value, on, busy);
        return 0;
    }
    int i = find_track(track);
    if (i < 0) {
        if (value == 0) return 1;
        if (g_sc.track_count >= k_sidecar_tracks) {
            zov_log("sidecar: %d track entries, no room\n", k_sidecar_tracks);
            return 0;
        }
        i = g_sc.track_count++;
        memset(&g_sc.tracks[i], 0, sizeof g_sc.tracks[i]);
        copy_name(g_sc.tracks[i].track, sizeof g_sc.tracks[i].track, track);
    }
    sidecar_track_entry& e = g_sc.tracks[i];
    int32_t& slot = midich ? e.midich : e.mutegrp;
    if (slot == value) return 1;
    slot = value;
    if (e.midich == 0 && e.mutegrp == 0) remove_track(i);
    sidecar_store();
    return 1;
}

} // namespace

void sidecar_model_reset(sidecar_state& m) {
    memset(&m, 0, sizeof m);
    m.kfx = -2;
    for (int& r : m.row) r = -2;
}

bool sidecar_name_ok(const char* s, size_t max) {
    const size_t n = strnlen(s, max + 1);
    return n >= 1 && n <= max && !strpbrk(s, "=\r\n");
}

void sidecar_store() {
    // Anything short of a written (or rightly deleted) file leaves the model to be written again.
    const int r = sidecar_write(g_sc_live);
    g_sc_dirty.store(r == 1 ? 0 : 1);
}

int sidecar_host_text(uint64_t string_object, char* out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    uint64_t at = zov_peek_ptr(string_object);
    if (!at) return 0;
    // Read up to each page end, so text that ends just before an unmapped page still reads.
    size_t n = 0;
    while (n + 1 < size) {
        size_t chunk = 4096 - (size_t)((at + n) & 4095);
        if (chunk > size - 1 - n) chunk = size - 1 - n;
        if (zov_peek_mem(at + n, out + n, chunk) != 0) break;
        const void* nul = memchr(out + n, 0, chunk);
        if (nul) return out[0] != 0;
        n += chunk;
    }
    out[0] = 0; // unreadable or longer than the buffer: no text
    return 0;
}

int sidecar_kfx() { return g_sc.kfx; }

int sidecar_row(int kind) { return kind >= 1 && kind <= 3 ? g_sc.row[kind - 1] : -2; }

const sidecar_fx_record* sidecar_fx(int i) {
    return i >= 0 && i <= 1 && g_sc.present[i] ? &g_sc.fx[i] : nullptr;
}

const char* sidecar_padname(const char* track, int pad) {
    if (!track) return nullptr;
    const int i = find_padname(track, pad);
    return i < 0 ? nullptr : g_sc.padnames[i].name;
}

int sidecar_midich(const char* track) {
    const int i = track ? find_track(track) : -1;
    return i < 0 ? 0 : g_sc.tracks[i].midich;
}

int sidecar_mutegrp(const char* track) {
    const int i = track ? find_track(track) : -1;
    return i < 0 ? 0 : g_sc.tracks[i].mutegrp;
}

int sidecar_submixgrp(int n) { return n >= 1 && n <= 8 ? g_sc.submix[n - 1] : 0; }

int sidecar_busy() { return g_sc_busy.load(); }

const char* sidecar_live_xpj() { return g_sc_live; }

void sidecar_set_kfx(int v) {
    if (refused()) return;
    const bool drop = v <= 3 && g_sc.present[0];
    if (g_sc.kfx == v && !drop) return;
    g_sc.kfx = v;
    if (drop) mark_absent(0);
    sidecar_store();
}

namespace {
void store_row(int kind, int state) {
    const bool drop = kind == 3 && state != 2 && g_sc.present[1];
    if (g_sc.row[kind - 1] == state && !drop) return;
    g_sc.row[kind - 1] = state;
    if (drop) mark_absent(1);
    sidecar_store();
}
} // namespace

void sidecar_set_row(int kind, int state) {
    if (refused() || kind < 1 || kind > 3 || state < 0 || state > 2) return;
    store_row(kind, state);
}

void sidecar_restore_row(int kind, int state) {
    if (refused() || kind < 1 || kind > 3 || (state != -2 && (state < 0 || state > 2))) return;
    store_row(kind, state);
}

void sidecar_set_fx(int i, const sidecar_fx_record* record) {
    if (refused() || i < 0 || i > 1) return;
    if (!record) {
        if (!g_sc.present[i]) return;
        mark_absent(i);
        sidecar_store();
        return;
    }
    sidecar_fx_record r = *record;
    if (r.count < 0) r.count = 0;
    if (r.count > k_sidecar_params) r.count = k_sidecar_params;
    // The load hands these to the host's effect as they are: a NaN or infinity never gets there.
    for (int p = 0; p < r.count; p++)
        if (!std::isfinite(r.params[p])) {
            zov_log("sidecar: fx record %d refused (parameter %d not a number)\n", i, p);
            return;
        }
    const sidecar_fx_record& o = g_sc.fx[i];
    // Bitwise: a NaN parameter would otherwise never count as stored.
    if (g_sc.present[i] && o.row == r.row && o.enable == r.enable && o.count == r.count &&
        memcmp(o.params, r.params, sizeof(float) * (size_t)r.count) == 0)
        return;
    g_sc.fx[i] = r;
    g_sc.present[i] = 1;
    sidecar_store();
}

int sidecar_set_padname(const char* track, int pad, const char* name) {
    const int on = g_sc_on.load(), busy = g_sc_busy.load();
    const bool name_ok = !name || (strnlen(name, 32) < 32 && !strpbrk(name, "\r\n"));
    if (!track || !sidecar_name_ok(track, 63) || pad < 0 || pad > 127 || !name_ok || !on ||
        busy) {
        zov_log("sidecar: pad name of '%s' pad %d not stored (on %d busy %d)\n",
                track ? track : "", pad, on, busy);
        return 0;
    }
    const int i = find_padname(track, pad);
    if (!name || !name[0]) {
        if (i < 0) return 1;
        remove_padname(i);
        sidecar_store();
        return 1;
    }
    if (i >= 0) {
        if (strcmp(g_sc.padnames[i].name, name) == 0) return 1;
        copy_name(g_sc.padnames[i].name, sizeof g_sc.padnames[i].name, name);
        sidecar_store();
        return 1;
    }
    if (g_sc.padname_count >= k_sidecar_padnames) {
        zov_log("sidecar: %d pad names, no room\n", k_sidecar_padnames);
        return 0;
    }
    sidecar_padname_entry& e = g_sc.padnames[g_sc.padname_count++];
    copy_name(e.track, sizeof e.track, track);
    e.pad = pad;
    copy_name(e.name, sizeof e.name, name);
    sidecar_store();
    return 1;
}

int sidecar_set_midich(const char* track, int ch) {
    return set_track_value("midich", true, track, ch, 17);
}

int sidecar_set_mutegrp(const char* track, int g) {
    return set_track_value("mutegrp", false, track, g, 8);
}

int sidecar_set_submixgrp(int n, int g) {
    const int on = g_sc_on.load(), busy = g_sc_busy.load();
    if (n < 1 || n > 8 || g < 0 || g > 8 || !on || busy) {
        zov_log("sidecar: submixgrp %d = %d not stored (on %d busy %d)\n", n, g, on, busy);
        return 0;
    }
    if (g_sc.submix[n - 1] == g) return 1;
    g_sc.submix[n - 1] = g;
    sidecar_store();
    return 1;
}

namespace {

// Moves a track's entry and pad names to another name in memory; the number of changes (stale
// pad names dropped are not counted, but set changed all the same).
int move_names(const char* old_name, const char* new_name, bool* changed_out) {
    int count = 0;
    int stale = find_track(new_name);
    if (stale >= 0) {
        remove_track(stale);
        count++;
    }
    const int t = find_track(old_name);
    if (t >= 0) {
        copy_name(g_sc.tracks[t].track, sizeof g_sc.tracks[t].track, new_name);
        count++;
    }
    // Stale names alone are a change too: left in the file they would come back at the next load.
    bool changed = count > 0;
    for (int i = 0; i < g_sc.padname_count;) {
        if (strcmp(g_sc.padnames[i].track, new_name) == 0) {
            remove_padname(i); // the moved-in last entry is looked at next
            changed = true;
            continue;
        }
        i++;
    }
    for (int i = 0; i < g_sc.padname_count; i++)
        if (strcmp(g_sc.padnames[i].track, old_name) == 0) {
            copy_name(g_sc.padnames[i].track, sizeof g_sc.padnames[i].track, new_name);
            count++;
        }
    if (changed_out) *changed_out = *changed_out || changed || count > 0;
    return count;
}

} // namespace

void sidecar_padname_rekey(const char* old_name, const char* new_name) {
    if (refused() || !old_name || !new_name || !sidecar_name_ok(new_name, 63) ||
        strcmp(old_name, new_name) == 0)
        return;
    bool changed = false;
    const int count = move_names(old_name, new_name, &changed);
    if (changed) sidecar_store();
    zov_log("sidecar: pad names '%s' -> '%s': %d\n", old_name, new_name, count);
}

int sidecar_padname_rekey_all(const sidecar_rekey_pair* pairs, int n) {
    if (n <= 0) return 1;
    if (!pairs || refused()) {
        zov_log("sidecar: pad names of %d renamed track(s) not moved (on %d busy %d)\n", n,
                g_sc_on.load(), (int)g_sc_busy.load());
        return 0;
    }
    for (int j = 0; j < n; j++)
        if (!pairs[j].from[0] || !sidecar_name_ok(pairs[j].to, 63)) {
            zov_log("sidecar: pad names not moved: '%.63s' cannot be stored\n", pairs[j].to);
            return 0;
        }
    // Through keys no track can have, so that swapped names do not meet halfway.
    char key[32];
    int count = 0;
    bool changed = false;
    for (int j = 0; j < n; j++) {
        snprintf(key, sizeof key, "\x01rekey %d", j);
        count += move_names(pairs[j].from, key, &changed);
    }
    for (int j = 0; j < n; j++) {
        snprintf(key, sizeof key, "\x01rekey %d", j);
        count += move_names(key, pairs[j].to, &changed);
    }
    if (changed) sidecar_store();
    zov_log("sidecar: pad names of %d renamed track(s) moved: %d change(s)\n", n, count);
    return 1;
}

void sidecar_padname_drop(const char* track) {
    if (refused() || !track) return;
    int removed = 0;
    const int t = find_track(track);
    if (t >= 0) {
        remove_track(t);
        removed++;
    }
    for (int i = 0; i < g_sc.padname_count;) {
        if (strcmp(g_sc.padnames[i].track, track) == 0) {
            remove_padname(i);
            removed++;
            continue;
        }
        i++;
    }
    if (removed == 0) return;
    sidecar_store();
    zov_log("sidecar: %d pad names of '%s' dropped\n", removed, track);
}

void sidecar_padname_copy(const char* from, const char* to, const sidecar_pad_mask* mask) {
    if (refused() || !from || !to || !mask || !sidecar_name_ok(to, 63) || strcmp(from, to) == 0)
        return;
    int copied = 0;
    const int start = g_sc.padname_count;
    // Only entries of from are read, and only entries of to are changed or appended.
    for (int i = 0; i < start; i++) {
        const sidecar_padname_entry& src = g_sc.padnames[i];
        if (strcmp(src.track, from) != 0 || src.pad < 0 || src.pad > 127) continue;
        if (!((mask->w[src.pad / 64] >> (src.pad % 64)) & 1)) continue;
        const int j = find_padname(to, src.pad);
        if (j >= 0) {
            copy_name(g_sc.padnames[j].name, sizeof g_sc.padnames[j].name, src.name);
        } else {
            if (g_sc.padname_count >= k_sidecar_padnames) {
                zov_log("sidecar: %d pad names, no room\n", k_sidecar_padnames);
                break;
            }
            sidecar_padname_entry& e = g_sc.padnames[g_sc.padname_count++];
            copy_name(e.track, sizeof e.track, to);
            e.pad = src.pad;
            copy_name(e.name, sizeof e.name, src.name);
        }
        copied++;
    }
    if (copied > 0) sidecar_store();
    zov_log("sidecar: %d pad names '%s' -> '%s' copied\n", copied, from, to);
}

