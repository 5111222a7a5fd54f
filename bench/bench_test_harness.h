#pragma once
// Running ftbench from the bench's own tests: the real command, with a
// scenario text, reading back its result. Built on the test kit's bench
// client and process runner; what is its own is what the kit does not do
// (another environment, another user, a copy of ftbench).

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "posix/process.h"
#include "temp_folder.h"

namespace bench_test {

#define REQUIRE_ROOT()                                                                 \
    do {                                                                               \
        if (geteuid() != 0)                                                            \
            GTEST_SKIP() << "needs root: network namespaces, mounts and device nodes"; \
    } while (0)

// NOLINTNEXTLINE(bugprone-exception-escape): json's move throws only for a value it never holds
struct BenchRun {
    int exit_code = -1;     // ftbench's exit status
    nlohmann::json result;  // null when ftbench wrote none
    std::string messages;   // ftbench's standard error
};

struct BenchCall {
    std::string scenario;              // scenario file text
    std::vector<std::string> program;  // the program and its arguments
    std::string host;                  // --host text; empty for none
    int time_limit = 60;               // --time-limit
    std::vector<std::string> env;      // environment for ftbench; empty: the test's
    uid_t run_as = 0;                  // user and group to run as; 0: as the test runs
    std::string ftbench;               // the ftbench to run; empty: the built one
    std::string devices;               // --devices; empty: the default
    int units = 1;                     // --units
    std::string start_after;           // --start-after; empty: none
    std::vector<std::string> options;  // more ftbench options (--emulator, --sysroot, ...)
};

// Path of a probe program built next to the bench.
std::string probe(const std::string& name);

// Path of ftbench.
std::string ftbench_path();

// A fresh random text of n hexadecimal digits, for names unique per run.
std::string random_hex(int n);

// Runs ftbench to its end and returns what it did: the scenario and the
// result in a temporary folder of the run's own. A plain call goes through the
// kit's bench client; one with env, run_as (no supplementary groups either)
// or ftbench set runs the command itself, its folder readable by that user.
// Throws std::runtime_error naming what failed (std::invalid_argument for a
// call without a program).
BenchRun run_bench(const BenchCall& call);

// An ftbench started in the background, its scenario, result and output in a
// temporary folder of its own.
struct BackgroundBench {
    pid_t pid = -1;  // ftbench's, still set after finish_bench
    std::unique_ptr<testkit::TempFolder> folder;
    os::BackgroundProcess process;
};

// Starts ftbench in the background with no input. Only for plain calls
// (env, run_as and ftbench empty): throws std::invalid_argument otherwise,
// std::runtime_error naming the call that failed.
BackgroundBench start_bench(const BenchCall& call);

// Waits for the background ftbench; returns its exit status (128 + signal when
// killed) and reads its result (null when none). What ftbench said goes to the
// test's standard error; its folder is removed.
int finish_bench(BackgroundBench& bench, nlohmann::json* result);

// Waits for pid and returns its exit status (128 + signal when killed).
int wait_exit(pid_t pid);

// Lines of text.
std::vector<std::string> lines_of(const std::string& text);

// Whether text has a line equal to line.
bool has_line(const std::string& text, const std::string& line);

// Bench leftovers that name pid: namespaces, run folders under /tmp, mounts.
std::vector<std::string> leftovers_of(pid_t pid);

}  // namespace bench_test
