// STOP on Riruve Record: the host's STOP routine jumps to our handler, which stops the recording
// without switching to the Riruve screen.
#include "sampling/srstop.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"

#include <atomic>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

// Replaces the host's STOP routine with a jump to srstop_hook, which stops a Riruve recording by
// calling the host's stop function directly. srstop_init writes only if the routine matches these
// twelve words and the stop function starts as expected; otherwise the host is left as it was. The
// base address is published before the patch, because the hook does nothing without it.
const uint32_t k_srstop_stock[12] = {0xd503245f, 0x360000c1, 0xf9401802, 0x52841501,
                                     0xb9408043, 0x6b01007f, 0x54000040, 0xd65f03c0,
                                     0x528414e1, 0xb903a001, 0xaa0203e0, 0x141d8c11};

namespace {

std::atomic<uint64_t> g_base{0};
std::atomic<int> g_done{0};

// Every page the 48 bytes touch.
int protect_range(uint64_t addr, int prot) {
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    // The last byte is at addr + 47, so a routine that starts 16 bytes before a page end needs two
    // pages changed.
    const uint64_t first = addr & ~(page - 1), last = (addr + 47) & ~(page - 1);
    for (uint64_t p = first; p <= last; p += page)
        if (zov_page_protect(p, prot) != 0) return -1;
    return 0;
}

} // namespace

void srstop_init(uint64_t base) {
    // One attempt only: a failed check isn't retried.
    if (g_done.exchange(1)) return;
    const uint64_t at = base + srstop_off::stop_routine;
    for (int i = 0; i < 12; i++) {
        const uint32_t w = zov_peek_u32(at + 4 * (uint64_t)i, 0);
        if (w != k_srstop_stock[i]) {
            zov_log("srstop: word %d is 0x%08x, not stock -- off\n", i, w);
            return;
        }
    }
    if (zov_peek_u32(base + srstop_off::prm_stop, 0) != insn::paciasp) {
        zov_log("srstop: v11 not PACIASP -- off\n");
        return;
    }
    g_base.store(base, std::memory_order_release);
    if (protect_range(at, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
        g_base.store(0, std::memory_order_release);
        zov_log("srstop: mprotect failed -- off\n");
        return;
    }
    // Word 0 (BTI c) stays: words 1-3 load and branch to the handler address in words 4-5.
    uint32_t words[5] = {insn::ldr_x16_lit(12), insn::br_x16, insn::nop, 0, 0};
    const uint64_t handler = reinterpret_cast<uint64_t>(&srstop_hook);
    memcpy(&words[3], &handler, 8);
    zov_code_write(reinterpret_cast<void*>(at + 4), words, sizeof words);
    protect_range(at, PROT_READ | PROT_EXEC);
    zov_log("srstop: installed at 0x%lx (STOP stays on Riruve Record)\n", (unsigned long)at);
}

// Entered by a plain branch, so its return goes straight to the STOP routine's caller and the rest
// of that routine never runs.
void srstop_hook(uint64_t object, uint64_t flags) {
    const uint64_t base = g_base.load(std::memory_order_acquire);
    if (!base || !(flags & 1)) return;
    const uint64_t mgr = zov_peek_ptr(object + srstop_off::manager);
    if (!mgr || (int32_t)zov_peek_u32(mgr + srstop_off::mode, 0) != srstop_off::mode_riruve_record)
        return;
    const uint64_t prm = zov_peek_ptr(object + srstop_off::prm);
    // The object's first word must be the expected vtable before it is passed to the stop
    // function.
    if (prm && zov_peek_ptr(prm) == base + srstop_off::prm_vt) {
        reinterpret_cast<void (*)(uint64_t)>(base + srstop_off::prm_stop)(prm);
        return;
    }
    zov_log("srstop: no PadRecordMode (%p) -- recording not stopped\n", (void*)prm);
}

// Sets the base directly, so the hook can run without any patching.
void srstop_reset_for_test(uint64_t base) {
    g_done.store(0);
    g_base.store(base);
}
