// The Song screen on the drum-track project: the stock screen of class 0x6e24a00 leads through
// +272 to an object whose +608 is the project; the project's current song (+2872 its index,
// +4704 the song array, +4716 their count), a song's steps from +48 to +56; the global tempo
// (+2664 bit 0 in use, +2752 the tempo). The host's song reset empties the song; a Song row draws
// its tempo through the call at 0x16a0f80.
#include "host/bytes.h"
#include "host/lines.h"
#include "host/objects.h"
#include "host/record.h"
#include "host/tracks.h"

#include <cstdlib>
#include <cstring>

extern "C" uint64_t hs_site_songbpm(uint64_t a, uint64_t b, uint64_t c, float tempo);

namespace {

constexpr uint64_t k_song_vt = 0x6e24a00;
constexpr int k_max_steps = 64;

uint8_t* g_song;
uint8_t* g_holder;
uint64_t g_steps[k_max_steps];

int steps_of(const uint8_t* song) { return (int)((get(song, 56) - get(song, 48)) / 8); }

// song lay STEPS | tempo GLOBAL on|off | row TEMPO | dump
int line_song(char* line, int) {
    char* save = nullptr;
    strtok_r(line, " ", &save);
    const char* what = strtok_r(nullptr, " ", &save);
    uint8_t* project = reinterpret_cast<uint8_t*>(tracks_project());
    uint8_t* screen = reinterpret_cast<uint8_t*>(objects_screen(k_song_vt));
    if (!what || !project || !screen) return -1;
    if (!strcmp(what, "lay")) {
        // lay STEPS: the project's one song, of STEPS steps, current; the screen leads to it
        const char* n = strtok_r(nullptr, " ", &save);
        const int steps = n ? atoi(n) : -1;
        if (steps < 0 || steps > k_max_steps) return -1;
        if (!g_song) {
            g_song = static_cast<uint8_t*>(calloc(1, 128));
            g_holder = static_cast<uint8_t*>(calloc(1, 640));
            static uint64_t songs[1];
            songs[0] = (uint64_t)g_song;
            put(project, 4704, (uint64_t)songs);
        }
        const int32_t index = 0, count = 1;
        memcpy(project + 2872, &index, 4);
        memcpy(project + 4716, &count, 4);
        put(g_holder, 608, (uint64_t)project);
        put(screen, 272, (uint64_t)g_holder);
        for (int i = 0; i < steps; i++) g_steps[i] = (uint64_t)(i + 1);
        put(g_song, 48, (uint64_t)g_steps);
        put(g_song, 56, (uint64_t)(g_steps + steps));
        hs_record("song laid steps=%d", steps);
        return 0;
    }
    if (!strcmp(what, "tempo")) {
        const char* t = strtok_r(nullptr, " ", &save);
        const char* how = strtok_r(nullptr, " ", &save);
        if (!t || !how) return -1;
        const float tempo = (float)atof(t);
        memcpy(project + 2752, &tempo, 4);
        uint32_t w;
        memcpy(&w, project + 2664, 4);
        w = !strcmp(how, "on") ? (w | 1u) : (w & ~1u);
        memcpy(project + 2664, &w, 4);
        hs_record("song global tempo %g %s", tempo, how);
        return 0;
    }
    if (!strcmp(what, "row")) {
        // row TEMPO: a Song row draws its own tempo through the tempo-text call
        const char* t = strtok_r(nullptr, " ", &save);
        if (!t) return -1;
        hs_site_songbpm(1, 2, 3, (float)atof(t));
        return 0;
    }
    if (!strcmp(what, "dump")) {
        hs_record("song now steps=%d", g_song ? steps_of(g_song) : -1);
        return 0;
    }
    return -1;
}
HS_LINE("song", line_song);

} // namespace

extern "C" uint64_t hs_stock_songbpm_text(uint64_t a, uint64_t b, uint64_t c, float tempo) {
    hs_record("stock songbpm_text %lu %lu %lu tempo=%g", (unsigned long)a, (unsigned long)b,
              (unsigned long)c, tempo);
    return 0;
}

extern "C" uint64_t hs_stock_song_reset(const uint64_t* project_ref, uint64_t song) {
    uint8_t* s = reinterpret_cast<uint8_t*>(song);
    const bool ours = project_ref && *project_ref == tracks_project() && s == g_song;
    hs_record("stock song_reset ours=%d steps=%d", ours ? 1 : 0, ours ? steps_of(s) : -1);
    if (ours) put(s, 56, get(s, 48));
    return 0;
}
