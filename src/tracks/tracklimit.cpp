// Track limit patches: "load" and "cmds" are written here with their own log lines, the five
// Half/Double Seq words through the core's word patch.
#include "tracks/tracklimit.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"

#include <sys/mman.h>

const tracklimit_word tracklimit_table[k_tracklimit_words] = {
    {"load", 0x290e194, 0xf100201f, 0xf102001f},      // cmp x0, #8   -> cmp x0, #128
    {"cmds", 0x2920010, 0xf100049f, 0xf100409f},      // cmp x4, #1   -> cmp x4, #16
    {"seqtracks", 0x29f086c, 0xfd46dc01, 0xfd46b001}, // ldr d1, [x0, #0xdb8] -> #0xd60
    {"seqtracks", 0x29f4afc, 0xfd46dc01, 0xfd46b001},
    {"seqtracks", 0x29f4b3c, 0xfd46dc01, 0xfd46b001},
    {"seqtracks", 0x29f50a8, 0xfd46dc21, 0xfd46b021}, // ldr d1, [x1, #0xdb8] -> #0xd60
    {"seqtracks", 0x29f4d30, 0x52800024, 0x52800fe4}, // mov w4, #1 -> mov w4, #127
};

namespace {

void patch_own(uint64_t base, const tracklimit_word& w) {
    const uint64_t at = base + w.off;
    uint32_t found = 0;
    if (zov_peek_mem(at, &found, 4) != 0) {
        zov_log("tracklimit: %s word unreadable, not patched\n", w.name);
        return;
    }
    if (found == w.word) {
        zov_log("tracklimit: %s already patched\n", w.name);
        return;
    }
    if (found != w.stock) {
        zov_log("tracklimit: %s word 0x%08x != stock 0x%08x, not patched\n", w.name, found,
                w.stock);
        return;
    }
    if (zov_page_protect(at, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
        zov_log("tracklimit: %s mprotect failed\n", w.name);
        return;
    }
    zov_code_write(reinterpret_cast<void*>(at), &w.word, 4);
    zov_page_protect(at, PROT_READ | PROT_EXEC);
    zov_log("tracklimit: %s patched 0x%08x -> 0x%08x\n", w.name, w.stock, w.word);
}

} // namespace

void tracklimit_init(uint64_t base) {
    if (!base) return;
    patch_own(base, tracklimit_table[0]);
    patch_own(base, tracklimit_table[1]);
    int done = 0;
    for (int i = 2; i < k_tracklimit_words; i++) {
        const tracklimit_word& w = tracklimit_table[i];
        if (zov_patch_word(base + w.off, w.stock, w.word, "tracklimit") == 0) done++;
    }
    zov_log("tracklimit: Half/Double Seq all tracks: %d of %d words patched\n", done,
            k_tracklimit_words - 2);
}
