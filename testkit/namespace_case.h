#pragma once
// One case of a link test on a test bed of its own: a station side and an
// appliance side, each a function run in a child process inside its network
// namespace, each reporting back over a pipe. Needs root (namespaces, mounts).

#include <cstddef>
#include <functional>
#include <string>

#include "netns/testbed.h"

namespace testkit {

// The pipe ends the station side gets in its child.
struct StationEnds {
    int ready_fd = -1;   // say_ready writes here once the side serves
    int stop_fd = -1;    // reads end of file when the side is to stop
    int report_fd = -1;  // its report, read by the runner to its end
};

// The pipe ends the appliance side gets in its child.
struct ApplianceEnds {
    int report_fd = -1;  // its report, read by the runner to its end
    int output_fd = -1;  // a second channel kept apart, e.g. for its standard output
};

// What one case runs, and its limits.
struct NamespaceCase {
    // Runs in the test's process on the fresh bed before either side starts;
    // may throw. Optional.
    std::function<void(const netns::Testbed&)> prepare_bed;
    // Runs in a child in the station namespace (the machine's mount namespace);
    // returns the child's exit status. Calls say_ready once it serves, then
    // serves until stop_fd reads end of file.
    std::function<int(const StationEnds&)> station;
    // Runs in a child in the first appliance namespace, with a private /tmp and
    // /var/run (fresh tmpfs in a mount namespace of its own), once the station
    // side is ready; returns the child's exit status.
    std::function<int(const ApplianceEnds&)> appliance;
    int ready_limit_s = 30;  // for the station side to say it is ready
    // An alarm in the appliance's child; the runner ends the child 10 s later.
    int appliance_time_limit_s = 60;
    // An alarm in the station's child from its start; the runner ends the
    // child when it is still there 30 s after being told to stop.
    int station_time_limit_s = 120;
};

// How one side ended.
struct SideOutcome {
    std::string report;  // all it wrote to its report pipe
    int status = -1;     // exit status, or 128 + the signal that ended it; -1 when never started
};

// What one case came to.
struct NamespaceCaseOutcome {
    bool station_ready = false;  // the station side said so; the appliance side ran only then
    SideOutcome station;
    SideOutcome appliance;
    std::string appliance_output;  // all that came on the appliance side's output pipe
    // Empty when the station side got ready and both sides ended by themselves
    // within their limits; otherwise what went wrong.
    std::string error;
};

// Runs the case: makes a test bed of one appliance, calls prepare_bed, starts
// the station side and waits until it is ready, runs the appliance side to
// its end (or its limit), then stops the station side and collects both
// reports. On every way out the children still there are ended by pid
// (SIGKILL) and waited for, and the bed is removed. Throws std::runtime_error
// naming what failed (the bed's step, pipe2, fork, poll), after that clean-up.
NamespaceCaseOutcome run_namespace_case(const NamespaceCase& test_case);

// Tells the runner the station side serves: one byte on ready_fd. False when
// the write failed.
bool say_ready(const StationEnds& ends);

// Writes all size bytes of data to fd, going on after signals; false when the
// pipe closed or the write failed.
bool write_all(int fd, const void* data, std::size_t size);

// Writes all of text to fd, as above.
bool write_all(int fd, const std::string& text);

}  // namespace testkit
