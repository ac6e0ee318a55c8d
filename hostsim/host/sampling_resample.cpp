// The host's Resample screen rendering one pad: a drum track whose program has 16 pads, the
// resample object the screen hands to its start (context +232, tail holder +312, destination pad
// +336), the pad setters the start and finish call, the kind-2 and kind-3 render starts (a WAV
// file written by the export area's render writer on the render's own thread, the completion
// posted to the UI thread), the finish that places the file and gives the destination pad the
// new sample, and the chop editing and WAV write a finish may call on that sample.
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
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern "C" {
uint64_t hs_site_rs_pad(uint64_t resample, uint64_t dest_pad);
uint64_t hs_site_rs_kind2(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f,
                          uint64_t g);
uint64_t hs_site_rs_done(uint64_t job_slot, uint64_t result_slot);
uint64_t hs_stock_ui_post(const hs_job* job);
}

namespace {

constexpr int k_pads = 16;
constexpr int k_rate = 44100;
constexpr int k_max_chops = 32;
constexpr uint64_t k_kind2_from_bar = 0;
// Field offsets as the host keeps them.
constexpr size_t rs_ctx = 232, rs_holder = 312, rs_dest = 336, holder_tail = 272;
constexpr size_t ctx_track = 320, ctx_sel = 1280, ctx_pos = 4744, pos_cur = 384, pos_end = 392;
constexpr size_t track_program = 3000, program_pads = 10248, program_muted = 240;
constexpr size_t in_muted = 120, in_mute_ovr = 152, in_route = 1232, in_level = 2304;
constexpr size_t in_send_a = 3400, in_send_b = 3752, in_p5432 = 5432, in_trigger = 5608;
constexpr size_t in_p5696 = 5696, in_layers = 8936, in_block = 9024, block_prop = 536;
constexpr size_t prop_value = 80, layer_sample = 1192, layer_size = 2864, layer_reverse = 784;
constexpr size_t layer_plays = 1048, sample_path = 288, sample_data = 304;
constexpr size_t data_frames = 4, data_rate = 8, data_chops = 112;
constexpr size_t chop_start = 120, chop_end = 208, chop_inner = 296;
constexpr size_t ctx_list = 96, in_chop = 0x2458, chop_mode = 0x58;
constexpr uint64_t chop_vt = 0x6d8ca20;
constexpr uint64_t resample_screen_vt = 0x6e20070;

// A sample's path at +288: its text and length (the data pointer follows at +304).
struct path_ref {
    char* text;
    uint64_t len;
};
struct wav_result {
    int64_t code;
    host_string msg;
};
static_assert(sizeof(wav_result) == 40);

struct chop_obj {
    alignas(8) uint8_t b[304];
};
struct sample_obj {
    alignas(8) uint8_t b[320];
    alignas(8) uint8_t data[128];
    chop_obj chops[k_max_chops];
    uint64_t list[k_max_chops];
};

alignas(16) uint8_t g_track[0xc00];
alignas(16) uint8_t g_program[0x2900];
alignas(16) uint8_t g_instr[k_pads][0x2500];
alignas(16) uint8_t g_layers[k_pads][0x5400];
alignas(16) uint8_t g_blocks[k_pads][0x300];
alignas(16) uint8_t g_region[k_pads][0x100];
alignas(16) uint8_t g_chop[k_pads][0x80];
alignas(16) uint8_t g_ctx[0x1300], g_pos[0x200], g_holder[0x200], g_resample[0x200];
uint64_t g_pad_list[k_pads], g_pos_entry[1];
sample_obj g_source, g_result;
bool g_laid;
std::string g_render_path, g_placed_path;

uint64_t u(const void* p) { return reinterpret_cast<uint64_t>(p); }

// The pad whose instrument holds the address, and the address's offset in it (-1 when none).
int pad_of(uint64_t addr, size_t* off) {
    for (int p = 0; g_laid && p < k_pads; p++)
        if (addr >= u(g_instr[p]) && addr < u(g_instr[p]) + sizeof g_instr[p]) {
            *off = addr - u(g_instr[p]);
            return p;
        }
    return -1;
}
int pad_of_block(uint64_t addr) {
    for (int p = 0; g_laid && p < k_pads; p++)
        if (addr == u(g_blocks[p]) + block_prop) return p;
    return -1;
}

void lay() {
    if (g_laid) return;
    tracks_lay_program(g_program);
    for (int p = 0; p < k_pads; p++) {
        g_pad_list[p] = u(g_instr[p]);
        put<uint64_t>(g_instr[p] + in_layers, u(g_layers[p]));
        put<uint64_t>(g_instr[p] + in_block, u(g_blocks[p]));
        put<int32_t>(g_layers[p] + layer_plays, -1);
        put<float>(g_instr[p] + in_level, 0.70794576f);
        put<float>(g_blocks[p] + block_prop + prop_value, 1.0f);
        put<uint32_t>(g_instr[p] + in_p5696 + prop_value, 1);
        // Every pad's chop object, in chop type 1 until it is set to Manual.
        put<uint64_t>(g_chop[p], hs_base() + chop_vt);
        put<uint32_t>(g_chop[p] + chop_mode, 1);
        put<uint64_t>(g_instr[p] + in_chop, u(g_chop[p]));
    }
    put<uint64_t>(g_program + program_pads, u(g_pad_list));
    put<uint64_t>(g_program + program_pads + 8, u(g_pad_list + k_pads));
    put<uint64_t>(g_track + track_program, u(g_program));
    g_pos_entry[0] = u(g_track);
    put<uint64_t>(g_pos + pos_cur, u(g_pos_entry));
    put<uint64_t>(g_pos + pos_end, u(g_pos_entry + 1));
    put<uint64_t>(g_ctx + ctx_pos, u(g_pos));
    put<uint64_t>(g_ctx + ctx_track, u(g_track));
    put<uint64_t>(g_resample + rs_ctx, u(g_ctx));
    put<uint64_t>(g_resample + rs_holder, u(g_holder));
    g_laid = true;
}

void set_chops(sample_obj& s, int n) {
    put<uint64_t>(s.data + data_chops, u(s.list));
    put<uint64_t>(s.data + data_chops + 8, u(s.list + n));
}
int chop_count(const sample_obj& s) {
    return (int)((get<uint64_t>(u(s.data) + data_chops + 8) - get<uint64_t>(u(s.data) + data_chops)) / 8);
}

// rssource PAD FRAMES START END REVERSE TRIGGER MUTED S:E:M...: pad PAD plays a sample of FRAMES
// frames from START to END (reversed when REVERSE is 1) with those chops, in trigger mode
// TRIGGER, muted or not; its sends, route and properties carry values of their own.
int source_line(char* line, int lineno) {
    lay();
    int pad = -1, rev = 0, trig = 0, muted = 0, used = 0;
    long long frames = 0, start = 0, end = 0;
    if (sscanf(line, "%*s %d %lld %lld %lld %d %d %d %n", &pad, &frames, &start, &end, &rev,
               &trig, &muted, &used) < 7 || pad < 0 || pad >= k_pads || frames < 1 || start >= end) {
        hs_record("scenario: line %d: rssource PAD FRAMES START END REVERSE TRIGGER MUTED S:E:M...",
                  lineno);
        return -1;
    }
    uint8_t* in = g_instr[pad];
    sample_obj& s = g_source;
    memset(&s, 0, sizeof s);
    put<uint64_t>(s.b + sample_data, u(s.data));
    put<uint32_t>(s.data + data_frames, (uint32_t)frames);
    put<uint32_t>(s.data + data_rate, k_rate);
    int n = 0;
    for (char* t = strtok(line + used, " \n"); t && n < k_max_chops; t = strtok(nullptr, " \n")) {
        long long a = 0, b = 0, m = 0;
        if (sscanf(t, "%lld:%lld:%lld", &a, &b, &m) != 3) return -1;
        put<int64_t>(s.chops[n].b + chop_start, a);
        put<int64_t>(s.chops[n].b + chop_end, b);
        put<int64_t>(s.chops[n].b + chop_inner, m);
        s.list[n] = u(s.chops[n].b);
        n++;
    }
    set_chops(s, n);
    put<uint64_t>(g_layers[pad] + layer_sample, u(s.b));
    put<uint32_t>(g_layers[pad] + layer_reverse, (uint32_t)rev);
    put<int64_t>(g_region[pad] + 120, start);
    put<int64_t>(g_region[pad] + 208, end);
    put<int32_t>(in + in_trigger + prop_value, trig);
    put<uint32_t>(in + in_muted, (uint32_t)muted);
    const int32_t route[8] = {1, 2, 3, 0, 0, 0, 0, 0}; // out to submix 2
    memcpy(in + in_route + 32, route, sizeof route);
    for (int i = 0; i < 4; i++) {
        put<uint32_t>(in + in_send_a + 88 * i, 10 + i);
        put<uint32_t>(in + in_send_b + 88 * i, 20 + i);
    }
    put<float>(g_blocks[pad] + block_prop + prop_value, 0.25f);
    put<uint32_t>(in + in_p5432 + prop_value, 7);
    put<uint32_t>(in + in_p5696 + prop_value, 5);
    put<float>(in + in_level, 0.5f);
    hs_record("rssource pad=%d frames=%lld region %lld..%lld reverse=%d chops=%d", pad, frames,
              start, end, rev, n);
    return 0;
}
HS_LINE("rssource", source_line);

// rspad PAD: the pad's settings and the sample on its first layer into the record.
int pad_line(char* line, int lineno) {
    int pad = -1;
    if (sscanf(line, "%*s %d", &pad) != 1 || pad < 0 || pad >= k_pads) {
        hs_record("scenario: line %d: rspad PAD", lineno);
        return -1;
    }
    lay();
    const uint64_t in = u(g_instr[pad]);
    const uint64_t sample = get<uint64_t>(u(g_layers[pad]) + layer_sample);
    char chops[400] = "";
    size_t w = 0;
    if (sample) {
        const uint64_t b = get<uint64_t>(get<uint64_t>(sample + sample_data) + data_chops);
        const uint64_t e = get<uint64_t>(get<uint64_t>(sample + sample_data) + data_chops + 8);
        for (uint64_t c = b; c < e && w < sizeof chops - 64; c += 8) {
            const uint64_t o = get<uint64_t>(c);
            w += (size_t)snprintf(chops + w, sizeof chops - w, " %lld:%lld:%lld",
                                  (long long)get<int64_t>(o + chop_start),
                                  (long long)get<int64_t>(o + chop_end),
                                  (long long)get<int64_t>(o + chop_inner));
        }
    }
    const path_ref* path = sample ? reinterpret_cast<const path_ref*>(sample + sample_path) : nullptr;
    hs_record("rspad %d trigger=%d route=%d/%d sends=%u,%u,%u,%u/%u,%u,%u,%u param=%.2f p5512=%u "
              "p5776=%u level=%.4f chop type %u sample=%s chops:%s",
              pad, get<int32_t>(in + in_trigger + prop_value), get<int32_t>(in + in_route + 32),
              get<int32_t>(in + in_route + 36), get<uint32_t>(in + in_send_a),
              get<uint32_t>(in + in_send_a + 88), get<uint32_t>(in + in_send_a + 176),
              get<uint32_t>(in + in_send_a + 264), get<uint32_t>(in + in_send_b),
              get<uint32_t>(in + in_send_b + 88), get<uint32_t>(in + in_send_b + 176),
              get<uint32_t>(in + in_send_b + 264),
              (double)get<float>(u(g_blocks[pad]) + block_prop + prop_value),
              get<uint32_t>(in + in_p5432 + prop_value), get<uint32_t>(in + in_p5696 + prop_value),
              (double)get<float>(in + in_level), get<uint32_t>(u(g_chop[pad]) + chop_mode),
              path && path->text ? path->text : "-", chops);
    return 0;
}
HS_LINE("rspad", pad_line);

void press_job(void*) {
    const int dest = get<int32_t>(u(g_resample) + rs_dest);
    hs_record("resample pressed dest=%d", dest);
    hs_site_rs_pad(u(g_resample), (uint64_t)dest);
}

// resample SEL DEST TAIL: Resample pressed with pad SEL selected, onto pad DEST, with the stock
// tail TAIL seconds, run on the UI thread.
int resample_line(char* line, int lineno) {
    int sel = -1, dest = -1, tail = 0;
    if (sscanf(line, "%*s %d %d %d", &sel, &dest, &tail) != 3 || sel < 0 || sel >= k_pads ||
        dest < 0 || dest >= k_pads || tail < 0) {
        hs_record("scenario: line %d: resample SEL DEST TAIL", lineno);
        return -1;
    }
    uint8_t* screen = objects_find(resample_screen_vt);
    if (!screen) {
        hs_record("scenario: line %d: no Resample screen", lineno);
        return -1;
    }
    // The press comes from the Resample screen, shown until the finish.
    objects_set_shown(screen, true);
    lay();
    put<int32_t>(g_ctx + ctx_sel, sel);
    put<int32_t>(g_resample + rs_dest, dest);
    put<uint32_t>(g_holder + holder_tail, (uint32_t)tail);
    static const hs_job job{{0, 0}, nullptr, press_job};
    return hs_stock_ui_post(&job) == 0 ? 0 : -1;
}
HS_LINE("resample", resample_line);

void finish_job(void*) {
    uint64_t job_slot = u(g_resample), result = u(g_result.b);
    hs_site_rs_done(u(&job_slot), u(&result));
}

// The render of the selected pad: a WAV file of its played region and the tail, then the finish.
void render(std::string path, int64_t frames) {
    usleep(20 * 1000);
    const bool ok = export_write_wav(path.c_str(), frames);
    hs_record("resample render %s: frames=%lld written=%d", path.c_str(), (long long)frames, ok ? 1 : 0);
    memset(&g_result, 0, sizeof g_result);
    put<uint64_t>(g_result.b + sample_data, u(g_result.data));
    put<uint32_t>(g_result.data + data_frames, (uint32_t)frames);
    put<uint32_t>(g_result.data + data_rate, k_rate);
    set_chops(g_result, 0);
    static const hs_job job{{0, 0}, nullptr, finish_job};
    hs_stock_ui_post(&job);
}

// The length the screen renders: the source pad's played region.
int64_t region_frames(uint64_t resample) {
    const uint64_t ctx = get<uint64_t>(resample + rs_ctx);
    const int sel = get<int32_t>(ctx + ctx_sel);
    return get<int64_t>(u(g_region[sel]) + 208) - get<int64_t>(u(g_region[sel]) + 120);
}

} // namespace

