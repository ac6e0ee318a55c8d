// Automation ramps and removals on one lane of a host event list.
#include "stepedit/automate.h"

#include "core/hostcall.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/patch.h"
#include "stepedit/automate_list.h"
#include "stepedit/autoseq.h"
#include "padmix/insert.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>


namespace {

// What the host's edit call returns: command is tested for zero to tell whether the edit took
// place, and block is handed back through release_block.
struct edit_result {
    uint64_t command;
    uint64_t block;
};

using getter_fn = float (*)(uint64_t program, uint32_t target, uint32_t param);
using make_event_fn = automate_event (*)(int64_t tick, uint32_t param, uint32_t target,
                                         float value);
using set_insert_fn = void (*)(void* set, const automate_event* event);
using set_free_fn = void (*)(void* set, uint64_t root);
using edit_fn = edit_result (*)(uint64_t writer, uint64_t list, void* remove, void* add,
                                void* third, const host_string* name, const host_string* name2,
                                int mode, int flag);
using release_fn = void (*)(uint64_t block);
using string_make_fn = void (*)(host_string* out, const char* text);
using string_free_fn = void (*)(host_string* s);
using set_param_fn = void (*)(uint64_t writer, uint64_t program, uint32_t target, uint32_t param,
                              float value);
using direct_fn = void (*)(uint64_t program, uint32_t target, uint32_t param, float value);

// Host base address, set once by automate_init. Zero means not initialised, and then fn yields
// null for every host function.
std::atomic<uint64_t> g_base{0};
std::atomic<int> g_debug{0};

// Turns an offset from automate_off into a callable pointer. Callers must test the result, since
// it is null before init.
template <typename F> F fn(uint64_t off) {
    const uint64_t b = g_base.load(std::memory_order_acquire);
    return b ? reinterpret_cast<F>(b + off) : nullptr;
}

constexpr const char k_nbsp[] = "\xc2\xa0";

// Only the low byte of the type is compared, so a flagged anchor (0x102) matches as well as a
// plain point (2).
bool matches(const automate_event& ev, const automation_target* t) {
    return (ev.type & 0xff) == 2 && ev.param == t->param && ev.target == t->target;
}
bool anchor_flag(const automate_event& ev) { return (ev.type & 0x100) != 0; }

// Limits the count to the array size and turns a negative count into 0, so callers can loop over
// the result directly.
int drum_tracks(uint64_t out[k_drum_tracks_max]) {
    const int n = padroute_drum_tracks(out);
    return n < 0 ? 0 : n > k_drum_tracks_max ? k_drum_tracks_max : n;
}
uint64_t track_program(uint64_t track) { return zov_peek_ptr(track + 3000); }

// Appends text while length + reserve stays below size.
int put(char* buf, int size, int len, const char* text) {
    for (const char* p = text; *p && len + 1 < size; p++) buf[len++] = *p;
    buf[len] = 0;
    return len;
}

// The host strings, sets and command of one edit.
struct edit_run {
    automate_set remove;
    automate_set add;
    // Stays empty in both edits here, but the host's edit call takes three sets, so it is
    // initialised and freed with the others.
    automate_set third;
};

// Has the host build the event, then marks it with 0x100 if it is an anchor. The counter moves
// only when the event was handed to the set.
void add_event(automate_set* set, int64_t tick, const automation_target* t, float value,
               bool anchor, int* added) {
    auto make = fn<make_event_fn>(automate_off::make_event);
    auto ins = fn<set_insert_fn>(automate_off::set_insert);
    if (!make || !ins) return;
    automate_event ev = make(tick, t->param, t->target, value);
    if (anchor) ev.type |= 0x100;
    ins(set, &ev);
    (*added)++;
}

// An empty set has no parent and needs no host call. Initialising it again afterwards makes it
// usable for another scan, which automate_remove depends on.
void free_set(automate_set* s) {
    auto f = fn<set_free_fn>(automate_off::set_free);
    if (f && s->parent) f(s, s->parent);
    automate_set_init(s);
}

// Commits the collected removals and additions as one host edit and uses up the three sets. The
// result is the host's command, or 0 when nothing was done.
uint64_t run_edit(uint64_t writer, uint64_t list, edit_run* run, const char* name) {
    auto edit = fn<edit_fn>(automate_off::edit_events);
    auto release = fn<release_fn>(automate_off::release_block);
    auto smake = fn<string_make_fn>(automate_off::string_make);
    auto sfree = fn<string_free_fn>(automate_off::string_free);
    if (!edit || !smake || !sfree) return 0;
    host_string n1{}, n2{};
    smake(&n1, name);
    smake(&n2, "");
    const edit_result r = edit(writer, list, &run->remove, &run->add, &run->third, &n1, &n2, 2, 0);
    if (r.block && release) release(r.block);
    sfree(&n1);
    sfree(&n2);
    free_set(&run->remove);
    free_set(&run->add);
    free_set(&run->third);
    return r.command;
}

} // namespace

