// The host's UI thread as tests see it: ui_post clones a job (manager, operation 2) into a queue
// that the test runs when it chooses; and a plain recorder of the calls fake host functions saw.
#pragma once
#include "core/uijob.h"

#include <string>
#include <vector>

void fakeui_post(const ui_job* job);
int fakeui_run();           // runs every queued job in order, including ones they post
int fakeui_run_one();       // runs the first queued job; 0 when none was queued
size_t fakeui_pending();
void fakeui_clear();

void calls_rec(const std::string& line);
void calls_clear();
std::string calls_joined(); // the calls, space-separated
std::vector<std::string>& calls_list();
