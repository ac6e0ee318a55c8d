// The host's render engine and the project it renders, as the export chain reaches them. The
// project (application +144) holds its current sequence at +0x1c8, its sequence list at +0x1250
// with the count at +0x125c, and its track list at +0x1288 (begin and end at +224/+232); a drum
// track holds its mute property at +0x238, its muted word at +0x288, its name at +0x820 and its
// drum program at +0xbb8; a sequence its name at +0xd8, its tempo at +0x188, its bars at +0x200
// and its index at +0x480. The render screen holds the mode manager (+0x108), the message
// service (+0x118) and the generator (+0x128). A render reads its settings record (start bar +0,
// end bar +0x60, tail +0xc0, master FX +0x3d8, mixdown +0x430, output path +0x698) and, on its
// own thread, writes a 24-bit stereo 44.1 kHz WAV file of that length and posts the completion
// it was given; a scenario's `render` lines script the next renders instead: a file of SIZE
// bytes, no file, a failure (status 2 through the render-done function) without a completion,
// or a failure after the completion. The render screen's mode manager keeps the mode it was
// switched to at +216; the host leaves render mode as a render ends, or as it reports a status.
#include "host/bytes.h"
#include "host/hoststring.h"
#include "host/lines.h"
#include "host/model.h"
#include "host/objects.h"
#include "host/record.h"
#include "host/shared_stock.h"
#include "host/tracks.h"
#include "host/uithread.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

extern "C" {
uint64_t hs_site_export_done(uint64_t object, uint32_t status, uint64_t pointer, float value);
uint64_t hs_site_ui_post(const hs_job* job);
}

namespace {

constexpr int k_tracks_max = 4;
constexpr int k_rate = 44100;
constexpr int k_channels = 2;
constexpr int k_bytes = 3;


struct track {
    uint8_t bytes[0xc00];
};

uint8_t g_project[0x1300];
uint8_t g_sequence[0x500];
uint8_t g_list[256];
uint64_t g_track_ptrs[k_tracks_max];
track g_tracks[k_tracks_max];
uint8_t g_programs[k_tracks_max][0x100];
host_string g_names[k_tracks_max];
uint8_t g_events[0x100];
uint8_t g_generator[64], g_messages[64];
// The render screen's mode manager: its current mode at +216.
alignas(8) uint8_t g_modes[512];
constexpr uint32_t k_render_mode = 0x30f9, k_screen_mode = 0x3080;
int g_track_count;
float g_tempo = 120;

std::mutex g_lock;
std::deque<std::string> g_script;

int track_no(uint64_t field) {
    for (int i = 0; i < g_track_count; i++)
        if (field == (uint64_t)g_tracks[i].bytes + 0x238)
            return i + 1;
    return 0;
}

std::string next_outcome() {
    std::lock_guard<std::mutex> l(g_lock);
    if (g_script.empty())
        return "good";
    std::string s = g_script.front();
    g_script.pop_front();
    return s;
}

// A WAV file of frames, or of size bytes in all when size >= 0 (a header cut short below 44).
bool write_wav(const char* path, int64_t frames, int64_t size) {
    const int64_t total = size >= 0 ? size : 44 + frames * k_channels * k_bytes;
    const uint32_t data = total > 44 ? (uint32_t)(total - 44) : 0;
    uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    put<uint32_t>(h + 4, 36 + data);
    put<uint32_t>(h + 16, 16);
    put<uint16_t>(h + 20, 1);
    put<uint16_t>(h + 22, k_channels);
    put<uint32_t>(h + 24, k_rate);
    put<uint32_t>(h + 28, k_rate * k_channels * k_bytes);
    put<uint16_t>(h + 32, k_channels * k_bytes);
    put<uint16_t>(h + 34, 8 * k_bytes);
    memcpy(h + 36, "data", 4);
    put<uint32_t>(h + 40, data);
    FILE* f = fopen(path, "wb");
    if (!f)
        return false;
    const size_t head = total < 44 ? (size_t)total : sizeof h;
    bool ok = fwrite(h, 1, head, f) == head;
    static const uint8_t zero[4096] = {};
    for (uint32_t left = data; ok && left > 0;) {
        const uint32_t n = left < sizeof zero ? left : (uint32_t)sizeof zero;
        ok = fwrite(zero, 1, n, f) == n;
        left -= n;
    }
    return fclose(f) == 0 && ok;
}

void set_mode(uint32_t mode) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(g_modes + 216), mode, __ATOMIC_RELEASE);
}

void late_failure(void*) {
    hs_record("render late failure status=2");
    hs_site_export_done((uint64_t)g_generator, 2, 0, 0);
}
uint32_t job_copy(void* dst, const void* src, int op) {
    if (op == 2)
        memcpy(dst, src, 16);
    return 0;
}

