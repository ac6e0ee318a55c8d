// The host's project files: load, save to a target and New through the host's own functions.
#pragma once

void project_load(const char* path);
void project_save(const char* target);
void project_new();
// The next load reports one load error, as a damaged file does.
void project_fail_next_load();
