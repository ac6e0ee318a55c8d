// The host's mixer: its master and bus programs with their insert chains.
#pragma once

// mixer: the host builds the Out 1/2 master program and one bus program.
void mixer_build();
