#pragma once
// The CPU time of a process with all its descendants, those that ended during
// the measurement included (a server's backends that come and go), read from
// /proc.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace process_tree {

// What /proc/PID/stat says of one process.
struct ProcessTimes {
    pid_t pid = 0;
    pid_t parent = 0;
    double own_seconds = 0;       // utime + stime
    double children_seconds = 0;  // cutime + cstime: its children that ended and were waited for
};

// The fields of a /proc/PID/stat text (the command in parentheses may hold
// blanks and parentheses itself); nothing when the text is not one.
// clock_ticks is sysconf(_SC_CLK_TCK).
std::optional<ProcessTimes> parse_stat(const std::string& text, long clock_ticks);

// The CPU time root and its descendants used up to now: for each live one,
// its own time (from its CPU clock, to the nanosecond, else /proc's ticks)
// plus that of its ended children it waited for. The difference of two
// readings is what the tree used between them, a process that started and
// ended between them included once it was waited for. Throws
// std::runtime_error when root is not a live process.
double tree_cpu_seconds(pid_t root);

// The number of live processes in root's tree (root included); 0 when root is
// not there.
std::size_t tree_size(pid_t root);

}  // namespace process_tree
