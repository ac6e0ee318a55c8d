// The host's command manager: a std::deque of 24-byte history entries at +320, the position at
// +408; each entry begins with its group, an object that begins with a tag word ("#N" in the
// record). The stock undo and redo move the position and show their message through the popup
// call sites; the stock load puts the project at application object +144.
#include "host/model.h"

#include "host/hoststring.h"
#include "host/record.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <new>

extern "C" {
uint64_t hs_site_knobfx_undo(uint64_t manager, uint64_t a1, uint64_t a2);
uint64_t hs_site_knobfx_redo(uint64_t manager, uint64_t a1, uint64_t a2);
uint64_t hs_site_undocount(uint64_t manager, uint64_t title, uint64_t text);
uint64_t hs_site_redocount(uint64_t manager, uint64_t title, uint64_t text);
uint64_t hs_site_padroute_load(uint64_t app, uint64_t project, uint64_t fail);
}

// The group scope the host's undo begin gives back (through x8), handed to its undo end.
struct host_undo_scope {
    uint64_t manager, group, spare[2];
};
static_assert(sizeof(host_undo_scope) == sizeof(model_scope));

namespace {

constexpr uint64_t k_group_tag = 0x4752500000000000; // "GRP" and the number
constexpr uint64_t k_project_tag = 0x50524a0000000000; // "PRJ" and the number
constexpr unsigned k_max = 64;

struct entry {
    uint64_t group;
    uint64_t kind, extra;
};
static_assert(sizeof(entry) == 24);


uint64_t g_groups[k_max][4];
uint64_t g_projects[k_max][4];
alignas(16) uint8_t g_manager[512];
uint64_t g_app[128];
std::deque<entry>* g_history;
uint64_t g_next_project; // a project object the next stock load puts in place of #N's record
model_group_fn g_watch;
model_group_fn g_listeners[4];

void tell(unsigned group, model_group_event what) {
    for (model_group_fn fn : g_listeners)
        if (fn) fn(group, what);
}
constexpr unsigned k_first_open = 32; // groups the host opens itself are #32 on
unsigned g_next_open = k_first_open;
unsigned g_open_group;

std::deque<entry>& history() {
    if (!g_history) {
        static_assert(sizeof(std::deque<entry>) == 80);
        g_history = new (g_manager + 320) std::deque<entry>();
    }
    return *g_history;
}

int64_t& position() { return *reinterpret_cast<int64_t*>(g_manager + 408); }
int32_t& depth() { return *reinterpret_cast<int32_t*>(g_manager + 456); }

uint64_t manager() {
    history();
    return (uint64_t)g_manager;
}

unsigned tag_no(uint64_t p) { return p ? (unsigned)(*reinterpret_cast<uint64_t*>(p) & 0xffff) : 0; }

// The undo or redo message: its title through the call site the library may hook.
void message(bool redo, unsigned group) {
    host_string title{}, text{};
    title.text = title.inline_buf;
    snprintf(title.inline_buf, sizeof title.inline_buf, redo ? "REDO" : "UNDO");
    text.text = text.inline_buf;
    snprintf(text.inline_buf, sizeof text.inline_buf, "#%u", group);
    if (redo) hs_site_redocount(manager(), (uint64_t)&title, (uint64_t)&text);
    else hs_site_undocount(manager(), (uint64_t)&title, (uint64_t)&text);
}

// A host text for one record line: its line breaks as "\n", its no-break spaces as "~".
const char* shown(const host_string* s, char* out, size_t size) {
    size_t o = 0;
    const char* t = s && s->text ? s->text : "";
    for (size_t i = 0; t[i] && o + 3 < size; i++) {
        if (t[i] == '\n') {
            out[o++] = '\\';
            out[o++] = 'n';
        } else if ((unsigned char)t[i] == 0xc2 && (unsigned char)t[i + 1] == 0xa0) {
            out[o++] = '~';
            i++;
        } else {
            out[o++] = t[i];
        }
    }
    out[o] = 0;
    return out;
}

} // namespace

