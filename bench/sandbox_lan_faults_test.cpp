// Faults on the LAN: random loss and drops by content at the station, seen by
// the scripted peer (what arrived) and by a probe in the sandbox (what came
// back), and counted by the bench.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "bench_test_harness.h"
#include "netns/spawn.h"
#include "posix/process.h"
#include "state_files.h"
#include "testkit_programs.h"

namespace bench_test {
namespace {

// The scripted peer's files, in a folder of the test's own.
struct PeerFiles {
    // The random part keeps tests that run at the same time out of each other's files. As a member
    // initialiser it runs before the constructor body, which already needs the path.
    std::string folder = "/tmp/ftbench-test-peer-" + random_hex(10);

    // The script must exist before the bench starts the peer, since host() passes its path. It
    // holds only a comment line, so no answer is changed.
    PeerFiles() {
        mkdir(folder.c_str(), 0755);
        std::ofstream(script()) << "# every answer as by default\n";
    }
    // The destructor deletes the folder, so a copy going out of scope would take the files away
    // from the object still in use.
    PeerFiles(const PeerFiles&) = delete;
    PeerFiles& operator=(const PeerFiles&) = delete;
    ~PeerFiles() {
        // rmdir removes only an empty folder, so both files go first. If the peer never wrote a
        // log, its unlink fails without effect.
        unlink(script().c_str());
        unlink(log().c_str());
        rmdir(folder.c_str());
    }
    std::string script() const { return folder + "/script"; }
    std::string log() const { return folder + "/log.jsonl"; }
    // The --host text that runs the peer with these files.
    std::string host() const {
        return std::string(programs::bench_peer) + " --script " + script() + " --log " + log();
    }
    // The requests the peer logged, one JSON object each.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> logged;
        // A log that cannot be read counts as empty text. With exceptions turned off in parse, a
        // malformed line becomes a discarded value that still takes a place in the list, so the
        // counts stay one per line.
        for (const std::string& line : lines_of(bench::read_file_or(log(), "")))
            logged.push_back(nlohmann::json::parse(line, nullptr, false));
        return logged;
    }
};

// The xids of the probe's replies (lines "reply from ADDRESS xid=N ...").
std::vector<int> reply_xids(const std::string& probe_output, const std::string& from) {
    std::vector<int> xids;
    std::string start = "reply from " + from + " xid=";
    for (const std::string& line : lines_of(probe_output)) {
        // rfind with position 0 tests for a prefix only. stoi then reads the digits and stops at
        // the space after them, so "xid=12 ..." gives 12.
        if (line.rfind(start, 0) == 0)
            xids.push_back(std::stoi(line.substr(start.size())));
    }
    return xids;
}

TEST(LanFaults, RandomLossEachWayIsCountedToTheDatagram) {
    REQUIRE_ROOT();
    // Large enough that a run without loss is practically impossible. At 50 percent each way a
    // request has a 1 in 4 chance of losing its reply, so no such loss in 60 has odds of 0.75^60,
    // about 3 in 100 million.
    constexpr int kRequests = 60;
    PeerFiles peer;
    BenchCall call;
    call.scenario = "loss_to_station = 50\nloss_from_station = 50\n";
    call.host = peer.host();
    call.program = {probe("probe-requests")};
    for (int i = 0; i < kRequests; ++i)
        call.program.push_back("5");  // firmware version requests
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const nlohmann::json& faults = run.result["lan_faults"];
    ASSERT_TRUE(faults.is_object()) << run.result.dump(2);
    EXPECT_EQ(faults["rules"],
              nlohmann::json::array({"add rule bridge ftbench_lan_faults to_station udp dport 8000 "
                                     "numgen random mod 100 < 50 counter drop",
                                     "add rule bridge ftbench_lan_faults from_station udp dport "
                                     "8000 numgen random mod 100 < 50 counter drop"}));
    // Stops the test here if there is no count, because converting a JSON null to a number on the
    // next line would throw.
    ASSERT_TRUE(faults["dropped_to_station"].is_number()) << faults;
    const long long lost_on_the_way_in = faults["dropped_to_station"];
    const long long lost_on_the_way_out = faults["dropped_from_station"];
    const std::vector<nlohmann::json> arrived = peer.requests();
    long long answered = 0;
    for (const nlohmann::json& request : arrived)
        answered += request.value("replied", false) ? 1 : 0;
    const std::vector<int> replies = reply_xids(run.result["stdout"], "198.18.0.1");
    // Each datagram either arrived or was counted as dropped, each way.
    EXPECT_GT(lost_on_the_way_in, 0);
    EXPECT_GT(lost_on_the_way_out, 0);
    // The balance is exact although the losses are random. If 28 of 60 are dropped on the way in,
    // 32 must be logged and answered; if 15 replies are then dropped, 17 must reach the probe.
    EXPECT_EQ(static_cast<long long>(arrived.size()) + lost_on_the_way_in, kRequests);
    EXPECT_EQ(answered, static_cast<long long>(arrived.size()));
    EXPECT_EQ(static_cast<long long>(replies.size()) + lost_on_the_way_out, answered)
        << run.result["stdout"];
    // The counts stand in the order of the rules above: to the station first, then from it.
    EXPECT_EQ(faults["dropped_by_rule"],
              nlohmann::json::array({lost_on_the_way_in, lost_on_the_way_out}));
    // The rules live in the station's namespace only.
    EXPECT_EQ(os::run_process({"nft", "list", "tables"}).out.find("ftbench_lan_faults"),
              std::string::npos);
}

TEST(LanFaults, NoFaultKeysNoFaults) {
    REQUIRE_ROOT();
    BenchCall call;
    call.program = {"/bin/true"};
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    // Checked first because operator[] on a non-const JSON object inserts null for an absent key,
    // so the next check alone would also pass without the key.
    EXPECT_TRUE(run.result.contains("lan_faults"));
    EXPECT_EQ(run.result["lan_faults"], nullptr);
}

// Each case must balance: arrived plus dropped_to_station is the number of requests, and answered
// plus dropped_from_station is the number arrived. In "several", requests 1 and 3 are dropped on
// the way in, 2 and 4 arrive, and the reply to 2 is dropped, leaving 4.
struct DropCase {
    const char* name;
    const char* drop;                   // the scenario's drop value
    std::vector<std::string> requests;  // probe-requests arguments: xid 1, 2, ...
    std::vector<int> arrived;           // xids the peer logged (and answered)
    std::vector<int> answered;          // xids whose reply reached the probe
    long long dropped_to_station;
    long long dropped_from_station;
};

class Drop : public ::testing::TestWithParam<DropCase> {};

TEST_P(Drop, TakesExactlyTheMatchingDatagrams) {
    REQUIRE_ROOT();
    const DropCase& c = GetParam();
    PeerFiles peer;
    BenchCall call;
    call.scenario = std::string("drop = ") + c.drop + "\n";
    call.host = peer.host();
    call.program = {probe("probe-requests")};
    call.program.insert(call.program.end(), c.requests.begin(), c.requests.end());
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    std::vector<int> arrived;
    for (const nlohmann::json& request : peer.requests()) {
        // A log entry without an xid becomes -1, which no case expects, so it shows up in the
        // comparison below instead of throwing.
        arrived.push_back(request.value("xid", -1));
        // True even where the reply is dropped: the peer has sent it by then, and the loss shows
        // only at the probe.
        EXPECT_EQ(request["replied"], true) << request;
        EXPECT_EQ(request["duplicate"], false) << request;
    }
    // Comparing whole vectors checks the order as well, and that no further request arrived.
    EXPECT_EQ(arrived, c.arrived) << bench::read_file_or(peer.log(), "");
    EXPECT_EQ(reply_xids(run.result["stdout"], "198.18.0.1"), c.answered) << run.result["stdout"];
    const nlohmann::json& faults = run.result["lan_faults"];
    EXPECT_EQ(faults["dropped_to_station"], c.dropped_to_station) << faults;
    EXPECT_EQ(faults["dropped_from_station"], c.dropped_from_station) << faults;
}

// Shown by its name in test output.
void PrintTo(const DropCase& c, std::ostream* out) {
    *out << c.name;
}

// The items of one rule must all match, while rules split by semicolons act separately. In
// "status_text" request 3 is dropped because its text contains the wanted one with more after it,
// but request 4 has the same text under code 6 and passes. In "first_two" the first two code 8
// requests are dropped and the later two pass.
INSTANTIATE_TEST_SUITE_P(
    Items, Drop,
    ::testing::Values(
        DropCase{"time_requests", "to_station code:1", {"1", "5", "1"}, {2}, {2}, 2, 0},
        DropCase{"failure_messages",
                 "to_station code:7 status:4",
                 {"7:4:LED TEST FAILED", "7:0:LED TEST FAILED", "7:2:end"},
                 {2, 3},
                 {2, 3},
                 1,
                 0},
        DropCase{"status_text",
                 "to_station code:7 text:\"LED's OK\"",
                 {"7:0:LED's OK", "7:0:LED's NO", "7:4:LED's OK!", "6::LED's OK"},
                 {2, 4},
                 {2, 4},
                 2,
                 0},
        DropCase{"question_text",
                 "to_station code:6 text:\"Are the\"",
                 {"6::Are the LEDs on?", "6::Is the"},
                 {2},
                 {2},
                 1,
                 0},
        DropCase{"replies", "from_station code:4", {"4", "5", "4"}, {1, 2, 3}, {2}, 0, 2},
        DropCase{"first_two",
                 "to_station code:8 first:2",
                 {"8", "8", "5", "8", "8"},
                 {3, 4, 5},
                 {3, 4, 5},
                 2,
                 0},
        DropCase{"several",
                 "to_station code:1; from_station code:5; to_station code:7 status:4",
                 {"1", "5", "7:4:x", "8"},
                 {2, 4},
                 {4},
                 2,
                 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Stands for a PATH folder that holds ip and bwrap but no nft; made by the test.
constexpr const char* kWithoutNft = "@without-nft@";

struct FaultSetupCase {
    const char* name;
    const char* scenario;
    const char* path;  // PATH for ftbench; empty: the test's
    const char* message_part;
};

class FaultSetup : public ::testing::TestWithParam<FaultSetupCase> {};

// A fault that cannot be set up has to end the bench with an error; running without it would make
// a test of that fault meaningless.
TEST_P(FaultSetup, FailsWithStatus2) {
    REQUIRE_ROOT();
    const FaultSetupCase& c = GetParam();
    BenchCall call;
    call.scenario = c.scenario;
    call.program = {"/bin/true"};
    std::string folder;
    // Converted to std::string so that the text is compared, not the pointers.
    if (std::string(c.path) == kWithoutNft) {
        // Only nft is missing from this folder. Without links to ip and bwrap the bench could fail
        // over one of those instead, with another message.
        folder = "/tmp/ftbench-test-path-" + random_hex(10);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        for (const char* tool : {"ip", "bwrap"})
            ASSERT_EQ(symlink(netns::find_on_path(tool).c_str(), (folder + "/" + tool).c_str()), 0);
        call.env = {"PATH=" + folder};
    }
    BenchRun run = run_bench(call);
    // The folder is cleared before the results are checked. The links go first, since rmdir
    // refuses a folder that still has entries.
    if (!folder.empty()) {
        for (const char* tool : {"ip", "bwrap"})
            unlink((folder + "/" + tool).c_str());
        rmdir(folder.c_str());
    }
    EXPECT_EQ(run.exit_code, 2) << run.messages;
    EXPECT_NE(run.messages.find(c.message_part), std::string::npos) << run.messages;
    // No result is expected from a run that failed during setup, so the JSON stays null.
    EXPECT_EQ(run.result, nullptr);
}

// Shown by its name in test output.
void PrintTo(const FaultSetupCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FaultSetup,
    ::testing::Values(FaultSetupCase{"bad_drop", "# faults\ndrop = to_station code:1 text:x", "",
                                     "line 2: drop = \"to_station code:1 text:x\": item"},
                      FaultSetupCase{"bad_loss", "loss_from_station = 150", "",
                                     "line 1: loss_from_station"},
                      FaultSetupCase{"no_nft", "loss_to_station = 5", kWithoutNft,
                                     "nft not found on PATH: the scenario's loss_to_station"},
                      FaultSetupCase{"no_nft_for_drops", "drop = from_station code:4", kWithoutNft,
                                     "need nftables (scripts/setup.sh installs it)"},
                      // Aimed at what the run does not have, a drop would never match.
                      FaultSetupCase{"no_such_station", "drop = from_station code:0 station:2", "",
                                     "drop item \"from_station code:0 station:2\": the run has "
                                     "1 station(s)"},
                      FaultSetupCase{"no_such_unit", "drop = to_station unit:1", "",
                                     "drop item \"to_station unit:1\": the run has 1 unit(s)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bench_test