extern "C" {

// Resample start: the render of the selected pad through the kind-2 start (R, path, frames, the
// bar it starts from); only a kind-3 start takes a tail, in its fourth argument.
uint64_t hs_stock_rs_pad(uint64_t resample, uint64_t dest) {
    hs_record("stock rs_pad dest=%d", (int)dest);
    if (resample != u(g_resample)) return 0;
    std::string dir;
    for (const char* part : {"/media/sd/ZOR-Riruve", "/Riruves", "/User", "/Samples"})
        mkdir((dir += part).c_str(), 0755);
    g_render_path = "/media/sd/ZOR-Riruve/Riruves/User/Samples/.resample.render.wav";
    return hs_site_rs_kind2(resample, u(g_render_path.c_str()), (uint64_t)region_frames(resample),
                            k_kind2_from_bar, 0, 0, 0);
}

// Kind 2 renders the sequence; kind 3 the pad, with the tail in seconds as its fourth argument
// and flags A and B (B on the stack, above the stub's own frame).
uint64_t hs_stock_rs_kind2(uint64_t r, uint64_t path, uint64_t frames, uint64_t bar, uint64_t,
                           uint64_t, uint64_t) {
    hs_record("stock render kind2 frames=%lld from bar %u", (long long)frames, (unsigned)bar);
    if (r == u(g_resample))
        std::thread(render, std::string(reinterpret_cast<const char*>(path)), (int64_t)frames)
            .detach();
    return 0;
}
uint64_t hs_stock_rs_fn9(uint64_t r, uint64_t path, uint64_t frames, uint64_t tail, uint64_t,
                         uint64_t, uint64_t, uint32_t a, uint64_t, uint64_t, uint32_t b) {
    hs_record("stock render kind3 frames=%lld tail=%u A=%u B=%u", (long long)frames,
              (unsigned)tail, a, b);
    if (r == u(g_resample))
        std::thread(render, std::string(reinterpret_cast<const char*>(path)),
                    (int64_t)frames + (int64_t)(uint32_t)tail * k_rate).detach();
    return 0;
}

// Resample finish: the rendered file placed as the pad's sample file, the sample on the
// destination pad's first layer, one history entry.
uint64_t hs_stock_rs_done(uint64_t job_slot, uint64_t result_slot) {
    const uint64_t r = get<uint64_t>(job_slot);
    const uint64_t sample = get<uint64_t>(result_slot);
    if (r != u(g_resample) || sample != u(g_result.b)) {
        hs_record("stock rs_done 0x%lx 0x%lx", (unsigned long)job_slot, (unsigned long)result_slot);
        return 0;
    }
    const int dest = get<int32_t>(r + rs_dest);
    char name[160];
    snprintf(name, sizeof name, "/media/sd/ZOR-Riruve/Riruves/User/Samples/Resample Pad %02d.wav",
             dest + 1);
    const bool moved = rename(g_render_path.c_str(), name) == 0;
    g_placed_path = name;
    const path_ref ref{const_cast<char*>(g_placed_path.c_str()), g_placed_path.size()};
    memcpy(g_result.b + sample_path, &ref, sizeof ref);
    put<uint64_t>(g_layers[dest] + layer_sample, sample);
    model_push();
    hs_record("stock rs_done pad=%d file=%s placed=%d", dest, name, moved ? 1 : 0);
    return 0;
}

// The play region of a layer block of this area's program (0 for any other).
uint64_t sampling_resample_region(uint64_t layers) {
    for (int p = 0; g_laid && p < k_pads; p++)
        if (layers == u(g_layers[p])) return u(g_region[p]);
    return 0;
}

// A property of one of this area's pads: its value word set (1), or 0 when not its own.
int sampling_resample_prop(uint64_t property, uint32_t value) {
    size_t off = 0;
    const int p = pad_of(property, &off);
    if (p < 0 || (off != in_p5432 && off != in_p5696 && off != in_trigger)) return 0;
    put<uint32_t>(reinterpret_cast<uint8_t*>(property) + prop_value, value);
    hs_record("stock pad %d prop %zu = %d", p, off, (int32_t)value);
    return 1;
}

uint64_t hs_stock_rs_fn4(uint64_t property, uint64_t value, uint64_t c) {
    if (!sampling_resample_prop(property, (uint32_t)value))
        hs_record("stock rs_fn4 0x%lx 0x%lx 0x%lx", (unsigned long)property, (unsigned long)value,
                  (unsigned long)c);
    return 0;
}

uint64_t hs_stock_route_set(uint64_t property, const int32_t* route, uint64_t c) {
    size_t off = 0;
    const int p = pad_of(property, &off);
    if (p < 0 || off != in_route || !route) {
        hs_record("stock route_set 0x%lx 0x%lx 0x%lx", (unsigned long)property, u(route),
                  (unsigned long)c);
        return 0;
    }
    memcpy(reinterpret_cast<uint8_t*>(property) + 32, route, 32);
    hs_record("stock pad %d route %d/%d %d %d gain=%.2f", p, route[0], route[1], route[2], route[3],
              (double)get<float>(u(route) + 24));
    return 0;
}

uint64_t hs_stock_rs_fn7(uint64_t in, uint64_t index, uint64_t value) {
    size_t off = 0;
    const int p = pad_of(in, &off);
    if (p < 0 || off != 0 || index > 3)
        hs_record("stock rs_fn7 0x%lx 0x%lx 0x%lx", (unsigned long)in, (unsigned long)index,
                  (unsigned long)value);
    else
        put<uint32_t>(g_instr[p] + in_send_a + 88 * index, (uint32_t)value);
    return 0;
}
uint64_t hs_stock_rs_fn8(uint64_t in, uint64_t index, uint64_t value) {
    size_t off = 0;
    const int p = pad_of(in, &off);
    if (p < 0 || off != 0 || index > 3)
        hs_record("stock rs_fn8 0x%lx 0x%lx 0x%lx", (unsigned long)in, (unsigned long)index,
                  (unsigned long)value);
    else
        put<uint32_t>(g_instr[p] + in_send_b + 88 * index, (uint32_t)value);
    return 0;
}

// The float setters take their value in s0.
uint64_t hs_stock_rs_fn1(uint64_t property, uint64_t b, uint64_t c, float value) {
    const int p = pad_of_block(property);
    if (p < 0)
        hs_record("stock rs_fn1 0x%lx 0x%lx 0x%lx", (unsigned long)property, (unsigned long)b,
                  (unsigned long)c);
    else
        put<float>(g_blocks[p] + block_prop + prop_value, value);
    return 0;
}
uint64_t hs_stock_rs_fn2(uint64_t in, uint64_t b, uint64_t c, float level) {
    size_t off = 0;
    const int p = pad_of(in, &off);
    if (p < 0 || off != 0) {
        hs_record("stock rs_fn2 0x%lx 0x%lx 0x%lx", (unsigned long)in, (unsigned long)b,
                  (unsigned long)c);
        return 0;
    }
    put<float>(g_instr[p] + in_level, level);
    hs_record("stock pad %d level %.4f", p, (double)level);
    return 0;
}

// The mute override: a muted pad sounds while it is on.
uint64_t hs_stock_rs_fn0(uint64_t property, uint64_t value, uint64_t c) {
    size_t off = 0;
    const int p = pad_of(property, &off);
    if (p < 0 || off != in_mute_ovr)
        hs_record("stock rs_fn0 0x%lx 0x%lx 0x%lx", (unsigned long)property, (unsigned long)value,
                  (unsigned long)c);
    else
        hs_record("stock pad %d mute override %u", p, (unsigned)(value & 1));
    return 0;
}

// Chop editing on a sample's data: a context holds the data and the chops added to it, which
// its apply makes the sample's own.
uint64_t hs_stock_rs_chop_open(uint8_t* ctx, uint64_t data16) {
    const uint64_t data = data16 - 16;
    put<uint64_t>(ctx, data);
    put<uint64_t>(ctx + ctx_list, get<uint64_t>(data + data_chops));
    put<uint64_t>(ctx + ctx_list + 8, get<uint64_t>(data + data_chops + 8));
    put<uint64_t>(ctx + 8, 0); // chops added
    return 0;
}
uint64_t hs_stock_chop_maker(uint8_t* chop, int64_t start, int64_t inner, int64_t end) {
    put<int64_t>(chop + chop_start, start);
    put<int64_t>(chop + chop_inner, inner);
    put<int64_t>(chop + chop_end, end);
    return 0;
}
uint64_t hs_stock_rs_chop_add(uint8_t* ctx, const uint8_t* chop) {
    const uint64_t n = get<uint64_t>(u(ctx) + 8);
    const uint64_t data = get<uint64_t>(u(ctx));
    if (data != u(g_result.data) || n >= k_max_chops) {
        hs_record("stock chop_add refused");
        return 0;
    }
    memcpy(g_result.chops[n].b, chop, sizeof g_result.chops[n].b);
    put<uint64_t>(ctx + 8, n + 1);
    return 0;
}
uint64_t hs_stock_rs_chop_release(uint8_t* chop) {
    memset(chop, 0, 304);
    return 0;
}
uint64_t hs_stock_rs_chop_apply(uint64_t sample, const uint8_t* ctx) {
    const uint64_t n = get<uint64_t>(u(ctx) + 8);
    if (sample != u(g_result.b) || get<uint64_t>(u(ctx)) != u(g_result.data)) {
        hs_record("stock chop_apply 0x%lx refused", (unsigned long)sample);
        return 0;
    }
    for (uint64_t i = 0; i < n; i++) g_result.list[i] = u(g_result.chops[i].b);
    set_chops(g_result, (int)n);
    hs_record("stock chop_apply chops=%d", chop_count(g_result));
    return 0;
}
uint64_t hs_stock_rs_chop_close(uint8_t* ctx) {
    memset(ctx, 0, 112);
    return 0;
}

// The sample's WAV file written again with its chops as cue points after the data.
wav_result hs_stock_wav_write(const path_ref* path, uint64_t sample, uint64_t) {
    wav_result r{};
    if (sample != u(g_result.b) || !path || !path->text) {
        hs_record("stock wav_write 0x%lx 0x%lx", (unsigned long)u(path), (unsigned long)sample);
        return r;
    }
    const char* p = path->text;
    const int n = chop_count(g_result);
    const bool ok = export_write_wav(p, get<uint32_t>(u(g_result.data) + data_frames));
    FILE* f = ok ? fopen(p, "r+b") : nullptr;
    if (f) {
        uint8_t cue[12 + 24 * k_max_chops];
        memcpy(cue, "cue ", 4);
        put<uint32_t>(cue + 4, 4 + 24 * (uint32_t)n);
        put<uint32_t>(cue + 8, (uint32_t)n);
        for (int i = 0; i < n; i++) {
            uint8_t* e = cue + 12 + 24 * i;
            memset(e, 0, 24);
            put<uint32_t>(e, (uint32_t)i + 1);
            put<uint32_t>(e + 4, (uint32_t)get<int64_t>(u(g_result.chops[i].b) + chop_start));
            memcpy(e + 8, "data", 4);
            put<uint32_t>(e + 20, (uint32_t)get<int64_t>(u(g_result.chops[i].b) + chop_start));
        }
        fseek(f, 0, SEEK_END);
        const long size = ftell(f) + 12 + 24 * n;
        fwrite(cue, 1, 12 + 24 * (size_t)n, f);
        fseek(f, 4, SEEK_SET);
        const uint32_t riff = (uint32_t)(size - 8);
        fwrite(&riff, 4, 1, f);
        fclose(f);
    }
    r.code = f ? 0 : 1;
    hs_record("stock wav_write %s cues=%d code=%lld", p, n, (long long)r.code);
    return r;
}
}

