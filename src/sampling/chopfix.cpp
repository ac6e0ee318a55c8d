// CHOP-off writes as UI-thread jobs; a sample in use is written and reopened.
#include "sampling/chopfix.h"

#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "core/context.h"

#include <atomic>
#include <cstring>
#include <ctime>


namespace {

std::atomic<uint64_t> g_base{0};
std::atomic<int> g_warned{0};

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

wav_write_fn write_fn() {
    const uint64_t b = g_base.load(std::memory_order_acquire);
    return b ? reinterpret_cast<wav_write_fn>(b + chopfix_off::wav_write) : nullptr;
}

// The job's copy of (sample, control block).
void write_job(void* data) {
    uint64_t w[2];
    memcpy(w, data, sizeof w);
    chopfix_write(w[0], w[1]);
}

// The write the sample's state asks for, and its text for the log.
wav_write_result write_for(uint64_t base, uint64_t sample, uint64_t path, int32_t uses,
                           int changed, const char** text) {
    if (!changed) {
        *text = "no change, stock write (nothing written)";
        return write_fn()(path, sample, 0);
    }
    if (uses < 2) {
        *text = "stock write (sample not in use)";
        return write_fn()(path, sample, 0);
    }
    const uint64_t fm = context_filemgmt_object ? context_filemgmt_object() : 0;
    const bool ok = fm && zov_peek_ptr(fm) == base + chopfix_off::filemgmt_vt;
    const uint64_t a = ok ? zov_peek_ptr(fm + chopfix_off::fm_a) : 0;
    const uint64_t b = ok ? zov_peek_ptr(fm + chopfix_off::fm_b) : 0;
    if (!a || !b) {
        *text = "stock write (no FileManagement)";
        return write_fn()(path, sample, 0);
    }
    *text = "write + reopen";
    uint8_t zeros[32] = {};
    return reinterpret_cast<wav_reopen_fn>(base + chopfix_off::wav_reopen)(a, b, 0, path, sample,
                                                                          zeros);
}

} // namespace

wav_write_result wav_result_empty() {
    wav_write_result r;
    wav_result_ok(&r);
    return r;
}

wav_write_result wav_result_failed() {
    wav_write_result r;
    wav_result_ok(&r);
    r.code = -1;
    return r;
}

const char* wav_file_name(const char* path) {
    if (!path) return "?";
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : "?";
}

int wav_peek_text(uint64_t addr, char* buf, size_t size) {
    if (!size) return 0;
    buf[0] = 0;
    if (addr <= k_peek_null_limit) return 0;
    size_t n = 0;
    while (n + 1 < size) {
        // Up to the end of the page, so an unreadable next page ends the text, not the read.
        const uint64_t at = addr + n;
        size_t chunk = 4096 - (size_t)(at & 4095);
        if (chunk > size - 1 - n) chunk = size - 1 - n;
        if (zov_peek_mem(at, buf + n, chunk) != 0) break;
        const void* nul = memchr(buf + n, 0, chunk);
        if (nul) return 1;
        n += chunk;
    }
    buf[n] = 0;
    return 0;
}

void wav_result_ok(wav_write_result* r) {
    memset(r, 0, sizeof *r);
    r->msg.text = r->msg.inline_buf;
}

void wav_result_free(wav_write_result* r) {
    if (r->msg.text && r->msg.text != r->msg.inline_buf) hostcall_string_free(&r->msg);
}

void chopfix_init(uint64_t base) {
    if (zov_peek_u32(base + chopfix_off::wav_reopen, 0) != insn::paciasp) {
        zov_log("chopfix: FileResource not PACIASP -- off (0x%lx)\n",
                (unsigned long)(base + chopfix_off::wav_write));
        return;
    }
    g_base.store(base, std::memory_order_release);
    install_call_redirect(base + chopfix_off::stop_site, base + chopfix_off::wav_write,
                          reinterpret_cast<void*>(chopfix_stop_hook), "chopfix-stop");
}

wav_write_result chopfix_stop_hook(uint64_t path, uint64_t sample, uint64_t caller_arg) {
    const uint64_t slot = caller_arg ? zov_peek_ptr(caller_arg + 8) : 0;
    const uint64_t task = slot ? zov_peek_ptr(slot) : 0;
    const uint64_t ctrl = task ? zov_peek_ptr(task + chopfix_off::task_ctrl) : 0;
    if (task && sample && zov_peek_ptr(task + chopfix_off::task_sample) == sample && ctrl) {
        // The extra use keeps the sample alive until the job ran; the job gives it back.
        __atomic_fetch_add(reinterpret_cast<int32_t*>(ctrl + chopfix_off::ctrl_uses), 1,
                           __ATOMIC_ACQ_REL);
        if (ui_job_post(write_job, sample, ctrl) == 0) return wav_result_empty();
        __atomic_fetch_sub(reinterpret_cast<int32_t*>(ctrl + chopfix_off::ctrl_uses), 1,
                           __ATOMIC_ACQ_REL);
    }
    if (!g_warned.exchange(1))
        zov_log("chopfix: CHOP off: task not as expected (task %p ctrl %p): stock write\n",
                (void*)task, (void*)ctrl);
    wav_write_fn w = write_fn();
    if (!w) return wav_result_failed(); // nothing to write with: never report it written
    return w(path, sample, 0);
}

void chopfix_write(uint64_t sample, uint64_t ctrl) {
    const uint64_t base = g_base.load(std::memory_order_acquire);
    if (!base) return;
    const int64_t t0 = now_ms();
    const int32_t uses = (int32_t)zov_peek_u32(ctrl + chopfix_off::ctrl_uses, 0);
    uint8_t flags = 0;
    zov_peek_mem(sample + chopfix_off::sample_flags, &flags, 1);
    const uint64_t path = sample + chopfix_off::sample_path;
    const char* text = "";
    // Built in place: a short message points into the record's own inline buffer.
    wav_write_result r = write_for(base, sample, path, uses, flags & 1, &text);
    char name[4096];
    const int have = wav_peek_text(zov_peek_ptr(path), name, sizeof name);
    zov_log("chopfix: CHOP off: %s: %s (error %lu, %ld ms)\n", have ? wav_file_name(name) : "?",
            text, (unsigned long)r.code, (long)(now_ms() - t0));
    if (r.code != 0) {
        // The host was answered "written" before the write ran: mark the sample changed again
        // so the next save retries it, and say so.
        __atomic_fetch_or(reinterpret_cast<uint8_t*>(sample + chopfix_off::sample_flags),
                          (uint8_t)1, __ATOMIC_ACQ_REL);
        context_popup("Sample not saved", have ? wav_file_name(name) : "");
    }
    wav_result_free(&r);
    reinterpret_cast<void (*)(uint64_t)>(base + chopfix_off::ctrl_release)(ctrl);
}

void chopfix_reset_for_test(uint64_t base) {
    g_base.store(base);
    g_warned.store(0);
}
