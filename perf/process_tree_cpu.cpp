/*
 * Takes a snapshot of /proc into a map by pid, cuts the tree under a root out of it, then counts
 * its members or adds up their CPU time. Both public readings take a new snapshot, so two calls in
 * a row may see different trees. CPU clocks are read after the snapshot, one process at a time,
 * and the ticks already parsed stand in for a clock that can't be read.
 */
#include "process_tree_cpu.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace process_tree {
namespace {

// Every live process's times, by pid.
std::map<pid_t, ProcessTimes> all_processes() {
    std::map<pid_t, ProcessTimes> processes;
    const long ticks = sysconf(_SC_CLK_TCK);
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        throw std::runtime_error(std::string("opendir /proc: ") + std::strerror(errno));
    while (const dirent* entry = readdir(proc)) {
        // Process directories are named by pid; entries such as "self" or ".." don't start with a
        // digit. The cast matters because isdigit is undefined for a negative char.
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        std::ifstream file(std::string("/proc/") + entry->d_name + "/stat");
        std::stringstream text;
        text << file.rdbuf();
        // A process that ended since the listing has no file any more.
        if (std::optional<ProcessTimes> times = parse_stat(text.str(), ticks))
            processes[times->pid] = *times;
    }
    closedir(proc);
    return processes;
}

// root and its descendants among processes; empty when root is not there.
std::vector<ProcessTimes> tree_of(pid_t root, const std::map<pid_t, ProcessTimes>& processes) {
    std::vector<ProcessTimes> tree;
    auto found = processes.find(root);
    if (found == processes.end())
        return tree;
    // Indexed by parent, so finding a process's children needs no scan of the whole map. The
    // pointers lead into processes, which must outlive this index.
    std::multimap<pid_t, const ProcessTimes*> children;
    for (const auto& [pid, times] : processes)
        children.emplace(times.parent, &times);
    tree.push_back(found->second);
    // Breadth first: tree is both the result and the queue. It is walked by index because
    // push_back may reallocate and would invalidate iterators.
    for (std::size_t at = 0; at < tree.size(); ++at) {
        auto [first, last] = children.equal_range(tree[at].pid);
        for (auto child = first; child != last; ++child)
            tree.push_back(*child->second);
    }
    return tree;
}

// The process's CPU clock (user + system of all its threads, to the
// nanosecond); nothing when it cannot be read.
std::optional<double> cpu_clock_seconds(pid_t pid) {
    clockid_t clock = 0;
    timespec now{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &now) != 0)
        return std::nullopt;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

std::optional<ProcessTimes> parse_stat(const std::string& text, long clock_ticks) {
    // pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime ...
    const std::size_t open = text.find(" (");
    const std::size_t close = text.rfind(')');
    // sysconf returns -1 on failure, so the check on clock_ticks also guards the division below.
    if (open == std::string::npos || close == std::string::npos || close < open || clock_ticks <= 0)
        return std::nullopt;
    ProcessTimes times;
    long long pid = 0;
    std::istringstream head(text.substr(0, open));
    if (!(head >> pid) || pid <= 0)
        return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    long long parent = 0;
    long long skipped = 0;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    long long cutime = 0;
    long long cstime = 0;
    if (!(fields >> state >> parent))
        return std::nullopt;
    // Skips the nine fields from pgrp to cmajflt. They are read as signed numbers since tpgid can
    // be -1.
    for (int field = 0; field < 9; ++field) {
        if (!(fields >> skipped))
            return std::nullopt;
    }
    if (!(fields >> utime >> stime >> cutime >> cstime))
        return std::nullopt;
    times.pid = static_cast<pid_t>(pid);
    times.parent = static_cast<pid_t>(parent);
    // At 100 ticks a second, utime 250 and stime 50 make 3.0 seconds.
    const double tick = 1.0 / static_cast<double>(clock_ticks);
    times.own_seconds = static_cast<double>(utime + stime) * tick;
    times.children_seconds = static_cast<double>(cutime + cstime) * tick;
    return times;
}

double tree_cpu_seconds(pid_t root) {
    const std::vector<ProcessTimes> tree = tree_of(root, all_processes());
    if (tree.empty())
        throw std::runtime_error("tree_cpu_seconds: no process " + std::to_string(root));
    double seconds = 0;
    // No child is counted twice: a live one has its own entry, and its time enters its parent's
    // children_seconds only once it was waited for.
    for (const ProcessTimes& process : tree)
        seconds +=
            cpu_clock_seconds(process.pid).value_or(process.own_seconds) + process.children_seconds;
    return seconds;
}

std::size_t tree_size(pid_t root) {
    return tree_of(root, all_processes()).size();
}

}  // namespace process_tree
