/*
 * Plays the host program for the browse tests: fakes laid into one shared host image queue UI
 * jobs, make and release strings, and log what was called. lay_host has to come first in a test,
 * as it points the call table at that image and empties the queue and the log; posted jobs then
 * wait for run_ui.
 */
#include "fixture.h"

#include <cstdlib>
#include <cstring>
#include <map>

namespace {

std::vector<ui_job>& queue() {
    static std::vector<ui_job> q;
    return q;
}
std::map<void*, char*>& strings() {
    static std::map<void*, char*> m;
    return m;
}

void ui_post(const ui_job* job) {
    ui_job copy{};
    copy.manager = job->manager;
    copy.invoker = job->invoker;
    job->manager(&copy, job, 2);
    queue().push_back(copy);
}

void string_assign(host_string* s, const char* text) {
    char* t = strdup(text ? text : "");
    s->text = t;
    s->len = strlen(t);
    // The key is the address of s, so release finds the text only through the same host_string
    // object, not through a copy of it.
    strings()[s] = t;
}

std::string (*g_release_namer)(void*) = nullptr;

void release(void* p) {
    auto it = strings().find(p);
    if (it == strings().end()) {
        rec(g_release_namer ? g_release_namer(p) : "release");
        return;
    }
    free(it->second);
    strings().erase(it);
}

} // namespace

fake_host& host() {
    static fake_host h = fakehost_create();
    return h;
}

void lay_host() {
    fake_host& h = host();
    fakehost_fn(h, host_off::string_assign, string_assign);
    fakehost_fn(h, host_off::release, release);
    fakehost_fn(h, 0xff4f70, ui_post);
    hostcall_init(h.base);
    // strings() is not emptied, so a string left over from an earlier test still counts in
    // live_strings.
    queue().clear();
    calls().clear();
}

int run_ui() {
    int n = 0;
    while (!queue().empty()) {
        ui_job j = queue().front();
        // Taken off before it runs, so a job that posts another one leaves the queue intact and
        // the new job runs in this same loop.
        queue().erase(queue().begin());
        j.invoker(j.data);
        n++;
    }
    return n;
}

size_t ui_pending() { return queue().size(); }

void set_release_namer(std::string (*namer)(void*)) { g_release_namer = namer; }

std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
}

void rec(const std::string& line) { calls().push_back(line); }

std::string joined() {
    std::string s;
    for (const auto& c : calls()) s += (s.empty() ? "" : " ") + c;
    return s;
}

int live_strings() { return (int)strings().size(); }

host_string make_string(const char* s) {
    host_string h{};
    h.text = strdup(s);
    h.len = strlen(s);
    return h;
}

std::string text_of(uint64_t str) {
    const char* t = *reinterpret_cast<char* const*>(str);
    return t ? t : "";
}
