/*
 * Builds a small host in memory and puts recording functions at the host addresses the export
 * module calls. SetUp links application, project, sequencer and screens through raw pointers at
 * fixed offsets, and the tests then add sequences and tracks to them. Posted jobs wait in the fake
 * UI queue and finished renders in g_m.pending_done, so a chain advances only when run_ui or
 * finish_renders is called. A render start is recorded and writes a WAV file, which the helpers at
 * the end can measure. The functions share g_m, which SetUp resets before anything is built.
 */
#include "fakeui.h"
#include "xfixture.h"

#include "standin.h"

#include "core/hostcall.h"
#include "core/padroute.h"
#include "core/paths.h"
#include "files/export_state.h"
#include "screen/settings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

xmodel g_m;

namespace {

// Owns the memory handed out by block(). TearDown frees it in one go, so nothing built from it may
// be freed elsewhere.
std::vector<void*> g_blocks;

// Returns zeroed memory as an integer address, the form in which the fake objects refer to each
// other. The size is rounded up to a multiple of the alignment, as aligned_alloc wants: 100 bytes
// become 128. Only the requested bytes are zeroed.
uint64_t block(size_t bytes) {
    void* p = aligned_alloc(64, (bytes + 63) / 64 * 64);
    memset(p, 0, bytes);
    g_blocks.push_back(p);
    return reinterpret_cast<uint64_t>(p);
}
// These helpers copy bytes, so a field can be written at any offset without regard to its type or
// alignment.
void put64(uint64_t at, uint64_t v) { memcpy(reinterpret_cast<void*>(at), &v, 8); }
void put32(uint64_t at, uint32_t v) { memcpy(reinterpret_cast<void*>(at), &v, 4); }
uint32_t get32(uint64_t at) {
    uint32_t v;
    memcpy(&v, reinterpret_cast<void*>(at), 4);
    return v;
}
// Makes a string object whose first word points at a separate copy of the text. Callers that need
// just the text pointer read that first word.
uint64_t text_block(const char* s) {
    const uint64_t t = block(strlen(s) + 1);
    memcpy(reinterpret_cast<void*>(t), s, strlen(s) + 1);
    const uint64_t str = block(32);
    put64(str, t);
    return str;
}

// ---- host functions ----
void f_string_make(host_string* dst, const char* text) {
    dst->text = strdup(text);
    // Counts strings and paths together. f_destroy takes one off again, so the count is zero when
    // all that was made has been destroyed.
    g_m.strings_live++;
}
void f_path_make(void* dst, const host_string* src) {
    char* t = strdup(src->text);
    memcpy(dst, &t, 8);
    g_m.strings_live++;
}
// Serves strings and paths alike, since both keep their text pointer in the first word. The object
// is cleared afterwards, so destroying it again neither frees nor counts anything.
void f_destroy(void* obj) {
    char* t;
    memcpy(&t, obj, 8);
    if (t) {
        free(t);
        g_m.strings_live--;
    }
    memset(obj, 0, 8);
}
void f_settings_make(uint8_t* rec) {
    g_m.settings_made++;
    // Leaves a mark in the record that f_start_render looks for, to prove that the constructor ran
    // before the record was used.
    rec[2311] = 0x5a;
}
void f_settings_free(uint8_t*) { g_m.settings_freed++; }
void f_set_int_prop(int32_t* field, const int32_t* v) { *field = *v; }
void f_set_int(int32_t* field, int32_t v) { *field = v; }
void f_set_bool(uint8_t* field, bool v) { *field = v ? 1 : 0; }
// Stores its own copy, so the caller may destroy the path before the render starts. The copy is
// not part of strings_live; f_start_render frees it.
void f_set_path(uint8_t* field, const void* path) {
    char* t;
    memcpy(&t, path, 8);
    char* copy = strdup(t);
    memcpy(field, &copy, 8);
}
// Collects the order of the clear calls until the next render start takes it over. A negative
// entry means the call got a value other than zero.
thread_local std::vector<int> t_clears;
void f_clear_a(void*, uint64_t z) { t_clears.push_back(z == 0 ? 1 : -1); }
void f_clear_b(void*, uint64_t z) { t_clears.push_back(z == 0 ? 2 : -2); }
void f_clear_c(void*, uint64_t z) { t_clears.push_back(z == 0 ? 3 : -3); }

// Copies the settings out of the record while the call runs, since the caller may free the record
// afterwards. Then it queues the completion and writes the file.
void f_start_render(uint64_t, uint8_t* rec, int32_t sequence, const ui_job* done) {
    xrender r{};
    r.start = (int)get32((uint64_t)rec + 0x0);
    r.end = (int)get32((uint64_t)rec + 0x60);
    r.tail = (int)get32((uint64_t)rec + 0xc0);
    r.master_fx = rec[0x3d8];
    r.mixdown = rec[0x430];
    r.flag_a = rec[0x4e0];
    r.flag_b = rec[0x748];
    r.sequence = sequence;
    char* p;
    memcpy(&p, rec + 0x698, 8);
    r.path = p ? p : "";
    free(p);
    for (uint64_t t : g_m.tracks)
        if (reinterpret_cast<uint8_t*>(t)[0x238]) r.muted.push_back(t);
    r.clears = t_clears;
    t_clears.clear();
    EXPECT_EQ(rec[2311], 0x5a) << "settings record constructed before use";
    g_m.renders.push_back(r);
    ui_job copy{};
    // The manager copies the callable's stored state when called with 2; the two function pointers
    // are set by hand. A copy is needed because the completion runs long after this call has
    // returned.
    done->manager(&copy, done, 2);
    copy.manager = done->manager;
    copy.invoker = done->invoker;
    g_m.pending_done.push_back(copy);
    // The engine: a stereo 24-bit file at 44.1 kHz of the range and the tail.
    if (g_m.write_bytes == -2) return;
    int64_t bytes = g_m.write_bytes;
    if (bytes < 0) {
        // Four beats to the bar: 16 bars at tempo 120 last 32 seconds, which without a tail makes
        // 32 * 44100 * 6 = 8467200 bytes.
        const double seconds = (r.end - r.start) * 4 * 60 / g_m.tempo + r.tail;
        // The cast cuts to whole frames before the factor of 6 bytes per frame (two channels of
        // three bytes), so a file never ends within a frame.
        bytes = (int64_t)(seconds * 44100) * 6;
    }
    write_wav(r.path, bytes);
}
constexpr uint32_t k_screen_mode = 0x3080;
void f_switch_mode(uint64_t manager, uint32_t zero, uint32_t mode) {
    EXPECT_EQ(zero, 0u);
    EXPECT_EQ(manager, g_m.mode_manager);
    g_m.modes.push_back(mode);
    // The mode changes at once, in the field that host_mode reads.
    put32(manager + 216, mode);
}
void host_leaves_render_mode() {
    // With the flag off the host stays in render mode after a render, until a test calls
    // leave_render_mode.
    if (g_m.leaves_render_mode) put32(g_m.mode_manager + 216, k_screen_mode);
}
void f_show_message(uint64_t, const host_string* title, const host_string* text) {
    g_m.messages.emplace_back(title->text, text->text);
}
void f_select(uint64_t sqr, int32_t index, int32_t m1, int32_t a, int32_t b) {
    EXPECT_EQ(sqr, g_m.sequencer);
    EXPECT_EQ(m1, -1);
    EXPECT_EQ(a | b, 0);
    g_m.selects.push_back(index);
    // The index counts in the order the sequences were added. One outside the list is recorded but
    // changes nothing, and with switch_follows off the current sequence stays as well.
    if (g_m.switch_follows && index >= 0 && index < (int)g_m.seqs.size())
        put64(g_m.project + 0x1c8, g_m.seqs[index]);
}
// Two shared answers for f_track_data. They differ in the word at 0x88, which SetUp makes non-zero
// for a track with events.
uint64_t g_data_yes = 0, g_data_no = 0;
uint64_t f_track_data(uint64_t seq, uint64_t track, uint32_t zero) {
    EXPECT_EQ(zero, 0u);
    for (auto& e : g_m.events)
        if (e.first == seq && e.second == track) return g_data_yes;
    return g_data_no;
}
void f_render_done(uint64_t, uint32_t, uint64_t, float) {
    g_m.done_stock_calls++;
    host_leaves_render_mode();
}

// ---- services ----
uint64_t s_screen(uint64_t vt) {
    if (vt == export_off::save_load_vt) return g_m.save_screen;
    if (vt == export_off::render_screen_vt) return g_m.render_screen;
    return 0;
}
int s_question() { return g_m.question; }
// Note Repeat and Knob FX count as another screen here too. The module tells them apart by asking
// s_nr and s_kfx.
int s_other(uint64_t) { return g_m.other || g_m.note_repeat || g_m.knob_fx; }
uint64_t s_visible(uint64_t) { return g_m.visible_other ? 0x123456 : 0; }
int s_nr() { return g_m.note_repeat; }
int s_kfx() { return g_m.knob_fx; }
uint64_t s_sequencer() { return g_m.sequencer; }
// A test's answer goes through the dialog, which closes before the module hears it.
void answer_open_question(int a) { standin_dialog_answer(a); }
// dialog_result -1: another module's question holds the dialog.
int s_dialog(const dialog_request* q) {
    standin_dialog_hold_other(g_m.dialog_result != 0);
    xdialog d;
    auto s = [](const char* t) { return std::string(t ? t : ""); };
    d.title = s(q->title);
    d.line1 = s(q->line1);
    d.line2 = s(q->line2);
    d.line3 = s(q->line3);
    d.b2 = s(q->b2_label);
    d.b3 = s(q->b3_label);
    d.no_cancel = q->no_cancel;
    d.answer = answer_open_question;
    // Recorded before the dialog is asked, so a question that is refused because another one holds
    // the dialog appears in the list as well.
    g_m.dialogs.push_back(d);
    return standin_dialog_ask(q);
}

const fake_host& host() {
    // Created once and used by all tests of the process; SetUp takes a copy and installs the
    // functions again.
    static fake_host h = fakehost_create();
    return h;
}

} // namespace

