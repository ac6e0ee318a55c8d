// The side file follows the host's projects: wraps of the project save, New and load.
#include "files/sidecar_mod.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "effects/knobfx.h"
#include "sampling/rs.h"
#include "sampling/tseq.h"
#include "stepedit/autoseq.h"
#include "stepedit/stepscr.h"
#include "tracks/midiout.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <sys/stat.h>

// Steps of the step screen and the automation that ride on the save, New and load.

// The load's body behind the indirect-result shim, and the call of the stock load through it.

namespace {

using save_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
using new_fn = void (*)(uint64_t);

save_fn g_save_stock;
new_fn g_new_stock;
uint64_t g_load_stock;
std::atomic<int> g_save_hooked{0};
std::atomic<uint64_t> g_load_object{0};
sidecar_state g_backup;
uint8_t g_fresh_new;

constexpr uint64_t k_file_record = 0x50; // project-file object -> record holding the live path
constexpr uint64_t k_live_string = 0xa8;
constexpr uint64_t k_project = 0x90;

void reread_live(uint64_t object) {
    const uint64_t record = zov_peek_ptr(object + k_file_record);
    if (!record) return;
    char text[k_sidecar_path];
    if (sidecar_host_text(record + k_live_string, text, sizeof text)) memcpy(g_sc_live, text, sizeof text);
}

void project_change() {
    if (stepscr_project_change) stepscr_project_change(0, 0);
}

// Makes the data folder of a project path: 1 made, 0 not, -1 the path does not qualify.
int make_data_folder(const char* target) {
    char side[k_sidecar_path];
    if (!sidecar_file_name(target, side)) return -1;
    const size_t n = strlen(target) - 4;
    char folder[k_sidecar_path];
    snprintf(folder, sizeof folder, "%.*s_[ProjectData]", (int)n, target);
    const int made = mkdir(folder, 0755) == 0;
    zov_log("sidecar: made %s: %d\n", folder, made);
    return made;
}

// Deletes the side file beside a project path: 1 deleted, 0 there was none, -1 it stays.
int drop_side_file(const char* target) {
    char side[k_sidecar_path];
    if (!sidecar_file_name(target, side)) return 0;
    if (unlink(side) == 0) {
        zov_log("sidecar: %s deleted (not written)\n", side);
        return 1;
    }
    if (errno == ENOENT) return 0;
    zov_log("sidecar: delete %s failed: %s\n", side, strerror(errno));
    return -1;
}

} // namespace

uint64_t sidecar_project() {
    const uint64_t o = g_load_object.load();
    return o ? zov_peek_ptr(o + k_project) : 0;
}

int sidecar_save_hooked() { return g_save_hooked.load(); }

void sidecar_init(uint64_t base) {
    if (!base) return;
    void* s = zov_hook_wrap(base + sidecar_off::save, reinterpret_cast<void*>(sidecar_save_hook),
                            "sidecar_save");
    void* n = nullptr;
    void* l = nullptr;
    if (s) {
        g_save_stock = reinterpret_cast<save_fn>(s);
        g_save_hooked.store(1);
        n = zov_hook_wrap(base + sidecar_off::new_project,
                          reinterpret_cast<void*>(sidecar_new_hook), "sidecar_new");
    }
    if (n) {
        g_new_stock = reinterpret_cast<new_fn>(n);
        l = zov_hook_wrap(base + sidecar_off::load, reinterpret_cast<void*>(sidecar_load_hook),
                          "sidecar_load");
    }
    if (l) g_load_stock = reinterpret_cast<uint64_t>(l);
    if (s && n && l) {
        g_sc_on.store(1);
        return;
    }
    zov_log("sidecar: hooks incomplete -- no sidecar (stock behaviour)\n");
}

