// The host's command manager: a std::deque of 24-byte history entries at +320, the position at
// +408; each entry begins with its group, an object that begins with a tag word ("#N" in the
// record). The stock undo and redo move the position and show their message through the popup
// call sites; the stock load puts the project at application object +144.
#include "host/model.h"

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

namespace {

constexpr uint64_t k_group_tag = 0x4752500000000000; // "GRP" and the number
constexpr uint64_t k_project_tag = 0x50524a0000000000; // "PRJ" and the number
constexpr unsigned k_max = 64;

struct entry {
    uint64_t group;
    uint64_t kind, extra;
};
static_assert(sizeof(entry) == 24);

struct host_string {
    char* text;
    uint64_t len;
    char inline_buf[16];
};

uint64_t g_groups[k_max][4];
uint64_t g_projects[k_max][4];
alignas(16) uint8_t g_manager[512];
uint64_t g_app[32];
std::deque<entry>* g_history;

std::deque<entry>& history() {
    if (!g_history) {
        static_assert(sizeof(std::deque<entry>) == 80);
        g_history = new (g_manager + 320) std::deque<entry>();
    }
    return *g_history;
}

int64_t& position() { return *reinterpret_cast<int64_t*>(g_manager + 408); }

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

} // namespace

extern "C" uint64_t hs_stock_knobfx_undo(uint64_t m, uint64_t, uint64_t) {
    if ((uint64_t)g_manager != m || position() <= 0) {
        hs_record("model undo nothing pos=%ld", (long)position());
        return 0;
    }
    const unsigned g = tag_no(history()[(size_t)position() - 1].group);
    position()--;
    hs_record("model undo group=#%u pos=%ld", g, (long)position());
    if (model_undo_notice) model_undo_notice(g);
    message(false, g);
    return 0x100 + g; // the group undone, for the caller's record
}

extern "C" uint64_t hs_stock_knobfx_redo(uint64_t m, uint64_t, uint64_t) {
    if ((uint64_t)g_manager != m || position() >= (int64_t)history().size()) {
        hs_record("model redo nothing pos=%ld", (long)position());
        return 0;
    }
    const unsigned g = tag_no(history()[(size_t)position()].group);
    position()++;
    hs_record("model redo group=#%u pos=%ld", g, (long)position());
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
    g_app[18] = (uint64_t)g_projects[project]; // +144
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

void model_load(unsigned project, int fail) {
    uint64_t r = hs_site_padroute_load((uint64_t)g_app, project, (uint64_t)fail);
    hs_record("input load %u result=0x%lx", project, (unsigned long)r);
}

uint64_t model_app() { return (uint64_t)g_app; }
