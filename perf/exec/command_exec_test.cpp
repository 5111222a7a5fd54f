// The benchmark build's run_shell against the shell, on the bench: runs the
// program command-exec-effects in the bench's sandbox, where the appliance's
// paths and tools are, and expects every one of its cases to pass there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "bench_client.h"
#include "posix/process.h"
#include "temp_folder.h"
#include "testkit_programs.h"

namespace {

// How many tests the effects program has (it only lists them here).
int effect_test_count() {
    const os::ProcessOutput listing =
        os::run_process({programs::command_exec_effects, "--gtest_list_tests"});
    std::istringstream lines(listing.out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("  ", 0) == 0)
            ++count;
    }
    return count;
}

TEST(CommandExecOnBench, EveryProgramTextHasTheShellsEffect) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the bench makes namespaces, mounts and device nodes";
    testkit::TempFolder folder("command-exec");
    testkit::BenchRequest request;
    request.program = programs::command_exec_effects;
    request.time_limit = 100;
    const testkit::BenchRun bench = testkit::run_on_bench(request, folder.path);
    const nlohmann::json& result = bench.result;
    ASSERT_TRUE(result.is_object()) << bench.bench_output();
    std::string inside = result.value("stdout", "");
    ASSERT_EQ(bench.bench_exit, 0) << bench.bench_output() << "\n" << inside;
    // Every case ran in there, none skipped.
    int cases = effect_test_count();
    EXPECT_GT(cases, 0);
    EXPECT_NE(inside.find("[  PASSED  ] " + std::to_string(cases) + " tests."), std::string::npos)
        << inside;
    EXPECT_EQ(inside.find("SKIPPED"), std::string::npos) << inside;
}

}  // namespace