uint64_t automate_base() { return g_base.load(std::memory_order_acquire); }
int automate_debug() { return g_debug.load(std::memory_order_acquire); }

void automate_test_reset() {
    g_base.store(0);
    g_debug.store(0);
}

void automate_init(uint64_t base) {
    uint64_t none = 0;
    // The first nonzero base wins. Later calls return here, so the debug hook below is installed
    // no more than once.
    if (!base || !g_base.compare_exchange_strong(none, base)) return;
    const char* d = getenv("BRINZO_DEBUG");
    if (!d || d[0] != '1') return;
    g_debug.store(1);
    zov_hook_entry(base + automate_off::probe, reinterpret_cast<void*>(automate_probe_hook),
                   "autoprobe");
}

// Fills a target from the program's present value, which serves as both start and rest. Pad -1
// means the program level; 0 to 127 name a pad.
int automate_target(uint64_t program, int pad, automation_target* out) {
    auto get = fn<getter_fn>(automate_off::getter);
    if (!out || !program || !get || pad < -1 || pad > 127) return 0;
    if (pad < 0) {
        const float v = get(program, 257, 7);
        *out = automation_target{257, 7, v, v, program, 257};
        return 1;
    }
    // The note table holds four bytes per pad, so pad 5 is read at 4776 + 20. A failed read gives
    // 0xffffffff, which the range check below rejects.
    const uint32_t note = zov_peek_u32(program + 4776 + 4 * (uint64_t)pad, 0xffffffffu);
    if (note > 127) return 0;
    // The getter is given the pad index, while list events carry the pad's note. That is why the
    // target keeps both.
    const float v = get(program, (uint32_t)pad, 518);
    *out = automation_target{note, 518, v, v, program, pad};
    return 1;
}

// Tells whether the lane has a plain point from from to to, both ends included, and before end.
int automate_has(uint64_t list, const automation_target* t, int64_t from, int64_t to,
                 int64_t end) {
    if (!list || !t) return 0;
    automate_event ev;
    for (automate_walk w = automate_walk_begin(list); automate_walk_event(w, &ev);
         automate_walk_next(w)) {
        // Leaving early relies on the walk giving events in rising tick order.
        if (ev.tick > to || ev.tick >= end) break;
        // The mask keeps the anchor bit, so an anchor (0x102) does not count as a point here.
        if ((ev.type & 0x1ff) == 2 && ev.param == t->param && ev.target == t->target &&
            ev.tick >= from)
            return 1;
    }
    return 0;
}

// Builds the undo step's title. Name "Volume" without texts gives "Automate Volume " with a
// no-break space between the words; with both texts a second line tells where and from what to
// what.
void automate_name(char* buf, int size, const char* name, int seq, int track, int extra,
                   const char* from_text, const char* to_text) {
    if (!buf || size <= 0) return;
    buf[0] = 0;
    int len = put(buf, size, 0, "Automate");
    if (name && name[0] && len > 0) {
        if (len + 3 < size) len = put(buf, size, len, k_nbsp);
        for (int i = 0; name[i]; i++) {
            // Keeps room for a two-byte no-break space, the closing space and the terminator.
            if (len + 3 >= size) break;
            if (name[i] == ' ') {
                if (i == 0) continue; // the separator stands for it
                len = put(buf, size, len, k_nbsp);
            } else {
                buf[len++] = name[i];
                buf[len] = 0;
            }
        }
    }
    if (from_text && to_text && len > 0 && len < size) {
        char tail[96];
        // Sequence 1, track 2 and extra 3 give "S01/T02+3" on the second line.
        int n = snprintf(tail, sizeof tail, "\nS%02d/T%02d", seq, track);
        len = put(buf, size, len, tail);
        if (extra >= 1) {
            n = snprintf(tail, sizeof tail, "+%d", extra);
            len = put(buf, size, len, tail);
        }
        (void)n;
        len = put(buf, size, len, k_nbsp);
        len = put(buf, size, len, from_text);
        len = put(buf, size, len, k_nbsp);
        len = put(buf, size, len, "to");
        len = put(buf, size, len, k_nbsp);
        len = put(buf, size, len, to_text);
    }
    if (len > 0 && len + 1 < size) put(buf, size, len, " ");
}

