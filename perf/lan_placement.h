#pragma once
// Where the two ends of an exchange run: anywhere the process may run (the
// scheduler's choice), or both pinned to one core, so that neither end has to
// wake another processor to hand a datagram over.

#include <pthread.h>
#include <sys/types.h>

#include <string>

namespace lan {

// A placement: kAnyCpu, or the number of the one CPU to run on.
constexpr int kAnyCpu = -1;

// The CPU the one-core passes use: the highest-numbered one this process may
// run on (the first ones take most of the machine's interrupts); -1 when the
// process's CPU set cannot be read.
int one_core_cpu();

// Places the calling thread on cpu, or back on every CPU the process started
// with (kAnyCpu). Returns "" or the call that failed.
std::string place_this_thread(int cpu);

// Places thread the same way. Returns "" or the call that failed.
std::string place_thread(pthread_t thread, int cpu);

// Places every thread of process pid the same way. Returns "" or the call
// that failed.
std::string place_process(pid_t pid, int cpu);

// "default placement" or "one core (CPU N)", for the printed header.
std::string placement_text(int cpu);

}  // namespace lan