// The order matters: the model is reset before its objects are made, the functions are in place
// before hostcall_init, and the module starts after its objects and services are there.
void export_fixture::SetUp() {
    h = host();
    g_m = xmodel{};
    standin_dialog_reset();
    fakeui_clear();
    g_data_yes = block(0x100);
    put64(g_data_yes + 0x88, 0x777777);
    g_data_no = block(0x100);
    // No SD card unless a test adds one.
    write_file(root.path("mounts"), "/dev/mmcblk0p2 /data ext4 rw 0 0\n");
    zov_paths_override(ZOV_PATH_PROC_MOUNTS, root.path("mounts").c_str());
    mkdir(root.path("data/TempProjects").c_str(), 0755);
    mkdir(root.path("data/UserContent").c_str(), 0755);
    settings_load();

    using namespace export_off;
    // Jobs the module posts to the UI thread land in the fake queue instead of running at once.
    fakehost_fn(h, 0xff4f70, fakeui_post);
    fakehost_fn(h, start_render, f_start_render);
    fakehost_fn(h, render_done, f_render_done);
    fakehost_fn(h, settings_make, f_settings_make);
    fakehost_fn(h, settings_free, f_settings_free);
    fakehost_fn(h, set_int_prop, f_set_int_prop);
    fakehost_fn(h, set_int, f_set_int);
    fakehost_fn(h, set_bool, f_set_bool);
    fakehost_fn(h, set_path, f_set_path);
    fakehost_fn(h, clear_a, f_clear_a);
    fakehost_fn(h, clear_b, f_clear_b);
    fakehost_fn(h, clear_c, f_clear_c);
    fakehost_fn(h, string_make, f_string_make);
    fakehost_fn(h, path_make, f_path_make);
    fakehost_fn(h, destroy, f_destroy);
    fakehost_fn(h, switch_mode, f_switch_mode);
    fakehost_fn(h, show_message, f_show_message);
    fakehost_fn(h, select_sequence, f_select);
    fakehost_fn(h, track_data, f_track_data);
    hostcall_init(h.base);

    // The application, its project and the track list.
    g_m.app = block(256);
    g_m.project = block(0x1400);
    put64(g_m.app + 144, g_m.project);
    const uint64_t list = block(256);
    put64(g_m.project + 4744, list);
    // Room for 32 sequence slots. add_sequence does not check this limit.
    put64(g_m.project + 0x1250, block(8 * 32));
    padroute_test_set(h.base, nullptr);
    // The hook receives the application, whose project pointer was filled in above and is to be
    // found through it.
    padroute_load_hook(g_m.app, 0, 0, 0, 0, 0, 0, 0);

    g_m.sequencer = block(0x800);
    put64(g_m.sequencer, h.base + sequencer_vt);
    g_m.transport = block(0x100);
    put64(g_m.sequencer + 0x790, g_m.transport);
    g_m.render_screen = block(0x200);
    g_m.mode_manager = block(256);
    put32(g_m.mode_manager + 216, k_screen_mode);
    put64(g_m.render_screen + 0x108, g_m.mode_manager);
    put64(g_m.render_screen + 0x118, block(64));
    put64(g_m.render_screen + 0x128, block(64));
    g_m.save_screen = block(0x200);
    set_visible(true);

    // The entries are matched by position, so their order has to follow the fields of
    // export_services.
    export_services svc{s_screen, s_question, s_other, s_visible, s_nr, s_kfx, s_sequencer, s_dialog};
    export_set_services_for_test(&svc);
    export_test_start(h.base);
    set_project_name("My Song");
}