// What a caller handed the undo or redo entry beyond the manager: every other argument register
// and whether x8 points at a record.
namespace {
void record_regs(const char* what, uint64_t x8, const uint64_t (&a)[7]) {
    hs_record("model %s regs x1-x7=%lx,%lx,%lx,%lx,%lx,%lx,%lx x8=%s", what, (unsigned long)a[0],
              (unsigned long)a[1], (unsigned long)a[2], (unsigned long)a[3], (unsigned long)a[4],
              (unsigned long)a[5], (unsigned long)a[6],
              !x8 ? "null" : (x8 & 15) ? "unaligned" : "record");
}
} // namespace

// The stock entries keep x8 before any compiled code can reuse it, then go on in C.
extern "C" {
uint64_t hs_entry_x8[2]; // undo, redo
}
__asm__(".text\n"
        ".p2align 2\n"
        ".globl hs_stock_knobfx_undo\n"
        ".type hs_stock_knobfx_undo, %function\n"
        "hs_stock_knobfx_undo:\n"
        "  adrp x16, hs_entry_x8\n"
        "  add x16, x16, :lo12:hs_entry_x8\n"
        "  str x8, [x16]\n"
        "  b hs_model_undo\n"
        ".size hs_stock_knobfx_undo, .-hs_stock_knobfx_undo\n"
        ".globl hs_stock_knobfx_redo\n"
        ".type hs_stock_knobfx_redo, %function\n"
        "hs_stock_knobfx_redo:\n"
        "  adrp x16, hs_entry_x8\n"
        "  add x16, x16, :lo12:hs_entry_x8\n"
        "  str x8, [x16, #8]\n"
        "  b hs_model_redo\n"
        ".size hs_stock_knobfx_redo, .-hs_stock_knobfx_redo\n");

extern "C" uint64_t hs_model_undo(uint64_t m, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                  uint64_t a5, uint64_t a6, uint64_t a7) {
    record_regs("undo", hs_entry_x8[0], {a1, a2, a3, a4, a5, a6, a7});
    if ((uint64_t)g_manager != m || position() <= 0) {
        hs_record("model undo nothing pos=%ld", (long)position());
        return 0;
    }
    const unsigned g = tag_no(history()[(size_t)position() - 1].group);
    position()--;
    hs_record("model undo group=#%u pos=%ld", g, (long)position());
    if (g_watch) g_watch(g, model_undone);
    if (model_undo_notice) model_undo_notice(g);
    tell(g, model_undone);
    message(false, g);
    return 0x100 + g; // the group undone, for the caller's record
}

extern "C" uint64_t hs_model_redo(uint64_t m, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                  uint64_t a5, uint64_t a6, uint64_t a7) {
    record_regs("redo", hs_entry_x8[1], {a1, a2, a3, a4, a5, a6, a7});
    if ((uint64_t)g_manager != m || position() >= (int64_t)history().size()) {
        hs_record("model redo nothing pos=%ld", (long)position());
        return 0;
    }
    const unsigned g = tag_no(history()[(size_t)position()].group);
    position()++;
    hs_record("model redo group=#%u pos=%ld", g, (long)position());
    if (g_watch) g_watch(g, model_redone);
    tell(g, model_redone);
    message(true, g);
    return 0x200 + g;
}

extern "C" uint64_t hs_stock_msg_popup(uint64_t m, const host_string* title, const host_string* text) {
    hs_record("stock msg_popup manager=%d title=\"%s\" text=\"%s\"", m == (uint64_t)g_manager ? 1 : 0,
              title && title->text ? title->text : "", text && text->text ? text->text : "");
    return 0;
}

extern "C" uint64_t hs_stock_padroute_load(uint64_t app, uint64_t project, uint64_t fail) {
    if (app != (uint64_t)g_app || project >= k_max) return 0;
    if (fail) {
        hs_record("model load project=#%lu failed", (unsigned long)project);
        return 0;
    }
    g_projects[project][0] = k_project_tag | project;
    const uint64_t object = g_next_project;
    g_next_project = 0;
    g_app[18] = object ? object : (uint64_t)g_projects[project]; // +144
    hs_record("model load project=#%lu", (unsigned long)project);
    return 1;
}

void model_edit(unsigned group) {
    if (group >= k_max) return;
    auto& h = history();
    h.resize((size_t)position());
    g_groups[group][0] = k_group_tag | group;
    h.push_back(entry{(uint64_t)g_groups[group], 1, 0});
    position() = (int64_t)h.size();
    hs_record("model edit group=#%u pos=%ld count=%zu", group, (long)position(), h.size());
}

