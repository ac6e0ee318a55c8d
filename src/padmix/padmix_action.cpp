// Pad Mix actions: the one pending insert action and its UI-thread job (toggle, delete, move,
// load, hide), undo groups with slot labels, the debug words, the automation-mode copy.
#include "padmix/padmix_ext.h"
#include "padmix/insert.h"
#include "padmix/padmix_state.h"

#include "core/context.h"
#include "core/hostcall.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "core/undo.h"

#include <climits>
#include <cstring>


namespace {


// Carries out insert changes on the UI thread. padmix_claim fills the one action slot in g_pm and
// posts action_job, which copies the action, frees the slot, resolves the level afresh, checks the
// request against what it finds, and hands it to the toggle, move, delete, load or hide path. The
// debug words for set, params and Kill EQ work alike: the entry point stores its arguments in
// atomics and posts a job that resolves the level open at that later moment. Undo grouping and
// slot labels are shared helpers, while the automation-mode copy stands apart and works directly
// on host programs.
int klink(uint64_t target) { return padmix_klink_ok(target); }

void inserts_on(uint64_t target, const padmix_target& t) { pm_inserts_on(target, t); }

void info_answer(int) {}
// Nonzero while Pad Mix is open and no other question is up; handed to the dialog as its check.
int info_check() { return g_pm.open.load() && !g_psvc.question(); }

// The request holds bare pointers and the callers build their lines in stack buffers, so the texts
// are copied into statics that outlive this call. A later call overwrites them. Titles are cut at
// 39 characters and lines at 47.
void info_question(const char* title, const char* l1, const char* l2, const char* l3) {
    static char t[40], a[48], b[48], c[48];
    snprintf(t, sizeof t, "%s", title);
    snprintf(a, sizeof a, "%s", l1);
    snprintf(b, sizeof b, "%s", l2);
    snprintf(c, sizeof c, "%s", l3);
    dialog_request q{};
    q.title = t;
    q.line1 = a;
    q.line2 = b;
    q.line3 = c;
    q.b3_label = "OK";
    q.b3_highlight = 1;
    q.no_cancel = 1;
    q.check = info_check;
    q.answer = info_answer;
    g_psvc.dialog_ask(&q);
}

// Moves the effect in slot a to slot b by handing the host two location records, source and
// destination. Refuses unless the effect's own record names this object, this pad and slot a, and
// b lies inside the chain.
void do_move(uint64_t target, const padmix_target& t, int a, int b) {
    const int count = pm_slot_count(t.chain);
    const uint64_t fx = g_ph.insert_effect(t.chain, (uint32_t)a);
    // The effect points at its location record at +224: owner at 0, pad at 8, slot at 12. An
    // unreadable slot becomes -1, which fails the comparison with a below.
    const uint64_t loc = fx ? zov_peek_ptr(fx + 224) : 0;
    const uint64_t owner = loc ? zov_peek_ptr(loc) : 0;
    const uint32_t pad = loc ? zov_peek_u32(loc + 8, 0xffffffffu) : 0;
    const int slot = loc ? (int)zov_peek_u32(loc + 12, 0xffffffffu) : -1;
    if (!fx || !loc || b < 0 || b >= count || owner != t.object || (int32_t)pad != t.pad ||
        slot != a) {
        zov_log("padmix: move %d -> %d refused (fx %p loc {%p, 0x%x, %d})\n", a, b, (void*)fx,
                (void*)owner, pad, slot);
        return;
    }
    const uint64_t other = g_ph.insert_effect(t.chain, (uint32_t)b);
    // An empty destination has no effect to lend its record, so one with the same layout is made
    // here. It lives on the stack and is valid just until this function returns.
    struct loc_rec {
        uint64_t owner;
        uint32_t pad, slot;
    } made{t.object, (uint32_t)t.pad, (uint32_t)b};
    const uint64_t dst = other && zov_peek_ptr(other + 224) ? zov_peek_ptr(other + 224)
                                                            : reinterpret_cast<uint64_t>(&made);
    if (!klink(target) || !g_ph.fx_move) return;
    const uint64_t pair[2] = {loc, dst};
    g_ph.fx_move(target, pair, 1);
    // The selection follows the effect to its new slot, so a further move acts on the same effect.
    g_pm.row.store(b);
    zov_log("padmix: moved slot %d -> %d\n", a, b);
}

// Master moves with the Knob FX slot pinned: its effect may not leave, and nothing may take its
// place while it is loaded. With Knob FX in slot 2 (index 1), moving slot 1 down gives d = 1 and
// the question "SLOT 2 IS TAKEN".
void master_move(uint64_t target, const padmix_target& t, int slot, int d) {
    const int k = knobfx_slot();
    const int count = pm_slot_count(t.chain);
    char title[32], l2[32];
    if (slot == k) {
        snprintf(title, sizeof title, "%s CAN'T MOVE", "KNOB FX");
        char l1[32];
        snprintf(l1, sizeof l1, "%s always stays in", "Knob FX");
        snprintf(l2, sizeof l2, "slot %d. Remove it first", slot + 1);
        info_question(title, l1, l2, "to use this slot.");
        zov_log("padmix: master move %d -> %d refused: %s\n", slot + 1, d + 1, title);
        return;
    }
    // The range test comes first so that insert_effect is not asked about a slot outside the
    // chain. Such a d falls through to do_move, which refuses and logs it.
    if (d >= 0 && d < count && d == k && g_ph.insert_effect(t.chain, (uint32_t)d)) {
        snprintf(title, sizeof title, "SLOT %d IS TAKEN", d + 1);
        char l1[32];
        snprintf(l1, sizeof l1, "%s always stays", "Knob FX");
        snprintf(l2, sizeof l2, "in slot %d. Remove it", d + 1);
        info_question(title, l1, l2, "first to use this slot.");
        zov_log("padmix: master move %d -> %d refused: %s\n", slot + 1, d + 1, title);
        return;
    }
    do_move(target, t, slot, d);
}

void toggle(uint64_t target, const padmix_target& t, int level, int slot, uint64_t fx) {
    const uint32_t uid = pm_effect_uid(fx);
    const uint32_t on = g_ph.insert_enabled(t.chain, (uint32_t)slot) & 1;
    // When the effect page shows this very effect, its on/off display flips at once instead of
    // waiting for the host. A pending shown state is the starting point for the next flip, so two
    // quick presses alternate rather than both starting from the same host value.
    if (g_pm.page_open.load() && g_pm.page_level == level && g_pm.page_slot == slot &&
        g_pm.page_object == t.object && g_pm.page_pad == t.pad) {
        const int shown = g_pm.toggle_shown.load();
        int now = shown >= 0 ? shown : (int)on;
        if (knobfx_perf_of(uid) == 3) now = on && padmix_fx_get(fx, 5) < 0.5f;
        g_pm.toggle_shown.store(now ? 0 : 1);
        g_pm.toggle_ms.store(pm_now_ms());
        pm_effect_snapshot_enabled(now ? 0 : 1);
    }
    // This kind is switched by its bypass parameter 5, and it counts as on when the slot is
    // enabled and the bypass is below 0.5. Slot on with bypass 0.0 becomes bypass 1.0; slot on
    // with bypass 1.0 becomes 0.0. With the slot off, the bypass is cleared and control goes on to
    // enable the slot as well.
    if (knobfx_perf_of(uid) == 3) {
        const int shown_on = on && padmix_fx_get(fx, 5) < 0.5f;
        padmix_fx_set(fx, 5, shown_on ? 1.0f : 0.0f);
        zov_log("padmix: slot %d Color Comp bypass %d\n", slot + 1, shown_on);
        if (shown_on || on) return;
    }
    char label[24];
    pm_slot_label(level, slot, label, sizeof label);
    // Must start zeroed: if no group can be opened, pm_undo_group leaves it untouched, and the
    // closing call knows by the zeros that there is nothing to end.
    host_undo_scope scope{};
    pm_undo_group(on ? "Effect Off" : "Effect On", label, 1, &scope);
    // Done inside the undo group, so switching the bus inserts back on falls under the same named
    // step as the slot's own enable.
    if (!on) inserts_on(target, t);
    g_ph.set_param(target, t.object, (uint32_t)t.pad, (uint32_t)(t.enable_base + slot),
                   on ? 0.0f : 1.0f);
    pm_undo_group(nullptr, nullptr, 0, &scope);
    zov_log("padmix: slot %d enable toggled\n", slot + 1);
}

void action_job(void*) {
    ui_once_begin(g_pj.action);
    // Copy first, release second: once action_busy is 0, the next padmix_claim may overwrite
    // g_pm.action.
    const padmix_action_slot a = g_pm.action;
    g_pm.action_busy.store(0);
    const uint64_t target = pm_cmd_target();
    padmix_target t;
    // Resolved now and not at the claim, because the current pad, track or submix can change while
    // the job waits. t may be read only when this succeeds, which the order of the tests below
    // respects.
    const bool ok = padmix_resolve(a.level, &t);
    if (!target || !ok || a.slot < 0 || a.slot >= pm_slot_count(t.chain) || !g_ph.set_param) {
        zov_log("padmix: action %d slot %d refused (cf %p, no target or slot)\n", a.code,
                a.slot + 1, (void*)target);
        return;
    }
    const uint64_t fx = g_ph.insert_effect(t.chain, (uint32_t)a.slot);
    // An expect_object of 0 skips this check, as the main page's toggles and moves do. Claims from
    // the effect page and the REMOVE question carry object, pad and effect uid, so an answer given
    // late cannot hit another effect.
    if (a.expect_object &&
        (t.object != a.expect_object || t.pad != a.expect_pad || !fx ||
         pm_effect_uid(fx) != a.expect_uid)) {
        zov_log("padmix: action %d slot %d refused (the pad, track or effect changed)\n", a.code,
                a.slot + 1);
        return;
    }
    // For a move, id is the signed step and not an effect id: slot 2 with id -1 goes to slot 1.
    // Master moves branch off here to pass the Knob FX rules first.
    if (a.code == PM_ACT_MOVE && a.level == PM_MASTER) {
        if (fx) master_move(target, t, a.slot, a.slot + a.id);
        return;
    }
    switch (a.code) {
    case PM_ACT_TOGGLE:
        if (fx) toggle(target, t, a.level, a.slot, fx);
        break;
    case PM_ACT_DELETE: {
        if (!fx || !klink(target)) break;
        // Read before the delete, since afterwards the slot no longer holds the effect that would
        // identify it.
        const int k = a.level == PM_MASTER ? knobfx_slot() : -1;
        // Deleting is a load of effect id 0: the parameter load_base + slot is set to 0.0.
        g_ph.set_param(target, t.object, (uint32_t)t.pad, (uint32_t)(t.load_base + a.slot), 0.0f);
        if (k == a.slot && knobfx_remove_done) knobfx_remove_done(zov_peek_ptr(target + 96));
        zov_log("padmix: slot %d deleted\n", a.slot + 1);
        break;
    }
    case PM_ACT_MOVE:
        if (fx) do_move(target, t, a.slot, a.slot + a.id);
        break;
    case PM_ACT_LOAD:
        // Negative ids are dropped without a log line. Id 0 passes the next test and empties the
        // slot, and it also skips inserts_on, since nothing is being added that would need to be
        // heard.
        if (a.id < 0) break;
        // An id the host does not know would load whatever it makes of it.
        if (a.id > 0 && (uint32_t)a.id > fxdump_effect_total(g_pm.base.load())) {
            zov_log("padmix: load of effect id %d refused (not in the plug-in list)\n", a.id);
            break;
        }
        if (!klink(target)) break;
        if (a.id) inserts_on(target, t);
        g_ph.set_param(target, t.object, (uint32_t)t.pad, (uint32_t)(t.load_base + a.slot),
                       (float)a.id);
        zov_log("padmix: %s slot %d := effect id %d\n", pm_level_name(a.level), a.slot + 1, a.id);
        break;
    case PM_ACT_HIDE:
        // Hiding exists on the Master level alone; on other levels the request ends here without
        // effect.
        if (fx && a.level == PM_MASTER && knobfx_hide) knobfx_hide(a.slot);
        break;
    default:
        break;
    }
}

// Arguments of the "set" word, kept until set_job runs. The slot is 1-based and the value is in
// thousandths.
struct set_req {
    std::atomic<int> slot{0}, param{0}, value{0};
} g_set;
std::atomic<int> g_params_slot{0};

void set_job(void*) {
    ui_once_begin(g_pj.set);
    padmix_target t;
    const uint64_t target = pm_cmd_target();
    const int slot = g_set.slot.load() - 1, param = g_set.param.load();
    if (!g_pm.open.load() || !padmix_resolve(g_pm.level.load(), &t) || !target) return;
    if (slot >= pm_slot_count(t.chain)) return;
    const uint64_t fx = g_ph.insert_effect(t.chain, (uint32_t)slot);
    if (!fx) return;
    const int count = padmix_fx_count(fx);
    if (param >= count) {
        zov_log("padmix: set slot %d param %d refused (the effect has %d)\n", slot + 1, param,
                count);
        return;
    }
    // Thousandths to the host's 0 to 1 range: 250 becomes 0.25.
    const float v = (float)g_set.value.load() / 1000.0f;
    // Each slot owns 4096 ids. Pad slots start at 0x2000, so the four of them end at 0x5fff, and
    // bus slots (pad 257) start at 0x6000. Slot 3 (index 2), parameter 5 on a pad gives 0x2000 +
    // 0x2000 + 5 = 0x4005. padmix_set caps param at 4095, which keeps it out of the next slot's
    // ids.
    const uint32_t id = (uint32_t)((t.pad == 257 ? 0x6000 : 0x2000) + slot * 4096 + param);
    g_ph.set_param(target, t.object, (uint32_t)t.pad, id, v);
    zov_log("padmix: set slot %d param %d := %.3f (id 0x%x)\n", slot + 1, param, v, id);
}

// Logs up to 128 parameters of one insert at the open level, with name, value, text and step
// count; it changes nothing in the host.
void params_job(void*) {
    ui_once_begin(g_pj.params);
    padmix_target t;
    const int slot = g_params_slot.load() - 1;
    if (!g_pm.open.load() || !padmix_resolve(g_pm.level.load(), &t)) return;
    if (slot >= pm_slot_count(t.chain)) return;
    const uint64_t fx = g_ph.insert_effect(t.chain, (uint32_t)slot);
    if (!fx) {
        zov_log("padmix: params: slot %d empty\n", slot + 1);
        return;
    }
    char name[32];
    padmix_effect_name(fx, name, sizeof name);
    const int n = padmix_fx_count(fx);
    zov_log("padmix: params: slot %d \"%s\" %d params\n", slot + 1, name, n);
    // Names from the effect's Knob FX row where it maps the index; what is not known shows as
    // "?" and steps -1, never as a value read.
    fx_row_info info{};
    const int row = pm_best_row(fx, pm_effect_uid(fx), -1);
    const bool mapped = row != -1 && fxmap_get_row && fxmap_get_row(context_knobfx_object(), row, &info);
    for (int i = 0; i < n && i < 128; i++) {
        char pname[64] = "?", text[64] = "?";
        bool named = false;
        // The row maps at most six parameters. A match wins over the name from padmix_param_name,
        // which is asked just for the unmapped ones.
        for (int k = 0; mapped && k < 6 && !named; k++)
            if (info.ids[k] == i) {
                snprintf(pname, sizeof pname, "%.15s", info.names[k]);
                named = true;
            }
        if (!named && !padmix_param_name(fx, i, pname, sizeof pname)) snprintf(pname, sizeof pname, "?");
        if (!padmix_param_text(fx, i, text, sizeof text)) snprintf(text, sizeof text, "?");
        int steps = padmix_param_steps(fx, i);
        if (steps == INT_MAX) steps = 0;
        zov_log("padmix: params:   %d \"%s\" = %.4f \"%s\" steps %d\n", i, pname,
                padmix_fx_get(fx, i), text, steps);
    }
}

std::atomic<int> g_killeq_slot{0};

// "pmkilleq": the insert list of that slot, its Kill EQ entry inserted at once.
void killeq_job(void*) {
    ui_once_begin(g_pj.killeq);
    const int level = g_pm.level.load(), slot = g_killeq_slot.load() - 1;
    if (!g_pm.open.load()) return;
    padmix_target t;
    int entry = -1;
    pm_list_model l{};
    if (padmix_resolve(level, &t)) {
        // Goes through the real insert list, so the entry is chosen and inserted the same way as
        // from the screen. If the list does not open, entry stays -1 and nothing is inserted.
        padmix_build_insert_list(level, slot, &t);
        if (g_pm.list_open.load()) {
            pm_list_copy(&l);
            for (int i = 0; i < l.count; i++)
                if (l.entries[i].row == -3) entry = i;
        }
    }
    if (entry < 0)
        zov_log("padmix: pmkilleq: no Kill EQ row on the %s level\n", pm_level_name(level));
    else
        pm_insert_entry(l, entry);
    // Closed whether or not the entry was found, since the list was built here merely to pick
    // from.
    g_pm.list_open.store(0);
}

} // namespace

