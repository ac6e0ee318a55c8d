// Export of a sequence to WAV files through the host's render engine: the Export page over the
// Project Save/Load screen, and the chain of checks, renders and results behind its B3.
#pragma once
#include "core/api.h"
#include "core/records.h"

#include <cstddef>

constexpr int k_export_rows_max = 128;
constexpr int k_export_jobs_max = 17;
constexpr int k_export_path = 384;

struct export_sequence_row {
    int32_t index; // the sequence's own index
    int32_t bars;
    char name[64];
};

struct export_job {
    uint64_t track; // 0 for the mixdown
    int32_t number; // 1-based position in the drum-track list
    char path[k_export_path];
};

// Settings indexes of the store.
enum export_setting {
    EXPORT_MIX = 0,
    EXPORT_STEMS = 1,
    EXPORT_MASTER_FX = 2,
    EXPORT_TAIL = 3,
    EXPORT_SAME = 4,
    EXPORT_BPM = 5,
    EXPORT_SEP = 6,
};

// ---- page ----
ZOV_WEAK void export_init(uint64_t base);
ZOV_WEAK int export_note(int note, int velocity, int shift);
ZOV_WEAK int export_cc(int controller, int value);
ZOV_WEAK void export_b3_paint(uint32_t* pixels, int stride, int height);
ZOV_API void export_list_sequences();
ZOV_API int export_rows(int* list);
ZOV_API void export_row_step(int kind, int delta, int wrap);
ZOV_API void export_sequence_label(const export_sequence_row* row, char* out, size_t size);
// The export folder into out; 1 when it counts as existing.
ZOV_API int export_folder(char* out, size_t size);
// One row's value text (kind 0-10).
ZOV_API void export_row_value(int kind, char* out, size_t size);

// ---- jobs ----
ZOV_API void export_build_jobs();
ZOV_API void export_run_next();
ZOV_API void export_render_finished(void* data);
// The end steps of render number n (the number its start gave it).
ZOV_API void export_job_done(int render);
ZOV_API void export_done_wrap(uint64_t object, uint32_t status, uint64_t pointer, float value);
ZOV_API void export_job_failed(int render);
ZOV_API void export_job_timed_out(int render);
ZOV_API void export_file_exists_reply(int answer);
ZOV_API void export_file_exists_answer();
ZOV_API void export_switch_timeout();
ZOV_API void export_back_to_sequence();
ZOV_API void export_message(const char* title, const char* text);
ZOV_API int export_mkdir_p(const char* path);
ZOV_API void export_clean_name(char* text);
ZOV_API double export_tempo(uint64_t project, uint64_t sequence);
ZOV_API double export_render_tempo(uint64_t project, uint64_t sequence);
ZOV_API void export_bpm_text(const char* separator, double tempo, char* out, size_t size);

// ---- inside the module, and tests ----
// One pass of the page thread (the thread runs it every 30 ms).
void export_page_pass();
// The screen queries and the dialog the page and the chain ask; null entries use the real ones.
struct export_services {
    uint64_t (*screen_object)(uint64_t vt_off);
    int (*question_active)();
    int (*other_screen_active)(uint64_t object);
    uint64_t (*visible_screen)(uint64_t object);
    int (*note_repeat_active)();
    int (*knob_fx_active)();
    uint64_t (*sequencer)();
    int (*dialog_ask)(const dialog_request* request);
};
void export_set_services_for_test(const export_services* s);
// Tests: take the host functions from base and switch the module on without the wrap or thread;
// base 0 forgets everything.
void export_test_start(uint64_t base);
// Tests: 0 keeps export_init from starting the page thread (tests run its passes themselves).
void export_test_threads(int start);
// Tests: the clock the render deadline is measured on (null: the monotonic clock).
void export_set_clock_for_test(int64_t (*now_ms)());
// Tests: what the page and the chain hold.
struct export_view {
    int on, page_open, picker_open, running, ready, cursor, top, selected, row_count;
    int start_bar, end_bar;
    uint32_t redraw;
    int job_count, next_job, good_files, muted_count, back_to, switch_to;
    const export_job* jobs;
    const char* notice;
    const char* picker_path;
};
export_view export_view_for_test();
// The page picture the last drawing made (320 x 231).
const uint32_t* export_picture_for_test();
