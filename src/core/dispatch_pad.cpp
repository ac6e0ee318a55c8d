// The pad dispatcher: every pad event, offered to the pad filters and handlers in a fixed order,
// with the SEQ+pad and PAD BANK+pad gestures run here; a press taken for a gesture takes its
// release with it.
#include "core/selection.h"

#include "core/dispatch.h"
#include "core/dispatch_list.h"
#include "core/log.h"
#include "core/peek.h"
#include "core/uijob.h"
#include "core/context.h"

namespace {

// Bit p: a press of pad p was taken for a gesture; its events are swallowed until its release.
std::atomic<uint32_t> g_consumed{0};

// Containers of up to this many bytes keep them inline.
constexpr uint32_t k_inline_max = 8;
constexpr uint64_t k_len_at = 16;

int load(const std::atomic<int32_t>& w) { return w.load(std::memory_order_acquire); }

int seq_pad(const pad_gesture_peers& w, selection_state* s, int pad) {
    g_consumed.fetch_or(1u << pad, std::memory_order_acq_rel);
    s->seq_pad.store(pad, std::memory_order_release);
    s->seq_queue.store(0, std::memory_order_release);
    s->seq_used.store(1, std::memory_order_release);
    if (load(s->verbose)) zov_log("trksel: SEQ+pad %d\n", pad + 1);
    auto post = s->ui_post.load(std::memory_order_acquire);
    if (post && w.seq_pad_job) {
        ui_job job{{0, 0}, zov_job_copy, w.seq_pad_job};
        post(&job);
    }
    return 1;
}

int pick_pad(const pad_gesture_peers& w, selection_state* s, int pad) {
    g_consumed.fetch_or(1u << pad, std::memory_order_acq_rel);
    s->pick_pad.store(pad, std::memory_order_release);
    if (load(s->verbose))
        zov_log("trksel: %s+pad %d\n", load(s->shift) ? "SHIFT+PAD BANK" : "PAD BANK+encoder",
                pad + 1);
    w.pick_post();
    return 1;
}

// SEQ+pad and PAD BANK+pad: a press taken for either takes its release with it.
int gestures(const pad_event& e) {
    const pad_gesture_peers& w = pad_gesture_wiring;
    selection_state* s = w.state;
    if (!e.pressed || !s) return 0;
    if (load(s->seq_held)) return seq_pad(w, s, e.pad);
    if (w.pick_armed && w.pick_post && w.pick_armed() && !context_question_active())
        return pick_pad(w, s, e.pad);
    return 0;
}

int offer(const pad_entry& h, const pad_event& e) {
    switch (h.kind) {
    case pad_entry::filter:
        return h.ff && h.ff(e.pad, e.pressed, e.released) ? 1 : 0;
    case pad_entry::rule:
        return h.fr && h.fr(e) ? 1 : 0;
    case pad_entry::gestures:
        return gestures(e);
    }
    return 0;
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
    for (size_t i = 0; i < pad_relay_checks.count; i++)
        if (pad_relay_checks.at[i] && pad_relay_checks.at[i]()) return 0;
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
    selection_state* s = pad_gesture_wiring.state;
    pad_event e{};
    e.input = input;
    e.message = message;
    e.bytes = bytes;
    e.pad = pad;
    e.pressed = pressed;
    e.released = released;
    e.velocity = kind == 0x9 ? velocity : kind == 0x8 ? 0 : -1;
    e.shift = s ? load(s->shift) : zov_shift_held();
    e.padbank = s ? load(s->padbank_held) : 0;
    e.riruve_no_shift = s ? load(s->riruve_no_shift) : 0;
    for (size_t i = 0; i < pad_handlers.count; i++)
        if (offer(pad_handlers.at[i], e)) return 1;
    return swallowed ? 1 : 0;
}

void paddispatch_reset_for_test() { g_consumed.store(0); }
