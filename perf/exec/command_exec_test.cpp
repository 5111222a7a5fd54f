// The benchmark build's run_shell against the shell, on the bench: runs the
// program command-exec-effects in the bench's sandbox, where the appliance's
// paths and tools are, and expects every one of its cases to pass there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

#include "common/command.h"

namespace {

std::string random_hex(int digits) {
    std::random_device device;
    std::string text;
    for (int i = 0; i < digits; ++i)
        text += "0123456789abcdef"[device() % 16];
    return text;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How many tests the effects program has (it only lists them here).
int effect_test_count() {
    bench::CommandResult listing =
        bench::run_command({COMMAND_EXEC_EFFECTS_PROGRAM, "--gtest_list_tests"});
    std::istringstream lines(listing.output);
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
    std::string result_path = "/tmp/command-exec-result-" + random_hex(12) + ".json";
    bench::CommandResult bench =
        bench::run_command({FTBENCH_PROGRAM, "--quiet", "--time-limit", "100", "--result",
                            result_path, "--", COMMAND_EXEC_EFFECTS_PROGRAM});
    nlohmann::json result = nlohmann::json::parse(read_text(result_path), nullptr, false);
    unlink(result_path.c_str());
    ASSERT_TRUE(result.is_object()) << bench.output;
    std::string inside = result.value("stdout", "");
    ASSERT_EQ(bench.status, 0) << bench.output << "\n" << inside;
    // Every case ran in there, none skipped.
    int cases = effect_test_count();
    EXPECT_GT(cases, 0);
    EXPECT_NE(inside.find("[  PASSED  ] " + std::to_string(cases) + " tests."), std::string::npos)
        << inside;
    EXPECT_EQ(inside.find("SKIPPED"), std::string::npos) << inside;
}

}  // namespace
