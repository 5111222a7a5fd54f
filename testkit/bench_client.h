#pragma once
// Running a program on the simulated bench (ftbench) the way the system tests
// and the benchmarks do, and reading back what happened: the bench's result
// and, with the scripted peer as host, the peer's log of requests.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// What one bench run is given.
struct BenchRequest {
    std::string program;                    // path of the program to run on the bench
    std::vector<std::string> program_args;  // its arguments
    // The unit: scenario text written to FOLDER/scenario; none: the bench's
    // default unit. scenario_file, when set, names an existing file instead.
    std::optional<std::string> scenario;
    std::string scenario_file;
    // The host: the --host command (the bench splits it at blanks); when empty
    // and a script is given, bench-peer answers with that script (written to
    // FOLDER/script) and logs to FOLDER/host-log.jsonl; neither: no host.
    std::string host;
    std::optional<std::string> script;
    std::vector<std::string> bench_options;  // more ftbench options (--units, --second-host, ...)
    int time_limit = 120;  // seconds, a guard against a hanging run; 0: the bench's own
};

// What one bench run left behind.
// NOLINTNEXTLINE(bugprone-exception-escape): json's move throws only for a value it never holds
struct BenchRun {
    int bench_exit = -1;                   // the bench's exit status (128 + signal when killed)
    std::string bench_stdout;              // what the bench printed
    std::string bench_stderr;              // what the bench said on standard error
    nlohmann::json result;                 // the result file, null when there is none
    std::vector<nlohmann::json> host_log;  // one entry per request the scripted peer received
    std::string folder;                    // where the run's files are
    std::string result_path;               // FOLDER/result.json

    // The bench's standard output and then its standard error, for messages.
    std::string bench_output() const { return bench_stdout + bench_stderr; }
};

// Empty when the bench can run here; otherwise why not (not root; bwrap, ip
// or, for LAN faults, nft missing).
std::string why_bench_cannot_run(bool lan_faults = false);

// Writes the scenario and script into folder, runs request.program on the
// bench (quiet, result in FOLDER/result.json, any earlier result and peer log
// removed first), waits for the end and reads the result and the peer's log.
// Throws std::runtime_error naming the call or file that failed (a result that
// is not JSON included).
BenchRun run_on_bench(const BenchRequest& request, const std::string& folder);

}  // namespace testkit