// Loading or enabling an insert on a bus would change nothing audible while its inserts are
// switched off as a whole, so they are turned on first. Pads are left alone. An unreadable flag
// word reads as 1, that is, already on, and nothing is written.
void pm_inserts_on(uint64_t target, const padmix_target& t) {
    if (t.pad != 257) return;
    const uint32_t flags = zov_peek_u32(t.chain + 80, 1);
    if (flags & 1) return;
    g_ph.set_param(target, t.object, 257, 324, 1.0f);
    zov_log("padmix: all inserts were off on %p -- turned on\n", (void*)t.object);
}

// Builds labels such as "Slot 2 C06": pad 37 gives 'A' + 37 / 16 = C and 37 % 16 + 1 = 6. A submix
// index out of range falls back to 1, and a pad that cannot be resolved to A01.
void pm_slot_label(int level, int slot, char* out, int size) {
    char what[20];
    if (level == PM_MASTER) {
        snprintf(what, sizeof what, "Master");
    } else if (level == PM_SUBMIX) {
        const int count = knobfx_submix_count();
        const int i = g_pm.submix.load();
        snprintf(what, sizeof what, "Submix %d", i >= 0 && i < count ? i + 1 : 1);
    } else if (level == PM_PAD) {
        padmix_target t;
        const int pad = padmix_resolve(PM_PAD, &t) ? t.pad : 0;
        snprintf(what, sizeof what, "%c%02d", 'A' + pad / 16, pad % 16 + 1);
    } else {
        snprintf(what, sizeof what, "T%02d", pm_track_position(pm_current_track(), nullptr));
    }
    char label[24];
    snprintf(label, sizeof label, "Slot %d %s", slot + 1, what);
    snprintf(out, size, "%s", label);
}

