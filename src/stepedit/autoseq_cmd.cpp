// The rest registry's debug words ("autoseq ..." lines of the command channel).
#include "stepedit/autoseq.h"

#include "core/log.h"
#include "core/padroute.h"
#include "core/peek.h"
#include "stepedit/automate_list.h"
#include "core/context.h"
#include "padmix/insert.h"

#include <cstdio>
#include <cstring>


namespace {

// The words are negative because the values 0 to 3 are taken: flt posts its insert slot number as
// the word itself.
constexpr int k_scan = -3, k_ends = -5, k_addlp = -2, k_vol = -1;

// One word and one value wait here for job, not a queue: a second post before job has read them
// replaces the first.
std::atomic<int> g_word{0};
std::atomic<float> g_value{0};
ui_once g_once;

using set_param_fn = void (*)(uint64_t writer, uint64_t program, uint32_t target, uint32_t param,
                              float value);

void job(void*) {
    ui_once_begin(g_once);
    const int word = g_word.load();
    const float value = g_value.load();
    // scan and ends leave before the lookups below, so they work with no writer and no drum track.
    if (word == k_scan) {
        autoseq_loaded();
        return;
    }
    if (word == k_ends) {
        autoseq_end_points(0);
        return;
    }
    const uint64_t ctl = context_stepedit_object();
    const uint64_t writer = ctl ? zov_peek_ptr(ctl + 576) : 0;
    uint64_t tracks[k_drum_tracks_max];
    const int n = padroute_drum_tracks(tracks);
    // Only the first drum track's program is used, and with no track it stays 0, which ends in the
    // log line below.
    const uint64_t program = n > 0 ? zov_peek_ptr(tracks[0] + 3000) : 0;
    if (!writer || !program) {
        zov_log("autoseq: vol: no writer (open Step Edit) / track\n");
        return;
    }
    if (word == k_addlp) {
        const int slot = padmix_track_add(program, 45, -1);
        const int on = padmix_track_inserts_on ? padmix_track_inserts_on(program) : 0;
        const float f = padmix_track_get ? padmix_track_get(program, slot, 12) : -1.0f;
        zov_log("autoseq: addlp: slot %d, inserts_on %d, Frequency %.4f\n", slot, on, f);
    } else if (word == k_vol) {
        const uint64_t base = autoseq_base();
        if (base)
            reinterpret_cast<set_param_fn>(base + autoseq_off::set_param)(writer, program, 257, 7,
                                                                         value);
        zov_log("autoseq: vol: T01 set %.4f\n", value);
    } else if (word >= 0 && word <= 3) {
        if (padmix_track_set) padmix_track_set(program, word, 12, value);
        zov_log("autoseq: flt: T01 slot %d set %.4f\n", word, value);
    }
}

// Both values are stored before the job is posted, so that job finds them in place when it runs.
void post(int word, float value) {
    g_word.store(word);
    g_value.store(value);
    automate_post_all(g_once, job);
}

// Fields are loaded one by one with no version check, so an odd ver marks a line printed in the
// middle of a write. A null T is a free slot below the count.
void dump() {
    const rest_registry* r = autoseq_registry();
    const int used = r->count.load();
    autoseq_counters_line(used);
    for (int i = 0; i < used && i < k_rest_slots; i++) {
        const rest_entry& e = r->slot[i];
        zov_log("autoseq: [%d] T %p param %#x rest %.4f curve %d fx %p ver %u\n", i,
                (void*)e.track.load(), e.param.load(), e.rest.load(), e.curve_here.load(),
                (void*)e.fx.load(), e.version.load());
    }
}

} // namespace

int autoseq_cmd(const char* line) {
    // A return of 0 means the line was not taken. The character after the word is checked too:
    // "autoseqx" is refused, while a bare "autoseq" ends there and passes.
    if (!line || !autoseq_is_debug() || strncmp(line, "autoseq", 7) != 0 ||
        (line[7] && line[7] != ' ' && line[7] != '\t' && line[7] != '\n' && line[7] != '\r'))
        return 0;
    char sub[16] = "";
    float a = 0, b = 0;
    // n counts the fields read: "flt 2 0.5" gives 3 and "vol 0.7" gives 2. A line that fails its
    // checks falls through to dump, as "flt 1.5 0.2" does because 1.5 is not a whole slot.
    const int n = sscanf(line + 7, "%15s %f %f", sub, &a, &b);
    if (n >= 1 && strcmp(sub, "addlp") == 0) post(k_addlp, 0);
    else if (n >= 1 && strcmp(sub, "scan") == 0) post(k_scan, 0);
    else if (n >= 1 && strcmp(sub, "ends") == 0) post(k_ends, 0);
    else if (n == 3 && strcmp(sub, "flt") == 0 && a >= 0 && a <= 3 && a == (float)(int)a &&
             b >= 0 && b <= 1)
        post((int)a, b);
    else if (n >= 2 && strcmp(sub, "vol") == 0 && a >= 0 && a <= 1) post(k_vol, a);
    else dump();
    return 1;
}
