// What the side file's model, file and hook code share inside the module.
#pragma once
#include "files/sidecar.h"

#include <atomic>

extern sidecar_state g_sc;
extern std::atomic<int> g_sc_on;       // all three project wraps are in
extern std::atomic<uint8_t> g_sc_busy; // a load or New runs
extern std::atomic<int> g_sc_dirty;    // the live side file could not be started last time
extern char g_sc_live[k_sidecar_path]; // the live project's ".xpj" path

// The load wrap's body, which the shim calls with the host's result record; and the call of the
// stock load through a function pointer of its own shape (the record's address in x8).
extern "C" void sidecar_load_body(uint64_t object, uint64_t path, void* result);
extern "C" void sidecar_call_load(uint64_t fn, void* result, uint64_t object, uint64_t path);

// The model of a new project: nothing stored.
void sidecar_model_reset(sidecar_state& m);
// Parses the side file of a project path into the (reset) model, then logs what it got.
void sidecar_read(const char* project_path);
// A track name as the file can hold it: 1..max characters, none of "=", CR, LF.
bool sidecar_name_ok(const char* s, size_t max);
// Rewrites the live side file after a change and notes whether it could be started.
void sidecar_store();
// The text of a host string object (its first word points to the characters), read safely;
// 1 when it was readable, ended within size and is not empty.
int sidecar_host_text(uint64_t string_object, char* out, size_t size);
