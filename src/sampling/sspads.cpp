// Riruve Select pads: the pad handler, the audition job, the pad-hit selection keeper and the
// queries other modules read (has the pad a sample, the audition volume).
#include "sampling/sspads.h"

#include "core/hostcall.h"
#include "core/log.h"
#include "core/peek.h"
#include "core/start.h"
#include "core/uijob.h"
#include "core/context.h"
#include "files/newfolder.h"
#include "padmix/mixview.h"
#include "screen/settings.h"

#include <atomic>
#include <cstring>
#include <ctime>


namespace {

using entry_fn = uint64_t (*)(uint64_t record);
using start_fn = void (*)(uint64_t audition, uint64_t record, uint64_t zero);
using stop_fn = void (*)(uint64_t audition);
using select_fn = void (*)(uint64_t context, uint64_t pad);

// An Own Riruve press mark keeps the selection while it is less than this many milliseconds old;
// an older mark is still consumed, but the selection then goes ahead.
constexpr int64_t k_keep_ms = 1000;

// Bit p: the press of pad p was taken here, so its release is too.
std::atomic<uint32_t> g_consumed{0};
// Per absolute pad the time of an Own Riruve press (bit 0 set), 0 for none.
std::atomic<int64_t> g_press[128];

// The queries passed in may be null pointers. A missing one answers 0, so its condition reads as
// "not active" or "no object".
int call(int (*fn)()) { return fn ? fn() : 0; }
uint64_t call(uint64_t (*fn)()) { return fn ? fn() : 0; }

// A pointer-sized read that tells a failed read (false) from a stored null.
bool read_u64(uint64_t addr, uint64_t* out) {
    *out = 0;
    // Zeroing *out first means a failed read leaves 0 behind, and the return value tells that 0
    // from a stored one. Addresses up to k_peek_null_limit are refused without a read.
    return addr > k_peek_null_limit && zov_peek_mem(addr, out, sizeof *out) == 0;
}

bool read_s32(uint64_t addr, int32_t* out) {
    *out = 0;
    return addr > k_peek_null_limit && zov_peek_mem(addr, out, sizeof *out) == 0;
}

bool live(uint64_t p) { return p > k_peek_null_limit; }

uint64_t g_test_base;
int64_t (*g_clock)() = zov_now_ms;
uint64_t host_base() { return g_test_base ? g_test_base : zov_host_base(); }

// The audition object: the start-up capture first, else the one the finder located.
uint64_t audition_object(uint64_t* captured, uint64_t* located) {
    *captured = zov_sfa_object();
    *located = *captured ? 0 : call(context_sfa_object);
    // Both candidates go back to the caller as well, so the preview job can log which source
    // supplied the object.
    return *captured ? *captured : *located;
}

uint64_t program_context() {
    const uint64_t setter = call(context_setter_object);
    return setter ? zov_peek_ptr(setter + sspads_off::setter_context) : 0;
}

} // namespace

namespace {
std::atomic<int> g_sspads_shift{0};
} // namespace

int sspads_shift_held() { return g_sspads_shift.load(std::memory_order_relaxed); }

int64_t zov_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Bit 0 is forced on so that a time can never be 0, which g_press uses for "no press". The
    // cost is at most 1 ms: 5000 becomes 5001, and 5001 stays.
    return ((int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000) | 1;
}

void sspads_shift(int shift) { g_sspads_shift.store(shift ? 1 : 0, std::memory_order_relaxed); }

