// Step Edit's ERASE question names what it erases: "/T02/S01" (drum track, sequence) appended
// to the host's text just before the question is built, and the step screen told it is built.
#include "stepedit/eraseall.h"

#include "core/context.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/start.h"
#include "stepedit/stepscr.h"

#include <cstdio>
#include <cstring>


namespace {
using append_fn = void (*)(uint64_t string, const char* text);
}

// Follows the eraser object to the sequence being erased and looks up the project's track among
// the drum tracks. If the sequence cannot be found, it returns before the text is touched.
void stepedit_text_hook(zov_saved_regs* regs) {
    using namespace eraseall_off;
    const uint64_t eraser = context_eraser_object();
    const uint64_t obj = eraser ? zov_peek_ptr(eraser + eraser_object) : 0;
    const uint64_t seq = obj ? zov_peek_ptr(obj + object_sequence) : 0;
    if (!seq) return;
    uint32_t raw = 0;
    // The read is checked by its status, because 0 is a valid index, the first sequence.
    if (zov_peek_mem(seq + sequence_index, &raw, 4) != 0) return;
    const int32_t index = (int32_t)raw;
    if (index < 0 || index > 415) return;
    const uint64_t project = padroute_project();
    const uint64_t track = project ? zov_peek_ptr(project + project_track) : 0;
    // Stays 0 when the track is not a drum track; the text then names the sequence alone, as in
    // "/S01".
    int p = 0;
    if (track) {
        uint64_t tracks[k_drum_tracks_max];
        const int n = padroute_drum_tracks(tracks);
        for (int i = 0; i < n; i++)
            if (tracks[i] == track) {
                // Track numbers are shown from 1, as is the sequence below.
                p = i + 1;
                break;
            }
    }
    char text[24];
    if (p > 0)
        snprintf(text, sizeof text, "/T%02d/S%02d", p, index + 1);
    else
        snprintf(text, sizeof text, "/S%02d", index + 1);
    if (g_host.text_append && regs->x[0] > k_peek_null_limit)
        reinterpret_cast<append_fn>(g_host.text_append)(regs->x[0], text);
    // The length is that of the appended part only, 8 for "/T02/S01".
    if (stepscr_erase_q_built) stepscr_erase_q_built(regs->x[0], strlen(text));
    if (zov_debug) zov_log("stepedit: text + \"%s\"\n", text);
}