int automate_direct_state(uint64_t writer) { return automate_plays(automate_base(), writer); }

// Reads the lane once to learn its values and collect what the ramp replaces, then samples the
// curve, commits everything as one edit and updates the live value. p0 and p1 are percentages of
// the level found. Returns the points added, or 0 when refused or when the edit failed.
int automate_ramp(uint64_t writer, uint64_t list, const automation_target* t, int64_t from,
                  int64_t to, int p0, int p1, int shape, int64_t end) {
    if (!(end > from) || !(to > from) || from < 0 || !t || !list || !writer || !automate_base()) {
        zov_log("automate: refused (cf %p list %p ticks %ld..%ld/%ld)\n", (void*)writer,
                (void*)list, (long)from, (long)to, (long)end);
        return 0;
    }
    const int64_t stop = to < end ? to : end;
    const bool level_like = t->param == 7 || t->param == 518;

    uint64_t tracks[k_drum_tracks_max];
    const int ntracks = drum_tracks(tracks);
    int has_rest = 0;
    float reg_rest = 0;
    // Only the program volume looks up a stored rest value; the first track playing this program
    // that has one supplies it.
    if (t->target == 257 && t->program && t->param == 7) {
        for (int i = 0; i < ntracks && !has_rest; i++)
            if (track_program(tracks[i]) == t->program)
                has_rest = autoseq_rest(tracks[i], 7, &reg_rest);
    }

    edit_run run;
    automate_set_init(&run.remove);
    automate_set_init(&run.add);
    automate_set_init(&run.third);
    auto ins = fn<set_insert_fn>(automate_off::set_insert);

    int end_found = 0, inside_found = 0, anchor_found = 0, found = 0, removed = 0;
    float end_v = 0, inside_v = 0, anchor_v = 0;
    automate_event ev;
    for (automate_walk w = automate_walk_begin(list); automate_walk_event(w, &ev);
         automate_walk_next(w)) {
        if (!matches(ev, t)) continue;
        const int64_t tk = ev.tick;
        // A later event overwrites an earlier one, so inside_v ends as the lane's last value at or
        // before to, even if that point lies before from.
        if (tk >= end) {
            end_found = 1;
            end_v = ev.value;
        } else if (tk <= to) {
            inside_found = 1;
            inside_v = ev.value;
        }
        if (anchor_flag(ev) && tk == 0) {
            anchor_found = 1;
            anchor_v = ev.value;
        }
        // Points at or past end go too, because a new one is written at end. An anchor inside the
        // range survives unless the ramp starts at 0 and takes its place.
        if ((tk >= from && tk <= stop && (from == 0 || !anchor_flag(ev))) || tk >= end) {
            if (ins) ins(&run.remove, &ev);
            removed++;
        }
        found = 1;
    }

    float level;
    const char* source;
    // For volume and pad level the end point is preferred, then the anchor, since the live value
    // may be in the middle of an earlier ramp.
    if (level_like && end_found) level = end_v;
    else if (level_like && anchor_found) level = anchor_v;
    else if (found && has_rest) level = reg_rest;
    else level = t->start;
    source = end_found ? "end" : anchor_found ? "anchor" : has_rest && found ? "rest" : "live";
    // back is the value the lane returns to at end. after is what it held around to, so that a
    // ramp in the middle hands over to the old course.
    const float back = level_like ? level : end_found ? end_v : t->rest;
    const float after = inside_found ? inside_v : back;

    int added = 0;
    // An empty lane with a ramp that starts later gets an anchor at tick 0, which fixes the value
    // before the ramp.
    if (from >= 1 && !found) add_event(&run.add, 0, t, back, true, &added);

    // The curve's last point is at stop - 1, leaving stop free for the return value. From 0 to
    // 480, c is 479 and g is 4, with points at 0, 120, 240, 360 and 479.
    const int64_t c = stop - 1 - from;
    const int64_t g = (c + 119) / 120;
    const float h = level * (float)p0 / 100.0f, e = level * (float)p1 / 100.0f;
    for (int64_t i = 0; i <= g; i++) {
        const int64_t tick = i < g ? from + 120 * i : stop - 1;
        float v;
        // A ramp of one tick has g = 0, so it takes the end value here and avoids dividing by zero
        // below.
        if (c == 0) {
            v = e;
        } else {
            // Position along the ramp from 0 to 1. Shape 1 is exponential, shape 2 eases in and
            // out, and other shapes are straight lines.
            const float p = (float)i / (float)g;
            if (p <= 0) v = h;
            else if (p >= 1) v = e;
            else if (shape == 1 && h != e) {
                // An exponential cannot start from or reach zero, so both ends are raised to at
                // least 3.16% of the larger. From 1 to 0 the middle is about 0.178, and the exact
                // 0 still comes from the p >= 1 case.
                const float floor_v = 0.0316f * (h > e ? h : e);
                const float j = h > floor_v ? h : floor_v, k = e > floor_v ? e : floor_v;
                v = j * powf(k / j, p);
            } else if (shape == 2) v = h + (e - h) * p * p * (3 - 2 * p);
            else v = h + (e - h) * p;
        }
        add_event(&run.add, tick, t, v, false, &added);
    }
    // When the ramp reaches end, stop equals end and this point would double the next one.
    if (to < end) add_event(&run.add, stop, t, after, false, &added);
    // This end point also tells the next ramp on the lane which level to start from.
    add_event(&run.add, end, t, back, false, &added);

    char name[80];
    automate_name(name, sizeof name, level_like ? "Volume" : "Filter", 0, 0, 0, nullptr, nullptr);
    const uint64_t cmd = run_edit(writer, list, &run, name);

    int undo_set = 0;
    // The live parameter is set to the undisturbed level, not to the ramp's last value, and only
    // while the writer is known not to play.
    if (cmd && t->program && (t->param == 7 || t->param == 518) &&
        automate_direct_state(writer) == 0) {
        if (auto sp = fn<set_param_fn>(automate_off::set_param)) {
            sp(writer, t->program, (uint32_t)t->pad, t->param, level);
            undo_set = 1;
        }
    }
    if (cmd && t->target == 257 && t->program && ntracks > 0) {
        // The slot comes from the parameter number: 0x7005 - 0x6000 shifted right by 12 is slot 1.
        // Volume has no insert, so it passes 0.
        const uint64_t fx = t->param == 7 || !padmix_track_fx
                                ? 0
                                : padmix_track_fx(t->program, (int)((t->param - 0x6000) >> 12));
        const float value = t->param == 7 ? level : back;
        for (int i = 0; i < ntracks; i++)
            if (track_program(tracks[i]) == t->program)
                autoseq_note(tracks[i], t->param, fx, value);
    }
    zov_log("automate: note %#x param %d ticks %ld..%ld/%ld %d%%..%d%% level %.4f (%s) back "
            "%.4f curve %d: add %d remove %d cmd %p undo set %d\n",
            t->target, (int)t->param, (long)from, (long)stop, (long)end, p0, p1, level, source,
            back, found, added, removed, (void*)cmd, undo_set);
    return cmd ? added : 0;
}

