// The Riruve screen's selection label: the current sequence and track in front of the stock pad
// label, and the wider label box that the longer text needs.
#include "tracks/trksel_mod.h"

#include "core/hostcall.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/patch.h"
#include "core/peek.h"

#include <cstdio>

namespace {

using bounds_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t);

uint64_t g_base_for_bounds = 0;

bounds_fn bounds_stock() {
    return g_base_for_bounds ? reinterpret_cast<bounds_fn>(g_base_for_bounds + trksel_off::bounds)
                             : nullptr;
}

// The argument set-up of a call is the run of instructions before its BL, back to the previous
// branch or the function's start.
bool ends_setup(uint32_t w) {
    return (w & 0x7c000000) == 0x14000000 ||  // B, BL
           (w & 0xff000010) == 0x54000000 ||  // B.cond
           (w & 0x7e000000) == 0x34000000 ||  // CBZ, CBNZ
           (w & 0x7e000000) == 0x36000000 ||  // TBZ, TBNZ
           (w & 0xfe000000) == 0xd6000000 ||  // BR, BLR, RET
           w == 0xd503233f || w == 0xd503245f; // PACIASP, BTI c
}

// The ways a caller forms a result pointer in x8: an address (ADD/SUB immediate, MOV to or from
// SP included) or a copy of one (MOV register), both 64-bit.
bool forms_x8(uint32_t w) {
    return ((w & 0xbf00001f) == 0x91000008) || ((w & 0xffe0ffff) == 0xaa0003e8);
}

} // namespace

int trksel_padname_form_ok(uint64_t base, uint64_t site, const char* name) {
    constexpr int k_setup_max = 6;
    for (int back = 1; back <= k_setup_max; back++) {
        uint32_t w = 0;
        if (site < 4u * back || zov_peek_mem(site - 4u * back, &w, sizeof w) != 0) break;
        if (ends_setup(w)) break;
        if (forms_x8(w)) {
            zov_log("%s: the pad-name call at +0x%llx sets x8 (a result pointer) -- not placed\n",
                    name, (unsigned long long)(site - base));
            return 0;
        }
    }
    return 1;
}

void trksel_label_text(int pad, char* out, size_t size) {
    if (!out || !size) return;
    const uint64_t project = padroute_project();
    char seq[8] = "", trk[16] = "";
    const int s = project ? trksel_seq_index(project) : -1;
    const int n = project ? (int)zov_peek_u32(project + trksel_f::proj_nseq, 0) : 0;
    const int p = s >= 0 ? trksel_seq_preview_for_view(s, n) : -1;
    if (p >= 0) snprintf(seq, sizeof seq, "S%02d ", (p + 1) % 1000);
    uint64_t tracks[16] = {};
    int count = 0;
    int t = project ? trksel_tracks(project, tracks, &count) : -1;
    const int picked = trksel_preview(t, count);
    if (picked >= 0) t = picked;
    if (t >= 0) snprintf(trk, sizeof trk, "T%02d%s ", t + 1, t == count ? "+" : "");
    const int q = pad & 0x7f;
    char text[40];
    snprintf(text, sizeof text, "%s%s%c%02d", seq, trk, 'A' + (q / 16) % 8, q % 16 + 1);
    text[23] = 0; // the host's label holds at most 23 characters
    snprintf(out, size, "%s", text);
}

void trksel_label_hook(void* dst, uint64_t pad) {
    g_ts.label_pad.store((int32_t)(pad & 0x7f));
    char text[24];
    trksel_label_text((int)(pad & 0x7f), text, sizeof text);
    if (g_hc.string_assign) g_hc.string_assign(static_cast<host_string*>(dst), text);
}

// The label's box 36 pixels wider; the name field starts 36 further right, its end unchanged.
uint64_t trksel_lbounds_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                             uint64_t a5, uint64_t a6, uint64_t a7) {
    const bounds_fn f = bounds_stock();
    return f ? f(a0, a1, (uint64_t)(uint32_t)((int32_t)a2 + 36), a3, a4, a5, a6, a7) : 0;
}

uint64_t trksel_nbounds_hook(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                             uint64_t a5, uint64_t a6, uint64_t a7) {
    const bounds_fn f = bounds_stock();
    return f ? f(a0, (uint64_t)(uint32_t)((int32_t)a1 + 36), (uint64_t)(uint32_t)((int32_t)a2 - 36),
                 a3, a4, a5, a6, a7)
             : 0;
}

void trksel_label_place(uint64_t base) {
    g_base_for_bounds = base;
    using namespace trksel_off;
    if (!trksel_padname_form_ok(base, base + label_site, "trksel_label")) return;
    install_call_redirect(base + label_site, base + pad_label,
                          reinterpret_cast<void*>(trksel_label_hook), "trksel_label");
}

void trksel_bounds_place(uint64_t base) {
    g_base_for_bounds = base;
    using namespace trksel_off;
    install_call_redirect(base + lbounds_site, base + bounds,
                          reinterpret_cast<void*>(trksel_lbounds_hook), "trksel_lbounds");
    install_call_redirect(base + nbounds_site, base + bounds,
                          reinterpret_cast<void*>(trksel_nbounds_hook), "trksel_nbounds");
}
