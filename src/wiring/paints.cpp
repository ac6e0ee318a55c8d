// Whose paint function draws each Paint layer of the compositor, in the order of the paint ids.
#include "files/export.h"
#include "sampling/overdub.h"
#include "sampling/rsui.h"
#include "sampling/tail.h"
#include "sampling/tseq.h"
#include "screen/rows.h"
#include "screen/setpage.h"
#include "stepedit/eraseall.h"

static_assert(OVP_NONE == 0 && OVP_RSUI == 1 && OVP_TSEQ == 2 && OVP_OVERDUB == 3 &&
                  OVP_SETTINGS_B2 == 4 && OVP_TAIL_MARKER == 5 && OVP_EXPORT_B3 == 6 &&
                  OVP_ERASEALL_B2 == 7 && OVP_ERASEALL_MSG == 8 && OVP_COUNT == 9,
              "the table below follows the paint ids");

constinit const overlay_paint_fn overlay_paints[OVP_COUNT] = {
    nullptr,            // OVP_NONE
    rsui_paint,         // OVP_RSUI
    tseq_paint,         // OVP_TSEQ
    overdub_paint,      // OVP_OVERDUB
    settings_b2_paint,  // OVP_SETTINGS_B2
    tail_marker_paint,  // OVP_TAIL_MARKER
    export_b3_paint,    // OVP_EXPORT_B3
    eraseall_b2_paint,  // OVP_ERASEALL_B2
    eraseall_msg_paint, // OVP_ERASEALL_MSG
};
