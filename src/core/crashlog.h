// Crash report: a few lines appended to a file when the process dies of SIGABRT, SIGSEGV or SIGBUS.
#pragma once
#include "core/api.h"

#include <csignal>

ZOV_WEAK void crashlog_init(uint64_t base, int debug);
void crashlog_on_signal(int sig, siginfo_t* info, void* context);
// Gives the calling thread a stack of its own for the crash handler, so that a thread that ran out
// of stack still writes its report; every module thread has one, and the thread that runs start-up.
void crashlog_thread_stack();
