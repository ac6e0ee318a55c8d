// The debug command file as anyone who can write /tmp leaves it: one pass of the watcher reads,
// empties and runs its lines through every linked module's command words.
#include "core/synth.h"
#include "fuzz.h"
#include "stepedit/tvprobe.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_root();
    // The debug words answer only in debug mode, with a host image to work on: one page stands
    // in, as nothing runs the jobs they post.
    setenv("BRINZO_DEBUG", "1", 1);
    void* image = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    FUZZ_CHECK(image != MAP_FAILED, "no page for the image");
    tvprobe_init((uint64_t)image);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_log_trim();
    const char* path = zov_path(ZOV_PATH_CMD);
    write_file(path, fuzz_text(data, size));
    chmod(path, 0600);
    const int lines = synth_poll_once();
    FUZZ_CHECK(lines <= (int)size, "%d lines from %zu bytes", lines, size);
    struct stat st;
    // The channel takes the file away under a private name and removes it when it is done.
    FUZZ_CHECK(size == 0 || stat(path, &st) != 0, "the file was not taken");
    return 0;
}
