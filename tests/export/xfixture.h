// A fake host for the export module: the project, its sequences and drum tracks in real memory at
// the field offsets the module reads, thunks for every host function it calls (recording what
// they get), a render engine that writes WAV files, and the screen queries and dialog it asks.
#pragma once
#include "core/records.h"
#include "fakehost.h"
#include "files/export.h"
#include "testenv.h"

#include <deque>
#include <gtest/gtest.h>
#include <string>
#include <vector>

struct xrender {
    int start, end, tail, master_fx, mixdown, flag_a, flag_b;
    int sequence;
    std::string path;
    std::vector<uint64_t> muted; // the drum tracks muted while it ran
    std::vector<int> clears;     // the order of the cleared properties
};

struct xdialog {
    std::string title, line1, line2, line3, b2, b3;
    int no_cancel = 0;
    dialog_answer_fn answer = nullptr;
};

// The fake host's model, reachable from the thunks.
struct xmodel {
    uint64_t project = 0, app = 0, sequencer = 0, transport = 0, render_screen = 0,
             save_screen = 0, mode_manager = 0;
    std::vector<uint64_t> seqs, tracks, programs;
    std::vector<std::pair<uint64_t, uint64_t>> events; // (sequence, track) with events
    std::vector<xrender> renders;
    std::vector<ui_job> pending_done;   // completion callables of renders not finished yet
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<int> selects;
    std::vector<uint32_t> modes;
    std::vector<xdialog> dialogs;
    int dialog_result = 0; // -1: another question holds the dialog
    int question = 0, other = 0, visible_other = 0, note_repeat = 0, knob_fx = 0;
    int settings_made = 0, settings_freed = 0, strings_live = 0;
    int done_stock_calls = 0;
    // The render engine writes this many data bytes (-1: the length the settings ask for,
    // -2: no file at all).
    int64_t write_bytes = -1;
    bool switch_follows = true; // a selection makes the sequence current at once
    // The engine leaves render mode as a render ends (finish_renders) and as it reports a status.
    bool leaves_render_mode = true;
    double tempo = 120;
};
extern xmodel g_m;

struct export_fixture : ::testing::Test {
    test_root root;
    fake_host h{};
    void SetUp() override;
    void TearDown() override;

    // Objects.
    uint64_t add_sequence(int index, int bars, const char* name, float tempo = 120);
    uint64_t add_track(const char* name, bool muted = false, bool program_muted = false);
    void delete_track(uint64_t track); // out of the host's list (its memory stays for checks)
    void set_events(uint64_t seq, uint64_t track);
    void set_current(uint64_t seq);
    void set_playing(bool on);
    void set_project_name(const char* first_line); // null: no file
    void set_visible(bool on);
    std::string export_dir() const;               // the default folder on the internal drive

    // Actions.
    int press(int note, int shift = 0);             // press and release; the press's result
    void run_ui();                                  // every posted job, in order
    void finish_renders();                          // renders finished, their done jobs run
    void leave_render_mode();                       // the host's mode manager back on its screen
    uint32_t host_mode() const;                     // the mode manager's current mode
    void open_ready();                              // B3, the list job, ready
    void run_chain();                               // B3 on the page, then everything
    std::string last_message() const;
};

// The data bytes of a WAV file, or -1 when it is not a RIFF/WAVE file with fmt and data chunks.
int64_t wav_data_bytes(const std::string& path, int* channels = nullptr, int* bits = nullptr,
                       int* rate = nullptr);
void write_wav(const std::string& path, int64_t data_bytes);
bool exists(const std::string& path);
int64_t file_size(const std::string& path);