// Collects one lane's facts in a single walk and, given a set, the events to remove. Unlike a
// ramp, the range leaves out to itself, and points at or past end are kept unless all is set.
void automate_scan_lane(uint64_t list, const automation_target* t, int64_t from, int64_t to,
                        int64_t end, int all, void* remove_set, lane_scan* scan) {
    if (!scan) return;
    *scan = lane_scan{};
    if (!list || !t) return;
    auto ins = fn<set_insert_fn>(automate_off::set_insert);
    automate_event ev;
    for (automate_walk w = automate_walk_begin(list); automate_walk_event(w, &ev);
         automate_walk_next(w)) {
        if (!matches(ev, t)) continue;
        if (ev.tick >= end) {
            scan->end_found = 1;
            scan->end_value = ev.value;
        }
        if (ev.tick == 0 && anchor_flag(ev)) {
            scan->anchor_found = 1;
            scan->anchor_value = ev.value;
        }
        if (all || (ev.tick < end && ev.tick >= from && ev.tick < to)) {
            scan->removed++;
            if (remove_set && ins) ins(remove_set, &ev);
        } else {
            // The first kept value seeds both limits. With kept at 0 they hold no measurement, so
            // callers check kept first.
            if (scan->kept == 0 || ev.value < scan->kept_min) scan->kept_min = ev.value;
            if (scan->kept == 0 || ev.value > scan->kept_max) scan->kept_max = ev.value;
            scan->kept++;
        }
    }
}

