// The mixer views' buttons, knobs, fader and wheel, and which strip is selected.
#include "padmix/mixview.h"

#include "core/log.h"
#include "padmix/mixview_int.h"
#include "padmix/strip_svc.h"
#include "screen/ktake.h"

#include <cstring>

// Turns mixer-view input into actions on the selected strip and settles, frame by frame, which
// strip that is. Input handlers look the strip up in their own snapshot and change g_mv, which is
// indexed by view number; they reach the frame through its atomics and the pad-hit pair. A frame
// must call mixview_select before drawing and mixview_selected_done after it, because in between
// g_mvl still describes the previous frame.
mixview_state g_mv[3];
mixview_last g_mvl{0, -1, -1, -1, -1, 1};

namespace {

std::atomic<int> g_last_hit{0};
std::atomic<int> g_hits{0};

// Written only by the frame.
int g_initialised = 0;
int g_follow = 0;
int g_seen_hits = 0;

strip_snapshot g_input_snap;

struct selection {
    int valid;
    int kind, number, has_mute, has_solo;
};

// The input side's view of the selected strip, from a fresh snapshot.
selection selected(int view) {
    // The result stays invalid when the snapshot belongs to another view or the index is outside
    // it. Fields are copied out because the next call overwrites g_input_snap.
    selection s{};
    mixmeter_snapshot(&g_input_snap);
    const int i = g_mv[view].selected.load();
    if (g_input_snap.view != view || i < 0 || i >= g_input_snap.count) return s;
    const mixer_strip& m = g_input_snap.strips[i];
    return {1, m.kind, m.number, m.has_mute, m.has_solo};
}

} // namespace

int mixview_note(int view, int note, int shift, int state) {
    if (view != 1 && view != 2) return 0;
    switch (note) {
    case 12:
    case 13:
    case 14:
        if (state == 1) return 0;
        // Shift with 12 or 13 acts only in state 0; in state 2 these notes are taken without
        // effect.
        if (note == 12 && shift && state == 0) {
            const selection s = selected(view);
            if (s.valid && g_strip.inserts) g_strip.inserts(s.kind, s.number);
            return 1;
        }
        if (note == 13 && shift && state == 0) {
            mixmeter_action(0, 0, 5, view);
            return 1;
        }
        if (note == 14) {
            const selection s = selected(view);
            if (!shift && s.valid && s.has_mute) mixmeter_action(s.kind, s.number, 1, 0);
            if (shift && s.valid && s.has_solo) mixmeter_action(s.kind, s.number, 2, 0);
        }
        return 1;
    case 54:
    case 55:
        return shift ? 0 : 1;
    case 111:
        if (shift) {
            mixmeter_action(-1, 0, 4, 0);
            return 1;
        }
        // Leaving volume mode needs no valid strip, so it can be left after the strip is gone;
        // entering it does need one.
        if (g_mv[view].wheel_volume.load())
            g_mv[view].wheel_volume.store(0);
        else if (selected(view).valid)
            g_mv[view].wheel_volume.store(1);
        return 1;
    default:
        return 0;
    }
}

int mixview_cc(int view, int cc, int value, int shift, int state) {
    if (view != 1 && view != 2) return 0;
    if (cc >= 16 && cc <= 18) {
        if (state == 2) return 0;
        const selection s = selected(view);
        if (!s.valid) return 1;
        const int k = cc - 16;
        kphys_cc(g_strip.kphys ? g_strip.kphys(k) : nullptr, k);
        // Kind 2 keeps pan under shift, matching what draw_knobs shows. Without the mutegrp
        // service the shifted turn is taken and does nothing.
        if (k == 1 && shift && s.kind != 2) {
            if (g_strip.mutegrp) g_strip.mutegrp(s.kind, s.number, value);
        } else {
            mixmeter_action(s.kind, s.number, k == 0 ? 3 : k == 1 ? 9 : 6, value);
        }
        return 1;
    }
    if (cc == 100) {
        if (g_mv[view].wheel_volume.load()) {
            const selection s = selected(view);
            // Wheel steps are 7-bit signed: 1 gives +1, and 127 gives 127 - 128 = -1.
            if (s.valid) mixmeter_action(s.kind, s.number, 8, value <= 64 ? value : value - 128);
            return 1;
        }
        const int count = g_mv[view].count.load();
        // The selection moves one strip whatever the step size. The clamp uses the last frame's
        // count and falls to 0 with fewer than two strips.
        int i = g_mv[view].selected.load() + (value < 65 ? 1 : -1);
        if (i > count - 1) i = count - 1;
        if (i < 0 || count < 2) i = 0;
        g_mv[view].selected.store(i);
        return 1;
    }
    if (cc == 20) {
        if (g_strip.fader_on && g_strip.fader_on() == 0) return 0;
        const selection s = selected(view);
        if (!s.valid) return 1;
        kphys_cc(g_strip.kphys ? g_strip.kphys(3) : nullptr, 3);
        mixmeter_action(s.kind, s.number, 7, value);
        return 1;
    }
    return 0;
}

