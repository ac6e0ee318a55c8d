// Tempo rewrites skipped: the call redirect answers "written" without touching the file.
#include "sampling/tempofix.h"

#include "core/lock.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"

namespace {

pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
uint64_t g_hashes[k_tempofix_max];
int g_count = 0;

} // namespace

uint64_t tempofix_hash(const char* text) {
    uint64_t h = 0x14650fb0739d0383ull;
    for (const unsigned char* p = (const unsigned char*)text; *p; p++)
        h = (h ^ *p) * 0x100000001b3ull;
    return h;
}

void tempofix_init(uint64_t base) {
    install_call_redirect(base + tempofix_off::site, base + chopfix_off::wav_write,
                          reinterpret_cast<void*>(tempofix_skip), "tempofix");
}

wav_write_result tempofix_skip(uint64_t path) {
    wav_write_result r;
    wav_result_ok(&r);
    char text[4096];
    const int have = path && wav_peek_text(zov_peek_ptr(path), text, sizeof text);
    // A path too long to read whole still gets its hash from what was read.
    const uint64_t h = tempofix_hash(have ? text : (path ? text : ""));
    {
        zov_guard g(g_mu);
        for (int i = 0; i < g_count; i++)
            if (g_hashes[i] == h) return r;
        if (g_count < k_tempofix_max) g_hashes[g_count++] = h;
    }
    zov_log("tempofix: skipped tempo rewrite of %s\n", have ? wav_file_name(text) : "?");
    return r;
}

void tempofix_reset_for_test() {
    zov_guard g(g_mu);
    g_count = 0;
}