// begin = 1 opens a group named from text and label into scope; 0 ends the group in scope.
void pm_undo_group(const char* text, const char* label, int begin, void* scope) {
    auto* s = static_cast<host_undo_scope*>(scope);
    const uint64_t base = g_pm.base.load();
    if (!base) return;
    auto* ub = reinterpret_cast<host_undo_begin_fn>(base + pm_off::undo_begin);
    auto* ue = reinterpret_cast<host_undo_end_fn>(base + pm_off::undo_end);
    if (!begin) {
        // All-zero words mean that the begin call opened no group, so there is none to end.
        if (s->words[0] || s->words[1] || s->words[2] || s->words[3]) ue(s);
        return;
    }
    const uint64_t target = pm_cmd_target();
    const uint64_t history = target ? zov_peek_ptr(target + 96) : 0;
    if (!history) return;
    char name[64];
    undo_name(name, sizeof name, text, label);
    auto* assign = reinterpret_cast<host_string_assign_fn>(base + pm_off::string_assign);
    auto* rel = reinterpret_cast<host_release_fn>(base + pm_off::release);
    host_string n{}, d{};
    assign(&n, name);
    assign(&d, "");
    *s = ub(history, &n, &d);
    // The two strings are released after the begin call has read them, through the host's own
    // function, as the host also allocated them.
    rel(&n);
    rel(&d);
}