// Returns 1 when a layer holds a sample, 0 when all eight were read and are empty, and -1 when
// that can't be told. The vtable comparison comes before the instrument offsets are used, because
// they hold for a drum program.
int zov_pad_has_riruve(uint64_t program, int pad) {
    using namespace sspads_off;
    const uint64_t base = host_base();
    uint64_t vt, begin, end, instr, layers;
    if (!base || !live(program) || pad < 0 || !read_u64(program, &vt) || vt != base + drum_vtable)
        return -1;
    // The instruments are an array of 8-byte pointers, so a span of 1024 bytes holds 128 of them
    // and pad 127 is the last valid index.
    if (!read_u64(program + instr_begin, &begin) || !read_u64(program + instr_end, &end) ||
        end < begin || (uint64_t)pad >= (end - begin) / 8)
        return -1;
    if (!read_u64(begin + 8 * (uint64_t)pad, &instr) || !live(instr)) return -1;
    if (!read_u64(instr + instr_layers, &layers) || !live(layers)) return -1;
    for (uint64_t n = 0; n < 8; n++) {
        uint64_t sample;
        // A failed read gives -1 rather than 0: with 0, zov_ss_pad_press would take the press for
        // a preview although the pad may have a sample.
        if (!read_u64(layers + layer_sample + layer_stride * n, &sample)) return -1;
        if (live(sample)) return 1;
    }
    return 0;
}

float zov_current_volume() {
    uint64_t captured, located;
    const uint64_t sfa = audition_object(&captured, &located);
    float v;
    if (!live(sfa) || zov_peek_mem(sfa + sspads_off::sfa_volume, &v, sizeof v) != 0) return -1.0f;
    return v;
}

// Returns 1 when the event is taken here and 0 when it is left to the caller. The pad is 0-15
// within the current bank.
int zov_ss_pad_press(int pad, int pressed, int released) {
    if (pad < 0 || pad > 15) return 0;
    const uint32_t bit = 1u << pad;
    if (!pressed) {
        // A release clears the pad's bit and answers from the mask as it was before, so a taken
        // press has its release taken too, even if the screen has changed meanwhile. A call with
        // neither flag set just looks at the bit.
        const uint32_t was = released ? g_consumed.fetch_and(~bit, std::memory_order_acq_rel)
                                      : g_consumed.load(std::memory_order_acquire);
        return (was & bit) ? 1 : 0;
    }
    if (g_sspads_shift.load(std::memory_order_relaxed) || !g_hc.ui_post ||
        !call(context_riruve_select_active) || call(context_note_repeat_active))
        return 0;

    const uint64_t ctx = program_context();
    const uint64_t padbank = call(context_padbank_object);
    const uint64_t bank_obj = padbank ? zov_peek_ptr(padbank + sspads_off::padbank_bank) : 0;
    int32_t bank, sel;
    if (!live(ctx) || !live(bank_obj) || !read_s32(bank_obj + sspads_off::bank_value, &bank) ||
        !read_s32(ctx + sspads_off::ctx_selected, &sel))
        return 0;
    // The mask keeps the absolute pad within 0-127, which the g_press index relies on. Pad 5 in
    // bank 2 becomes 5 + 32 = 37.
    bank &= 7;
    const int o = pad + 16 * bank;
    const int selected = o == sel;
    const int own = !selected && settings_ss_own && settings_ss_own();
    int has = 0;
    if (own) has = zov_pad_has_riruve(zov_peek_ptr(ctx + sspads_off::ctx_program), o);
    if (zov_debug) zov_log("pad %d (abs %d) sel=%d sample=%d\n", pad, o, selected, has);
    // An unknown answer leaves the press alone. In Preview mode, or on the selected pad, has stays
    // 0 and the press goes on to the audition.
    if (has < 0) return 0;
    if (has == 1) {
        // The press is left to play the pad's own sample. The mark tells padhit_select_hook, which
        // gets the same absolute pad, to leave the selection where it is.
        g_press[o].store(g_clock(), std::memory_order_release);
        return 0;
    }
    g_consumed.fetch_or(bit, std::memory_order_acq_rel);
    // The job argument is 1 for the pad already selected and the absolute pad plus 2 for one to
    // select, so pad 37 is sent as 39. The value 0 stays free for the job's folder case.
    ui_job_post(zov_ss_preview_job, selected ? 1 : (uint64_t)o + 2);
    if (zov_debug)
        zov_log("pad %d preview posted (bank %c, %s)\n", pad, 'A' + bank,
                selected ? "selected" : "selects");
    return 1;
}

