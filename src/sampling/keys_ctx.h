// The pad-play context: one record per host thread through which the pad-play hooks hand values
// along one host call chain (an entry hook stores, a later hook of the same chain reads). Each
// module owns one group of fields; every value is saved and put back around the call it concerns.
#pragma once
#include <cstdint>

constexpr int k_tone_bytes = 18; // a note event's modifier block, bytes 20-37
struct kchord_tone {
    uint8_t b[k_tone_bytes];
};

struct pad_play_context {
    // scale mode
    int32_t arp_pad;       // pad the arpeggiator chose and the host accepted, -1 none
    int32_t arp_tune;      // semitones for that pad
    uint64_t chord_event;  // event the mapping tuned whose chord is still to be played
    uint32_t chord_pad;    // its pad 0-15
    uint64_t lit;          // light object, from the light hook to its colour call
    // keys mode
    int32_t keys_note;     // note of the keyed event being played, -1 none
    uint32_t keys_pad;     // the selected pad that plays it
    uint64_t keys_progctx; // program context of that play
    // chord tones and voice keeping
    int32_t kc_note;       // note of the note-off in progress, -1 none
    uint32_t kc_releasing; // 1: that note-off came with its event (one recorded tone)
    uint32_t kc_rel16;     // 1: first note-off inside a 16 Levels pad release
    kchord_tone kc_tone;   // the releasing event's tone
    uint32_t kc_live;      // 1 while a 16 Levels pad play runs on this thread
    uint32_t kc_press;     // 1 press, 0 release
    int32_t kc_live_pad;   // its pad
    uint32_t kc_pending;   // set at every pad play, cleared by its first note-off
    uint32_t kc_keep;      // 1: skip the next held-note call of the note-off
    uint32_t kc_filter_mode; // 0 none, 1 one tone, 2 pad chord
    uint32_t kc_filter_count;
    kchord_tone kc_filter[8];
    // MIDI out per track
    uint64_t mo_rec_track;
    uint32_t mo_own_off;
    int32_t mo_own_off_note;
    uint32_t mo_own_off_word;
    uint32_t mo_map_armed;
    int32_t mo_on_tune; // 1000 none
    uint32_t mo_event_word;
    uint32_t mo_pitched;
    uint32_t mo_plain;
    int32_t mo_map_note;
    uint32_t mo_map_word;
    int32_t mo_live_chord_pad;
};

// This thread's record (static TLS of the preloaded library: no allocation on any thread).
pad_play_context* pad_play_ctx();
// Tests: this thread's record as a fresh thread has it.
void pad_play_ctx_reset();
