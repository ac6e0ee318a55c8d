/*
 * Gives a test its own directory tree and points the path layer at it for as long as the test_root
 * object lives. The log is reset at both ends of that life, so it does not stay tied to another
 * root.
 */
#include "testenv.h"

#include "core/log.h"
#include "core/paths.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

test_root::test_root() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/brinzo-test-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    dir = made ? made : "/tmp";
    // Parents come before their children, because mkdir makes a single level.
    for (const char* sub : {"/tmp", "/data", "/data/UserContent", "/data/TempProjects", "/media"})
        mkdir((dir + sub).c_str(), 0755);
    zov_paths_set_root(dir.c_str());
    log_reset_for_test();
}

test_root::~test_root() {
    log_reset_for_test();
    zov_paths_set_root(nullptr);
    std::string cmd = "rm -rf '" + dir + "'";
    // The name check keeps the shared /tmp, the fallback when mkdtemp fails, from being deleted.
    if (dir.find("brinzo-test-") != std::string::npos) {
        int rc = system(cmd.c_str());
        (void)rc;
    }
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string log_text() { return read_file(zov_path(ZOV_PATH_LOG)); }

void log_clear() {
    log_reset_for_test();
    truncate(zov_path(ZOV_PATH_LOG), 0);
}
