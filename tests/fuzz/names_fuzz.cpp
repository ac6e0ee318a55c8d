// Names that come from users and other computers, one per input line: cleaned as export file
// names, and left as recovery markers (a card or a copy can put any name there) for the scan that
// picks the pending recovery project.
#include "files/export.h"
#include "files/recover.h"
#include "fuzz.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string k_marker = "pending-";
const std::string k_prefix = "ZOV-Recovery-";
std::string g_snap, g_projects;

void empty_folder(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) unlink((dir + "/" + e->d_name).c_str());
    closedir(d);
}

std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
    closedir(d);
    return out;
}

void clean_name(const std::string& name) {
    std::string text = name.substr(0, name.find('\0'));
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    export_clean_name(buf.data());
    const std::string out(buf.data());
    FUZZ_CHECK(out.size() == text.size(), "'%s' became '%s'", text.c_str(), out.c_str());
    for (unsigned char c : out)
        FUZZ_CHECK(c >= 0x20 && !strchr("/\\:*?\"<>|", c), "'%s' keeps 0x%02x", out.c_str(), c);
    FUZZ_CHECK(out != "." && out != "..", "'%s' leads out of the folder", out.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    test_root& root = fuzz_root();
    g_snap = zov_path(ZOV_PATH_SNAP);
    g_projects = std::string(zov_path(ZOV_PATH_DATA_ROOT)) + "/Projects/User";
    mkdir(root.path("data").c_str(), 0755);
    mkdir(g_snap.c_str(), 0755);
    mkdir(zov_path(ZOV_PATH_DATA_ROOT), 0755);
    mkdir((std::string(zov_path(ZOV_PATH_DATA_ROOT)) + "/Projects").c_str(), 0755);
    mkdir(g_projects.c_str(), 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_log_trim();
    const std::string text = fuzz_text(data, size);
    empty_folder(g_snap);
    empty_folder(g_projects);
    std::string best;
    size_t start = 0;
    int n = 0;
    while (start <= text.size() && n < 32) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        clean_name(line);
        // As a file name: what a folder can hold. The first byte says whether its project exists.
        if (line.size() < 2 || line.size() > 200 || line.find('/') != std::string::npos ||
            line.find('\0') != std::string::npos)
            continue;
        const bool with_project = line[0] & 1;
        const std::string name = k_prefix + line.substr(1);
        if (name.size() > 200) continue;
        n++;
        const int fd = open((g_snap + "/" + k_marker + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
        if (with_project) {
            const int p = open((g_projects + "/" + name + ".xpj").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (p >= 0) close(p);
            // The newest pending project is the one asked about; names as long as 64 are not ours.
            if (name.size() < 64 && name > best) best = name;
        }
    }
    const int pending = recover_scan();
    FUZZ_CHECK(pending == !best.empty(), "scan answered %d, expected '%s'", pending, best.c_str());
    FUZZ_CHECK(best == recover_name(), "scan chose '%s', expected '%s'", recover_name(), best.c_str());
    // Only the chosen marker is left of ours.
    for (const std::string& f : listing(g_snap)) {
        if (f.compare(0, k_marker.size() + k_prefix.size(), k_marker + k_prefix) != 0) continue;
        FUZZ_CHECK(f == k_marker + best, "marker '%s' left beside '%s'", f.c_str(), best.c_str());
    }
    recover_reset_for_test();
    return 0;
}
