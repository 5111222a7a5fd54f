/*
 * Turns a CPU number into an affinity set and applies it to one thread or to each thread of a
 * process. The starting set is read on first use from the calling thread, so one_core_cpu or a
 * kAnyCpu placement must come before that thread is pinned.
 */
#include "lan_placement.h"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace lan {
namespace {

// Every CPU the process may run on, read once before any thread is pinned.
const cpu_set_t& starting_cpus() {
    static const cpu_set_t cpus = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0)
            CPU_ZERO(&set);
        // An empty set stands for a failed read; the placing functions test for it.
        return set;
    }();
    return cpus;
}

// The set for cpu: that CPU alone, or the starting set for kAnyCpu.
cpu_set_t cpus_for(int cpu) {
    if (cpu == kAnyCpu)
        return starting_cpus();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(cpu), &set);
    return set;
}

}  // namespace

int one_core_cpu() {
    const cpu_set_t& cpus = starting_cpus();
    // Searched from the top: with CPUs 0-3 and 8 allowed, the result is 8.
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(static_cast<size_t>(cpu), &cpus))
            return cpu;
    }
    return -1;
}

std::string place_this_thread(int cpu) {
    return place_thread(pthread_self(), cpu);
}

std::string place_thread(pthread_t thread, int cpu) {
    cpu_set_t set = cpus_for(cpu);
    if (CPU_COUNT(&set) == 0)
        return "sched_getaffinity: this process's CPUs are unknown";
    // Returns the error number itself instead of setting errno.
    if (int failed = pthread_setaffinity_np(thread, sizeof set, &set); failed != 0)
        return std::string("pthread_setaffinity_np: ") + std::strerror(failed);
    return "";
}

std::string place_process(pid_t pid, int cpu) {
    cpu_set_t set = cpus_for(cpu);
    if (CPU_COUNT(&set) == 0)
        return "sched_getaffinity: this process's CPUs are unknown";
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // Linux keeps affinity per thread, hence the walk over the task folder. If it cannot be
    // opened, the loop does not run and error is reported below.
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        // ESRCH means the thread ended after it was listed, which is no failure.
        if (sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH)
            return "sched_setaffinity " + std::to_string(tid) + ": " + std::strerror(errno);
    }
    if (error)
        return "opendir " + tasks + ": " + error.message();
    return "";
}

std::string placement_text(int cpu) {
    return cpu == kAnyCpu ? "default placement" : "one core (CPU " + std::to_string(cpu) + ")";
}

}  // namespace lan
