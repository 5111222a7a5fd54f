#pragma once
// CPU time spent by one side of an exchange: a thread of this process, or
// another process (all its threads), read from the kernel's per-thread and
// per-process CPU clocks. Unlike wall time, it leaves out the waits for a CPU
// on a busy machine.

#include <sys/types.h>

#include <thread>

namespace lan {

// CPU seconds the calling thread has used so far.
double own_thread_cpu_seconds();

// CPU seconds thread (running, not yet joined) has used so far; -1 when its
// clock cannot be read.
double thread_cpu_seconds(std::thread& thread);

// CPU seconds process pid has used so far; -1 when its clock cannot be read.
double process_cpu_seconds(pid_t pid);

}  // namespace lan
