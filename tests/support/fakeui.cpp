/*
 * Holds posted jobs in a queue until the test runs them, and keeps a separate list of call lines.
 * Both are globals of the process, so a test that wants a fresh start calls fakeui_clear and
 * calls_clear.
 */
#include "fakeui.h"

namespace {
std::vector<ui_job> g_queue;
std::vector<std::string> g_calls;
} // namespace

void fakeui_post(const ui_job* job) {
    ui_job copy{};
    copy.manager = job->manager;
    copy.invoker = job->invoker;
    job->manager(&copy, job, 2);
    g_queue.push_back(copy);
}

int fakeui_run() {
    int n = 0;
    // Has no limit: a job that always posts another keeps this from returning.
    while (!g_queue.empty()) {
        ui_job j = g_queue.front();
        g_queue.erase(g_queue.begin());
        j.invoker(j.data);
        n++;
    }
    return n;
}

// Jobs that this one posts stay queued, so a test can look at the state between steps.
int fakeui_run_one() {
    if (g_queue.empty()) return 0;
    ui_job j = g_queue.front();
    g_queue.erase(g_queue.begin());
    j.invoker(j.data);
    return 1;
}

size_t fakeui_pending() { return g_queue.size(); }
void fakeui_clear() { g_queue.clear(); }

void calls_rec(const std::string& line) { g_calls.push_back(line); }
void calls_clear() { g_calls.clear(); }
std::string calls_joined() {
    std::string s;
    for (const auto& c : g_calls) s += (s.empty() ? "" : " ") + c;
    return s;
}
std::vector<std::string>& calls_list() { return g_calls; }
