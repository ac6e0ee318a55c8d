// Reads of host memory that never fault: a bad address gives a failure value.
#pragma once
#include "core/api.h"

// Addresses up to this one count as null for the value readers.
constexpr uint64_t k_peek_null_limit = 0x10000;

ZOV_API uint64_t zov_peek_ptr(uint64_t addr);
ZOV_API uint32_t zov_peek_u32(uint64_t addr, uint32_t dflt);
// 0 when exactly len bytes were copied, -1 otherwise. No null rule.
ZOV_API int zov_peek_mem(uint64_t addr, void* dst, size_t len);
// Signed reads that give dflt for an unreadable (or null-page) address.
inline int32_t zov_peek_i32(uint64_t addr, int32_t dflt) {
    return (int32_t)zov_peek_u32(addr, (uint32_t)dflt);
}
inline int64_t zov_peek_i64(uint64_t addr, int64_t dflt) {
    int64_t v;
    return addr > k_peek_null_limit && zov_peek_mem(addr, &v, 8) == 0 ? v : dflt;
}

// Fork child: fetch the process id afresh at the next read.
void peek_forget_pid();

// Which reader the reads use: the kernel's cross-process copy, or the fallback where the
// kernel (or an emulator) does not offer it.
enum peek_method { PEEK_AUTO, PEEK_VM_READV, PEEK_PIPE };
void peek_force_method(peek_method m);
peek_method peek_current_method();
// The process id the reads use now (0 before the first read).
int peek_cached_pid();