// The completion of a render that fails after it: the completion runs on the UI thread, and the
// failure comes after whatever the completion posted there, the host still in render mode.
void completion_then_failure(void* data) {
    hs_job* done = reinterpret_cast<hs_job*>(static_cast<uint64_t*>(data)[0]);
    if (done->invoker)
        done->invoker(done->data);
    delete done;
    const hs_job failure{{0, 0}, job_copy, late_failure};
    hs_site_ui_post(&failure);
}

void render(std::string outcome, std::string path, int64_t frames, hs_job done) {
    usleep(20 * 1000);
    if (outcome == "fail") {
        hs_record("render %s: failed (status 2)", path.c_str());
        hs_site_export_done((uint64_t)g_generator, 2, 0, 0);
        return;
    }
    if (outcome != "none") {
        const int64_t size =
            outcome == "good" || outcome == "latefail" ? -1 : atoll(outcome.c_str());
        const bool ok = write_wav(path.c_str(), frames, size);
        hs_record("render %s: written=%d", path.c_str(), ok ? 1 : 0);
    } else {
        hs_record("render %s: no file", path.c_str());
    }
    if (outcome == "latefail") {
        const hs_job late{{(uint64_t) new hs_job(done), 0}, job_copy, completion_then_failure};
        hs_site_ui_post(&late);
        return;
    }
    // The render screen goes as the render ends.
    set_mode(k_screen_mode);
    hs_site_ui_post(&done);
}

// xproject BARS TEMPO NAME...: a project of one sequence and a drum track per name, every track
// with events; the render screen gets its generator, mode manager and message service.
int xproject_line(char* line, int lineno) {
    int bars = 0;
    float tempo = 0;
    int used = 0;
    if (sscanf(line, "%*s %d %f %n", &bars, &tempo, &used) < 2 || bars < 1 || !used) {
        hs_record("scenario: line %d: xproject BARS TEMPO NAME...", lineno);
        return -1;
    }
    g_tempo = tempo;
    memset(g_project, 0, sizeof g_project);
    memset(g_sequence, 0, sizeof g_sequence);
    static char seq_name[] = "Seq A";
    put<uint64_t>(g_sequence + 0xd8, (uint64_t)seq_name);
    put<float>(g_sequence + 0x188, tempo);
    put<uint32_t>(g_sequence + 0x200, (uint32_t)bars);
    static uint64_t seqs[1];
    seqs[0] = (uint64_t)g_sequence;
    g_track_count = 0;
    for (char* name = strtok(line + used, " \n"); name && g_track_count < k_tracks_max;
         name = strtok(nullptr, " \n")) {
        const int i = g_track_count++;
        memset(g_tracks[i].bytes, 0, sizeof g_tracks[i].bytes);
        tracks_lay_track(g_tracks[i].bytes, g_programs[i]);
        g_names[i].text = strdup(name);
        g_names[i].len = strlen(name);
        memcpy(g_tracks[i].bytes + 0x820, &g_names[i], sizeof g_names[i]);
        g_track_ptrs[i] = (uint64_t)g_tracks[i].bytes;
    }
    tracks_lay_list(g_list, g_track_ptrs, g_track_count);
    tracks_lay_project(g_project, g_list, seqs, 1);
    put<uint64_t>(g_events + 0x88, 1);
    uint8_t* screen = objects_find(0x6e24618);
    if (!screen) {
        hs_record("scenario: line %d: no render screen", lineno);
        return -1;
    }
    set_mode(k_screen_mode);
    put<uint64_t>(screen + 0x108, (uint64_t)g_modes);
    put<uint64_t>(screen + 0x118, (uint64_t)g_messages);
    put<uint64_t>(screen + 0x128, (uint64_t)g_generator);
    model_set_project((uint64_t)g_project);
    hs_record("xproject bars=%d tempo=%.1f tracks=%d", bars, (double)tempo, g_track_count);
    return 0;
}

// render SIZE|none|fail|latefail: what the next render does.
int render_line(char* line, int lineno) {
    char what[32] = "";
    const bool read = sscanf(line, "%*s %31s", what) == 1;
    const bool size = read && strspn(what, "0123456789") == strlen(what) && atoll(what) > 0;
    if (!read ||
        (!size && strcmp(what, "none") && strcmp(what, "fail") && strcmp(what, "latefail"))) {
        hs_record("scenario: line %d: render SIZE|none|fail|latefail", lineno);
        return -1;
    }
    std::lock_guard<std::mutex> l(g_lock);
    g_script.push_back(what);
    return 0;
}

