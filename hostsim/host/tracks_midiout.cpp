// MIDI out of the drum-track project's programs: the host's note-on (its object a program's
// MIDI-out object at +0x1b48; the note record: note at byte 0, a word at 4, the tune flag bit 0
// of byte 12, tune + 120 at byte 14) and note-off ask the map for the note to send and put it on
// the channel of the pad the note plays ("midi on|off NOTE ch C port P"); STOP's flush. A
// scenario plays them on its own thread, as the host's playback does.
#include "host/bytes.h"
#include "host/lines.h"
#include "host/record.h"
#include "host/tracks.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t k_out_object = 0x1b48;
constexpr size_t k_pad_channel = 8840;

struct map_result {
    uint64_t note_word, flag;
};

// The channel of the pad a source note plays (the program's note table, then its pad vector).
int32_t channel_of(uint64_t object, int source) {
    int32_t pad = 0;
    memcpy(&pad, reinterpret_cast<const void*>(object - 0x6a0 + 4 * (uint64_t)(source & 127)), 4);
    const uint64_t b = get(object + 0xcc0), e = get(object + 0xcc8);
    if (pad < 0 || !b || (uint64_t)pad >= (e - b) / 8) return -1;
    int32_t ch;
    memcpy(&ch, reinterpret_cast<const void*>(get(b + 8 * (uint64_t)pad) + k_pad_channel), 4);
    return ch;
}

} // namespace

extern "C" map_result hs_site_midiout_map(uint64_t object, uint64_t note, uint64_t, uint64_t,
                                          uint64_t, uint64_t, uint64_t, uint64_t);
extern "C" uint64_t hs_site_midiout_on(uint64_t object, uint64_t a, uint64_t port, uint64_t record);
extern "C" uint64_t hs_site_midiout_off(uint64_t object, uint64_t a, uint64_t port, uint64_t word,
                                        uint64_t source);
extern "C" uint64_t hs_site_midiout_flush(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t, uint64_t);

// The host's map: the pad's note, to be sent.
extern "C" map_result hs_stock_midiout_map(uint64_t, uint64_t note, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t, uint64_t) {
    return map_result{note & 0xff, 1};
}

extern "C" uint64_t hs_stock_midiout_on(uint64_t object, uint64_t, uint64_t port, uint64_t record) {
    const uint8_t source = *reinterpret_cast<const uint8_t*>(record);
    const map_result r = hs_site_midiout_map(object, source, 0, 0, 0, 0, 0, 0);
    if (r.flag & 1)
        hs_record("midi on %u ch %d port %lu", (uint32_t)r.note_word, channel_of(object, source),
                  (unsigned long)port);
    return 0;
}

extern "C" uint64_t hs_stock_midiout_off(uint64_t object, uint64_t, uint64_t port, uint64_t,
                                         uint64_t source) {
    const map_result r = hs_site_midiout_map(object, source & 0xff, 0, 0, 0, 0, 0, 0);
    if (r.flag & 1)
        hs_record("midi off %u ch %d port %lu", (uint32_t)r.note_word,
                  channel_of(object, (int)(source & 0xff)), (unsigned long)port);
    return 0;
}

extern "C" uint64_t hs_stock_midiout_flush(uint64_t, uint64_t, uint64_t) {
    hs_record("stock midiout_flush");
    return 0;
}

namespace {

// midiout on T NOTE [TUNE [PORT]] | off T NOTE [PORT] | stop
int line_midiout(char* line, int) {
    char* save = nullptr;
    strtok_r(line, " ", &save);
    const char* what = strtok_r(nullptr, " ", &save);
    if (!what) return -1;
    if (!strcmp(what, "stop")) {
        hs_site_midiout_flush(0, 0, 0, 0, 0, 0, 0, 0);
        return 0;
    }
    const char* t = strtok_r(nullptr, " ", &save);
    const char* n = strtok_r(nullptr, " ", &save);
    const uint64_t track = t ? tracks_at(atoi(t) - 1) : 0;
    if (!track || !n) return -1;
    const uint64_t object = get(track + 3000) + k_out_object;
    const uint8_t note = (uint8_t)atoi(n);
    if (!strcmp(what, "on")) {
        const char* tune = strtok_r(nullptr, " ", &save);
        const char* port = strtok_r(nullptr, " ", &save);
        uint8_t rec[16] = {note};
        if (tune) {
            rec[12] = 1;
            rec[14] = (uint8_t)(atoi(tune) + 120);
        }
        hs_site_midiout_on(object, 0, port ? strtoull(port, nullptr, 10) : 1, (uint64_t)rec);
        return 0;
    }
    if (!strcmp(what, "off")) {
        const char* port = strtok_r(nullptr, " ", &save);
        hs_site_midiout_off(object, 0, port ? strtoull(port, nullptr, 10) : 1, 0, note);
        return 0;
    }
    return -1;
}
HS_LINE("midiout", line_midiout);

} // namespace