int padmix_claim(int code, int level, int slot, int id, uint64_t object, int pad, uint32_t uid) {
    // The exchange makes test and claim one step: of two callers at once, one gets 0 and fills the
    // slot, the other gets 1 and is dropped. action_job frees it again.
    if (g_pm.action_busy.exchange(1)) {
        zov_log("padmix: action %d dropped (one is still waiting)\n", code);
        return 0;
    }
    padmix_action_slot& a = g_pm.action;
    a.busy = 1;
    a.code = code;
    a.level = level;
    a.slot = slot;
    a.id = id;
    a.expect_object = object;
    a.expect_pad = pad;
    a.expect_uid = uid;
    // If the post fails, no job will come to free the slot, so it is freed here; otherwise later
    // actions would be dropped for good.
    if (ui_once_post(g_pj.action, action_job) < 0) g_pm.action_busy.store(0);
    return 1;
}

void padmix_mode_log() {
    const uint64_t m = g_pm.mode_manager.load();
    if (!m)
        zov_log("padmix: pmmode: no mode manager yet (open Pad Mix once)\n");
    else
        zov_log("padmix: pmmode: base 0x%x top 0x%x\n", pm_base_mode(m), pm_top_mode(m));
}

// The slot is 1-based here and is not checked; action_job refuses one outside the chain. The zeros
// mean that no particular effect is expected.
void padmix_load(int id, int slot) {
    if (!g_pm.on.load() || !g_pm.open.load()) return;
    padmix_claim(PM_ACT_LOAD, g_pm.level.load(), slot - 1, id, 0, 0, 0);
}

