#pragma once
// The real diagnostic station for the benchmark: diaghost started in the
// station namespace with a database of its own in a scratch folder, answering
// unattended, and stopped by its pid.

#include <sys/types.h>

#include <string>

namespace lan {

// A running diaghost; stopped (SIGTERM, then waited for) when it goes away.
struct StationProcess {
    pid_t pid = -1;
    std::string log_path;  // its standard error

    StationProcess() = default;
    StationProcess(const StationProcess&) = delete;
    StationProcess& operator=(const StationProcess&) = delete;
    ~StationProcess();
};

// Starts program (diaghost) in namespace ns with its database in folder, and
// waits until it has bound UDP port 8000 (at most 30 s). Must be called from
// the thread that outlives it (the child dies with that thread). Returns "" or
// what failed.
std::string start_station(StationProcess& station, const std::string& program,
                          const std::string& ns, const std::string& folder);

// Stops the station and waits for it. Returns its exit status (128 + signal
// when a signal ended it), or -1 when none was running.
int stop_station(StationProcess& station);

// What the station wrote on its standard error so far.
std::string station_log(const StationProcess& station);

}  // namespace lan
