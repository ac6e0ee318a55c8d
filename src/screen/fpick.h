// Storage paths (internal drive, removable drives, the SD card) and the folder picker page.
#pragma once
#include "core/api.h"

#include <atomic>

enum fpick_action { FPICK_NONE = 0, FPICK_ENTER = 1, FPICK_UP = 2, FPICK_DRIVE = 3, FPICK_USE = 4 };
// fpick_run's results besides 0.
enum { FPICK_RESULT_USE = 4, FPICK_RESULT_LEAVE = 5 };

constexpr int k_fpick_path = 384;
constexpr int k_fpick_names = 256;
constexpr int k_fpick_name = 64;

// One picker per page that offers a folder choice. The input thread sets only action and
// selected; everything else belongs to the owner's drawing thread.
struct fpick_state {
    std::atomic<int32_t> action;
    std::atomic<int32_t> selected;
    std::atomic<int32_t> count;
    int32_t first;
    char path[k_fpick_path];
    char names[k_fpick_names][k_fpick_name];
    char notice[48];
};

ZOV_API int fpick_exists(const char* path);
// The SD card's mount point into buffer; 1 when found, 0 without a card (or when it does not fit).
ZOV_API int fpick_sd_mount(char* buffer, size_t size);
// The host's folder on the card, or "" without one. Per-thread buffer, valid until the next call.
ZOV_API const char* fpick_sd();
// The host's folder when it exists, else the card's drive root; "" without a card. Per-thread.
ZOV_API const char* fpick_sd_folder();
ZOV_API int fpick_is_ext(const char* path);
// The drive root a path belongs to. Per-thread buffer.
ZOV_API const char* fpick_root(const char* path);

ZOV_API void fpick_list(fpick_state* p, const char* path, const char* select);
ZOV_API void fpick_open(fpick_state* p, const char* path);
ZOV_API int fpick_note(fpick_state* p, int note);
ZOV_API void fpick_turn(fpick_state* p, int d);
ZOV_API int fpick_run(fpick_state* p, int action);
// Draws the page into a 320-wide buffer whose top row is screen row origin_y.
ZOV_API void fpick_draw(fpick_state* p, uint32_t* buffer, int height, int origin_y, const char* label);
ZOV_API void fpick_head(fpick_state* p, uint32_t* buffer, int height, int origin_y, int tab_top,
                        const char* label);
// The header's two facts (bit 0 external drive, bit 1 at the drive root), for a thread that does
// not own the picker: its owner takes them after each change and the painter draws from them.
ZOV_API int fpick_head_flags(const fpick_state* p);
ZOV_API void fpick_head_as(uint32_t* buffer, int height, int origin_y, int tab_top,
                           const char* label, int flags);

// 1 when the path is absolute and none of its parts is "..".
int fpick_path_plain(const char* path);
// 1 when the path is plain and lies at or below the internal root or in a removable drive (its
// root or below it): the only places a stored folder or template may point.
ZOV_API int fpick_path_on_drive(const char* path);
// 1 when the path is on a drive as written and what it names, every link followed, is there as
// well: the check where a stored folder or template is used (0 when it names nothing now).
ZOV_API int fpick_resolved_on_drive(const char* path);
