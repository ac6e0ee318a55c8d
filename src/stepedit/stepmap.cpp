// SHIFT+RIRUVE opens Step Edit instead of Input Config: one word of the host's handler, switched
// with the setting while the host runs.
#include "stepedit/stepmap.h"

#include "core/lock.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "screen/settings.h"

#include <pthread.h>
#include <sys/mman.h>

namespace {

constexpr uint32_t k_stock[20] = {
    0xd503245f, 0xaa0003e2, 0x360001c1, 0xf9403441, 0xf9401800, 0x91400821, 0x394a8023,
    0xb9408004, 0xb903a044, 0x370000a3, 0x39424021, 0x360000c1, 0x52841541, 0x141d8c23,
    0x52861e21, 0x141d8c21, 0xd65f03c0, 0x528414e1, 0x141d8c1e, 0xd503201f};

pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
uint64_t g_place = 0; // under g_mu
int g_inited = 0;

} // namespace

void stepmap_init(uint64_t base) {
    if (g_inited) return;
    g_inited = 1;
    const uint64_t code = base + stepmap_off::code;
    for (int i = 0; i < 20; i++) {
        // an unreadable word never equals its stock value: the module stays off
        const uint32_t w = zov_peek_u32(code + 4 * i, ~k_stock[i]);
        if (w != k_stock[i]) {
            zov_log("stepmap: word %d is 0x%08x, not stock -- off\n", i, w);
            return;
        }
    }
    {
        zov_guard g(g_mu);
        g_place = code + 4 * stepmap_off::target_word;
    }
    stepmap_apply(settings_riruve_step_edit());
}

void stepmap_apply(int on) {
    zov_guard g(g_mu);
    if (!g_place) return;
    const uint32_t want = on ? stepmap_off::word_step_edit : stepmap_off::word_input_config;
    if (zov_peek_u32(g_place, 0) == want) return;
    if (zov_page_protect(g_place, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
        zov_log("stepmap: mprotect failed -- not changed\n");
        return;
    }
    zov_code_write(reinterpret_cast<void*>(g_place), &want, 4);
    zov_page_protect(g_place, PROT_READ | PROT_EXEC);
    zov_log("stepmap: SHIFT+RIRUVE = %s (0x%lx)\n", on ? "Step Edit" : "Input Config",
            (unsigned long)g_place);
}

void stepmap_reset_for_test() {
    zov_guard g(g_mu);
    g_place = 0;
    g_inited = 0;
}
