// Pad Mix insert list: the entries offered for an empty slot (hidden master effects, the Knob FX
// table, Color Comp. and Kill EQ), their folded display order, the wheel and the choice, and the
// UI-thread job that inserts the chosen entry.
#include "padmix/insert.h"
#include "padmix/padmix_ext.h"
#include "padmix/padmix_state.h"

#include "core/context.h"
#include "core/log.h"
#include "core/peek.h"
#include "screen/settings.h"

#include <cstring>

namespace {

// Builds the insert list for an empty slot, lets the wheel and a press work on it, and inserts the
// choice. padmix_build_insert_list fills a local model, publishes it as g_list under the model
// mutex and then marks the list open. The wheel and pm_list_choose both recompute the folded order
// from that model, so a cursor is a position in the order, not an entry index. Choosing an entry
// posts insert_job, which copies the model and calls pm_insert_entry. That resolves the target
// again, since the slot may have changed since the list was opened.
constexpr uint32_t k_uid_killeq = 0x41435667;
constexpr int k_no_row = 40; // the last chosen row before any choice

// Written by the builder on the UI thread under the model mutex; read under it by the wheel,
// the choice and the drawing.
pm_list_model g_list;
// The entry chosen last, for the next opening: its row and its group.
std::atomic<int> g_last_row{k_no_row}, g_last_group{0};

// The caller must hold the model mutex, because g_list is read in place.
int order_locked(int open_group, int out[k_list_order_max]) {
    return padmix_list_order(&g_list, open_group, out);
}

// Names longer than 23 characters are cut to fit the field with its terminator.
void add(fx_pick_item* e, uint32_t uid, int row, uint32_t group, const char* name) {
    e->uid = uid;
    e->row = row;
    e->group = group;
    snprintf(e->name, sizeof e->name, "%s", name);
}

// Empty slots are skipped; one match is enough to keep a second Color Comp. from being offered for
// the chain.
bool has_color_comp(uint64_t chain) {
    const int n = pm_slot_count(chain);
    for (int s = 0; s < n; s++) {
        const uint64_t fx = g_ph.insert_effect(chain, (uint32_t)s);
        if (fx && knobfx_perf_of(pm_effect_uid(fx)) == 3)
            return true;
    }
    return false;
}

// Each slot owns a block of 4096 parameter ids. Slot 2, parameter 5 is 0x2000 + 0x2000 + 5 =
// 0x4005, or 0x8005 when the pad is 257.
uint32_t param_id(const padmix_target& t, int slot, uint32_t p) {
    return (uint32_t)((t.pad == 257 ? 0x6000 : 0x2000) + slot * 4096) + p;
}

void insert_job(void*) {
    ui_once_begin(g_pj.insert);
    if (!g_pm.list_open.load() || !g_pm.open.load())
        return;
    // Working on a copy lets the insert make its host calls without holding the model mutex.
    pm_list_model l;
    pm_list_copy(&l);
    const int chosen = g_pm.list_chosen.load();
    if (chosen < 0 || chosen >= l.count)
        return;
    pm_insert_entry(l, chosen);
}

} // namespace

ZOV_REPLACEABLE int pm_list_source(fx_pick_item* items, int capacity) {
    return fxlist_get(context_knobfx_object(), items, capacity);
}

// Writes the display order: a value from 0 up is an entry index, a negative one the header of that
// group. Hidden entries lead and never fold. Each header stands where its group first occurs, and
// only the open group lists its members. Entries of groups 1, 2, 1 with group 1 open give -1, 0,
// 2, -2; with none open, -1, -2.
int padmix_list_order(const pm_list_model* l, int open_group, int out[k_list_order_max]) {
    int n = 0;
    for (int i = 0; i < l->hidden && i < l->count; i++)
        out[n++] = i;
    bool seen[7] = {};
    for (int i = l->hidden; i < l->count && n < k_list_order_max; i++) {
        const uint32_t g = l->entries[i].group;
        // Without a group of its own an entry has no header to sit under: listed as it is.
        if (!l->categories || g < 1 || g > 6) {
            out[n++] = i;
            continue;
        }
        // The group was already handled at its first entry, members included if it is open.
        if (seen[g])
            continue;
        seen[g] = true;
        out[n++] = -(int)g;
        if ((int)g != open_group)
            continue;
        for (int k = i; k < l->count && n < k_list_order_max; k++)
            if (l->entries[k].group == g)
                out[n++] = k;
    }
    return n;
}

