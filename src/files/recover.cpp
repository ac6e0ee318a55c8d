// Recovery question. Markers are only read and deleted here; nothing in the system writes them.
// Every deletion works relative to a folder opened without following links, so a link planted
// in the marker or project folders cannot point the deletions elsewhere.
#include "files/recover.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/peek.h"
#include "core/thread.h"
#include "core/uijob.h"
#include "screen/dialog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/context.h"
#include "core/padroute.h"
#include "files/sidecar.h"
#include "files/tpl.h"


namespace {

// Offers to load or delete a recovery project that a marker file names. A thread scans the markers
// once, waits until the host is idle on the right screen, asks, and acts on the answer.
// recover_scan must come first, because it fills g_name and g_project, which the question, the
// deletion and the load all use. The dialog's answer comes back through g_answer. The marker is
// deleted only once the matter is settled, so a refused load or an interrupted question leaves it
// for a later scan.
constexpr const char* k_prefix = "ZOV-Recovery-";
// A marker's name is this plus the project name: "pending-ZOV-Recovery-A" stands for the project
// file "ZOV-Recovery-A.xpj".
constexpr const char* k_marker = "pending-";
constexpr uint64_t k_saveload_vt = 0x6e1f788;
// Includes the terminator, so valid_name accepts up to 63 characters. The marker buffers add 16,
// enough for the 8 of "pending-".
constexpr size_t k_name = 64;

char g_name[k_name];
char g_project[256];
// 0 means no answer yet; recover_thread polls until it changes.
std::atomic<int> g_answer{0};
std::atomic<int> g_started{0};

const recover_services k_services = {
    context_ready,           padroute_do50,          sidecar_busy,          context_riruve_mode_active,
    context_question_active, context_message_active, context_screen_object, tpl_load,
};
const recover_services* g_svc = &k_services;

// A service that is not set counts as "no".
int ask0(int (*fn)()) { return fn ? fn() : 0; }

bool valid_name(const char* n) {
    return strncmp(n, k_prefix, strlen(k_prefix)) == 0 && !strchr(n, '/') && strlen(n) < k_name;
}

void project_path(const char* name, char* out, size_t size) {
    snprintf(out, size, "%s/Projects/User/%s.xpj", zov_path(ZOV_PATH_DATA_ROOT), name);
}

// The marker folder as a descriptor; -1 when missing or a link.
int snap_dir() {
    return open(zov_path(ZOV_PATH_SNAP), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void delete_marker(const char* name) {
    const int dfd = snap_dir();
    if (dfd < 0) return;
    char file[k_name + 16];
    snprintf(file, sizeof file, "%s%s", k_marker, name);
    // A marker that is already gone is the wanted result, so ENOENT is not logged.
    if (unlinkat(dfd, file, 0) != 0 && errno != ENOENT)
        zov_log("recover: cannot delete %s/%s (errno %d)\n", zov_path(ZOV_PATH_SNAP), file, errno);
    close(dfd);
}

// The host's name file written back whole or not at all: a cut write would leave a wrong name.
bool put_back_name_file(const char* file, const char* data, size_t size) {
    char tmp[336];
    if (snprintf(tmp, sizeof tmp, "%s.new", file) >= (int)sizeof tmp) {
        errno = ENAMETOOLONG;
        return false;
    }
    // Clears a leftover from an interrupted run; with O_EXCL the open below would otherwise fail
    // on it.
    unlink(tmp);
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A short write counts as a failure. fsync and close stand before "&& ok", so both run even
    // after an earlier error and the descriptor is always closed.
    bool ok = write(fd, data, size) == (ssize_t)size;
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    // The rename replaces the old file in one step, so a reader finds either the old content or
    // the complete new one.
    if (ok && rename(tmp, file) == 0) return true;
    // The caller logs errno, which the unlink could overwrite.
    const int err = errno;
    unlink(tmp);
    errno = err;
    return false;
}

int check_still_open() { return ask0(g_svc->question_active) ? 0 : 1; }

void on_answer(int answer) {
    // Answer 1 would delete the marker in recover_act. If a host question is active at that moment
    // it becomes -1, which keeps the marker.
    if (answer == 1 && ask0(g_svc->question_active)) answer = -1;
    // The release store pairs with the acquire load in recover_answer.
    g_answer.store(answer, std::memory_order_release);
}

dialog_request question() {
    dialog_request r{};
    r.title = "RECOVERY";
    r.line1 = "Stock changed your project.";
    r.line2 = "Last Tandrel OS version:";
    r.line3 = g_name;
    // This button's answer is 2 in recover_act, and Load is 3.
    r.b2_label = "Delete";
    r.b3_label = "Load";
    r.b3_highlight = 1;
    r.check = check_still_open;
    r.answer = on_answer;
    return r;
}

void delete_project() {
    char folder[320];
    snprintf(folder, sizeof folder, "%s/Projects/User/%s_[ProjectData]",
             zov_path(ZOV_PATH_DATA_ROOT), g_name);
    const int dfd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd >= 0) {
        // The directory stream gets its own duplicate, because closedir closes the descriptor it
        // holds while dfd is still needed for unlinkat.
        if (DIR* d = fdopendir(dup(dfd))) {
            while (dirent* e = readdir(d)) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                // Flags 0 removes files but not directories. A subfolder is logged and stays, and
                // the rmdir below then fails too.
                if (unlinkat(dfd, e->d_name, 0) != 0)
                    zov_log("recover: cannot delete %s/%s (errno %d)\n", folder, e->d_name, errno);
            }
            closedir(d);
        }
        close(dfd);
        if (rmdir(folder) != 0) zov_log("recover: cannot delete %s (errno %d)\n", folder, errno);
    }
    // Runs even when the data folder could not be opened, so a project without one is still
    // removed.
    if (unlink(g_project) != 0) zov_log("recover: cannot delete %s (errno %d)\n", g_project, errno);
    zov_log("recover: %s deleted\n", g_name);
}

void* recover_thread(void*) {
    if (!recover_scan()) return nullptr;
    int ready = 0;
    while (ready < 2) {
        usleep(500 * 1000);
        // Two ready checks in a row, half a second apart, are needed; one "no" starts the count
        // again. The sequence yes, no, yes, yes passes at the fourth check.
        ready = recover_ready() ? ready + 1 : 0;
    }
    // If the question cannot be put, the thread ends and the marker stays.
    if (recover_ask() != 0) return nullptr;
    int answer;
    while ((answer = recover_answer()) == 0) usleep(100 * 1000);
    recover_act(answer);
    return nullptr;
}

} // namespace

