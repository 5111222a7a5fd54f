// Several appliances in one run: each its own address, sandbox and state on
// the one LAN with one host, the result listing them all, and the run torn
// down on every way out.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ostream>
#include <set>
#include <thread>

#include "bench_test_harness.h"
#include "netns/testbed.h"
#include "state_files.h"

namespace bench_test {
namespace {

// Prints the unit's address as its tool gives it, and ends with 4 on the
// second unit only.
const char* kAddressScript =
    "getipaddressfromifconfig && cat /tmp/ipaddress && "
    "if [ \"$(cat /tmp/ipaddress)\" = 198.18.0.3 ]; then exit 4; fi";

TEST(Units, EachUnitBroadcastsToTheOneHostFromItsOwnAddress) {
    REQUIRE_ROOT();
    std::string text = "units-" + random_hex(8);
    BenchCall call;
    call.units = 2;
    call.host = probe("probe-station");
    call.program = {probe("probe-broadcast"), text};
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const nlohmann::json& result = run.result;
    ASSERT_EQ(result["units"].size(), 2u) << result.dump(2);
    EXPECT_EQ(result["bench"]["units"], 2);
    EXPECT_EQ(result["bench"]["station_address"], "198.18.0.1");
    EXPECT_EQ(result["all_ended"], true);
    EXPECT_EQ(result["units_ended"], 2);
    EXPECT_FALSE(result.contains("exit_status"));
    std::set<std::string> namespaces;
    for (int i = 0; i < 2; ++i) {
        const nlohmann::json& unit = result["units"][static_cast<size_t>(i)];
        EXPECT_EQ(unit["bench"]["appliance_address"], netns::appliance_address(i));
        EXPECT_EQ(unit["bench"]["station_ns"], result["bench"]["station_ns"]);
        EXPECT_EQ(unit["exit_status"], 0) << unit["stdout"];
        EXPECT_FALSE(unit.contains("host"));
        EXPECT_FALSE(unit["processes_started"].is_null());
        namespaces.insert(unit["bench"]["appliance_ns"].get<std::string>());
        EXPECT_TRUE(has_line(result["host"]["stdout"],
                             "got from " + netns::appliance_address(i) + " " + text))
            << result["host"]["stdout"];
    }
    EXPECT_EQ(namespaces.size(), 2u);
}

TEST(Units, EachUnitHasItsOwnStateAndTheFirstFailingOneSetsTheExit) {
    REQUIRE_ROOT();
    BenchCall call;
    call.units = 3;
    call.program = {"/bin/sh", "-c", kAddressScript};
    BenchRun run = run_bench(call);
    EXPECT_EQ(run.exit_code, 4) << run.messages;
    ASSERT_EQ(run.result["units"].size(), 3u) << run.messages;
    EXPECT_EQ(run.result["all_ended"], true);
    EXPECT_EQ(run.result["host"], nullptr);
    const int expected_status[] = {0, 4, 0};
    for (int i = 0; i < 3; ++i) {
        const nlohmann::json& unit = run.result["units"][static_cast<size_t>(i)];
        EXPECT_EQ(unit["stdout"], netns::appliance_address(i) + "\n");
        EXPECT_EQ(unit["exit_status"], expected_status[i]);
        EXPECT_EQ(unit["tools"].size(), 1u) << unit["tools"];
        EXPECT_EQ(unit["tmp_left"], nlohmann::json::array({"ipaddress"}));
    }
}

TEST(Units, WithStartAfterEachProgramWaitsForTheOneBefore) {
    REQUIRE_ROOT();
    std::string text = "turns-" + random_hex(8);
    BenchCall call;
    call.units = 3;
    call.start_after = "reply:";  // the station's answer to the unit before
    call.host = probe("probe-station");
    call.program = {probe("probe-broadcast"), text};
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    // The host heard the units in their turns.
    std::vector<std::string> heard;
    for (const std::string& line : lines_of(run.result["host"]["stdout"])) {
        if (line.rfind("got from ", 0) == 0)
            heard.push_back(line);
    }
    std::vector<std::string> in_turn;
    in_turn.reserve(3);
    for (int i = 0; i < 3; ++i)
        in_turn.push_back("got from " + netns::appliance_address(i) + " " + text);
    EXPECT_EQ(heard, in_turn) << run.result["host"]["stdout"];
}

TEST(Units, AUnitWaitingForTheOneBeforeNeverStartsWhenItDoesNotSaySo) {
    REQUIRE_ROOT();
    BenchCall call;
    call.units = 2;
    call.start_after = "never said";
    call.time_limit = 3;
    call.program = {"/bin/sh", "-c", "getipaddressfromifconfig; exec sleep 3600"};
    BenchRun run = run_bench(call);
    EXPECT_EQ(run.exit_code, 124) << run.messages;
    ASSERT_EQ(run.result["units"].size(), 2u) << run.messages;
    // The time limit ends the run: unit 0 must have run its tool within it.
    ASSERT_EQ(run.result["units"][0]["tools"].size(), 1u)
        << "premise not met: unit 0 did not run its tool within the 3 s time limit on this "
           "machine: "
        << run.result["units"][0]["tools"];
    EXPECT_EQ(run.result["units"][1]["tools"], nlohmann::json::array());  // held to the end
    EXPECT_EQ(run.result["units"][1]["processes_started"], nullptr);
}

// Whether every unit's program of the bench run pid has written /tmp/ready in
// its run folder; gives up after about 30 s.
bool all_units_started(pid_t pid, size_t units) {
    // 600 rounds of 50 ms make the 30 s. The count starts afresh each round, because each call of
    // leftovers_of gives the folders anew.
    for (int i = 0; i < 600; ++i) {
        size_t ready = 0;
        for (const auto& left : leftovers_of(pid)) {
            if (left.rfind("folder ", 0) == 0 &&
                !bench::read_file_or(left.substr(7) + "/tmp/ready", "").empty())
                ++ready;
        }
        if (ready == units)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct EndCase {
    const char* name;
    int signal;      // sent to ftbench; 0: none, the time limit ends the run
    int bench_exit;  // ftbench's exit status
};

class UnitsStopped : public ::testing::TestWithParam<EndCase> {};

TEST_P(UnitsStopped, LeaveNothingBehind) {
    REQUIRE_ROOT();
    const EndCase& c = GetParam();
    BenchCall call;
    call.units = 3;
    call.program = {"/bin/sh", "-c", "echo up > /tmp/ready; exec sleep 3600"};
    // With a signal the limit is long enough for all_units_started to see the programs first, so
    // that the signal ends the run. Without one, the short limit is itself what the case tests.
    call.time_limit = c.signal ? 120 : 3;
    BackgroundBench bench = start_bench(call);
    if (c.signal) {
        ASSERT_TRUE(all_units_started(bench.pid, 3)) << "the programs did not start";
        kill(bench.pid, c.signal);
    }
    nlohmann::json result;
    EXPECT_EQ(finish_bench(bench, &result), c.bench_exit);
    ASSERT_TRUE(result.is_object());
    // The sleeping programs were stopped by the bench and did not end on their own, so they do not
    // count as ended, yet each unit still has its entry in units.
    EXPECT_EQ(result["all_ended"], false);
    EXPECT_EQ(result["units_ended"], 0);
    EXPECT_EQ(result["timed_out"], c.signal == 0);
    EXPECT_EQ(result["interrupted_by"],
              c.signal ? nlohmann::json("SIGTERM") : nlohmann::json(nullptr));
    EXPECT_EQ(result["units"].size(), 3u);
    EXPECT_EQ(leftovers_of(bench.pid), std::vector<std::string>{});
}

// Shown by its name in test output.
void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

// SIGTERM is 15, so the first case expects 143; 124 is the exit status of a run that its time
// limit ended, as in the waiting test above.
INSTANTIATE_TEST_SUITE_P(Ends, UnitsStopped,
                         ::testing::Values(EndCase{"sigterm", SIGTERM, 128 + SIGTERM},
                                           EndCase{"time_limit", 0, 124}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bench_test