uint64_t sidecar_save_hook(uint64_t object, uint64_t target, uint64_t a, uint64_t b, uint64_t c) {
    const int tc = stepscr_save_begin ? stepscr_save_begin() : -1;
    if (autoseq_save_begin) autoseq_save_begin();
    // The file gets the pads as the user set them, not a render's or a hit's passing set-up.
    if (rs_restore_pending) rs_restore_pending("save");
    if (tseq_hold) tseq_hold(1);
    const uint64_t r = g_save_stock ? g_save_stock(object, target, a, b, c) : 0;
    if (tseq_hold) tseq_hold(0);
    const uint64_t saved = r & 1;
    if (autoseq_save_end) autoseq_save_end();
    if (stepscr_save_end) stepscr_save_end(tc);
    if (!g_sc_on.load()) return saved;
    reread_live(object);
    if (!saved) return saved;
    if (knobfx_hidden_refresh) knobfx_hidden_refresh();
    char path[k_sidecar_path];
    sidecar_host_text(target, path, sizeof path);
    if (strcmp(path, g_sc_live) != 0) {
        int w = sidecar_write(path);
        bool twice = false;
        if (w == 0 && make_data_folder(path) == 1) {
            w = sidecar_write(path);
            twice = true;
        }
        // A side file the target had before stays only when ours replaced it: another
        // project's names, channels and Knob FX must not come back with this one.
        if (w != 1) {
            const int dropped = drop_side_file(path);
            if (dropped == 1 || (dropped == 0 && (twice || w < 0)))
                zov_log("sidecar: %s has no sidecar\n", path);
        }
    } else if (g_sc_dirty.load()) {
        sidecar_store();
    }
    return saved;
}

// Before a New or a load replaces the model: nothing of ours may be left to write into it.
static void release_passing_setups(const char* why) {
    if (rs_restore_pending) rs_restore_pending(why);
    if (tseq_hold) {
        tseq_hold(1);
        tseq_hold(0);
    }
}

void sidecar_new_hook(uint64_t object) {
    release_passing_setups("new project");
    project_change();
    if (!g_sc_on.load()) {
        if (g_new_stock) g_new_stock(object);
        return;
    }
    reread_live(object);
    sidecar_model_reset(g_sc);
    const uint8_t busy = g_sc_busy.exchange(1);
    if (g_new_stock) g_new_stock(object);
    g_sc_busy.store(busy);
    g_fresh_new = 1;
    sidecar_store(); // deletes the live side file; if that fails it is retried at the next save
    if (midiout_sync) midiout_sync();
    zov_log("sidecar: new / failed load -> defaults\n");
}

void sidecar_load_pre(uint64_t object, uint64_t path) {
    release_passing_setups("load");
    project_change();
    if (!g_sc_on.load()) return;
    reread_live(object);
    g_load_object.store(object);
    if (g_sc_busy.load()) zov_log("sidecar: busy was still set at a new load\n");
    g_backup = g_sc;
    g_sc_busy.store(1);
    g_fresh_new = 0;
    sidecar_model_reset(g_sc);
    char text[k_sidecar_path];
    sidecar_host_text(path, text, sizeof text);
    sidecar_read(text);
}

void sidecar_load_post(uint64_t object, uint64_t path, const void* result) {
    (void)object;
    if (!g_sc_on.load()) return;
    g_sc_busy.store(0);
    uint64_t words[2] = {0, 0};
    const bool errors = result && zov_peek_mem((uint64_t)result, words, sizeof words) == 0 &&
                        words[0] != words[1];
    if (!errors) {
        char text[k_sidecar_path];
        sidecar_host_text(path, text, sizeof text);
        if (strcmp(text, g_sc_live) != 0) sidecar_store();
        return;
    }
    if (g_fresh_new) return; // the host made a new project meanwhile: its defaults stay
    g_sc = g_backup;
    zov_log("sidecar: load error, old state kept\n");
}

void sidecar_load_body(uint64_t object, uint64_t path, void* result) {
    sidecar_load_pre(object, path);
    if (g_load_stock) sidecar_call_load(g_load_stock, result, object, path);
    sidecar_load_post(object, path, result);
}

void sidecar_reset_for_test(int on) {
    sidecar_model_reset(g_sc);
    sidecar_model_reset(g_backup);
    g_sc_on.store(on);
    g_sc_busy.store(0);
    g_sc_dirty.store(0);
    g_sc_live[0] = 0;
    g_fresh_new = 0;
    g_load_object.store(0);
    g_save_hooked.store(0);
    g_save_stock = nullptr;
    g_new_stock = nullptr;
    g_load_stock = 0;
}

void sidecar_attach_for_test(uint64_t base) {
    g_save_stock = reinterpret_cast<save_fn>(base + sidecar_off::save);
    g_new_stock = reinterpret_cast<new_fn>(base + sidecar_off::new_project);
    g_load_stock = base + sidecar_off::load;
    g_save_hooked.store(1);
    g_sc_on.store(1);
}

int sidecar_dirty_for_test() { return g_sc_dirty.load(); }

const sidecar_state& sidecar_model_for_test() { return g_sc; }

void sidecar_live_for_test(const char* path) { snprintf(g_sc_live, sizeof g_sc_live, "%s", path ? path : ""); }
