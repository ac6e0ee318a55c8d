// Whose paint function draws each Paint layer of the compositor.
#include "files/export.h"
#include "sampling/overdub.h"
#include "sampling/rsui.h"
#include "sampling/tail.h"
#include "sampling/tseq.h"
#include "screen/rows.h"
#include "screen/setpage.h"
#include "stepedit/eraseall.h"

constinit const overlay_paint_fn overlay_paints[OVP_COUNT] = {
    [OVP_NONE] = nullptr,
    [OVP_RSUI] = rsui_paint,
    [OVP_TSEQ] = tseq_paint,
    [OVP_OVERDUB] = overdub_paint,
    [OVP_SETTINGS_B2] = settings_b2_paint,
    [OVP_TAIL_MARKER] = tail_marker_paint,
    [OVP_EXPORT_B3] = export_b3_paint,
    [OVP_ERASEALL_B2] = eraseall_b2_paint,
    [OVP_ERASEALL_MSG] = eraseall_msg_paint,
};
