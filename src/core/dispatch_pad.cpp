// The pad dispatcher: every pad event, offered to the pad filters and handlers in a fixed order,
// with the SEQ+pad and PAD BANK+pad gestures run here; a press taken for a gesture takes its
// release with it.
#include "core/selection.h"

#include "core/dispatch.h"
#include "core/log.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "core/context.h"
#include "padmix/padmix.h"
#include "sampling/extract.h"
#include "sampling/shortcuts.h"
#include "sampling/sspads.h"
#include "stepedit/stepscr.h"
#include "tracks/clearpad.h"
#include "tracks/songclr.h"
#include "tracks/trkmute.h"
#include "tracks/trksel.h"


namespace {

// Bit p: a press of pad p was taken for a gesture; its events are swallowed until its release.
std::atomic<uint32_t> g_consumed{0};

// Containers of up to this many bytes keep them inline.
constexpr uint32_t k_inline_max = 8;
constexpr uint64_t k_len_at = 16;

int load(const std::atomic<int32_t>& w) { return w.load(std::memory_order_acquire); }

template <typename F> int filter(F* fn, int pad, int pressed, int released) {
    return fn ? fn(pad, pressed, released) : 0;
}

int seq_pad(selection_state* s, int pad) {
    g_consumed.fetch_or(1u << pad, std::memory_order_acq_rel);
    s->seq_pad.store(pad, std::memory_order_release);
    s->seq_queue.store(0, std::memory_order_release);
    s->seq_used.store(1, std::memory_order_release);
    if (load(s->verbose)) zov_log("trksel: SEQ+pad %d\n", pad + 1);
    auto post = s->ui_post.load(std::memory_order_acquire);
    if (post && trksel_seq_pad_job) {
        ui_job job{{0, 0}, zov_job_copy, trksel_seq_pad_job};
        post(&job);
    }
    return 1;
}

int pick_pad(selection_state* s, int pad) {
    g_consumed.fetch_or(1u << pad, std::memory_order_acq_rel);
    s->pick_pad.store(pad, std::memory_order_release);
    if (load(s->verbose))
        zov_log("trksel: %s+pad %d\n", load(s->shift) ? "SHIFT+PAD BANK" : "PAD BANK+encoder",
                pad + 1);
    trksel_pick_post();
    return 1;
}

} // namespace

int pad_message_bytes(uint64_t message, uint8_t out[3], uint64_t* bytes) {
    out[0] = out[1] = out[2] = 0;
    if (!message) return -1;
    uint32_t len;
    if (zov_peek_mem(message + k_len_at, &len, sizeof len) != 0) return -1;
    uint64_t at = message;
    if (len > k_inline_max) {
        at = zov_peek_ptr(message);
        if (!at) return -1;
    }
    const size_t n = len < 3 ? len : 3;
    if (n && zov_peek_mem(at, out, n) != 0) return -1;
    *bytes = at;
    return (int)len;
}

int trksel_pad_hook(uint64_t input, uint64_t pad_in, uint64_t message) {
    const input_turn turn;
    if ((shortcuts_relaying && shortcuts_relaying()) || (songclr_relaying && songclr_relaying()))
        return 0;
    const int pad = (int)(pad_in & 0xff);
    if (pad > 15 || !message) return 0;
    uint8_t b[3];
    uint64_t bytes = 0;
    if (pad_message_bytes(message, b, &bytes) <= 0) return 0;
    const int kind = b[0] >> 4;
    const int velocity = b[2] & 0x7f;
    const int pressed = kind == 0x9 && velocity > 0;
    const int released = (kind == 0x9 && velocity == 0) || kind == 0x8;
    const uint32_t bit = 1u << pad;
    // A release ends the pad's swallow here, whoever takes the event below, so the bit can
    // never outlive the press it belongs to.
    const bool swallowed = released
                               ? (g_consumed.fetch_and(~bit, std::memory_order_acq_rel) & bit) != 0
                               : (g_consumed.load(std::memory_order_acquire) & bit) != 0;

    if (filter(zov_clear_pad_block, pad, pressed, released) ||
        filter(extract_pick_pad, pad, pressed, released) ||
        filter(padmix_pad, pad, pressed, released) || filter(trkmute_pad, pad, pressed, released))
        return 1;

    selection_state* s = &trksel_state;
    const int padbank = s ? load(s->padbank_held) : 0;
    const int shift = s ? load(s->shift) : zov_shift_held();
    if (pressed && s) {
        if (load(s->seq_held)) return seq_pad(s, pad);
        if (trksel_pick_armed && trksel_pick_post && trksel_pick_armed() &&
            !(context_question_active()))
            return pick_pad(s, pad);
    }
    if (shortcuts_pad && shortcuts_pad(input, pad, message, bytes, shift)) return 1;
    if (!padbank && songclr_pad && songclr_pad(input, pad, message, pressed, shift)) return 1;
    const bool bank_press = pressed && padbank;
    if (!bank_press && stepscr_pad) {
        const int v = kind == 0x9 ? velocity : kind == 0x8 ? 0 : -1;
        if (stepscr_pad(pad, v)) return 1;
    }
    const int riruve = s ? load(s->riruve_no_shift) : 0;
    if (!(pressed && (padbank || riruve)) && zov_ss_pad_press &&
        zov_ss_pad_press(pad, pressed, released))
        return 1;
    return swallowed ? 1 : 0;
}

void paddispatch_reset_for_test() { g_consumed.store(0); }
