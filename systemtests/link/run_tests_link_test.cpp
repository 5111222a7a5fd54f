// factorytest-run's main against the bench's scripted peer on a test bed.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "hostlink/pktsend.h"
#include "peer_run.h"
#include "sequence/run_tests.h"

namespace {

using peer_run::Posted;

// Calls factorytest_run_main with the program name and names.
int run_main(std::vector<std::string> names) {
    // The program name takes slot 0, as on a real command line: {"usb", "memory"} becomes three
    // entries and argc 3. names is the function's own copy, so the caller's list keeps its
    // contents.
    names.insert(names.begin(), "factorytest-run");
    std::vector<char*> argv;
    argv.reserve(names.size() + 1);
    // The pointers refer to the strings' own buffers in names, so names must not grow or change
    // from here until the call returns.
    for (auto& name : names)
        argv.push_back(name.data());
    // A main function may rely on argv[argc] being null. argc is taken from names, which does not
    // hold this extra entry.
    argv.push_back(nullptr);
    return factorytest_run_main(static_cast<int>(names.size()), argv.data());
}

// Expected as the start of the output, so whatever the tests print later does not matter.
const char* const kDiscovered = "\nAttempting to discover test host\nDiscovered Host: 198.18.0.1\n";

// One run: the peer's script and the test names go in, the other fields are what must come back.
// The rows are filled by position, so a new field has to go into each of them.
struct RunCase {
    const char* name;
    std::string script;
    std::vector<std::string> names;
    int result;
    std::vector<Posted> posted;
    std::string output_start;
    int requests;  // requests the peer saw, -1: not counted
};

// Shown by its name in test output.
void PrintTo(const RunCase& c, std::ostream* out) {
    *out << c.name;
}

class RunMainLinkTest : public testing::TestWithParam<RunCase> {};

TEST_P(RunMainLinkTest, RunsTheNamedTestsInOrder) {
    if (std::string reason = peer_run::skip_reason(); !reason.empty())
        GTEST_SKIP() << reason;
    const RunCase& c = GetParam();
    auto names = c.names;
    auto outcome = peer_run::run(c.script, [names] { return run_main(names); });
    // An error of the run itself ends the test here, before the fields that describe the program
    // are compared.
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.posted, c.posted);
    // Only as many characters as the row gives are compared. An empty output_start accepts any
    // output, and an output shorter than the expected start fails.
    EXPECT_EQ(outcome.output.substr(0, c.output_start.size()), c.output_start);
    if (c.requests >= 0) {
        EXPECT_EQ(static_cast<int>(outcome.requests.size()), c.requests);
    }
}

const Posted kEnd = {MSG_END, "---------- End ----------"};

// order_given lists the tests in another order than the program's own list, and its USB failure
// neither stops the LAN test nor changes the result 0. unknown_name_sends_nothing puts a known
// name first, so 0 requests show that the names are checked before any test starts.
INSTANTIATE_TEST_SUITE_P(
    Runs, RunMainLinkTest,
    testing::Values(RunCase{"usb_then_memory",
                            "usb = 2\n",
                            {"usb", "memory"},
                            0,
                            {{MSG_INFO, "TESTING USB PORT."}, {MSG_INFO, "TESTING MEMORY."}, kEnd},
                            kDiscovered,
                            5},
                    RunCase{"order_given",
                            "usb = 1\n",
                            {"memory", "usb", "lan"},
                            0,
                            {{MSG_INFO, "TESTING MEMORY."},
                             {MSG_INFO, "TESTING USB PORT."},
                             {MSG_FAILURE, "Failed to find USB devices."},
                             {MSG_INFO, "TESTING LAN ECHO PACKETS"},
                             {MSG_INFO, "ECHO PACKET TEST PASSED"},
                             kEnd},
                            kDiscovered,
                            -1},
                    RunCase{"unknown_name_sends_nothing", "", {"usb", "disk"}, 2, {}, "", 0},
                    RunCase{
                        "no_name_lists_the_tests",
                        "",
                        {},
                        0,
                        {},
                        "lan\nflash\nserial\nreset\nusb\nmemory\nvideo\nled\nversion\ndate\nmac\n",
                        0},
                    RunCase{"no_host",
                            "discover = silent\n",
                            {"usb"},
                            -1,
                            {},
                            "\nAttempting to discover test host\nError discovering host\n",
                            1}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

}  // namespace