void export_fixture::TearDown() {
    // The module and its helpers are detached first, because the blocks freed below are the
    // objects they hold addresses of.
    export_test_start(0);
    export_set_services_for_test(nullptr);
    padroute_test_set(0, nullptr);
    hostcall_init(0);
    zov_paths_override(ZOV_PATH_PROC_MOUNTS, nullptr);
    for (void* p : g_blocks) free(p);
    g_blocks.clear();
}

// Appends a sequence in the next free slot, whatever its index says: the index is only stored in
// the object. The first one added becomes current.
uint64_t export_fixture::add_sequence(int index, int bars, const char* name, float tempo) {
    const uint64_t s = block(0x500);
    put32(s + 0x480, (uint32_t)index);
    put32(s + 0x200, (uint32_t)bars);
    memcpy(reinterpret_cast<void*>(s + 0x188), &tempo, 4);
    // The field holds the text pointer itself, so the first word of the string object is stored
    // and not the object's address.
    put64(s + 0xd8, *reinterpret_cast<uint64_t*>(text_block(name)));
    const uint64_t array = *reinterpret_cast<uint64_t*>(g_m.project + 0x1250);
    put64(array + 8 * g_m.seqs.size(), s);
    g_m.seqs.push_back(s);
    put32(g_m.project + 0x125c, (uint32_t)g_m.seqs.size());
    if (g_m.seqs.size() == 1) set_current(s);
    return s;
}