void pm_list_copy(pm_list_model* out) {
    zov_guard g(g_pm.model_mutex);
    *out = g_list;
}

void pm_list_forget_for_test() {
    g_last_row.store(k_no_row);
    g_last_group.store(0);
    zov_guard g(g_pm.model_mutex);
    g_list = pm_list_model{};
}

void padmix_build_insert_list(int level, int slot, const void* target) {
    if (!target || level < PM_PAD || level > PM_MASTER || slot < 0 || slot >= k_insert_slots)
        return;
    const padmix_target& t = *static_cast<const padmix_target*>(target);
    pm_list_model l{};
    const int count = level == PM_MASTER && t.chain && g_ph.insert_count
                          ? (int)(int32_t)g_ph.insert_count(t.chain)
                          : 0;
    if (count > 4) {
        // Only the hidden slots the chain has: the host is never asked for a slot past its count.
        for (int s = 4; s < count && s < 8; s++) {
            const uint64_t fx = g_ph.insert_effect(t.chain, (uint32_t)s);
            if (!fx)
                continue;
            char name[32], label[24];
            padmix_effect_name(fx, name, sizeof name);
            // Fourteen characters of name plus the nine of the suffix make 23, which just fills
            // the label with its terminator.
            snprintf(label, sizeof label, "%.14s (Hidden)", name);
            // Chain slots 4 to 7 become kinds 1 to 4. Hidden entries come first, so hidden_kind
            // shares its index with entries.
            l.hidden_kind[l.count] = s - 3;
            add(&l.entries[l.count++], 0, -2, 0, label);
        }
        l.hidden = l.count;
    }
    const int got = pm_list_source(l.entries + l.count, k_list_max - l.count);
    if (got <= 0) {
        zov_log("padmix: insert list empty (no Knob FX table) -- not opened\n");
        return;
    }
    // The source may report more entries than there was room for; the count is held to what the
    // array can contain.
    l.count += got < k_list_max - l.count ? got : k_list_max - l.count;
    if ((level == PM_TRACK || level == PM_SUBMIX) && l.count < k_list_max &&
        !has_color_comp(t.chain))
        add(&l.entries[l.count++], k_uid_colorcomp, -1, 2, "Color Comp.");
    if (level != PM_PAD && l.count < k_list_max)
        add(&l.entries[l.count++], k_uid_killeq, -3, 3, "Kill EQ");
    l.categories = settings_fx_categories() ? 1 : 0;
    l.level = level;
    l.slot = slot;
    l.pad = t.pad;
    l.object = t.object;
    char title[48];
    pm_level_title(level, t, title, sizeof title);
    snprintf(l.title, sizeof l.title, "%s", title);

    const int open_group = l.categories ? g_last_group.load() : 0;
    int order[k_list_order_max];
    const int n = padmix_list_order(&l, open_group, order);
    int cursor = 0;
    const int last = g_last_row.load();
    // The last choice is found again by its row, then by its place in the order. If its group is
    // folded or the entry is no longer offered, the cursor stays at the top.
    if (last != k_no_row) {
        int entry = -1;
        for (int i = 0; i < l.count; i++)
            if (l.entries[i].row == last)
                entry = i;
        for (int k = 0; k < n && entry >= 0; k++)
            if (order[k] == entry)
                cursor = k;
    }
    {
        zov_guard g(g_pm.model_mutex);
        g_list = l;
    }
    g_pm.list_cursor.store(cursor);
    g_pm.list_open_group.store(open_group);
    // Clears the previous choice before the list opens, so that a leftover index cannot be taken
    // for an entry of the new list.
    g_pm.list_chosen.store(-1);
    g_pm.page_open.store(0);
    // Set last: whoever sees the list open finds the new model, cursor and open group already in
    // place.
    g_pm.list_open.store(1);
    zov_log("padmix: insert list: %s slot %d, %d effects\n", pm_level_name(level), slot + 1,
            l.count);
}

