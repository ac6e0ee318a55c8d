// The host's parametric EQ in an insert slot, marked as Kill EQ or not.
#pragma once

// killeq HZ MARKED LOW MID HIGH: 64 blocks of a sine through the insert's process; the record
// gets the gain of the second half against the dry sine.
void killeq_play(double hz, int marked, const float gains[3]);