// wav PATH: the WAV file's channels, rate, sample bits and frames into the record.
int wav_line(char* line, int lineno) {
    char path[400];
    if (sscanf(line, "%*s %399[^\n]", path) != 1) {
        hs_record("scenario: line %d: wav PATH", lineno);
        return -1;
    }
    uint8_t h[44];
    FILE* f = fopen(path, "rb");
    const bool ok = f && fread(h, 1, sizeof h, f) == sizeof h && !memcmp(h, "RIFF", 4) &&
                    !memcmp(h + 8, "WAVE", 4) && !memcmp(h + 36, "data", 4);
    if (f)
        fclose(f);
    if (!ok) {
        hs_record("wav %s: not a WAV file", path);
        return 0;
    }
    const unsigned channels = get<uint16_t>(h + 22), bits = get<uint16_t>(h + 34);
    const unsigned frame = channels * bits / 8;
    hs_record("wav %s: channels=%u rate=%u bits=%u frames=%u", path, channels,
              get<uint32_t>(h + 24), bits, frame ? get<uint32_t>(h + 40) / frame : 0);
    return 0;
}

} // namespace

extern "C" {
uint64_t hs_stock_render_settings(uint8_t* record) {
    hs_record("stock render_settings");
    (void)record;
    return 0;
}
uint64_t hs_stock_render_int_prop(uint8_t* field, const int32_t* value) {
    put<int32_t>(field, value ? *value : 0);
    return 0;
}
uint64_t hs_stock_rs_fn3(uint8_t* field, int32_t value) {
    if (sampling_resample_prop((uint64_t)field, (uint32_t)value)) return 0;
    put<int32_t>(field, value);
    return 0;
}
bool export_write_wav(const char* path, int64_t frames) { return write_wav(path, frames, -1); }
// The bool property setter: a drum track's mute property also sets its muted word.
int export_bset(uint8_t* field, uint64_t value) {
    if (g_track_count == 0) return 0;
    const uint8_t v = value & 1;
    *field = v;
    if (const int t = track_no((uint64_t)field)) {
        put<uint32_t>(g_tracks[t - 1].bytes + 0x288, v);
        hs_record("track %d muted=%u", t, v);
    }
    return 1;
}
// A path object: its first word is a copy of the string's text.
uint64_t hs_stock_path_make(uint64_t* dst, const host_string* text) {
    dst[0] = (uint64_t)strdup(text && text->text ? text->text : "");
    return 0;
}
uint64_t hs_stock_render_path(uint8_t* field, const uint64_t* path) {
    if (tracks_seq_name_set((uint64_t)field, path ? reinterpret_cast<const char*>(path[0]) : ""))
        return 0;
    put<uint64_t>(field, (uint64_t)strdup(path ? reinterpret_cast<const char*>(path[0]) : ""));
    return 0;
}
uint64_t export_event_container(uint64_t sequence, uint64_t track) {
    return sequence == (uint64_t)g_sequence && track_no(track + 0x238) ? (uint64_t)g_events : 0;
}
void export_name_mode_leave(uint64_t manager, uint32_t mode) {
    hs_record("stock switch_mode modes=%d mode=0x%x", manager == (uint64_t)g_modes ? 1 : 0, mode);
    if (manager == (uint64_t)g_modes) set_mode(mode);
}
// A reported status ends the render: the host leaves its render screen.
uint64_t hs_stock_export_done(uint64_t, uint32_t status, uint64_t, float) {
    hs_record("stock render_done status=%u", status);
    if (__atomic_load_n(reinterpret_cast<uint32_t*>(g_modes + 216), __ATOMIC_ACQUIRE) ==
        k_render_mode)
        set_mode(k_screen_mode);
    return 0;
}

// The render: its settings read now (the record is the caller's), the work on its own thread.
uint64_t hs_stock_render_start(uint64_t generator, const uint8_t* rec, int32_t sequence,
                               const hs_job* done) {
    const int32_t start = get<int32_t>(rec + 0x0), end = get<int32_t>(rec + 0x60);
    const int32_t tail = get<int32_t>(rec + 0xc0);
    const char* out = reinterpret_cast<const char*>(get<uint64_t>(rec + 0x698));
    const std::string path = out ? out : "";
    int muted = 0;
    for (int i = 0; i < g_track_count; i++)
        muted += get<uint32_t>(g_tracks[i].bytes + 0x288) & 1;
    const int64_t frames =
        (int64_t)((end - start) * 4 * 60.0 / g_tempo * k_rate + 0.5) + tail * k_rate;
    const std::string outcome = next_outcome();
    hs_record(
        "render start generator=%d seq=%d bars %d..%d tail %d mfx=%u mix=%u muted=%d -> %s (%s)",
        generator == (uint64_t)g_generator ? 1 : 0, sequence, start, end, tail, rec[0x3d8],
        rec[0x430], muted, path.c_str(), outcome.c_str());
    hs_job copy{};
    copy.manager = done ? done->manager : nullptr;
    copy.invoker = done ? done->invoker : nullptr;
    if (done && done->manager)
        done->manager(&copy, done, 2);
    std::thread(render, outcome, path, frames, copy).detach();
    return 0;
}
}

HS_LINE("xproject", xproject_line);
HS_LINE("render", render_line);
HS_LINE("wav", wav_line);