uint64_t export_fixture::add_track(const char* name, bool muted, bool program_muted) {
    const uint64_t t = block(0xc00), p = block(0x100);
    put64(p, h.base + k_drum_program_vt);
    if (program_muted) put32(p + 0xf0, 1);
    put64(t + 0xbb8, p);
    if (muted) reinterpret_cast<uint8_t*>(t)[0x288] = 1;
    if (name) put64(t + 0x820, *reinterpret_cast<uint64_t*>(text_block(name)));
    g_m.tracks.push_back(t);
    g_m.programs.push_back(p);
    const uint64_t list = *reinterpret_cast<uint64_t*>(g_m.project + 4744);
    // Every change of the list gets a new array, and the old one stays allocated until TearDown.
    // The list keeps a begin and an end address, the latter one past the last track: two tracks
    // give arr and arr + 16.
    const uint64_t arr = block(8 * 16);
    for (size_t i = 0; i < g_m.tracks.size(); i++) put64(arr + 8 * i, g_m.tracks[i]);
    put64(list + 224, arr);
    put64(list + 232, arr + 8 * g_m.tracks.size());
    return t;
}

void export_fixture::delete_track(uint64_t track) {
    // Only the track goes. Its program stays in g_m.programs, so positions in the two lists no
    // longer match after this.
    g_m.tracks.erase(std::remove(g_m.tracks.begin(), g_m.tracks.end(), track), g_m.tracks.end());
    const uint64_t list = *reinterpret_cast<uint64_t*>(g_m.project + 4744);
    const uint64_t arr = block(8 * 16);
    for (size_t i = 0; i < g_m.tracks.size(); i++) put64(arr + 8 * i, g_m.tracks[i]);
    put64(list + 224, arr);
    put64(list + 232, arr + 8 * g_m.tracks.size());
}

void export_fixture::set_events(uint64_t seq, uint64_t track) { g_m.events.emplace_back(seq, track); }
void export_fixture::set_current(uint64_t seq) { put64(g_m.project + 0x1c8, seq); }
void export_fixture::set_playing(bool on) { put32(g_m.transport + 0x88, on ? 1 : 0); }
void export_fixture::set_visible(bool on) { put32(g_m.save_screen + 0xa8, on ? 2 : 0); }

void export_fixture::set_project_name(const char* line) {
    // The project name is the first line of this file, ended by CR and LF as the host writes it
    // into the fake; a null name removes the file.
    const std::string p = root.path("data/TempProjects/original_project_data.txt");
    if (!line)
        unlink(p.c_str());
    else
        write_file(p, std::string(line) + "\r\n/data/UserContent/Projects/x.xpj\n");
}

std::string export_fixture::export_dir() const {
    return root.path("data/UserContent/Riruves/User/Export");
}

