// The debug command channel: a watcher thread that runs the lines of the command file, injecting
// synthetic surface events into the host's input path and calling modules' debug entry points.
#pragma once
#include "core/api.h"

ZOV_WEAK void* synth_watcher(void*);
// Runs (status, data 1, data 2) through the host's MIDI input dispatch on the calling thread.
ZOV_API void synth_dispatch(int status, int data1, int data2);
// Writes up to 64 hexadecimal bytes to the control surface's raw-MIDI device.
ZOV_API void synth_out(const char* text);

// One parsed command line: the word and up to three numbers; n counts the fields, word included.
struct synth_line {
    char word[16];
    int a, b, c;
    int n;
    const char* rest; // the line after the word
};
// Parses one line ("%15s %i %i %i": decimal, 0x-hex or 0-octal; numbers saturate at the int
// range). 0 when the line holds no word.
int synth_parse(const char* line, synth_line* out);
// Runs one line as the watcher would.
void synth_run_line(const char* line);
// One pass of the watcher after its pause: reads, empties and runs the command file. Gives the
// number of lines run, or -1 when there was nothing to read.
int synth_poll_once();

// Where the channel's words go: every module entry point it may call. Filled from the modules
// that are linked; tests swap in recorders.
struct synth_handlers {
    int (*recq_cmd)(const char* word, int a);
    int (*automate_cmd)(const char* line);
    int (*autoseq_cmd)(const char* line);
    int (*tvprobe_cmd)(const char* word, int a, int b, int c, int n);
    int (*colorcomp_cmd)(const char* word, int a, int b, int n);
    void (*set_resample_pad)(int on);
    void (*set_resample_kfx)(int on);
    void (*tseq_trigger_post)(int pad, int ms);
    void (*padmix_load)(int id, int slot);
    void (*padmix_hide)(int slot);
    void (*knobfx_mslots)();
    void (*padmix_mode_log)();
    void (*padmix_params)(int slot);
    void (*padmix_set)(int slot, int param, int value);
    void (*fxdump_run)(uint64_t base);
    void (*fxdump_kfx)(uint64_t base, uint64_t knobfx);
    uint64_t (*context_knobfx_object)();
    void (*padmix_load_killeq)(int slot);
    void (*killeq_dump)();
    void (*eq_dump)();
    void (*eq_set_post)(int id, float value);
    void (*submix_debug_route)(int track, int pad, int k);
    void (*submix_debug_out)(int track, int pad, int type);
    void (*trkmute_dev_psq)(int value);
    void (*trkmute_dev_track)(int track, int state);
    void (*newtrack_dup_post)(int track, int a, int b);
    void (*newtrack_post)(int track);
    void (*trkname_pad_post)();
    void (*newtrack_delete_post)(int track);
    int (*context_takeover_set)(int param_mode, int fader_mode);
    void (*padled_palette)(int set, int bright, int dim);
    void (*tuner_tap_set)(int kind);
};
// Defined by the wiring: the modules' entry points the words call.
extern const synth_handlers synth_wiring;
// The wiring's handlers (null where a module is not linked).
synth_handlers synth_default_handlers();
// Tests: the table the channel uses from now on (null: the linked modules again).
void synth_set_handlers_for_test(const synth_handlers* h);
