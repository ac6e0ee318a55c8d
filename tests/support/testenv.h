// A private temporary root for every fixed path, and access to what the log received.
#pragma once
#include <string>

struct test_root {
    std::string dir;
    test_root();  // makes <tmp>/brinzo-test-XXXXXX with tmp/, data/ and media/ below it
    ~test_root(); // puts the paths back and removes the tree
    std::string path(const char* rel) const { return dir + "/" + rel; }
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
// The whole log written so far (in the current test root).
std::string log_text();
// Empties the log file and makes the next line reopen it.
void log_clear();
