/*
 * Builds one fake host for the whole test binary and records what the EQ modules ask of it.
 * make_world hooks the fake functions to the host's offsets, lays out the objects in zeroed
 * memory, then lets the finder and eq_init run on them; world() does this on first use. The fakes
 * append to global recorders, which world_reset empties while it restores the default parameters.
 * Posted UI jobs wait in a queue until run_jobs, so a test decides when they take effect.
 */
#include "eqfix.h"
#include "core/context.h"
#include "core/hostcall.h"
#include "core/uijob.h"
#include "screen/settings.h"
#include <cstring>
#include <sys/mman.h>

std::vector<set_call> g_sets;
std::vector<std::string> g_undo_names;
int g_undo_ends = 0;
std::vector<std::pair<uint64_t, int>> g_erase_dialogs;
// 1000 entries of 16 bytes, with the text pointer at byte 8 of each; fake_lookup steps by the same
// size.
uint8_t g_table_entries[1000][16];
std::vector<std::string> g_erase_titles;

const char* table_name(int id) {
    const char* t = nullptr;
    if (id < 0 || id >= 1000) return nullptr;
    // Copied bytewise because a byte array promises no alignment for a pointer.
    memcpy(&t, g_table_entries[id] + 8, 8);
    return t;
}
float (*g_render_signal)(long, int) = nullptr;
// Runs on across render calls, so a generator gives one continuous signal over many blocks.
long g_render_frame = 0;
int g_render_calls = 0;