void padmix_hide(int slot) {
    if (!g_pm.on.load()) return;
    padmix_claim(PM_ACT_HIDE, PM_MASTER, slot - 1, 0, 0, 0, 0);
}

void padmix_set(int slot, int param, int value) {
    if (!g_pm.on.load() || !g_pm.open.load()) return;
    if (slot < 1 || slot > 4 || param < 0 || param > 4095 || value < 0 || value > 1000) return;
    // While a job is still waiting, a new request is dropped, so that set_job does not read one
    // request's slot with another's value. The fields are stored before the post for the same
    // reason.
    if (g_pj.set.posted.load()) return;
    g_set.slot = slot;
    g_set.param = param;
    g_set.value = value;
    ui_once_post(g_pj.set, set_job);
}

void padmix_params(int slot) {
    if (!g_pm.on.load() || !g_pm.open.load() || slot < 1 || slot > 4) return;
    if (g_pj.params.posted.load()) return;
    g_params_slot = slot;
    ui_once_post(g_pj.params, params_job);
}

void padmix_load_killeq(int slot) {
    if (!g_pm.on.load() || slot < 1 || slot > 4) return;
    if (g_pj.killeq.posted.load()) return;
    g_killeq_slot = slot;
    ui_once_post(g_pj.killeq, killeq_job);
}