void pm_list_wheel(int value) {
    int order[k_list_order_max];
    int n;
    {
        zov_guard g(g_pm.model_mutex);
        n = order_locked(g_pm.list_open_group.load(), order);
    }
    if (n <= 0)
        return;
    int c = g_pm.list_cursor.load() + (value < 65 ? 1 : -1);
    // Wraps both ways; the added n is needed because C++ gives a negative remainder for -1. With
    // five lines, -1 becomes 4.
    c = ((c % n) + n) % n;
    g_pm.list_cursor.store(c);
}

void pm_list_choose() {
    int order[k_list_order_max];
    int n;
    const int open_group = g_pm.list_open_group.load();
    {
        zov_guard g(g_pm.model_mutex);
        n = order_locked(open_group, order);
    }
    if (n <= 0)
        return;
    // The remainder keeps the cursor inside the order if that has become shorter.
    const int item = order[g_pm.list_cursor.load() % n];
    if (item >= 0) {
        // A second choice before the job ran keeps the first.
        if (g_pj.insert.posted.load())
            return;
        g_pm.list_chosen.store(item);
        ui_once_post(g_pj.insert, insert_job);
        return;
    }
    const int group = -item;
    // Choosing the open group's header folds it; choosing another header opens that group and
    // folds the first.
    const int now = group == open_group ? 0 : group;
    g_pm.list_open_group.store(now);
    {
        zov_guard g(g_pm.model_mutex);
        n = order_locked(now, order);
    }
    // Folding moves the lines, so the cursor is placed on the same header again. With groups 1, 2,
    // 1 and group 1 open, header 2 is at position 3; once opened it is at position 1.
    int cursor = 0;
    for (int k = 0; k < n; k++)
        if (order[k] == item)
            cursor = k;
    g_pm.list_cursor.store(cursor);
}