void padhit_select_hook(uint64_t context, uint64_t pad) {
    if (pad < 128) {
        // The exchange uses the mark up, so one press can hold back one selection at most.
        const int64_t t = g_press[pad].exchange(0, std::memory_order_acq_rel);
        if (t && g_clock() - t < k_keep_ms && call(context_riruve_select_active)) {
            if (zov_debug) zov_log("padhit: pad abs %d keeps the selection\n", (int)pad);
            return;
        }
        if (mixview_padhit) mixview_padhit((int)pad);
    }
    if (g_host.select_pad) reinterpret_cast<select_fn>(g_host.select_pad)(context, pad);
}

void zov_ss_preview_job(void* data) {
    uint64_t a;
    memcpy(&a, data, sizeof a);
    uint64_t captured, located;
    const uint64_t sfa = audition_object(&captured, &located);
    const uint64_t fsel = call(context_fsel_object);
    if (zov_debug)
        zov_log("pv: sfa capture=%p located=0x%lx\n", reinterpret_cast<void*>(captured),
                (unsigned long)located);
    // The job runs after the press that posted it, so the screen is checked again before anything
    // is selected or started.
    if (!fsel || !call(context_riruve_select_active)) {
        if (zov_debug)
            zov_log("pv: skip sfa=%p fsel=0x%lx\n", reinterpret_cast<void*>(sfa),
                    (unsigned long)fsel);
        return;
    }
    if (a >= 2 && a - 2 < 128) {
        const uint64_t ctx = program_context();
        if (live(ctx) && g_host.select_pad)
            reinterpret_cast<select_fn>(g_host.select_pad)(ctx, a - 2);
    }
    // The host's optional entry: the entry in the first word, "present" in bit 0 of the second.
    alignas(16) uint64_t record[2] = {0, 0};
    if (g_host.browser_selected)
        zov_call_sret(g_host.browser_selected, record, fsel + sspads_off::fsel_list);
    const int has = (int)(record[1] & 1);
    const uint64_t at = reinterpret_cast<uint64_t>(record);
    const int is_file =
        has && g_host.entry_is_file && (reinterpret_cast<entry_fn>(g_host.entry_is_file)(at) & 1);
    const int playing =
        live(sfa) && (zov_peek_u32(sfa + sspads_off::sfa_playing, 0) & 1) ? 1 : 0;
    if (zov_debug)
        zov_log("pv: sel has=%d file=0x%lx is_file=%d stop=%d\n", has, (unsigned long)record[0],
                is_file, playing);
    // Argument 0 with no file highlighted opens the new-folder function. Pad presses send 1 or
    // more and so can't reach it.
    if (a == 0 && !is_file && newfolder_open) newfolder_open(fsel);
    if (live(sfa) && is_file) {
        // A running audition is stopped before the next is started on the same object.
        if (playing && g_host.audition_stop) reinterpret_cast<stop_fn>(g_host.audition_stop)(sfa);
        if (g_host.audition_start) reinterpret_cast<start_fn>(g_host.audition_start)(sfa, at, 0);
    }
    // The entry is destroyed last because audition_start is given its address. Without the
    // "present" bit there is nothing to destroy.
    if (has && g_host.entry_destroy) reinterpret_cast<entry_fn>(g_host.entry_destroy)(at);
}

// The base and the clock set for a test survive this reset.
void sspads_reset_for_test() {
    g_consumed.store(0);
    for (auto& t : g_press) t.store(0);
    g_sspads_shift.store(0);
    sspads_switch_forget();
}

void sspads_attach_for_test(uint64_t base) { g_test_base = base; }
void sspads_set_clock_for_test(int64_t (*clock)()) { g_clock = clock ? clock : zov_now_ms; }