void model_undo() {
    uint64_t r = hs_site_knobfx_undo(manager(), 0, 0);
    hs_record("input undo result=0x%lx", (unsigned long)r);
}

void model_redo() {
    uint64_t r = hs_site_knobfx_redo(manager(), 0, 0);
    hs_record("input redo result=0x%lx", (unsigned long)r);
}

void model_set_project(uint64_t project) { g_app[18] = project; }

void model_load(unsigned project, int fail) {
    uint64_t r = hs_site_padroute_load((uint64_t)g_app, project, (uint64_t)fail);
    hs_record("input load %u result=0x%lx", project, (unsigned long)r);
}

// The host's undo group: the outermost begin adds one history entry after the current position
// (what is redoable is dropped); nested ones only count the depth at +456.
extern "C" host_undo_scope hs_stock_undo_begin(uint64_t m, const host_string* name,
                                               const host_string* detail) {
    host_undo_scope scope{m, 0, {0, 0}};
    if (m != (uint64_t)g_manager && model_foreign_begin) {
        const model_scope f = model_foreign_begin(m, name, detail);
        memcpy(&scope, &f, sizeof scope);
        return scope;
    }
    if (m != (uint64_t)g_manager) {
        hs_record("model group open refused manager=0x%lx", (unsigned long)m);
        return scope;
    }
    if (depth() == 0) {
        if (g_next_open >= k_max) g_next_open = k_first_open;
        g_open_group = g_next_open++;
        auto& h = history();
        h.resize((size_t)position());
        g_groups[g_open_group][0] = k_group_tag | g_open_group;
        h.push_back(entry{(uint64_t)g_groups[g_open_group], 2, 0});
        position() = (int64_t)h.size();
        if (g_watch) g_watch(g_open_group, model_opened);
    }
    depth()++;
    scope.group = g_open_group;
    char a[96], b[96];
    hs_record("model group open #%u \"%s\" detail=\"%s\" depth=%d", g_open_group,
              shown(name, a, sizeof a), shown(detail, b, sizeof b), depth());
    return scope;
}

extern "C" uint64_t hs_stock_undo_end(host_undo_scope* scope) {
    if (scope && scope->manager != (uint64_t)g_manager && model_foreign_end)
        return model_foreign_end(reinterpret_cast<model_scope*>(scope));
    if (!scope || scope->manager != (uint64_t)g_manager || depth() <= 0) {
        hs_record("model group close refused");
        return 0;
    }
    depth()--;
    hs_record("model group close #%lu depth=%d pos=%ld count=%zu", (unsigned long)scope->group,
              depth(), (long)position(), history().size());
    if (depth() == 0 && g_watch) g_watch((unsigned)scope->group, model_closed);
    return 0;
}

// A single command the host adds to its history as an entry of its own (no group open).
unsigned model_push() {
    if (g_next_open >= k_max) g_next_open = k_first_open;
    const unsigned g = g_next_open++;
    auto& h = history();
    h.resize((size_t)position());
    g_groups[g][0] = k_group_tag | g;
    h.push_back(entry{(uint64_t)g_groups[g], 3, 0});
    position() = (int64_t)h.size();
    hs_record("model command #%u pos=%ld count=%zu", g, (long)position(), h.size());
    return g;
}

// The group the entry before the current position holds, 0 when none.
unsigned model_last() { return position() > 0 ? tag_no(history()[(size_t)position() - 1].group) : 0; }

uint64_t model_manager() { return manager(); }
uint64_t model_app() { return (uint64_t)g_app; }
int model_depth() { return depth(); }
unsigned model_open_group() { return depth() > 0 ? g_open_group : 0; }
void model_app_set(unsigned offset, uint64_t value) {
    if (offset % 8 == 0 && offset / 8 < 128) g_app[offset / 8] = value;
}
void model_watch_groups(model_group_fn fn) { g_watch = fn; }
void model_undo_listen(model_group_fn fn) {
    for (model_group_fn& l : g_listeners) {
        if (l == fn) return;
        if (!l) {
            l = fn;
            return;
        }
    }
}
void model_load_object(uint64_t project) {
    g_next_project = project;
    model_load(0, 0);
}
