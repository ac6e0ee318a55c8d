// Project templates: a third answer on the host's New Project question that loads a template.
#include "files/tpl.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/paths.h"
#include "core/peek.h"
#include "files/loadguard.h"
#include "screen/fpick.h"
#include "screen/settings.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

using load_fn = uint64_t (*)(uint64_t controller, const void* path, uint64_t kind);
using make_fn = void (*)(void* dst, const char* text);
using free_fn = void (*)(void* value);
using step_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t, uint64_t);

load_fn g_load;
make_fn g_make;
free_fn g_free;
step_fn g_new_stock;
step_fn g_answer_stock;
// Set only while the stock answer handling runs for a Template answer.
std::atomic<int> g_template_answer{0};

// The template path when one is set and can be read now.
bool template_path(char* out, size_t size) {
    // Checked when the question is shown and again when the new step runs, so a template removed
    // in between ends in the stock new project.
    if (!settings_template(out, size)) return false;
    return access(out, R_OK) == 0 && fpick_resolved_on_drive(out);
}

bool title_is_new_project(uint64_t record) {
    const uint64_t text = zov_peek_ptr(record + tpl_q::title);
    // The comparison covers 12 bytes, closing zero included, so a longer title such as "New
    // Project 2" does not match.
    static const char k_title[] = "New Project";
    char got[sizeof k_title];
    return text && zov_peek_mem(text, got, sizeof got) == 0 && memcmp(got, k_title, sizeof got) == 0;
}

// Frees the old text while its pointer is still there, then clears the word so that no stale
// pointer is left when g_make fills it. Callers must have checked g_free and g_make.
void relabel(uint64_t at, const char* text) {
    void* s = reinterpret_cast<void*>(at);
    g_free(s);
    memset(s, 0, 8);
    g_make(s, text);
}

} // namespace

// The order matters: the question hook goes in last, and only when both wraps are in place, so
// "Template" is not offered unless its answer can be handled.
void tpl_init(uint64_t base) {
    if (!base) return;
    g_load = reinterpret_cast<load_fn>(base + tpl_off::load);
    g_make = reinterpret_cast<make_fn>(base + tpl_off::string_make);
    g_free = reinterpret_cast<free_fn>(base + tpl_off::string_free);
    g_new_stock = reinterpret_cast<step_fn>(
        zov_hook_wrap(base + tpl_off::new_step, reinterpret_cast<void*>(tpl_new_hook), "tplnew"));
    if (!g_new_stock) return;
    g_answer_stock = reinterpret_cast<step_fn>(zov_hook_wrap(
        base + tpl_off::answer, reinterpret_cast<void*>(tpl_answer_hook), "tplanswer"));
    if (!g_answer_stock) return;
    zov_hook_call_pre(base + tpl_off::question_site, base + tpl_off::question_callee,
                      reinterpret_cast<void*>(tpl_question_hook), "tplquestion");
}

int tpl_load(uint64_t controller, const char* path) {
    if (!g_load || !g_make || !g_free || !path) return 0;
    uint64_t s[4] = {0, 0, 0, 0}; // room for the host's string object
    // The host's load gives nothing that tells a refusal apart: the guard's count does.
    const unsigned before = loadguard_refusals();
    // The string object must outlive the load, which gets only its address.
    g_make(s, path);
    g_load(controller, s, 0);
    g_free(s);
    // With a count of 4 before, 4 after means the load went ahead and gives 1, while 5 means it
    // was refused and gives 0.
    return loadguard_refusals() == before ? 1 : 0;
}

// Runs before the host's call at the question site and edits the record that call receives in x1.
// Any failed check leaves the question entirely stock.
void tpl_question_hook(zov_saved_regs* regs) {
    const uint64_t q = regs ? regs->x[1] : 0;
    if (!q || !g_make || !g_free || !title_is_new_project(q)) return;
    // Only the expected two-answer layout is changed. Since count becomes 3 below, a record
    // already edited is not relabelled again.
    if (zov_peek_u32(q + tpl_q::count, 0) != 2 || zov_peek_u32(q + tpl_q::word_a, 0) != 2 ||
        zov_peek_u32(q + tpl_q::word_b, 0) != 1)
        return;
    char path[256];
    if (!template_path(path, sizeof path)) return;
    relabel(q + tpl_q::label_a, "Empty");
    relabel(q + tpl_q::label_b, "Template");
    const uint32_t three = 3;
    memcpy(reinterpret_cast<void*>(q + tpl_q::answers), &three, 4);
    memcpy(reinterpret_cast<void*>(q + tpl_q::count), &three, 4);
}

// Path of a Template answer: 3 comes in, stock is shown 1 and calls the new step, and tpl_new_hook
// finds the flag set and loads the template. Other answers pass through untouched.
uint64_t tpl_answer_hook(uint64_t object, uint64_t answer, uint64_t a2, uint64_t a3, uint64_t a4,
                         uint64_t a5, uint64_t a6, uint64_t a7) {
    if (!g_answer_stock) return 0;
    if (zov_peek_u32(answer, 0) != 3)
        return g_answer_stock(object, answer, a2, a3, a4, a5, a6, a7);
    // Stock knows answers 1 and 2: Template runs as its first, and the new step below turns it
    // into the load.
    int32_t one[4] = {1, 0, 0, 0};
    // Must surround the stock call closely: a flag left set would turn a later, unrelated new
    // project into a template load.
    g_template_answer.store(1);
    const uint64_t r = g_answer_stock(object, (uint64_t)one, a2, a3, a4, a5, a6, a7);
    g_template_answer.store(0);
    return r;
}

uint64_t tpl_new_hook(uint64_t controller, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                      uint64_t a5, uint64_t a6, uint64_t a7) {
    char path[256];
    if (g_template_answer.load() && template_path(path, sizeof path)) {
        zov_log("tpl: load template '%s'\n", path);
        char name[512];
        snprintf(name, sizeof name, "%s/original_project_data.txt",
                 zov_path(ZOV_PATH_TEMP_PROJECTS));
        // A refused load leaves the open project as it was, with its own name.
        if (!tpl_load(controller, path))
            zov_log("tpl: load refused -- name file kept\n");
        else if (unlink(name) != 0)
            zov_log("tpl: cannot delete %s (errno %d)\n", name, errno);
        // The stock new step is skipped even after a refused load; running it would replace the
        // project that is still open.
        return 0;
    }
    return g_new_stock ? g_new_stock(controller, a1, a2, a3, a4, a5, a6, a7) : 0;
}

void tpl_attach_for_test(uint64_t base) {
    g_load = reinterpret_cast<load_fn>(base + tpl_off::load);
    g_make = reinterpret_cast<make_fn>(base + tpl_off::string_make);
    g_free = reinterpret_cast<free_fn>(base + tpl_off::string_free);
    g_new_stock = reinterpret_cast<step_fn>(base + tpl_off::new_step);
    g_answer_stock = reinterpret_cast<step_fn>(base + tpl_off::answer);
}

// With the pointers null, tpl_load and both wraps return 0 and the question hook leaves its record
// alone.
void tpl_reset_for_test() {
    g_load = nullptr;
    g_make = nullptr;
    g_free = nullptr;
    g_new_stock = g_answer_stock = nullptr;
    g_template_answer.store(0);
}
