#include "fixture.h"

#include "core/dispatch.h"
#include "core/hostcall.h"
#include "core/start.h"
#include "recorder.h"

namespace {

// The host's own note handler: with the entry hook in place the dispatcher sees every event
// first and a consumed one never reaches the stock body.
void stock_note(uint64_t parser, uint64_t note, uint64_t velocity) {
    if (zov_note_hook(parser, note, velocity)) return;
    record("stock", {(long)note, (long)velocity});
}

void ui_post(const ui_job* job) {
    ui_job copy{};
    copy.manager = job->manager;
    copy.invoker = job->invoker;
    job->manager(&copy, job, 2);
    ui_queue().push_back(copy);
}

} // namespace

fake_host& host() {
    static fake_host h = fakehost_create();
    return h;
}

std::vector<ui_job>& ui_queue() {
    static std::vector<ui_job> q;
    return q;
}

int run_ui() {
    int n = 0;
    while (!ui_queue().empty()) {
        ui_job j = ui_queue().front();
        ui_queue().erase(ui_queue().begin());
        j.invoker(j.data);
        j.manager(&j, &j, 3); // the host discards its copy
        n++;
    }
    return n;
}

void lay_host() {
    fake_host& h = host();
    fakehost_fn(h, 0x159eef0, stock_note);
    fakehost_fn(h, 0xff4f70, ui_post);
    hostcall_init(h.base);
    g_host.stock_note = h.base + 0x159eef0;
    ui_queue().clear();
}

void host_note(uint64_t parser, int note, int velocity) {
    reinterpret_cast<host_note_fn>(g_host.stock_note)(parser, (uint64_t)note, (uint64_t)velocity);
}
