/*
 * Turns a CPU clock of a thread or process into seconds: the callers find a clock id, then
 * read_clock adds its seconds and nanoseconds, so 2 s and 500000000 ns give 2.5. A failure in
 * either step becomes -1.
 */
#include "lan_cpu_clock.h"

#include <pthread.h>
#include <time.h>

namespace lan {
namespace {

double read_clock(clockid_t clock) {
    struct timespec now;
    if (clock_gettime(clock, &now) != 0)
        return -1;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

double own_thread_cpu_seconds() {
    return read_clock(CLOCK_THREAD_CPUTIME_ID);
}

double thread_cpu_seconds(std::thread& thread) {
    clockid_t clock;
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0)
        return -1;
    return read_clock(clock);
}

double process_cpu_seconds(pid_t pid) {
    clockid_t clock;
    if (clock_getcpuclockid(pid, &clock) != 0)
        return -1;
    return read_clock(clock);
}

}  // namespace lan
