#pragma once
// One simulated appliance of a bench run: its address and namespace, its run
// folder, the sandbox that runs the program, the supervisor that answers its
// devices and the console port it writes to. A run has one or more of them on
// one LAN, all started alike.

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "console.h"
#include "netns/capture.h"
#include "posix/unique_fd.h"
#include "result.h"
#include "sandbox.h"
#include "scenario.h"
#include "supervisor.h"

namespace bench {

struct RunUnit {
    int index = 0;        // 0 for the first appliance
    std::string address;  // 198.18.0.2, .3, ...
    std::string netns;    // the appliance's network namespace
    RunFolder folder;     // its own run folder
    std::string label;    // "unit N (ADDRESS): " in messages of a run of several; else empty
    pid_t bwrap = -1;
    pid_t sandbox_init = -1;  // the sandbox's pid 1, as seen from the bench

    netns::Capture program_out;
    netns::Capture program_err;
    ConsolePty console;
    ConsoleLog console_log;
    DeviceLog devices;
    SupervisorConfig supervisor_config;
    os::UniqueFd launcher_socket;  // the bench's end
    os::UniqueFd device_socket;    // listening, for the preload fallback
    std::thread console_thread;
    std::thread supervisor_thread;

    // Held only between preparing and starting the sandbox: what it inherits.
    os::UniqueFd sandbox_socket;  // the launcher's end
    os::UniqueFd out_write;
    os::UniqueFd err_write;
    os::UniqueFd info_read;  // bwrap's report of its child's pid, until read
    os::UniqueFd info_write;
    os::UniqueFd go_read;   // bwrap's block descriptor, when the start is held
    os::UniqueFd go_write;  // the bench's end: one byte starts the launcher

    RunUnit() = default;
    RunUnit(const RunUnit&) = delete;
    RunUnit& operator=(const RunUnit&) = delete;
};

// The run folder's path of unit index: /tmp/ftbench-PID-SUFFIX for the first,
// /tmp/ftbench-PID-SUFFIX-unitN for the others.
std::string unit_folder_root(pid_t bench_pid, const std::string& suffix, int index);

// Makes the unit's run folder and device nodes, its console pty, the sockets
// and pipes its sandbox will inherit (with hold, the pipe that holds its start),
// and starts its console, supervisor and output threads (all finish when
// stop_fd becomes readable). echo_fd (-1 for none) gets a live copy of the
// program's output. Throws std::runtime_error naming the call that failed.
void prepare_unit(RunUnit& unit, const Scenario& scenario, const BenchBinaries& binaries,
                  long long machine_now, int stop_fd, int echo_fd, bool hold);

// Starts bwrap in the unit's namespace with the layout (its folder, console
// and, when held, block descriptor filled in here) and lets go of what the
// sandbox inherited. Throws
// std::runtime_error naming the call that failed.
void start_unit_sandbox(RunUnit& unit, SandboxLayout layout);

// Lets a held sandbox go on to start the program; once only.
void release_unit(RunUnit& unit);

// Whether the program has written text on its standard output.
bool unit_has_written(RunUnit& unit, const std::string& text);

// Waits (up to 10 s) for bwrap's report and records the sandbox's pid 1.
void read_unit_sandbox_pid(RunUnit& unit);

// Kills the unit's sandbox: its pid 1, which ends every process in it, or
// bwrap itself when its pid 1 is not known (--die-with-parent does the rest).
void kill_unit_sandbox(const RunUnit& unit);

// Waits for the unit's threads (after stop_fd was made readable) and for the
// program's output.
void join_unit_threads(RunUnit& unit);

// Whether the launcher in the unit's sandbox has reported (it started the program).
bool unit_launcher_reported(RunUnit& unit);

// The unit's result: facts (the run's, with this unit's address, namespace
// and output filled in here), the launcher's report and the unit's folder.
nlohmann::json unit_result(RunUnit& unit, RunFacts facts);

}  // namespace bench
