// Rewrites host machine code (AArch64) in the running process. Every patch checks the words it
// replaces first and changes nothing on a mismatch.
#pragma once
#include "core/api.h"

namespace insn {
constexpr uint32_t paciasp = 0xd503233f;
constexpr uint32_t autiasp = 0xd50323bf;
constexpr uint32_t bti_c = 0xd503245f;
constexpr uint32_t nop = 0xd503201f;
constexpr uint32_t ret = 0xd65f03c0;
constexpr uint32_t br_x16 = 0xd61f0200;
constexpr uint32_t blr_x16 = 0xd63f0200;
constexpr uint32_t str_x_at_x16 = 0xf9000200; // plus the register number
// Load of x16 from a literal this many bytes after the load itself.
constexpr uint32_t ldr_x16_lit(int off) { return 0x58000010u | ((uint32_t)(off / 4) << 5); }
constexpr uint32_t b_to(uint64_t place, uint64_t dest) {
    return 0x14000000u | (uint32_t)(((dest - place) / 4) & 0x3ffffff);
}
constexpr uint32_t bl_to(uint64_t place, uint64_t dest) {
    return 0x94000000u | (uint32_t)(((dest - place) / 4) & 0x3ffffff);
}
constexpr bool is_b(uint32_t w) { return (w >> 26) == 0x05; }
constexpr bool is_bl(uint32_t w) { return (w >> 26) == 0x25; }
// Destination of a B or BL at place.
constexpr uint64_t branch_dest(uint64_t place, uint32_t w) {
    int64_t imm = (int64_t)((uint64_t)(w & 0x3ffffff) << 38) >> 36;
    return place + (uint64_t)imm;
}
constexpr bool in_branch_range(uint64_t from, uint64_t to) {
    int64_t d = (int64_t)(to - from);
    return d >= -0x8000000 && d < 0x8000000;
}
} // namespace insn

ZOV_API void* alloc_near(uint64_t addr);
ZOV_API int zov_page_protect(uint64_t addr, int prot);

ZOV_API int zov_hook_entry(uint64_t target, void* handler, const char* name);
ZOV_API void* zov_hook_wrap(uint64_t target, void* handler, const char* name);
ZOV_API int zov_hook_call_site(uint64_t site, uint64_t callee, const uint32_t* words, int count,
                               const char* name);
ZOV_API int install_call_redirect(uint64_t site, uint64_t callee, void* handler,
                                  const char* name);
ZOV_API int install_call_redirect_reg(uint64_t site, uint64_t callee, void* handler,
                                      uint64_t* slot, int reg, const char* name);
ZOV_API int zov_hook_call_pre(uint64_t site, uint64_t callee, void* handler, const char* name);
ZOV_API int zov_patch_word(uint64_t addr, uint32_t stock, uint32_t word, const char* name);
ZOV_API int zov_patch_insn(uint64_t site, uint32_t stock, const uint32_t* words, int count,
                           int back, const char* name);

// The saved argument block a pre-call handler receives: x0-x7, x8, x30.
struct zov_saved_regs {
    uint64_t x[9];
    uint64_t lr;
};

// The one place code is written: copies the bytes and flushes them from the instruction cache.
void zov_code_write(void* dst, const void* src, size_t len);
// Tests: observe every flush the engine makes.
using code_flush_fn = void (*)(void* begin, size_t len);
void patch_set_flush_observer(code_flush_fn fn);

// Template builders, shared by the engine and the start-up's capture veneer.
int patch_entry_veneer(uint32_t out[22], uint64_t veneer, uint64_t target, uint64_t handler);
void patch_wrap_veneer(uint32_t out[6], uint64_t veneer, uint64_t handler, uint32_t first,
                       uint64_t next);
void patch_redirect_template(uint32_t out[4], uint64_t handler);
void patch_redirect_reg_template(uint32_t out[8], uint64_t handler, uint64_t* slot, int reg);
void patch_pre_template(uint32_t out[22], uint64_t handler, uint64_t callee);

// A return address without its pointer-authentication bits (XPACLRI; a no-op without the
// extension), for wraps that act only for particular host callers.
inline uint64_t zov_strip_pac(uint64_t ra) {
#if defined(__aarch64__)
    register uint64_t x30 asm("x30") = ra;
    asm volatile("hint #7" : "+r"(x30));
    return x30;
#else
    return ra;
#endif
}