int recover_scan() {
    g_name[0] = 0;
    const int dfd = snap_dir();
    if (dfd < 0) return 0;
    // On success the stream owns dfd and closedir closes it; only the failure path closes it here.
    DIR* d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return 0;
    }
    const size_t mlen = strlen(k_marker);
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, k_marker, mlen) != 0 ||
            strncmp(e->d_name + mlen, k_prefix, strlen(k_prefix)) != 0)
            continue;
        const char* name = e->d_name + mlen;
        char project[320];
        bool ok = valid_name(name);
        if (ok) {
            project_path(name, project, sizeof project);
            ok = access(project, F_OK) == 0;
        }
        // Covers a name that valid_name refuses, such as one of 64 characters, as well as a
        // missing project file.
        if (!ok) {
            zov_log("recover: marker %s has no project -- removed\n", e->d_name);
            unlinkat(dirfd(d), e->d_name, 0);
            continue;
        }
        char older[k_name];
        if (!g_name[0]) {
            snprintf(g_name, sizeof g_name, "%s", name);
            continue;
        }
        // The greatest name in text order wins and the other marker is deleted, though its project
        // stays. Text order puts "-10" before "-9", so numbers in names need equal width to sort
        // by value.
        if (strcmp(name, g_name) > 0) {
            snprintf(older, sizeof older, "%s", g_name);
            snprintf(g_name, sizeof g_name, "%s", name);
        } else {
            snprintf(older, sizeof older, "%s", name);
        }
        char file[k_name + 16];
        snprintf(file, sizeof file, "%s%s", k_marker, older);
        if (unlinkat(dirfd(d), file, 0) != 0 && errno != ENOENT)
            zov_log("recover: cannot delete %s (errno %d)\n", file, errno);
    }
    closedir(d);
    if (!g_name[0]) return 0;
    project_path(g_name, g_project, sizeof g_project);
    zov_log("recover: %s is pending\n", g_name);
    return 1;
}

const char* recover_name() { return g_name; }

