// The Riruve screen in chop mode: its chop model, the selected pad, slice and slice index, one
// program of 16 pads whose instruments have a layer, a sample with its slices and a chop object;
// the pad bank, a command target with its undo history and play state; the host's Extract, its
// pad functions (first empty, in use, copy, set slice, mute group) acting on that program.
// On a drum-track project the program is a track's ("choptrack"): the project's command target
// is the one, its new tracks' pads are instruments these functions write, and the pads and
// tracks have insert chains the host's insert commands fill ("chopfx").
#include "host/bytes.h"
#include "host/hoststring.h"
#include "host/inserts.h"
#include "host/lines.h"
#include "host/model.h"
#include "host/objects.h"
#include "host/record.h"
#include "host/shared_stock.h"
#include "host/tracks.h"
#include "host/uithread.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

extern "C" uint64_t hs_site_extract(uint64_t screen);
extern "C" uint64_t hs_stock_ui_post(const hs_job* job);
extern "C" uint64_t hs_site_padroute_load(uint64_t app, uint64_t project, uint64_t fail);
extern "C" uint64_t hs_site_choptap(uint64_t object);
extern "C" uint64_t hs_site_chopk3(uint64_t k3, float position);

namespace {

constexpr int k_pads = 16;
// Field offsets as the host keeps them.
constexpr size_t sm_model = 0x118, sm_pad = 0x178, sm_index = 0x180, sm_slice = 0x188;
constexpr size_t holder_obj = 0x60, index_word = 0x64c, model_active = 0x53;
constexpr size_t instr_layer = 0x22e8, instr_program = 0x2310, instr_chop = 0x2458;
constexpr size_t layer_sample = 0x4a8, layer_region = 0x740, layer_slice_index = 0x418;
constexpr size_t sample_chop = 0x130, chop_slices = 0x70, slice_start = 0x78, slice_end = 0xd0;
constexpr size_t chop_mode = 0x58, program_pads = 0x2808;
constexpr uint64_t chop_vt = 0x6d8ca20, play_fn = 0x1445640;

uint8_t* g_mem;
size_t g_used, g_size;
uint8_t* g_program;
uint8_t* g_instr[k_pads];
uint8_t* g_layer[k_pads];
uint8_t* g_play;
uint8_t* g_bank;
int g_src = -1;
int g_in_use[k_pads];
float g_mute[k_pads];
uint8_t* g_slices[128];
int g_nslices;
// The drum programs of the drum-track project the chop program shares (its track's first, then
// each one the project makes): their pads are instruments with layers, with their own in-use.
constexpr int k_joined = 16;
struct joined_program {
    uint64_t program;
    uint32_t in_use;
    float mute[32];
};
joined_program g_joined[k_joined];
int g_njoined;

uint8_t* take(size_t n) {
    if (!g_mem) {
        g_size = 4u << 20;
        void* m = mmap(nullptr, g_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return nullptr;
        g_mem = static_cast<uint8_t*>(m);
    }
    const size_t need = (n + 63) & ~size_t{63};
    if (g_used + need > g_size) return nullptr;
    uint8_t* p = g_mem + g_used;
    g_used += need;
    return p;
}
uint64_t u(const void* p) { return reinterpret_cast<uint64_t>(p); }

int pad_of_region(uint64_t region) {
    for (int p = 0; p < k_pads; p++)
        if (g_layer[p] && u(g_layer[p]) + layer_region == region) return p;
    return -1;
}
int slice_no(uint64_t slice) {
    for (int i = 0; i < g_nslices; i++)
        if (u(g_slices[i]) == slice) return i;
    return -1;
}

joined_program* joined(uint64_t program) {
    for (int i = 0; i < g_njoined; i++)
        if (g_joined[i].program == program) return &g_joined[i];
    return nullptr;
}
// A joined program's pads: the list and its count.
int joined_pads(uint64_t program, const uint64_t** list) {
    const uint64_t b = get(program + program_pads), e = get(program + program_pads + 8);
    *list = reinterpret_cast<const uint64_t*>(b);
    return b && e > b ? (int)((e - b) / 8) : 0;
}
// The track that plays this program, by its name; "chop" for the chop program alone.
const char* program_name(uint64_t program) {
    for (int i = 0; i < tracks_count(); i++)
        if (get(tracks_at(i) + 3000) == program) return tracks_name(tracks_at(i));
    return program == u(g_program) ? "chop" : "?";
}
// The pad of a joined program whose layer has this region (-1 when none).
int joined_pad_of_region(uint64_t region, uint64_t* program) {
    for (int k = 0; k < g_njoined; k++) {
        const uint64_t* list;
        const int n = joined_pads(g_joined[k].program, &list);
        for (int p = 0; p < n; p++)
            if (get(list[p] + instr_layer) + layer_region == region) {
                *program = g_joined[k].program;
                return p;
            }
    }
    return -1;
}
int joined_pad_of_chop(uint64_t chop, uint64_t* program) {
    for (int k = 0; k < g_njoined; k++) {
        const uint64_t* list;
        const int n = joined_pads(g_joined[k].program, &list);
        for (int p = 0; p < n; p++)
            if (get(list[p] + instr_chop) == chop) {
                *program = g_joined[k].program;
                return p;
            }
    }
    return -1;
}

// Insert chains of the pads (+0x910) and of the drum programs (+2440), four slots each; an
// effect answers its descriptor (name and uid), count, get and set through its vtable.
constexpr size_t instr_chain = 0x910, program_chain = 2440;
struct fx_effect {
    uint64_t vt;
    uint32_t uid;
    float params[4];
};
struct fx_record {
    uint64_t words[64];
};
fx_record fx_descriptor(uint64_t effect) {
    fx_record r{};
    const fx_effect* e = reinterpret_cast<const fx_effect*>(effect);
    // The name is the host's string: the caller releases it.
    r.words[0] = u(strdup("Chop FX"));
    memcpy(reinterpret_cast<uint8_t*>(&r) + 72, &e->uid, 4);
    return r;
}
int fx_count(uint64_t) { return 4; }
float fx_get(uint64_t effect, int i) {
    return i >= 0 && i < 4 ? reinterpret_cast<fx_effect*>(effect)->params[i] : -1.0f;
}
void fx_set(uint64_t effect, int i, float v) {
    if (i >= 0 && i < 4) reinterpret_cast<fx_effect*>(effect)->params[i] = v;
}
uint64_t g_fx_vt[48];
uint32_t g_plugin_uids[8];
int g_nplugins;

// A chain the chop area laid: in its own memory (the host's other chains answer elsewhere).
insert_chain* fx_chain_of(uint64_t chain) {
    return g_mem && chain >= u(g_mem) && chain < u(g_mem) + g_size ? inserts_find(chain) : nullptr;
}
insert_chain* new_chain() {
    insert_chain* c = reinterpret_cast<insert_chain*>(take(sizeof(insert_chain)));
    if (c) inserts_init(c, 4);
    return c;
}
uint64_t new_effect(uint32_t uid, float level) {
    fx_effect* e = reinterpret_cast<fx_effect*>(take(sizeof(fx_effect)));
    if (!e) return 0;
    g_fx_vt[48 / 8] = u(reinterpret_cast<void*>(&fx_descriptor));
    g_fx_vt[96 / 8] = u(reinterpret_cast<void*>(&fx_count));
    g_fx_vt[128 / 8] = u(reinterpret_cast<void*>(&fx_get));
    g_fx_vt[320 / 8] = u(reinterpret_cast<void*>(&fx_set));
    e->vt = u(g_fx_vt);
    e->uid = uid;
    for (float& p : e->params) p = level;
    return u(e);
}
// The slots of a chain as a text: "uid,uid,-,-".
void chain_text(uint64_t chain, char* out, size_t size) {
    const insert_chain* c = fx_chain_of(chain);
    size_t at = 0;
    out[0] = 0;
    for (int s = 0; c && s < (int)c->count && at < size; s++) {
        const fx_effect* e = reinterpret_cast<const fx_effect*>(c->fx[s]);
        at += (size_t)snprintf(out + at, size - at, e ? "%s%x" : "%s-", s ? "," : "",
                               e ? e->uid : 0);
    }
}

// The program and its pads, once.
bool lay_program() {
    if (g_program) return true;
    g_program = take(0x2900);
    uint8_t* list = take(8 * k_pads);
    if (!g_program || !list) return false;
    put(g_program, program_pads, u(list));
    put(g_program, program_pads + 8, u(list) + 8 * k_pads);
    for (int p = 0; p < k_pads; p++) {
        g_instr[p] = take(0x2500);
        g_layer[p] = take(0x900);
        uint8_t* chop = take(0x80);
        if (!g_instr[p] || !g_layer[p] || !chop) return false;
        put(chop, 0, hs_base() + chop_vt);
        put32(chop, chop_mode, 1);
        put(g_instr[p], instr_chop, u(chop));
        put(g_instr[p], instr_layer, u(g_layer[p]));
        put(g_instr[p], instr_program, u(g_program));
        put(list, 8 * p, u(g_instr[p]));
    }
    // The command target: undo history at +0x60 (the host's command manager, so a group is an
    // entry of its history), play state through +0x50, +0x768, +0x148.
    // With a drum-track project loaded its command target is the one: the play state then
    // reaches it through the Sequencer at +0x50.
    uint8_t* setter = objects_setter();
    uint8_t* target = tracks_target() ? reinterpret_cast<uint8_t*>(tracks_target()) : take(0x80);
    uint8_t* history = reinterpret_cast<uint8_t*>(model_manager());
    uint8_t* a = take(0x800);
    uint8_t* b = take(0x200);
    g_play = take(0x200);
    uint8_t* vt = take(0x40);
    if (!setter || !target || !history || !a || !b || !g_play || !vt) return false;
    if (tracks_target()) {
        a = reinterpret_cast<uint8_t*>(get(u(target) + 0x50));
        if (!a) return false;
    } else {
        put(setter, 32, u(target));
        put(target, 0x60, u(history));
        put(target, 0x50, u(a));
    }
    put(a, 0x768, u(b));
    put(b, 0x148, u(g_play));
    put(g_play, 0, u(vt));
    put(vt, 0x18, hs_base() + play_fn);
    g_bank = take(0x160);
    return g_bank && objects_padbank();
}

// chop N SRC [SEL]: chop mode on the Riruve screen, pad SRC (0-15) playing N slices, SEL selected.
int chop_line(char* line, int) {
    int n = 0, src = 0, sel = 0;
    if (sscanf(line, "chop %d %d %d", &n, &src, &sel) < 2 || n < 1 || n > 128 || src < 0 ||
        src >= k_pads || sel < 0 || sel >= n || !lay_program())
        return -1;
    uint8_t* s = objects_riruve_screen();
    uint8_t* model = take(0x60);
    uint8_t* ph = take(0x70);
    uint8_t* ih = take(0x660);
    uint8_t* sh = take(0x70);
    uint8_t* sample = take(0x200);
    uint8_t* data = take(0x100);
    uint8_t* arr = take(8 * (size_t)n);
    if (!s || !model || !ph || !ih || !sh || !sample || !data || !arr) return -1;
    g_nslices = n;
    for (int i = 0; i < n; i++) {
        g_slices[i] = take(0xe0);
        if (!g_slices[i]) return -1;
        put(g_slices[i], slice_start, 48000ull * i);
        put(g_slices[i], slice_end, 48000ull * i + 47999);
        put(arr, 8 * (size_t)i, u(g_slices[i]));
    }
    put(g_layer[src], layer_sample, u(sample));
    put(sample, sample_chop, u(data));
    put(data, chop_slices, u(arr));
    put(data, chop_slices + 8, u(arr) + 8ull * n);
    g_in_use[src] = 1;
    g_src = src;
    model[model_active] = 1;
    put(s, sm_model, u(model));
    put(ph, holder_obj, u(g_instr[src]));
    put(s, sm_pad, u(ph));
    put32(ih, index_word, (uint32_t)sel);
    put(s, sm_index, u(ih));
    put(sh, holder_obj, u(g_slices[sel]));
    put(s, sm_slice, u(sh));
    objects_set_shown(s, true);
    put(objects_padbank(), 0x140, u(g_bank)); // pad bank A
    hs_record("chop mode pad=%d slices=%d selected=%d", src, n, sel);
    return 0;
}
HS_LINE("chop", chop_line);

// The pads of a drum program the project made: instruments with a layer and a chop object.
void lay_pads(uint64_t program) {
    if (g_njoined >= k_joined || joined(program)) return;
    const uint64_t* list;
    const int n = joined_pads(program, &list);
    for (int p = 0; p < n; p++) {
        uint8_t* instr = reinterpret_cast<uint8_t*>(list[p]);
        uint8_t* layer = take(0x900);
        uint8_t* chop = take(0x80);
        if (!layer || !chop) return;
        put(chop, 0, hs_base() + chop_vt);
        put32(chop, chop_mode, 1);
        put(instr, instr_chop, u(chop));
        put(instr, instr_layer, u(layer));
        put(instr, instr_program, program);
        put(instr, instr_chain, u(new_chain()));
    }
    put(reinterpret_cast<uint8_t*>(program), program_chain, u(new_chain()));
    g_joined[g_njoined++] = {program, 0, {}};
}

// choptrack N: drum track N of the drum-track project plays the chop program; each program the
// project makes from then on gets pads the chop area can write.
int track_line(char* line, int) {
    int n = 0;
    if (sscanf(line, "choptrack %d", &n) != 1 || !tracks_project() || !lay_program()) return -1;
    const uint64_t t = tracks_at(n - 1);
    if (!t) return -1;
    memcpy(g_program + 3528, reinterpret_cast<void*>(get(t + 3000) + 3528), 16); // its name
    tracks_lay_track(reinterpret_cast<uint8_t*>(t), g_program);
    g_joined[g_njoined++] = {u(g_program), 0, {}};
    hs_record("chop track %d \"%s\" plays the chop program", n, tracks_name(t));
    return 0;
}
HS_LINE("choptrack", track_line);

// chopfx PAD UID...: pad PAD of the chop program has these insert effects in its slots; the
// host's plug-in list knows them, and the project's command target is the one its insert
// commands check (its vtable, +112 leading to the track list). After choptrack.
int fx_line(char* line, int) {
    char* save = nullptr;
    strtok_r(line, " ", &save);
    const char* pad = strtok_r(nullptr, " ", &save);
    const int p = pad ? atoi(pad) : -1;
    uint8_t* target = reinterpret_cast<uint8_t*>(tracks_target());
    if (p < 0 || p >= k_pads || !g_njoined || !target) return -1;
    insert_chain* c = new_chain();
    if (!c) return -1;
    int s = 0;
    for (const char* t = strtok_r(nullptr, " ", &save); t && s < 4; t = strtok_r(nullptr, " ", &save)) {
        const uint32_t uid = (uint32_t)strtoul(t, nullptr, 16);
        inserts_put(c, s, new_effect(uid, 0.25f * (float)(s + 1)));
        s++;
        if (g_nplugins < 8) g_plugin_uids[g_nplugins++] = uid;
    }
    put(g_instr[p], instr_chain, u(c));
    uint8_t* x = take(0xa0);
    if (!x) return -1;
    inserts_plugins(g_plugin_uids, g_nplugins);
    put(target, 0, hs_base() + 0x6d95318);
    put(x, 152, get(tracks_project() + 4744));
    put(target, 112, u(x));
    char text[64];
    chain_text(u(c), text, sizeof text);
    hs_record("chop fx pad=%d slots=%s", p, text);
    return 0;
}
HS_LINE("chopfx", fx_line);

// chopfxdump: the insert slots of every pad of the drum tracks the chop area writes, and of
// their programs.
int fxdump_line(char*, int) {
    for (int k = 0; k < g_njoined; k++) {
        const uint64_t program = g_joined[k].program;
        const uint64_t* list;
        const int n = joined_pads(program, &list);
        char text[64];
        chain_text(get(program + program_chain), text, sizeof text);
        hs_record("chop fx \"%s\" track slots=%s", program_name(program), text);
        for (int p = 0; p < n && p < k_pads; p++) {
            chain_text(get(list[p] + instr_chain), text, sizeof text);
            if (text[0]) hs_record("chop fx \"%s\" pad=%d slots=%s", program_name(program), p, text);
        }
    }
    return 0;
}
HS_LINE("chopfxdump", fxdump_line);

// chopused PAD [GROUP]: a pad of the program in use, with its mute group.
int used_line(char* line, int) {
    int p = -1, grp = 0;
    if (sscanf(line, "chopused %d %d", &p, &grp) < 1 || p < 0 || p >= k_pads || !lay_program())
        return -1;
    g_in_use[p] = 1;
    g_mute[p] = (float)grp / 32.0f;
    return 0;
}
HS_LINE("chopused", used_line);

// chopbank N|off: the pad bank shown (0-7 A-H), or no bank object at all.
int bank_line(char* line, int) {
    char arg[16] = {};
    if (sscanf(line, "chopbank %15s", arg) != 1 || !lay_program()) return -1;
    if (!strcmp(arg, "off")) {
        put(objects_padbank(), 0x140, 0);
        return 0;
    }
    put(objects_padbank(), 0x140, u(g_bank));
    put32(g_bank, 0x158, (uint32_t)atoi(arg));
    return 0;
}
HS_LINE("chopbank", bank_line);

// chopindex N: the selected slice index the screen shows (129: the pad plays one chop).
int index_line(char* line, int) {
    int n = 0;
    uint8_t* s = objects_riruve_screen();
    uint64_t holder = 0;
    if (sscanf(line, "chopindex %d", &n) != 1 || !s) return -1;
    memcpy(&holder, s + sm_index, 8);
    if (!holder) return -1;
    put32(reinterpret_cast<uint8_t*>(holder), index_word, (uint32_t)n);
    return 0;
}
HS_LINE("chopindex", index_line);

// chopplay 0|1: the sequence stops or plays.
int play_line(char* line, int) {
    int on = 0;
    if (sscanf(line, "chopplay %d", &on) != 1 || !lay_program()) return -1;
    g_play[0x1f0] = on ? 1 : 0;
    return 0;
}
HS_LINE("chopplay", play_line);

// extract: the host's Extract pressed on the Riruve screen, run on its UI thread.
void extract_job(void*) {
    hs_record("extract pressed");
    hs_site_extract(u(objects_riruve_screen()));
}
int extract_line(char*, int) {
    static const hs_job job{{0, 0}, nullptr, extract_job};
    return hs_stock_ui_post(&job) == 0 ? 0 : -1;
}
HS_LINE("extract", extract_line);

// chopselect: the command context names the chop pad as the selected pad of the program.
int select_line(char*, int) {
    uint8_t* setter = objects_setter();
    uint8_t* ctx = take(0x600);
    if (!setter || !ctx || !lay_program() || g_src < 0) return -1;
    put(ctx, 0xb8, u(g_program));
    put32(ctx, 0x5f8, (uint32_t)g_src);
    put(setter, 24, u(ctx));
    return 0;
}
HS_LINE("chopselect", select_line);

// choptracks: a project whose one drum track plays the program, handed over by the host's load.
int tracks_line(char*, int) {
    uint8_t* app = take(0x200);
    uint8_t* project = take(0x1300);
    uint8_t* list = take(0x100);
    uint8_t* slots = take(16);
    uint8_t* track = take(0xc00);
    if (!app || !project || !list || !slots || !track || !lay_program()) return -1;
    tracks_lay_program(g_program);
    put(track, 3000, u(g_program));
    put(slots, 0, u(track));
    put(list, 224, u(slots));
    put(list, 232, u(slots) + 8);
    put(project, 4744, u(list));
    put(app, 144, u(project));
    hs_site_padroute_load(u(app), 0, 0);
    hs_record("chop tracks: 1 drum track");
    return 0;
}
HS_LINE("choptracks", tracks_line);

// choptap: the host adds a slice by tapping on the chop pad (a new slice at the array's end).
int tap_line(char*, int) {
    uint8_t* o = take(0x40);
    if (!o || g_src < 0) return -1;
    put(o, 16, 1);
    uint64_t sample = 0;
    memcpy(&sample, g_layer[g_src] + layer_sample, 8);
    put(o, 32, sample);
    hs_site_choptap(u(o));
    hs_record("chop tap");
    return 0;
}
HS_LINE("choptap", tap_line);

// chopk3 TYPE POS: K3 turned to POS while the chop type is TYPE (0 Manual).
int k3_line(char* line, int) {
    int type = 0;
    float pos = 0;
    uint8_t* k3 = take(0x80);
    uint8_t* settings = take(0xa0);
    if (sscanf(line, "chopk3 %d %f", &type, &pos) != 2 || !k3 || !settings) return -1;
    put32(settings, 0x9c, (uint32_t)type);
    put(k3, 0x58, u(settings));
    const uint64_t r = hs_site_chopk3(u(k3), pos);
    hs_record("chop k3 type=%d pos=%g result=%lu", type, (double)pos, (unsigned long)r);
    return 0;
}
HS_LINE("chopk3", k3_line);

// chopexit: the chop mode ends.
int exit_line(char*, int) {
    uint8_t* s = objects_riruve_screen();
    uint64_t model = 0;
    if (!s) return -1;
    memcpy(&model, s + sm_model, 8);
    if (!model) return -1;
    __atomic_store_n(reinterpret_cast<uint8_t*>(model) + model_active, 0, __ATOMIC_RELEASE);
    hs_record("chop mode off");
    return 0;
}
HS_LINE("chopexit", exit_line);

} // namespace

extern "C" uint64_t hs_stock_chopk3(uint64_t, float position) {
    hs_record("stock chopk3 position=%g thread=%s", (double)position,
              ui_thread_is_current() ? "ui" : "other");
    return 0;
}

extern "C" uint64_t hs_stock_extract(uint64_t screen) {
    hs_record("stock extract screen=%d", screen == u(objects_riruve_screen()));
    return 0;
}

void tracks_program_made(uint64_t program) {
    if (g_njoined) lay_pads(program);
}

extern "C" int32_t hs_stock_extract_first_empty(uint64_t program) {
    for (int p = 0; p < k_pads && program == u(g_program); p++)
        if (!g_in_use[p]) return p;
    return 128;
}

extern "C" uint32_t hs_stock_pad_test(uint64_t program, uint32_t pad) {
    const joined_program* j = program != u(g_program) ? joined(program) : nullptr;
    if (j) return pad < 32 ? (j->in_use >> pad) & 1 : 0;
    if (program != u(g_program) && tracks_program_no(program)) return tracks_pad_sample(program, pad);
    return program == u(g_program) && pad < (uint32_t)k_pads ? (uint32_t)g_in_use[pad] : 0;
}

int sampling_pad_param_get(uint64_t program, uint32_t pad, uint32_t id, float* value) {
    const joined_program* j = g_program && program != u(g_program) ? joined(program) : nullptr;
    if (j) {
        *value = pad < 32 && id == 1097 ? j->mute[pad] : 0.0f;
        return 1;
    }
    if (!g_program || program != u(g_program)) return 0;
    *value = pad < (uint32_t)k_pads && id == 1097 ? g_mute[pad] : 0.0f;
    return 1;
}

extern "C" uint64_t hs_stock_copy_pad(uint64_t, uint64_t from, uint64_t to, uint32_t a,
                                      uint32_t b) {
    hs_record("stock copy_pad pad=%u->%u same=%d thread=%s", a, b, from == to && to == u(g_program),
              ui_thread_is_current() ? "ui" : "other");
    if (tracks_program_no(from) && tracks_program_no(to)) tracks_pad_copied(from, to, a, b);
    if (to == u(g_program) && from == to && a < (uint32_t)k_pads && b < (uint32_t)k_pads) {
        g_in_use[b] = 1;
        g_mute[b] = g_mute[a];
    }
    joined_program* j = from == u(g_program) && to != from ? joined(to) : nullptr;
    const uint64_t* list;
    const int n = j ? joined_pads(to, &list) : 0;
    if (j && a < (uint32_t)k_pads && b < (uint32_t)n) {
        // The copy plays the source's sample: its layer leads to the same chop data.
        put(reinterpret_cast<uint8_t*>(get(list[b] + instr_layer)), layer_sample,
            get(u(g_layer[a]) + layer_sample));
        j->in_use |= 1u << b;
        j->mute[b] = g_mute[a];
        const insert_chain* from_chain = fx_chain_of(get(u(g_instr[a]) + instr_chain));
        insert_chain* to_chain = fx_chain_of(get(list[b] + instr_chain));
        for (int s = 0; from_chain && to_chain && s < 8; s++) {
            const fx_effect* e = reinterpret_cast<const fx_effect*>(from_chain->fx[s]);
            inserts_put(to_chain, s, e ? new_effect(e->uid, e->params[0]) : 0);
        }
        hs_record("stock copy_pad to=\"%s\" pad=%u->%u", program_name(to), a, b);
    }
    return 0;
}

// The host's parameter setter on a pad (or 257 the program): the id and value recorded, a mute
// group kept for the chop program and the programs of its project.
void sampling_set_param(uint64_t target, uint64_t program, uint32_t pad, uint32_t id, float value) {
    hs_record("stock set_param 0x%lx 0x%lx 0x%x id=%u value=%g to=\"%s\"", (unsigned long)target,
              (unsigned long)program, pad, id, (double)value, program_name(program));
    joined_program* j = program != u(g_program) ? joined(program) : nullptr;
    if (id == 1097 && pad < 32 && j) j->mute[pad] = value;
    if (id == 1097 && pad < (uint32_t)k_pads && program == u(g_program)) g_mute[pad] = value;
    if (!j) return;
    const uint64_t* list;
    const int n = joined_pads(program, &list);
    insert_chain* pc = id >= 1105 && id < 1113 && pad < (uint32_t)n && value == 0.0f
                       ? fx_chain_of(get(list[pad] + instr_chain))
                       : nullptr;
    if (pc) inserts_put(pc, (int)(id - 1105), 0); // the pad's insert slot emptied
    insert_chain* tc = pad == 257 ? fx_chain_of(get(program + program_chain)) : nullptr;
    const int which = (int)value;
    if (tc && id >= 320 && id < 324 && which >= 1 && which <= g_nplugins)
        inserts_put(tc, (int)(id - 320), new_effect(g_plugin_uids[which - 1], 0.0f)); // the host's effect load
    if (tc && id == 324) tc->flags = value != 0.0f ? 1u : 0u;
    if (tc && id >= 0x6000 && id < 0x6000 + 4 * 4096) {
        const uint64_t e = tc->fx[(id - 0x6000) / 4096];
        if (e) fx_set(e, (int)((id - 0x6000) % 4096), value);
    }
}

// The host's insert chain calls on the chop area's chains (answered without a record line).
int sampling_knobfx_getfx(uint64_t chain, uint64_t slot, uint64_t* fx) {
    const insert_chain* ch = fx_chain_of(chain);
    if (!ch) return 0;
    *fx = inserts_fx(ch, slot);
    return 1;
}
int sampling_knobfx_geten(uint64_t chain, uint64_t slot, uint64_t* on) {
    const insert_chain* ch = fx_chain_of(chain);
    if (!ch) return 0;
    *on = inserts_on(ch, slot);
    return 1;
}

extern "C" uint64_t hs_stock_extract_set_slice(uint64_t, uint64_t region, uint64_t slice,
                                               const host_string* name, const host_string*) {
    int p = pad_of_region(region);
    uint64_t program = u(g_program);
    if (p < 0) p = joined_pad_of_region(region, &program);
    if (program == u(g_program) || p < 0)
        hs_record("stock set_slice pad=%d slice=%d name=%s", p, slice_no(slice),
                  name && name->text ? name->text : "");
    else
        hs_record("stock set_slice to=\"%s\" pad=%d slice=%d name=%s", program_name(program), p,
                  slice_no(slice), name && name->text ? name->text : "");
    if (p >= 0) put32(reinterpret_cast<uint8_t*>(region - layer_region), layer_slice_index, 129);
    return 0;
}

extern "C" uint64_t hs_stock_chopsetmode(uint64_t chop, uint64_t mode) {
    int pad = -1;
    for (int p = 0; p < k_pads && g_instr[p]; p++) {
        uint64_t c;
        memcpy(&c, g_instr[p] + instr_chop, 8);
        if (c == chop) pad = p;
    }
    uint64_t program = u(g_program);
    if (pad < 0 && chop) pad = joined_pad_of_chop(chop, &program);
    if (chop) put32(reinterpret_cast<uint8_t*>(chop), chop_mode, (uint32_t)mode);
    if (program == u(g_program))
        hs_record("stock chopsetmode pad=%d mode=%u", pad, (unsigned)mode);
    else
        hs_record("stock chopsetmode to=\"%s\" pad=%d mode=%u", program_name(program), pad,
                  (unsigned)mode);
    return 0;
}
