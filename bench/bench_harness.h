#pragma once
// Running ftbench from the bench's own tests: the real command, with a
// scenario text, reading back its result.

#include <sys/types.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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
    uid_t run_as = 0;                  // 0: as the test runs
    std::string devices;               // --devices; empty: the default
    int units = 1;                     // --units
    std::string start_after;           // --start-after; empty: none
};

// Path of a probe program built next to the bench.
std::string probe(const std::string& name);

// Path of ftbench.
std::string ftbench_path();

// A fresh random text of n hexadecimal digits, for names unique per run.
std::string random_hex(int n);

// Runs ftbench to its end and returns what it did.
BenchRun run_bench(const BenchCall& call);

// An ftbench started in the background.
struct BackgroundBench {
    pid_t pid = -1;
    std::string scenario_path;
    std::string result_path;
};

// Starts ftbench in the background.
BackgroundBench start_bench(const BenchCall& call);

// Waits for the background ftbench; returns its exit status and reads its
// result (null when none), removing its files.
int finish_bench(const BackgroundBench& bench, nlohmann::json* result);

// Waits for pid and returns its exit status (128 + signal when killed).
int wait_exit(pid_t pid);

// Lines of text.
std::vector<std::string> lines_of(const std::string& text);

// Whether text has a line equal to line.
bool has_line(const std::string& text, const std::string& line);

// Bench leftovers that name pid: namespaces, run folders under /tmp, mounts.
std::vector<std::string> leftovers_of(pid_t pid);

}  // namespace bench_test