void mixview_padhit(int pad) {
    // The pad is stored before the counter rises, so a frame that sees the new count reads this
    // pad or a later one.
    g_last_hit.store(pad);
    g_hits.fetch_add(1);
}

void mixview_select(int view, int first, strip_snapshot* snap, mixview_frame_sel* out) {
    mixview_state& st = g_mv[view];
    mixmeter_snapshot(snap);
    const bool ours = snap->view == view;
    const int count = ours ? snap->count : 0;
    if (first || view != g_mvl.view) {
        g_mvl.view = view;
        g_initialised = 0;
        st.wheel_volume.store(0);
        g_mvl.index = g_mvl.shift = g_mvl.count = -1;
        g_mvl.forget_meters = 1;
        g_follow = 0;
        // Hits from before the view opened count as seen and do not move its selection.
        g_seen_hits = g_hits.load();
    }
    // Waits for a snapshot of this view. A remembered strip that is not in the list leaves the
    // index as it was.
    if (!g_initialised && ours) {
        if (st.remembered_kind >= 0) {
            for (int i = 0; i < count; i++)
                if (snap->strips[i].kind == st.remembered_kind &&
                    snap->strips[i].number == st.remembered_number) {
                    st.selected.store(i);
                    break;
                }
        } else {
            st.selected.store(snap->mark >= 0 ? snap->mark : 0);
        }
        g_initialised = 1;
    }
    const int hits = g_hits.load();
    if (hits != g_seen_hits) {
        g_seen_hits = hits;
        g_follow = 20;
    }
    if (view == 2 && g_initialised && g_follow > 0) {
        g_follow--;
        const int mark = ours ? snap->mark : -1;
        // The mark may not have reached the hit pad yet, so the match is retried for up to 20
        // frames.
        if (mark >= 0 && mark < count && snap->strips[mark].number == g_last_hit.load()) {
            st.selected.store(mark);
            g_follow = 0;
            zov_log("mixview: pad hit %s -> strip %d\n", snap->strips[mark].label, mark + 1);
        }
    }
    st.count.store(count);
    int idx = st.selected.load();
    // An unchanged index with a different strip under it means the list shifted: if the strip
    // remembered at 3 is now at 4, the selection follows it. A changed index is a fresh move and
    // stands.
    if (idx == g_mvl.index && st.remembered_kind >= 0) {
        const bool same = idx >= 0 && idx < count && snap->strips[idx].kind == st.remembered_kind &&
                          snap->strips[idx].number == st.remembered_number;
        if (!same)
            for (int j = 0; j < count; j++)
                if (snap->strips[j].kind == st.remembered_kind &&
                    snap->strips[j].number == st.remembered_number) {
                    // Fails if the wheel moved the selection meanwhile, which keeps that choice.
                    st.selected.compare_exchange_strong(idx, j);
                    break;
                }
    }
    if (g_initialised) {
        idx = st.selected.load();
        if (idx >= count) st.selected.store(count > 1 ? count - 1 : 0);
    }
    idx = st.selected.load();
    out->count = count;
    out->selected = idx;
    out->valid = idx >= 0 && idx < count;
    out->wheel = st.wheel_volume.load() && out->valid;
    out->page = idx >= 0 ? idx / 8 * 8 : 0;
}

void mixview_selected_done(int view, const strip_snapshot* snap, const mixview_frame_sel& sel) {
    g_mvl.index = sel.selected;
    // An invalid selection leaves the remembered strip alone, so it can be found again when the
    // list returns.
    if (sel.valid) {
        g_mv[view].remembered_kind = snap->strips[sel.selected].kind;
        g_mv[view].remembered_number = snap->strips[sel.selected].number;
    }
    g_mvl.count = sel.count;
    g_mvl.wheel = sel.wheel;
}

void mixview_test_reset() {
    for (auto& s : g_mv) {
        s.selected.store(0);
        s.count.store(0);
        s.wheel_volume.store(0);
        s.remembered_kind = -1;
        s.remembered_number = 0;
    }
    g_mvl = {0, -1, -1, -1, -1, 1};
    g_last_hit.store(0);
    g_hits.store(0);
    g_initialised = 0;
    g_follow = 0;
    g_seen_hits = 0;
}