int recover_ready() {
    // All conditions must hold together: host ready, app present, no sidecar work, the expected
    // mode, and no question, message or dialog open.
    return ask0(g_svc->ready) && g_svc->app && g_svc->app() && !ask0(g_svc->sidecar_busy) &&
           ask0(g_svc->riruve_mode_active) && !ask0(g_svc->question_active) &&
           !ask0(g_svc->message_active) && !dialog_open();
}

int recover_ask() {
    // The screen and its controller are looked up here for the log only; recover_load finds them
    // again for itself.
    const uint64_t screen = g_svc->screen_object ? g_svc->screen_object(k_saveload_vt) : 0;
    const uint64_t ctrl = screen ? zov_peek_ptr(screen + 0x118) : 0;
    zov_log("recover: ProjectSaveLoadScreen %p ctrl %p\n", reinterpret_cast<void*>(screen),
            reinterpret_cast<void*>(ctrl));
    // Reset before asking, so an old answer cannot end the wait and a quick new one is not wiped.
    g_answer.store(0);
    const dialog_request r = question();
    return dialog_ask(&r) == 0 ? 0 : -1;
}

int recover_answer() { return g_answer.load(std::memory_order_acquire); }

void recover_act(int answer) {
    if (answer == -1) {
        zov_log("recover: closed by a stock question -- the marker stays\n");
        return;
    }
    if (answer == 2) {
        delete_project();
        delete_marker(g_name);
        return;
    }
    if (answer == 3) {
        // The load is queued as a UI job and not run on the recovery thread. The marker is left to
        // recover_load, which knows whether the load was accepted.
        ui_job_post(recover_load);
        return;
    }
    // Any other answer drops the marker but keeps the project, so the question does not return for
    // it.
    delete_marker(g_name);
}

void recover_load(void*) {
    const uint64_t screen = g_svc->screen_object ? g_svc->screen_object(k_saveload_vt) : 0;
    const uint64_t ctrl = screen ? zov_peek_ptr(screen + 0x118) : 0;
    if (!ctrl) {
        zov_log("recover: no ProjectSaveLoadScreen ctrl -- no load, the marker stays\n");
        return;
    }
    char file[320];
    // The name file is read before the load and put back after it, so it ends as it was before the
    // recovery project was loaded.
    snprintf(file, sizeof file, "%s/original_project_data.txt", zov_path(ZOV_PATH_TEMP_PROJECTS));
    // Static, so the 8 KB stay off the stack; calls share it and must not overlap.
    static char saved[8192];
    size_t have = 0;
    int state; // 0 missing, 1 read and fits, 2 too large or unreadable
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state = 0;
    } else {
        state = 1;
        for (;;) {
            const ssize_t n = read(fd, saved + have, sizeof saved - have);
            if (n < 0) {
                state = 2;
                break;
            }
            if (n == 0) break;
            have += (size_t)n;
            // A full buffer cannot be told from a longer file, so exactly 8192 bytes counts as too
            // large and 8191 is the most that can be restored.
            if (have == sizeof saved) {
                state = 2;
                break;
            }
        }
        close(fd);
    }
    if (state == 2) zov_log("recover: cannot read %s -- Save offers the recovery name\n", file);
    zov_log("recover: load %s\n", g_project);
    if (!g_svc->load || !g_svc->load(ctrl, g_project)) {
        // Nothing was loaded: the question comes again, and the name file is the host's own.
        zov_log("recover: load refused -- the marker stays\n");
        return;
    }
    if (state == 1) {
        if (!put_back_name_file(file, saved, have))
            zov_log("recover: cannot write %s (errno %d)\n", file, errno);
    } else if (state == 0) {
        // There was no name file before the load, so one that exists now is removed. In state 2
        // the file is left as the load left it.
        if (unlink(file) != 0) zov_log("recover: cannot delete %s (errno %d)\n", file, errno);
    }
    delete_marker(g_name);
}

void recover_init(uint64_t base) {
    // A zero base returns before g_started is set, so a later call with a real base can still
    // start the thread.
    if (!base || g_started.exchange(1)) return;
    if (zov_thread_start(recover_thread, nullptr, "recover") != 0) zov_log("recover: thread not started\n");
}

void recover_set_services_for_test(const recover_services* s) { g_svc = s ? s : &k_services; }

// Leaves g_started and the chosen services as they are.
void recover_reset_for_test() {
    g_name[0] = 0;
    g_project[0] = 0;
    g_answer.store(0);
}
