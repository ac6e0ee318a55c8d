// What the side-file tests share: the calls the module made to its neighbours, and a project
// folder in the test root.
#pragma once
#include <string>
#include <vector>

// Calls of the step-screen, automation, Knob FX and MIDI-out steps, in order.
std::vector<std::string>& peer_calls();
std::string peer_joined();
// The value stepscr_save_begin hands back.
extern int g_peer_tc;
// Counts of a text in the log so far.
int log_count(const std::string& text);
// The resample and To Seq releases the project wraps asked for, each with how many peer calls
// had been made by then ("rs(save)@2 hold(1)@2 hold(0)@3").
std::string& setup_calls();