// cues PATH: the cue points of a WAV file's "cue " chunk into the record.
namespace {
int cues_line(char* line, int lineno) {
    char path[400];
    if (sscanf(line, "%*s %399[^\n]", path) != 1) {
        hs_record("scenario: line %d: cues PATH", lineno);
        return -1;
    }
    FILE* f = fopen(path, "rb");
    uint8_t h[12];
    std::string out;
    int n = -1;
    if (f && fread(h, 1, 12, f) == 12 && !memcmp(h, "RIFF", 4)) {
        uint8_t c[8];
        while (fread(c, 1, 8, f) == 8) {
            uint32_t len;
            memcpy(&len, c + 4, 4);
            if (memcmp(c, "cue ", 4)) {
                fseek(f, len, SEEK_CUR);
                continue;
            }
            uint32_t count = 0;
            if (fread(&count, 4, 1, f) != 1) break;
            n = (int)count;
            for (uint32_t i = 0; i < count && i < k_max_chops; i++) {
                uint8_t e[24];
                if (fread(e, 1, 24, f) != 24) break;
                uint32_t at;
                memcpy(&at, e + 20, 4);
                out += " " + std::to_string(at);
            }
            break;
        }
    }
    if (f) fclose(f);
    hs_record("cues %s: %d%s", path, n, out.c_str());
    return 0;
}
} // namespace
HS_LINE("cues", cues_line);
