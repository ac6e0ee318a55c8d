// One fake host image for the binary, a UI thread that runs on request, host strings made on
// the heap, and a recorder of the host calls the fakes receive.
#pragma once
#include "core/hostcall.h"
#include "core/uijob.h"
#include "fakehost.h"

#include <cstdint>
#include <string>
#include <vector>

fake_host& host();
// Lays ui_post and the host string functions and points the shared call table at them.
void lay_host();
// Runs the queued UI jobs in posting order; how many ran.
int run_ui();
size_t ui_pending();
// How a release of something other than a fake string is recorded (null: "release").
void set_release_namer(std::string (*namer)(void* object));

// Host calls as "name(a,b)" lines.
void rec(const std::string& line);
std::vector<std::string>& calls();
std::string joined();
// Host strings the fakes made and have not released.
int live_strings();
// A host string whose text is s (on the heap, released like the host's own).
host_string make_string(const char* s);
std::string text_of(uint64_t str);

// Plain writes of a test object's fields.
template <typename T> void put(void* obj, uint64_t off, T v) {
    *reinterpret_cast<T*>(static_cast<uint8_t*>(obj) + off) = v;
}
template <typename T> T get(const void* obj, uint64_t off) {
    return *reinterpret_cast<const T*>(static_cast<const uint8_t*>(obj) + off);
}
