#pragma once
// Running the real appliance program on the simulated bench against the
// scripted host, and reading back what happened: the bench's result and the
// host's log of requests.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace systemtests {

// A fresh folder under /tmp, removed with everything in it when the owner goes
// away (kept when FT_KEEP_SYSTEMTEST is set, for inspection).
struct TempDir {
    std::string path;

    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
};

// What one bench run is given.
struct BenchRequest {
    std::string program;                    // path of the appliance binary on this machine
    std::vector<std::string> program_args;  // its arguments
    std::string scenario;                   // text of the scenario file
    std::string script;                     // text of the host's script
    std::string host;      // the --host text instead of the scripted host; empty for it
    int time_limit = 120;  // seconds, a guard against a hanging run
};

// What one bench run left behind.
// NOLINTNEXTLINE(bugprone-exception-escape): json's move throws only for a value it never holds
struct BenchRun {
    int bench_exit = -1;                   // the bench's own exit status
    std::string bench_stderr;              // what the bench said
    nlohmann::json result;                 // the result file, null when there is none
    std::vector<nlohmann::json> host_log;  // one entry per request the host received
    std::string folder;                    // where the run's files were
};

// Empty when the bench can run here; otherwise why not (not root, no bwrap).
std::string why_bench_cannot_run();

// Writes the scenario and script into dir, runs the program on the bench with
// bench-peer as its host (or request.host), waits for the end and reads the
// result and the log (empty with another host). Throws std::runtime_error
// naming the call that failed.
BenchRun run_on_bench(const BenchRequest& request, const std::string& dir);

// What a command printed on standard output, and its exit status.
struct CommandOutput {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs argv (no shell) to its end. Throws std::runtime_error naming the call
// that failed.
CommandOutput run_command(const std::vector<std::string>& argv);

}  // namespace systemtests
