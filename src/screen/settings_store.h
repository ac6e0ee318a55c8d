// What the settings modules share inside the store: the value words, masks, paths and flags.
#pragma once
#include "screen/settings.h"

#include <atomic>
#include <cstring>
#include <pthread.h>

struct settings_values {
    alignas(4) int32_t v[k_settings_rows];
};
extern settings_values g_settings;

constexpr int k_template_max = 199;
constexpr int k_dir_max = 109;
constexpr int k_kept_max = 1024;

struct settings_text {
    pthread_mutex_t template_lock;
    pthread_mutex_t path_lock;
    char template_path[k_template_max + 1];
    char dirs[2][k_dir_max + 1];
};
extern settings_text g_settings_text;

extern std::atomic<uint32_t> g_settings_masks[SETTINGS_MASK_COUNT];
extern const int k_settings_mask_bits[SETTINGS_MASK_COUNT];
extern const char* const k_settings_mask_keys[SETTINGS_MASK_COUNT];
extern const char* const k_settings_dir_keys[2];

inline int32_t settings_get(int row) { return std::atomic_ref<int32_t>(g_settings.v[row]).load(); }
// Stores v; when it differs marks the file for saving and the page for redrawing. 1 when changed.
int settings_put(int row, int32_t v);
// Marks the file for saving and the page for redrawing.
void settings_changed();
void settings_mark_save();
// Whether a save was asked for since the last call (the flag is cleared).
int settings_take_save_flag();

// Copies src into dst, cut to size - 1 characters.
inline void settings_copy(char* dst, size_t size, const char* src) {
    if (!size) return;
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}
