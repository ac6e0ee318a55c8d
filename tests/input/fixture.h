// One fake host image for the whole binary (start-up keeps the base it found for the process),
// with the host's stock note handler and ui_post laid at their offsets.
#pragma once
#include "core/uijob.h"
#include "fakehost.h"

#include <cstdint>
#include <string>
#include <vector>

fake_host& host();
// Lays the stock note handler (recording "stock(note,vel)", after offering the event to the note
// dispatcher the way the placed entry hook does) and ui_post (queueing a copy made through the
// job's manager), and points the core's tables at them.
void lay_host();
// The jobs ui_post queued, run in posting order on "the UI thread" (here, the caller).
std::vector<ui_job>& ui_queue();
int run_ui();
// The host's note parser as the control surface drives it: dispatcher first, then stock.
void host_note(uint64_t parser, int note, int velocity);
// What the stock note handler received, as "stock(n,v)" entries in the recorder.
constexpr uint64_t k_parser = 0x7000;