// Copies the current program's automation mode to the submix programs and to the other drum
// tracks' programs. A mode other than 1 or 2, which includes an unreadable one (0), copies
// nothing.
void padmix_bus_automode() {
    const uint64_t program = eq_current_program ? eq_current_program() : 0;
    const uint32_t m = program ? zov_peek_u32(program + 1064, 0) : 0;
    const uint64_t project = padroute_project();
    const uint64_t owner = project ? zov_peek_ptr(project + 4744) : 0;
    if ((m != 1 && m != 2) || !owner || !g_ph.automode_set) return;
    const uint64_t begin = zov_peek_ptr(owner + 576), end = zov_peek_ptr(owner + 584);
    int n = 0;
    // Walks the pointer array between begin and end, 8 bytes a step and 16 entries at most, so a
    // bad end pointer cannot make it run on.
    for (uint64_t at = begin; begin && at + 8 <= end && n < 16; at += 8, n++) {
        const uint64_t p = zov_peek_ptr(zov_peek_ptr(at) + 3000);
        // Falls back to m when the mode cannot be read, so such a program counts as already
        // matching and is skipped.
        if (!p || zov_peek_u32(p + 4660, 0) != 8 || zov_peek_u32(p + 1064, m) == m) continue;
        g_ph.automode_set(p + 984, m);
        if (g_pm.debug.load()) zov_log("padmix: submix program %#lx automation mode %d\n", (unsigned long)p, m);
    }
    uint64_t tracks[k_drum_tracks_max];
    const int dn = padroute_drum_tracks(tracks);
    for (int i = 0; i < dn; i++) {
        const uint64_t p = zov_peek_ptr(tracks[i] + 3000);
        if (!p || p == program || zov_peek_u32(p + 1064, m) == m) continue;
        g_ph.automode_set(p + 984, m);
        if (g_pm.debug.load()) zov_log("padmix: drum program %#lx automation mode %d\n", (unsigned long)p, m);
    }
}

// Follows pointers from t and gives 0 as soon as one is missing. The entry at +24 of b's function
// table must be the expected host function before the flag at +496 is read, which confirms that b
// is the kind of object that has it.
int padmix_take_test(uint64_t t) {
    const uint64_t base = g_pm.base.load();
    const uint64_t x = t ? zov_peek_ptr(t + 80) : 0;
    const uint64_t y = x ? zov_peek_ptr(x + 1896) : 0;
    const uint64_t a = y ? zov_peek_ptr(y + 392) : 0, b = y ? zov_peek_ptr(y + 328) : 0;
    if (!a || !b || !zov_peek_u32(a + 2536, 0)) return 0;
    const uint64_t vt = zov_peek_ptr(b);
    if (!vt || zov_peek_ptr(vt + 24) != base + pm_off::take_fn) return 0;
    uint8_t flag = 0;
    if (zov_peek_mem(b + 496, &flag, 1) != 0) return 0;
    return flag & 1;
}
