// Waits of the scenario on what the library logged or the host recorded.
#pragma once

// Whether the file at path has a line holding text (the whole file, however long).
bool hs_file_has(const char* path, const char* text);

// How many lines of the file at path hold text.
int hs_file_count(const char* path, const char* text);