// The insert of entry `index` of list l (the insert job's body; "pmkilleq" runs it directly).
void pm_insert_entry(const pm_list_model& l, int index) {
    const fx_pick_item& e = l.entries[index];
    padmix_target t;
    if (index < l.hidden) {
        // The slot must still exist, be empty and belong to the object the list was built for;
        // otherwise the effect would land in another strip or replace one loaded meanwhile.
        const bool ok = padmix_resolve(l.level, &t) && t.object == l.object && t.chain &&
                        l.slot < pm_slot_count(t.chain) &&
                        !g_ph.insert_effect(t.chain, (uint32_t)l.slot);
        if (!ok || !knobfx_unhide) {
            zov_log("padmix: unhide \"%s\" refused (slot changed?)\n", e.name);
            return;
        }
        g_pm.list_open.store(0);
        if (knobfx_unhide(l.hidden_kind[index], l.slot) == 0)
            zov_log("padmix: slot %d := \"%s\"\n", l.slot + 1, e.name);
        return;
    }
    const uint64_t target = pm_cmd_target();
    // An id of 0 means the effect cannot be loaded, and the insert is refused below.
    const int id = (int)padmix_effect_id(e.uid);
    const bool ok = target && id != 0 && padmix_resolve(l.level, &t) && t.pad == l.pad &&
                    t.object == l.object && l.slot < pm_slot_count(t.chain) &&
                    !g_ph.insert_effect(t.chain, (uint32_t)l.slot) && padmix_klink_ok(target);
    if (!ok) {
        zov_log("padmix: insert \"%s\" refused (id %d, cf %p, slot changed?)\n", e.name, id,
                (void*)target);
        return;
    }
    const bool killeq = e.row == -3;
    const bool cc = knobfx_perf_of(e.uid) == 3;
    fx_preset_pair pairs[16];
    int np = 0;
    // Only table entries bring a preset; Kill EQ has its own defaults and Color Comp. takes none.
    if (!killeq && !cc && fxlist_preset)
        np = fxlist_preset(context_knobfx_object(), &e, pairs, 16);
    if (np < 0)
        np = 0;
    const bool by_command = np > 0 && !padmix_take_test(target);
    char label[24];
    pm_slot_label(l.level, l.slot, label, sizeof label);
    // The load and the parameter writes that follow are grouped under one undo label, for Kill EQ
    // and for presets sent as commands.
    host_undo_scope scope{};
    if (killeq)
        pm_undo_group("Kill EQ", label, 1, &scope);
    else if (by_command)
        pm_undo_group(e.name, label, 1, &scope);

    if (id)
        pm_inserts_on(target, t);
    // The flag is raised only around the loading set_param and lowered straight after, so later
    // parameter writes do not run under it.
    if (knobfx_list_insert)
        knobfx_list_insert(1);
    g_ph.set_param(target, t.object, (uint32_t)t.pad, (uint32_t)(t.load_base + l.slot), (float)id);
    if (knobfx_list_insert)
        knobfx_list_insert(0);
    // The slot is read back after the load; an effect found there is the only proof that it
    // worked.
    const uint64_t fx = g_ph.insert_effect(t.chain, (uint32_t)l.slot);
    const bool peq = killeq && fx && killeq_is_peq2(fx);
    if (peq) {
        int ids[9];
        float values[9];
        const int nd = killeq_defaults(ids, values);
        for (int i = 0; i < nd; i++)
            g_ph.set_param(target, t.object, (uint32_t)t.pad,
                           (uint32_t)(0x6000 + l.slot * 4096 + ids[i]), values[i]);
        killeq_setup(fx);
    }
    const int count = fx ? padmix_fx_count(fx) : 0;
    if (by_command && fx)
        for (int i = 0; i < np; i++)
            if ((int)pairs[i].id < count)
                g_ph.set_param(target, t.object, (uint32_t)t.pad, param_id(t, l.slot, pairs[i].id),
                               pairs[i].value);
    // Closes the undo scope before the failure return below, so it is closed on both paths.
    pm_undo_group(nullptr, nullptr, 0, &scope);
    g_pm.list_open.store(0);
    if (!fx) {
        zov_log("padmix: insert \"%s\" (id %d): no effect in slot %d after the load\n", e.name, id,
                l.slot + 1);
        return;
    }
    // Remembered only after a successful load; a refused or failed insert leaves the next
    // opening's cursor and group as they were.
    g_last_group.store((int)e.group);
    g_last_row.store(e.row);
    if (cc) {
        zov_log("padmix: slot %d := Color Comp. (id %d)\n", l.slot + 1, id);
        if (colorcomp_want)
            colorcomp_want(t.object);
        pm_open_effect_screen(3);
        return;
    }
    if (peq) {
        zov_log("padmix: slot %d := Kill EQ (id %d)\n", l.slot + 1, id);
    } else {
        int written = 0;
        for (int i = 0; i < np; i++)
            if ((int)pairs[i].id < count) {
                padmix_fx_set(fx, (int)pairs[i].id, pairs[i].value);
                written++;
            }
        zov_log("padmix: slot %d := \"%s\" (id %d), preset %d params\n", l.slot + 1, e.name, id,
                written);
    }
    pm_open_effect_page(l.level, l.slot, fx, t, e.row);
}
