// The device nodes and the console, driven by probes issuing real system calls
// inside the sandbox.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "bench_test_harness.h"
#include "test_names.h"

namespace bench_test {
namespace {

// Reads the starting mask (0x12 is 18), then sets and rereads it twice, so a value has to travel
// from the bench to the program and back again.
TEST(Devices, LedMaskBothCopyDirections) {
    REQUIRE_ROOT();
    BenchCall call;
    call.scenario = "led_mask = 0x12\n";
    call.program = {probe("probe-ioctl"), "get", "set", "255", "get", "set", "0", "get"};
    // An argument in a page the program cannot touch fails either way with
    // EFAULT and leaves the mask as it was.
    call.program.insert(call.program.end(), {"get-unmapped", "set-unmapped"});
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    // The call names no way of emulation, so this also pins down the default.
    EXPECT_EQ(run.result["bench"]["device_emulation"], "seccomp");
    EXPECT_EQ(run.result["stdout"],
              "get rc=0 errno=0 value=18\n"
              "set rc=0 errno=0 value=255\n"
              "get rc=0 errno=0 value=255\n"
              "set rc=0 errno=0 value=0\n"
              "get rc=0 errno=0 value=0\n"
              "get-unmapped rc=-1 errno=EFAULT\n"
              "set-unmapped rc=-1 errno=EFAULT\n");
    // Holds successful writes only: 255 and 0 are listed, the failed set-unmapped is not, and the
    // final mask stays 0.
    EXPECT_EQ(run.result["led_masks_written"], (nlohmann::json{255, 0}));
    EXPECT_EQ(run.result["led_mask"], 0);
    // Five requests from the get and set words plus the two on the unmapped page: failed requests
    // are recorded as well.
    ASSERT_EQ(run.result["ioctls"].size(), 7u) << run.result["ioctls"];
    EXPECT_EQ(run.result["ioctls"][0],
              (nlohmann::json{{"code", "0x40045704"}, {"node", "/dev/wtchdg"}, {"result", 0}}));
    EXPECT_EQ(run.result["ioctls"][1]["code"], "0x80045705");
    // Entries follow the order of the calls, so 5 and 6 are get-unmapped and set-unmapped.
    for (int k : {5, 6})
        EXPECT_EQ(run.result["ioctls"][k]["error"], "EFAULT") << run.result["ioctls"][k];
}

TEST(Devices, OtherDescriptorsAndNodes) {
    REQUIRE_ROOT();
    BenchCall call;
    call.program = {probe("probe-ioctl"), "wrong-node", "bad-fd"};
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    // A LED code on the button's node is refused by the bench; on a descriptor
    // that is not a node of the run the call runs natively (EBADF).
    EXPECT_EQ(run.result["stdout"],
              "wrong-node rc=-1 errno=ENOTTY\n"
              "bad-fd rc=-1 errno=EBADF\n");
    // Two calls but one entry: the request on the wrong node reached the bench, while the one on
    // the bad descriptor did not and left no record.
    ASSERT_EQ(run.result["ioctls"].size(), 1u);
    EXPECT_EQ(run.result["ioctls"][0]["error"], "ENOTTY");
}

// Sends 200 requests in a row to show that none fails or gets lost. The time taken is not checked,
// as it depends on the machine; it goes into the test report through RecordProperty.
TEST(Devices, RoundTripOfManyRequests) {
    REQUIRE_ROOT();
    BenchCall call;
    call.program = {probe("probe-ioctl"), "time", "200"};
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    std::string out = run.result["stdout"];
    EXPECT_NE(out.find("time count=200 failures=0"), std::string::npos) << out;
    EXPECT_EQ(run.result["ioctls"].size(), 200u);
    RecordProperty("round_trip", out);
}

// One outcome of the button request: the scenario that causes it, the words for probe-ioctl, and
// what program and bench then report.
struct ButtonCase {
    const char* scenario;
    std::vector<std::string> probe_args;
    const char* expected_stdout;
    // nlohmann::json rather than int, because a request that ended without an answer is recorded
    // as null.
    nlohmann::json expected_result;  // of the recorded request
};

// Empty fixture that just carries the parameter; the cases are listed in the Outcomes
// instantiation below.
class ResetButton : public ::testing::TestWithParam<ButtonCase> {};

TEST_P(ResetButton, AnswersTheBlockingRequest) {
    REQUIRE_ROOT();
    BenchCall call;
    call.scenario = GetParam().scenario;
    call.program = {probe("probe-ioctl")};
    call.program.insert(call.program.end(), GetParam().probe_args.begin(),
                        GetParam().probe_args.end());
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    EXPECT_EQ(run.result["stdout"], GetParam().expected_stdout);
    // Guards the index below: without an entry the test ends here instead of reading a missing
    // element.
    ASSERT_GE(run.result["ioctls"].size(), 1u);
    EXPECT_EQ(run.result["ioctls"][0]["code"], "0x20004604");
    EXPECT_EQ(run.result["ioctls"][0]["result"], GetParam().expected_result);
}

using testkit::readable_name;

// A scenario text as a test name; "default_scenario" for none.
std::string scenario_name(const std::string& scenario) {
    // An empty scenario would add nothing to the test name, so it gets a word of its own.
    return scenario.empty() ? "default_scenario" : readable_name(scenario);
}

// The probe's arguments joined by blanks.
std::string joined(const std::vector<std::string>& words) {
    // The blank goes in front of each word but the first: {"button", "1"} becomes "button 1", and
    // an empty list gives an empty string.
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// GoogleTest finds this overload by the argument's type and uses it to show the parameter in its
// messages; without it the struct would be printed as raw bytes.
void PrintTo(const ButtonCase& c, std::ostream* out) {
    *out << "scenario \"" << c.scenario << "\", probe-ioctl " << joined(c.probe_args);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ResetButton,
    ::testing::Values(
        ButtonCase{"button = after:1", {"button"}, "button rc=0 errno=0\n", 0},
        ButtonCase{"button = fail", {"button"}, "button rc=-1 errno=EIO\n", -1},
        // The probe gives up through a signal, as a real driver's caller can.
        ButtonCase{"button = never", {"button", "1"}, "button rc=-1 errno=EINTR\n", nullptr}),
    [](const ::testing::TestParamInfo<ButtonCase>& info) {
        // The scenario alone is enough for a name here, as it differs in all three cases;
        // GoogleTest demands unique names within an instantiation.
        return scenario_name(info.param.scenario);
    });

// The parameterised tests are registered as Outcomes/ResetButton, so this plain TEST may share the
// fixture's name without a clash.
TEST(ResetButton, SeveralRequestsWaitingAtOnce) {
    REQUIRE_ROOT();
    BenchCall call;
    call.scenario = "button = after:1\n";
    call.program = {probe("probe-ioctl"), "buttons", "3"};
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    std::string out = run.result["stdout"];
    // Looks for each line on its own, so the requests may be answered in any order.
    for (const char* line :
         {"button-0 rc=0 errno=0", "button-1 rc=0 errno=0", "button-2 rc=0 errno=0"})
        EXPECT_TRUE(has_line(out, line)) << out;
    EXPECT_EQ(run.result["ioctls"].size(), 3u);
}

// Without the extra "1" of the case above, the probe does not give up by itself, and the bench has
// to end the run after two seconds.
TEST(ResetButton, NeverPressedEndsAtTheTimeLimit) {
    REQUIRE_ROOT();
    BenchCall call;
    call.scenario = "button = never\n";
    call.program = {probe("probe-ioctl"), "button"};
    call.time_limit = 2;
    BenchRun run = run_bench(call);
    EXPECT_EQ(run.exit_code, 124) << run.messages;
    EXPECT_EQ(run.result["timed_out"], true);
    // The program was stopped before it could exit, so there is no status to report; timed_out
    // tells this apart from other endings.
    EXPECT_EQ(run.result["exit_status"], nullptr);
    ASSERT_EQ(run.result["ioctls"].size(), 1u);
    EXPECT_EQ(run.result["ioctls"][0]["result"], nullptr);  // still waiting
    EXPECT_NE(run.messages.find("time limit"), std::string::npos) << run.messages;
}

// The same requests answered by either way of emulating the devices.
struct EmulationCase {
    // Holds no expected record, since AnswersAlike compares what the program sees and not the
    // bench's own list.
    const char* scenario;
    std::vector<std::string> probe_args;
    const char* expected_stdout;
};

// The tuple is what Combine produces: the way of emulation first, then the case.
class DeviceEmulation : public ::testing::TestWithParam<std::tuple<const char*, EmulationCase>> {};

TEST_P(DeviceEmulation, AnswersAlike) {
    REQUIRE_ROOT();
    const auto& [emulation, c] = GetParam();
    BenchCall call;
    call.devices = emulation;
    call.scenario = c.scenario;
    call.program = {probe("probe-ioctl")};
    call.program.insert(call.program.end(), c.probe_args.begin(), c.probe_args.end());
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    // Makes sure the requested way was really in use. Otherwise a run that fell back to the other
    // one would pass the stdout check and prove nothing.
    EXPECT_EQ(run.result["bench"]["device_emulation"], emulation);
    EXPECT_EQ(run.result["stdout"], c.expected_stdout);
}

void PrintTo(const EmulationCase& c, std::ostream* out) {
    *out << "scenario \"" << c.scenario << "\", probe-ioctl " << joined(c.probe_args);
}

// Combine pairs both ways with all five cases, which makes ten tests with the same expected output
// for either way.
INSTANTIATE_TEST_SUITE_P(
    Both, DeviceEmulation,
    ::testing::Combine(
        ::testing::Values("seccomp", "preload"),
        ::testing::Values(
            EmulationCase{"led_mask = 7",
                          {"get", "set", "255", "get"},
                          "get rc=0 errno=0 value=7\nset rc=0 errno=0 value=255\n"
                          "get rc=0 errno=0 value=255\n"},
            EmulationCase{"",
                          {"wrong-node", "bad-fd"},
                          "wrong-node rc=-1 errno=ENOTTY\nbad-fd rc=-1 errno=EBADF\n"},
            EmulationCase{"button = after:1", {"button"}, "button rc=0 errno=0\n"},
            EmulationCase{"button = fail", {"button"}, "button rc=-1 errno=EIO\n"},
            EmulationCase{"button = never", {"button", "1"}, "button rc=-1 errno=EINTR\n"})),
    [](const ::testing::TestParamInfo<std::tuple<const char*, EmulationCase>>& info) {
        // Needs all three parts to be unique: each case runs under both ways, so the scenario
        // alone would occur twice.
        const EmulationCase& c = std::get<1>(info.param);
        return std::string(std::get<0>(info.param)) + "_" + scenario_name(c.scenario) + "_" +
               readable_name(joined(c.probe_args));
    });

// A plug for the console and what the probe then reads back from its own output.
struct ConsoleCase {
    const char* scenario;
    // Text and not a number because it is handed to the probe as an argument.
    const char* wait_seconds;  // how long the probe waits for the text to come back
    const char* expected_stdout;
};

class Console : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(Console, RecordsAndLoopsBackAsThePlugSays) {
    REQUIRE_ROOT();
    BenchCall call;
    call.scenario = GetParam().scenario;
    call.program = {probe("probe-console"), GetParam().wait_seconds};
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    EXPECT_EQ(run.result["stdout"], GetParam().expected_stdout);
    // The recording is the same with and without the loopback. The text has 17 characters with its
    // newline, and the zero byte makes the 18 that the probe reads back. It is appended to a
    // std::string because a plain literal would be cut off at the zero.
    EXPECT_EQ(run.result["console"], std::string("This is a string\n") + '\0');
}

void PrintTo(const ConsoleCase& c, std::ostream* out) {
    *out << "scenario \"" << c.scenario << "\", waiting " << c.wait_seconds << " s";
}

// With no plug nothing can come back, so the wait is short; the loopback case allows 20 seconds so
// that a slow machine does not fail it.
INSTANTIATE_TEST_SUITE_P(Plugs, Console,
                         ::testing::Values(ConsoleCase{"console = loopback", "20",
                                                       "read 18 bytes: This is a string\n"},
                                           ConsoleCase{"console = none", "2", "nothing\n"}),
                         [](const ::testing::TestParamInfo<ConsoleCase>& info) {
                             // The two scenarios differ, so the names are unique without the
                             // waiting time.
                             return scenario_name(info.param.scenario);
                         });

}  // namespace
}  // namespace bench_test