namespace {
std::vector<ui_job> g_jobs;
char g_strpool[64][64];
int g_strnext = 0;

// Hands out zeroed pieces of 4 MiB mappings and never gives them back, so addresses stored in the
// fake objects stay valid for the whole run. One request has to fit in a mapping.
uint64_t arena_take(size_t bytes) {
    static uint64_t next = 0, end = 0;
    if (next + bytes > end) {
        void* p = mmap(nullptr, 1 << 22, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        next = (uint64_t)p;
        end = next + (1 << 22);
    }
    // Rounds up to a multiple of 16: 0x1009 becomes 0x1010.
    next = (next + 15) & ~15ull;
    uint64_t at = next;
    next += bytes;
    memset(reinterpret_cast<void*>(at), 0, bytes);
    return at;
}
void put64(uint64_t at, uint64_t v) { memcpy(reinterpret_cast<void*>(at), &v, 8); }
void put32(uint64_t at, uint32_t v) { memcpy(reinterpret_cast<void*>(at), &v, 4); }

void fake_ui_post(const ui_job* job) {
    ui_job copy{};
    // The manager copies the job's data; the two function pointers are set by hand after it. The
    // copy is needed because the job runs later, when the poster's own may be gone.
    job->manager(&copy, job, 2);
    copy.manager = job->manager;
    copy.invoker = job->invoker;
    g_jobs.push_back(copy);
}
void fake_set(uint64_t setter, uint32_t id, float value) {
    g_sets.push_back({setter, (int)id, value});
}
host_undo_scope fake_undo_begin(uint64_t history, const host_string* name, const host_string*) {
    // A std::string cannot be built from a null pointer, so a null name is recorded as empty.
    g_undo_names.push_back(name->text ? name->text : "");
    host_undo_scope s{};
    s.words[0] = history;
    return s;
}
void fake_undo_end(host_undo_scope*) { g_undo_ends++; }
uint64_t fake_assign(host_string* dst, const char* text) {
    // The pool is a ring: the 65th text overwrites the first, and longer texts are cut to 63
    // characters.
    char* s = g_strpool[g_strnext++ % 64];
    snprintf(s, 64, "%s", text);
    dst->text = s;
    return 0;
}
void fake_release(void*) {}
// The host's dialog builds its title through the redirected assign.
void fake_erase_dialog(uint64_t part, uint32_t id) {
    g_erase_dialogs.push_back({part, (int)id});
    host_string s{};
    eq_eunknown_hook(&s, "Unknown", 0, 0, 0, 0, 0, 0);
    g_erase_titles.push_back(s.text);
}
uint64_t fake_table(uint64_t) { return (uint64_t)g_table_entries; }
uint64_t fake_lookup(uint64_t table, uint32_t id) {
    return id < 1000 ? table + 16ull * id : 0;
}
uint64_t fake_render(uint64_t, float* buf, uint64_t frames, uint64_t channels_hint, uint64_t,
                     uint64_t, uint64_t, uint64_t) {
    g_render_calls++;
    const int n = (int)frames;
    // A hint of 1 means mono; other values give two interleaved channels.
    const int ch = channels_hint == 1 ? 1 : 2;
    for (int k = 0; k < n; k++)
        for (int c = 0; c < ch; c++)
            buf[k * ch + c] = g_render_signal ? g_render_signal(g_render_frame + k, c) : 0.0f;
    g_render_frame += n;
    return 0;
}

void make_world(eq_world& w) {
    fake_host h = fakehost_create();
    w.base = h.base;
    const uint64_t b = h.base;
    fakehost_fn(h, eq_off::ui_post, &fake_ui_post);
    fakehost_fn(h, eq_off::set_param, &fake_set);
    fakehost_fn(h, eq_off::undo_begin, &fake_undo_begin);
    fakehost_fn(h, eq_off::undo_end, &fake_undo_end);
    fakehost_fn(h, eq_off::string_assign, &fake_assign);
    fakehost_fn(h, eq_off::release, &fake_release);
    fakehost_fn(h, eq_off::erase_dialog, &fake_erase_dialog);
    fakehost_fn(h, eq_off::eraser_table, &fake_table);
    fakehost_fn(h, eq_off::table_lookup, &fake_lookup);
    fakehost_fn(h, eq_off::voice_render, &fake_render);
    fakehost_bl(h, eq_off::site_eunknown, eq_off::string_assign);
    for (uint64_t s : {eq_off::site_stereo_a, eq_off::site_stereo_b, eq_off::site_mono_a,
                       eq_off::site_mono_b})
        fakehost_bl(h, s, eq_off::voice_render);
    // From here on a plain store into the image faults unless the page is made writable again.
    mprotect(reinterpret_cast<void*>(h.base), h.size, PROT_READ | PROT_EXEC);
    context_test_max_mapping(64ull << 20);
    context_test_reset(b);

    // Program context, program and the pads' instruments.
    w.context = arena_take(0x600);
    w.program = arena_take(0x2820);
    // Context, program, pad list, instrument and parameter block hang together by pointers, each
    // stored at the offset the modules read.
    put64(w.context + eq_off::context_program, w.program);
    const uint64_t vec = arena_take(8 * 4);
    for (int i = 0; i < 4; i++) {
        w.instr[i] = arena_take(0x2400);
        w.params[i] = arena_take(0x3000);
        put64(w.instr[i] + eq_off::params, w.params[i]);
        put64(vec + 8 * i, w.instr[i]);
    }
    put64(w.program + eq_off::program_pads_begin, vec);
    // The end lies one past the last pointer, so 32 bytes between begin and end mean four pads.
    put64(w.program + eq_off::program_pads_end, vec + 8 * 4);

    w.setter = arena_take(64);
    w.history = arena_take(64);
    // The first word is a vtable address inside the image, as in a real C++ object; the listener
    // and the screen below get theirs the same way.
    put64(w.setter, b + ctx_vt::setter);
    put64(w.setter + 24, w.context);
    put64(w.setter + 32, arena_take(16));
    put64(w.setter + 40, w.history);

    const uint64_t listener = arena_take(96);
    w.eraser = arena_take(64);
    put64(listener, b + ctx_vt::eraser_listener);
    put64(listener + 64, w.eraser);
    put64(listener + 72, b + 0x1497300);

    w.smode = arena_take(0x1100);
    put64(w.smode, b + ctx_vt::riruve_screen);
    put64(w.smode + 176, b + 0x6e21418);
    // The objects have to be complete before the finder looks for them, and eq_init comes last.
    context_finder_pass();
    eq_init(b);
}
} // namespace

eq_world& world() {
    static eq_world w;
    if (!w.base) make_world(w);
    return w;
}

void world_reset() {
    eq_world& w = world();
    g_jobs.clear();
    g_sets.clear();
    g_undo_names.clear();
    g_undo_ends = 0;
    g_erase_dialogs.clear();
    g_erase_titles.clear();
    memset(g_table_entries, 0, sizeof g_table_entries);
    g_render_signal = nullptr;
    g_render_frame = 0;
    g_render_calls = 0;
    put32(w.context + eq_off::context_pad, 0);
    for (int p = 0; p < 4; p++) {
        // 0.375 is the knob centre of the three gain controls, which is unity gain.
        for (int c = 0; c < 3; c++) set_param(p, c, 0.375f);
        set_param(p, 3, eq_value_from_knob(3, 0.5f));
        set_param(p, 4, eq_value_from_knob(4, 0.5f));
    }
    settings_set_row_value(19, 1);
    eq_bypass_set(0);
}

int pending_jobs() { return (int)g_jobs.size(); }

int run_jobs() {
    int n = 0;
    while (!g_jobs.empty()) {
        ui_job j = g_jobs.front();
        // Taken off the queue before it runs, so a job may post another; that one runs in the same
        // loop and is counted too.
        g_jobs.erase(g_jobs.begin());
        j.invoker(j.data);
        n++;
    }
    return n;
}

void set_param(int pad, int control, float value) {
    memcpy(reinterpret_cast<void*>(world().params[pad] + k_eq_param_off[control]), &value, 4);
}

uint64_t make_render(uint64_t instr, uint32_t start) {
    const uint64_t block = arena_take(0x1000);
    // The owner pointer is stored at a lower address than the render object, so render points
    // 0xa98 bytes into its block.
    const uint64_t render = block + 0x998 + 0x100;
    put64(render - eq_off::owner_from_render, instr);
    put32(render + eq_off::start_word, start);
    return render;
}

void set_start(uint64_t render, uint32_t start) { put32(render + eq_off::start_word, start); }