int export_fixture::press(int note, int shift) {
    const int r = export_note(note, 127, shift);
    // The release is sent even when the press was not taken, so no key stays held for the next
    // action.
    export_note(note, 0, shift);
    return r;
}

void export_fixture::run_ui() {
    // Jobs posted by a running job are run too. The limit ends the loop if a job keeps posting
    // itself.
    for (int guard = 0; guard < 1000 && fakeui_run_one(); guard++) {
    }
}

void export_fixture::finish_renders() {
    for (int guard = 0; guard < 100; guard++) {
        run_ui();
        if (g_m.pending_done.empty()) return;
        ui_job j = g_m.pending_done.front();
        // The entry leaves the list before it is called, since the completion may lead to the next
        // render, which appends to the same list.
        g_m.pending_done.erase(g_m.pending_done.begin());
        // The host is out of render mode by the time the completion runs, unless the test has
        // turned that off.
        host_leaves_render_mode();
        j.invoker(j.data);
    }
}

void export_fixture::leave_render_mode() { put32(g_m.mode_manager + 216, k_screen_mode); }
uint32_t export_fixture::host_mode() const { return get32(g_m.mode_manager + 216); }

void export_fixture::open_ready() {
    // A failed ASSERT returns from this function only. The test that called it carries on.
    ASSERT_EQ(export_note(14, 127, 0), 1);
    export_note(14, 0, 0);
    run_ui();
    ASSERT_TRUE(export_view_for_test().ready);
}

void export_fixture::run_chain() {
    open_ready();
    ASSERT_EQ(press(14), 1);
    finish_renders();
}

std::string export_fixture::last_message() const {
    if (g_m.messages.empty()) return "";
    return g_m.messages.back().first + " / " + g_m.messages.back().second;
}

// ---- WAV files ----

namespace {
void le32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; i++) s.push_back((char)((v >> (8 * i)) & 0xff));
}
void le16(std::string& s, uint16_t v) {
    s.push_back((char)(v & 0xff));
    s.push_back((char)(v >> 8));
}
// Reads low byte first and does no range check, so the caller must know that four bytes follow.
// The cast keeps bytes above 127 from being sign extended.
uint32_t rd32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | (uint8_t)s[at + i];
    return v;
}
} // namespace

void write_wav(const std::string& path, int64_t data_bytes) {
    std::string s = "RIFF";
    if (data_bytes < 0) data_bytes = 0;
    // The RIFF size leaves out its own first 8 bytes: a 44 byte header gives 36 plus the data.
    le32(s, (uint32_t)(36 + data_bytes));
    s += "WAVEfmt ";
    le32(s, 16);
    le16(s, 1);
    le16(s, 2);
    le32(s, 44100);
    le32(s, 44100 * 6);
    le16(s, 6);
    le16(s, 24);
    s += "data";
    le32(s, (uint32_t)data_bytes);
    s.append((size_t)data_bytes, '\0');
    if (data_bytes == 0) s.resize(44);
    write_file(path, s);
}

int64_t wav_data_bytes(const std::string& path, int* channels, int* bits, int* rate) {
    const std::string s = read_file(path);
    if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return -1;
    // The stored size must match the file exactly, so a file cut short or with bytes added at its
    // end gives -1.
    if (rd32(s, 4) != s.size() - 8) return -1;
    size_t at = 12;
    bool fmt = false;
    while (at + 8 <= s.size()) {
        const uint32_t len = rd32(s, at + 4);
        if (s.compare(at, 4, "fmt ") == 0 && len >= 16 && at + 8 + len <= s.size()) {
            fmt = true;
            // Offsets count from the chunk's start with its 8 byte header: the channels at 2
            // within the content are at 10 here, the rate at 12 and the bits at 22.
            if (channels) *channels = (uint8_t)s[at + 10] | ((uint8_t)s[at + 11] << 8);
            if (rate) *rate = (int)rd32(s, at + 12);
            if (bits) *bits = (uint8_t)s[at + 22] | ((uint8_t)s[at + 23] << 8);
        }
        if (s.compare(at, 4, "data") == 0) {
            // Data ahead of the format chunk, or reaching past the end of the file, is refused.
            if (!fmt || at + 8 + len > s.size()) return -1;
            return len;
        }
        // Chunks are padded to an even length: one of 5 bytes takes 8 + 5 + 1 = 14.
        at += 8 + len + (len & 1);
    }
    return -1;
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link whose target is gone still exists here, while
    // file_size gives -1 for it.
    return lstat(path.c_str(), &st) == 0;
}

int64_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}
