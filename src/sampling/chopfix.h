// CHOP-off sample writes: the write runs as a UI-thread job, and a sample still in use elsewhere
// is written with the host's write-and-reopen so the host reopens the file.
#pragma once
#include "core/api.h"
#include "core/hostcall.h"

// What the host's WAV write and its write-and-reopen give back.
struct wav_write_result {
    int64_t code;    // 0 = written
    host_string msg; // freed by the receiver when outside its inline buffer
};
static_assert(sizeof(wav_write_result) == 40, "the host's result record");

namespace chopfix_off {
constexpr uint64_t wav_write = 0x1dd33b0;   // (path string, sample, 0)
constexpr uint64_t wav_reopen = 0x1dd3bd0;  // (fm+240, fm+160, 0, path string, sample, zeros)
constexpr uint64_t ctrl_release = 0x123bca0; // (control block)
constexpr uint64_t stop_site = 0x208db44;    // the CHOP-off call of the WAV write
constexpr uint64_t filemgmt_vt = 0x6d8cc00;
constexpr uint64_t sample_path = 288, sample_flags = 296;
constexpr uint64_t task_sample = 40, task_ctrl = 48, ctrl_uses = 8;
constexpr uint64_t fm_a = 240, fm_b = 160;
} // namespace chopfix_off

using wav_write_fn = wav_write_result (*)(uint64_t path, uint64_t sample, uint64_t zero);
using wav_reopen_fn = wav_write_result (*)(uint64_t a, uint64_t b, uint64_t zero, uint64_t path,
                                           uint64_t sample, const void* zeros);

ZOV_WEAK void chopfix_init(uint64_t base);
ZOV_API wav_write_result chopfix_stop_hook(uint64_t path, uint64_t sample, uint64_t caller_arg);
ZOV_API void chopfix_write(uint64_t sample, uint64_t ctrl);

// The file name of a path (after the last "/"), "?" without one; shared by the write fixes.
const char* wav_file_name(const char* path);
// Copies the NUL-terminated text at addr through the safe reads, page by page: 1 when it ended
// within size - 1 bytes, 0 otherwise (buf then holds what was readable, terminated).
int wav_peek_text(uint64_t addr, char* buf, size_t size);
// A result that says "written" with an empty message in its own inline buffer.
void wav_result_ok(wav_write_result* r);
// The same as a value, built in the receiver's record (return it directly, never copy it).
wav_write_result wav_result_empty();
// A result with a non-zero code and an empty message.
wav_write_result wav_result_failed();
// Frees the message of a result when it lies outside its inline buffer.
void wav_result_free(wav_write_result* r);

// Tests: state as at load, and the host functions without placing the redirect.
void chopfix_reset_for_test(uint64_t base);
