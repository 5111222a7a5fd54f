// The launcher's count of the processes and threads a run started, against
// probes that start a known number of them.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "bench_test_harness.h"
#include "test_names.h"

namespace bench_test {
namespace {

struct StartedCase {
    std::vector<std::string> program;  // a probe's arguments, or a command
    int processes_started;             // the program itself included
};

class ProcessesStarted : public ::testing::TestWithParam<StartedCase> {};

TEST_P(ProcessesStarted, CountsEveryPidTheRunWasGiven) {
    REQUIRE_ROOT();
    BenchCall call;
    call.program = GetParam().program;
    if (call.program[0] == "probe-fork")
        call.program[0] = probe("probe-fork");
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages << run.result["stdout"];
    EXPECT_EQ(run.result["processes_started"], GetParam().processes_started)
        << run.result["stdout"];
    for (const char* key : {"program_seconds", "program_cpu_seconds"}) {
        ASSERT_TRUE(run.result[key].is_number()) << key << ": " << run.result[key];
        EXPECT_GE(run.result[key].get<double>(), 0.0) << key;
    }
}

using testkit::readable_name;

void PrintTo(const StartedCase& c, std::ostream* out) {
    for (const std::string& word : c.program)
        *out << (&word == &c.program.front() ? "" : " ") << word;
    *out << " (" << c.processes_started << " processes)";
}

INSTANTIATE_TEST_SUITE_P(Programs, ProcessesStarted,
                         ::testing::Values(
                             // The program alone.
                             StartedCase{{"probe-fork", "0"}, 1},
                             // Children: one pid each.
                             StartedCase{{"probe-fork", "3"}, 1 + 3},
                             // Children and theirs: 2 + 2 × 3.
                             StartedCase{{"probe-fork", "2", "3"}, 1 + 2 + 6},
                             // Threads take pids too.
                             StartedCase{{"probe-fork", "0", "0", "4"}, 1 + 4},
                             StartedCase{{"probe-fork", "1", "1", "2"}, 1 + 2 + 2},
                             // A shell: each external command is a process, a builtin is none.
                             StartedCase{{"/bin/sh", "-c", "true; /bin/true; /bin/true"}, 1 + 2},
                             // A process left running counts once; it is ended with the sandbox.
                             StartedCase{{"/bin/sh", "-c", "sleep 3602 & exit 0"}, 1 + 1}),
                         [](const ::testing::TestParamInfo<StartedCase>& info) {
                             std::string text;
                             for (const std::string& word : info.param.program)
                                 text += (text.empty() ? "" : " ") + word;
                             return readable_name(text);
                         });

}  // namespace
}  // namespace bench_test