// Removes a range, or the whole lane when all is set, in which case from and to are ignored.
// Returns the number of points removed.
int automate_remove(uint64_t writer, uint64_t list, const automation_target* t, int64_t from,
                    int64_t to, int64_t end, int all) {
    if (end < 1 || !t || !list || !automate_base() || (!all && (from < 0 || to <= from)))
        return 0;
    lane_scan scan;
    // Without a writer this is a dry run. It counts the points in the asked range and does not
    // include the widening to a flat lane below.
    if (!writer) {
        automate_scan_lane(list, t, from, to, end, all, nullptr, &scan);
        return scan.removed;
    }
    edit_run run;
    automate_set_init(&run.remove);
    automate_set_init(&run.add);
    automate_set_init(&run.third);
    automate_scan_lane(list, t, from, to, end, all, &run.remove, &scan);
    // Nothing matched, so no edit is made and no empty undo step appears.
    if (scan.removed == 0) {
        free_set(&run.remove);
        return 0;
    }
    uint64_t track = 0;
    if (t->program) {
        uint64_t tracks[k_drum_tracks_max];
        const int n = drum_tracks(tracks);
        for (int i = 0; i < n && !track; i++)
            if (track_program(tracks[i]) == t->program) track = tracks[i];
    }
    // The value to leave behind: the end point, else the anchor, else the track's stored rest,
    // else the target's own.
    float rest = t->rest, known = 0;
    const char* source;
    if (scan.end_found) {
        rest = scan.end_value;
        source = "end";
    } else if (scan.anchor_found) {
        rest = scan.anchor_value;
        source = "anchor";
    } else {
        if (track && autoseq_rest(track, t->param, &known)) rest = known;
        source = track ? "rest/live" : "live";
    }
    const char* flat = "";
    const char* anchor = "";
    int whole = all;
    // If the points left over all equal the rest value, they change nothing, so the whole lane
    // goes. An anchor and an end point both at 0.8 with rest 0.8 are such a case.
    if (!all && (scan.kept == 0 || (scan.kept_min == rest && scan.kept_max == rest))) {
        // The set must be emptied first, or the second scan would insert the same events again.
        free_set(&run.remove);
        lane_scan again;
        automate_scan_lane(list, t, from, to, end, 1, &run.remove, &again);
        scan.removed = again.removed;
        flat = " (flat lane: all)";
        whole = 1;
    } else if (!all && from == 0) {
        int added = 0;
        // A removal from tick 0 takes the old anchor with it, so a new one holds the rest value
        // for the points that remain.
        add_event(&run.add, 0, t, rest, true, &added);
        anchor = " + t=0 anchor";
    }
    char name[64];
    snprintf(name, sizeof name, "Remove%sAutomation ", k_nbsp);
    const uint64_t cmd = run_edit(writer, list, &run, name);

    // Reported in the log: 1 through set_param, 2 through direct_write, 3 through the insert
    // setter, 0 for none.
    int set = 0;
    // Only an emptied lane needs the live value put back; otherwise its remaining points still
    // drive the parameter.
    if (cmd && whole && t->program) {
        if (t->param == 7) {
            if (automate_direct_state(writer) == 0) {
                if (auto sp = fn<set_param_fn>(automate_off::set_param)) {
                    sp(writer, t->program, 257, 7, rest);
                    set = 1;
                }
            } else if (auto dw = fn<direct_fn>(automate_off::direct_write)) {
                dw(t->program, 257, 7, rest);
                set = 2;
            }
        } else if (t->param >= 0x6000 && t->param <= 0x9fff && padmix_track_set) {
            // The range check above limits the slot to 0 to 3.
            padmix_track_set(t->program, (int)((t->param - 0x6000) >> 12), 12, rest);
            set = 3;
        }
    }
    zov_log("automate: remove note %#x param %#x ticks %ld..%ld/%ld%s: %d points%s%s, rest %.4f "
            "(%s), set %d, cmd %p\n",
            t->target, t->param, (long)from, (long)to, (long)end, all ? " all" : "",
            scan.removed, flat, anchor, rest, source, set, (void*)cmd);
    return cmd ? scan.removed : 0;
}
