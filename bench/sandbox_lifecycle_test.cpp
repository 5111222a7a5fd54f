// Ways a run ends, and that each leaves nothing behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_test_harness.h"
#include "netns/spawn.h"
#include "posix/process.h"
#include "reachable_copies.h"
#include "state_files.h"

namespace bench_test {
namespace {

// Processes on the machine whose command line holds marker.
std::vector<std::string> processes_with(const std::string& marker) {
    std::vector<std::string> found;
    // ps runs on the machine, not in a sandbox, and lists itself too; the "ps -eo" test below
    // drops that line. Whole lines are returned so that a failed comparison shows the pid and
    // command of what was found.
    auto listing = os::run_process({"ps", "-eo", "pid,args"});
    for (const auto& line : lines_of(listing.out)) {
        if (line.find(marker) != std::string::npos && line.find("ps -eo") == std::string::npos)
            found.push_back(line);
    }
    return found;
}

// True once the program of the bench run pid has written /tmp/ready in its run
// folder (the folder is the only sign of it outside the sandbox); gives up
// after about 30 s.
bool program_started(pid_t pid) {
    // 600 rounds with a 50 ms pause make the 30 s, plus whatever time the lookups take.
    for (int i = 0; i < 600; ++i) {
        for (const auto& left : leftovers_of(pid)) {
            // Only entries of the form "folder PATH" matter here, and substr(7) cuts off "folder "
            // to leave the path. The file must have content, not just exist, because the shell
            // creates it before echo writes to it.
            if (left.rfind("folder ", 0) == 0 &&
                !bench::read_file_or(left.substr(7) + "/tmp/ready", "").empty())
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// exit_status and signal exclude each other: the one that does not apply is null. A program that
// exits with 7 has status 7 and a null signal; one killed by signal 9 has a null status and signal
// 9.
struct EndCase {
    const char* script;
    int bench_exit;
    nlohmann::json exit_status;
    nlohmann::json signal;
};

class ProgramEnd : public ::testing::TestWithParam<EndCase> {};

// An exit status is passed through unchanged, up to 255. A program ended by a signal has none to
// pass on, so the bench reports 125 and the signal is found only in the result.
TEST_P(ProgramEnd, BecomesTheBenchsExitStatus) {
    REQUIRE_ROOT();
    BenchCall call;
    call.program = {"/bin/sh", "-c", GetParam().script};
    BenchRun run = run_bench(call);
    EXPECT_EQ(run.exit_code, GetParam().bench_exit) << run.messages;
    EXPECT_EQ(run.result["exit_status"], GetParam().exit_status);
    EXPECT_EQ(run.result["signal"], GetParam().signal);
    EXPECT_EQ(run.result["timed_out"], false);
}

// gtest finds this through the namespace of EndCase, so it has to stay in the same one.
void PrintTo(const EndCase& c, std::ostream* out) {
    *out << "sh -c \"" << c.script << "\"";
}

// The script as a test name: "kill -9 $$" is kill_9.
std::string script_name(const ::testing::TestParamInfo<EndCase>& info) {
    // gtest wants names of letters, digits and underscores. Each run of other characters gives one
    // underscore, none at the start, and the loop after this one trims the end: "kill -9 $$"
    // becomes "kill_9_" and then "kill_9". Scripts that differ only in punctuation would get the
    // same name, which gtest rejects.
    std::string name;
    for (const char* p = info.param.script; *p; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p)))
            name += *p;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    return name;
}

INSTANTIATE_TEST_SUITE_P(Ends, ProgramEnd,
                         ::testing::Values(EndCase{"exit 0", 0, 0, nullptr},
                                           EndCase{"exit 7", 7, 7, nullptr},
                                           EndCase{"exit 255", 255, 255, nullptr},
                                           EndCase{"kill -9 $$", 125, nullptr, 9}),
                         script_name);

TEST(Lifecycle, TimeLimitKillsTheRunAndCleansUp) {
    REQUIRE_ROOT();
    // The random part lets ps tell this run's sleep from that of another test. sleep needs a
    // decimal number, so the loop turns hex letters into 1: "3600.4f0a9c" becomes "3600.410191".
    std::string marker = "3600." + random_hex(6);
    for (char& c : marker)
        c = std::isdigit(static_cast<unsigned char>(c)) || c == '.' ? c : '1';
    BenchCall call;
    call.program = {"/bin/sh", "-c", "sleep " + marker};
    call.time_limit = 1;
    BackgroundBench bench = start_bench(call);
    pid_t pid = bench.pid;
    nlohmann::json result;
    // 124 stands for the time limit. The program never ended by itself, so its exit_status has to
    // be null and not some number.
    EXPECT_EQ(finish_bench(bench, &result), 124);
    EXPECT_EQ(result["timed_out"], true);
    EXPECT_EQ(result["exit_status"], nullptr);
    EXPECT_TRUE(leftovers_of(pid).empty());
    EXPECT_TRUE(processes_with("sleep " + marker).empty());
}

TEST(Lifecycle, ProcessesLeftInTheSandboxAreListedThenEnded) {
    REQUIRE_ROOT();
    BenchCall call;
    // The shell exits at once with status 0 while its background sleep runs on, so the run counts
    // as a success and still has one process to list.
    call.program = {"/bin/sh", "-c", "sleep 3601 &"};
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    ASSERT_EQ(run.result["processes_left"].size(), 1u) << run.result["processes_left"];
    EXPECT_GT(run.result["processes_left"][0]["pid"].get<int>(), 1);
}

TEST(Lifecycle, AWatcherLeftWaitingForTheButtonIsListed) {
    REQUIRE_ROOT();
    BenchCall call;
    // With this setting the watcher is still waiting when the probe itself returns. The run has to
    // end then, without waiting for the watcher or reaching the time limit.
    call.scenario = "button = never\n";
    call.program = {probe("probe-ioctl"), "leave-button"};
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    EXPECT_EQ(run.result["timed_out"], false);
    ASSERT_EQ(run.result["processes_left"].size(), 1u) << run.result["processes_left"];
    EXPECT_EQ(run.result["processes_left"][0]["cmdline"],
              "/appliance/bin/probe-ioctl leave-button");
    // The probe prints the pid of the process it leaves behind. The listing must give that same
    // number, and standard output must hold nothing else.
    EXPECT_EQ(
        "left pid=" + std::to_string(run.result["processes_left"][0]["pid"].get<int>()) + "\n",
        run.result["stdout"]);
}

class KilledRun : public ::testing::TestWithParam<int> {};

TEST_P(KilledRun, LeavesNoNamespaceMountProcessOrFolder) {
    REQUIRE_ROOT();
    std::string digits = random_hex(6);
    // Maps each character to a digit by its code, so that sleep accepts the result: 'a' is 97 and
    // gives 7, '3' is 51 and gives 1. The digits only need to differ between runs, not to keep
    // their value.
    for (char& c : digits)
        c = static_cast<char>('0' + (c % 10));
    std::string marker = "3602." + digits;
    BenchCall call;
    call.program = {"/bin/sh", "-c", "echo up > /tmp/ready; sleep " + marker};
    call.host = probe("probe-station") + " " + marker;  // the argument marks this run's host
    BackgroundBench bench = start_bench(call);
    pid_t pid = bench.pid;

    // Wait for the program to be running: its file appears in the run folder.
    ASSERT_TRUE(program_started(pid)) << "the program did not start";
    // Shows that the marker finds both processes while they live. Without this, the empty lists
    // expected after the signal would prove nothing.
    EXPECT_FALSE(processes_with("sleep " + marker).empty());
    EXPECT_FALSE(processes_with(call.host).empty());
    // The signal goes to the bench process alone, so ending the program and the host is left to
    // the bench.
    kill(pid, GetParam());
    nlohmann::json result;
    // The usual shell convention: 143 for SIGTERM (15) and 130 for SIGINT (2).
    EXPECT_EQ(finish_bench(bench, &result), 128 + GetParam());
    EXPECT_EQ(result["interrupted_by"], GetParam() == SIGTERM ? "SIGTERM" : "SIGINT");
    // Compared with an empty list, not tested with empty(), so that a failure prints what was left
    // behind.
    EXPECT_EQ(leftovers_of(pid), std::vector<std::string>{});
    EXPECT_EQ(processes_with("sleep " + marker), std::vector<std::string>{});
    EXPECT_EQ(processes_with(call.host), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledRun, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                             // sigabbrev_np is a GNU extension that gives the name without its
                             // prefix, "TERM" for SIGTERM, hence the "SIG" put in front.
                             return std::string("SIG") + sigabbrev_np(info.param);
                         });

TEST(Lifecycle, RunKilledOutrightIsClearedByTheNextRun) {
    REQUIRE_ROOT();
    std::string digits = random_hex(6);
    for (char& c : digits)
        c = static_cast<char>('0' + (c % 10));
    std::string marker = "3603." + digits;
    BenchCall call;
    call.program = {"/bin/sh", "-c", "echo up > /tmp/ready; sleep " + marker};
    call.host = probe("probe-station") + " " + marker;
    BackgroundBench bench = start_bench(call);
    ASSERT_TRUE(program_started(bench.pid)) << "the program did not start";
    // SIGKILL cannot be caught, so the bench gets no chance to clean up. That is why this test,
    // unlike KilledRun, needs a second run before it looks for leftovers.
    kill(bench.pid, SIGKILL);
    nlohmann::json result;
    // A process killed this way has no exit status of its own; 137 is how finish_bench expresses
    // death by signal 9.
    EXPECT_EQ(finish_bench(bench, &result), 128 + SIGKILL);
    // The sandbox and the host die with the bench.
    for (int i = 0; i < 200 && !(processes_with("sleep " + marker).empty() &&
                                 processes_with(call.host).empty());
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop above gives the processes about 10 s to go, 200 rounds of 50 ms. Listing them once
    // more makes a failure show which ones survived.
    EXPECT_EQ(processes_with("sleep " + marker), std::vector<std::string>{});
    EXPECT_EQ(processes_with(call.host), std::vector<std::string>{});
    // Its namespaces and folder stay behind until the next run (which may be
    // one of the tests running alongside) removes them.
    BenchCall next;
    next.program = {"/bin/true"};
    EXPECT_EQ(run_bench(next).exit_code, 0);
    // Looked up by the pid of the killed bench, not of the run that has just finished.
    EXPECT_EQ(leftovers_of(bench.pid), std::vector<std::string>{});
}

// Both benches are started before either is waited for, so their lifetimes can overlap. The two
// runs use the same addresses, so only separate networks keep their broadcasts apart.
TEST(Lifecycle, TwoRunsInParallel) {
    REQUIRE_ROOT();
    BenchCall call;
    call.host = probe("probe-station");
    BackgroundBench benches[2];
    for (int i = 0; i < 2; ++i) {
        call.program = {probe("probe-broadcast"), "run" + std::to_string(i)};
        benches[i] = start_bench(call);
    }
    nlohmann::json outcome[2];
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(finish_bench(benches[i], &outcome[i]), 0);
        EXPECT_TRUE(leftovers_of(benches[i].pid).empty());
    }
    for (int i = 0; i < 2; ++i) {
        // The word each probe broadcasts names its run, and 1 - i picks the other one: for run 0,
        // "run0" must reach its host and "run1" must not.
        std::string mine = "run" + std::to_string(i);
        std::string other = "run" + std::to_string(1 - i);
        std::string host_out = outcome[i]["host"]["stdout"];
        EXPECT_NE(host_out.find("got from 198.18.0.2 " + mine), std::string::npos) << host_out;
        EXPECT_EQ(host_out.find(other), std::string::npos) << host_out;  // separate LANs
    }
    EXPECT_NE(outcome[0]["bench"]["suffix"], outcome[1]["bench"]["suffix"]);
}

// Stands for a PATH folder that holds bwrap but no ip; made by the test.
constexpr const char* kOnlyBwrap = "@only-bwrap@";

// A run_as of 0 starts ftbench directly from the test, which is root already; another value goes
// through ReachableBench. An env entry may hold kOnlyBwrap in place of a real path.
struct SetupCase {
    const char* name;
    const char* scenario;
    std::vector<std::string> program;
    std::vector<std::string> env;
    uid_t run_as;
    const char* message_part;
};

void PrintTo(const SetupCase& c, std::ostream* out) {
    *out << c.name << " (expects \"" << c.message_part << "\")";
}

// What ftbench wrote, for a failing assertion.
std::string what_ftbench_said(const BenchRun& run) {
    // An empty message is put into words, so that a failed assertion does not end in a blank that
    // looks like lost output.
    if (run.messages.empty())
        return "ftbench wrote nothing on standard error (exit status " +
               std::to_string(run.exit_code) + ")";
    return "ftbench's standard error (exit status " + std::to_string(run.exit_code) + "):\n" +
           run.messages;
}

// ftbench and the helpers it runs, copied where a user without privileges
// can exec them.
struct ReachableBench {
    // Made along with the object, which must therefore live until the run is over. Whether copying
    // worked has to be read from copies.error before run_as is used.
    testkit::ReachableCopies copies = copies_of_the_bench();

    static testkit::ReachableCopies copies_of_the_bench() {
        // The helpers are taken from the folder that holds ftbench, and all four files are copied
        // together.
        const std::filesystem::path built = std::filesystem::path(ftbench_path()).parent_path();
        std::vector<std::string> files;
        for (const char* file : {"ftbench", "bench-launch", "bench-tool", "libbench-devices.so"})
            files.push_back((built / file).string());
        return testkit::ReachableCopies(files, "ftbench-test-bench");
    }

    // Runs the copied ftbench as user (and group) uid with no supplementary
    // groups, with call's scenario, environment and program.
    BenchRun run_as(uid_t uid, const BenchCall& call) const {
        // Works on a copy, so the caller's BenchCall keeps its own ftbench path and user.
        BenchCall as_user = call;
        as_user.ftbench = copies.path_of("ftbench");
        as_user.run_as = uid;
        return run_bench(as_user);
    }
};

class SetupFailure : public ::testing::TestWithParam<SetupCase> {};

TEST_P(SetupFailure, IsAClearErrorWithStatus2) {
    REQUIRE_ROOT();
    BenchCall call;
    call.scenario = GetParam().scenario;
    call.program = GetParam().program;
    call.env = GetParam().env;
    std::string folder;
    // Taken by reference so that the placeholder is replaced in the call itself. Entries without
    // it, such as "PATH=/usr/sbin", pass through unchanged.
    for (auto& entry : call.env) {
        if (entry.find(kOnlyBwrap) == std::string::npos)
            continue;
        folder = "/tmp/ftbench-test-path-" + random_hex(10);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        // With bwrap present, ip is the tool found missing. An empty folder could bring up the
        // message about bwrap instead.
        ASSERT_EQ(symlink(netns::find_on_path("bwrap").c_str(), (folder + "/bwrap").c_str()), 0);
        entry = "PATH=" + folder;
    }
    BenchRun run;
    if (GetParam().run_as != 0) {
        ReachableBench copy;
        // Having no place that the other user can reach is a property of the machine, not a
        // failure of ftbench, so the test is skipped.
        if (!copy.copies.error.empty())
            GTEST_SKIP() << "cannot copy the bench where uid " << GetParam().run_as
                         << " can exec it: " << copy.copies.error;
        run = copy.run_as(GetParam().run_as, call);
    } else {
        run = run_bench(call);
    }
    if (!folder.empty()) {
        unlink((folder + "/bwrap").c_str());
        rmdir(folder.c_str());
    }
    // Status 2 alone does not tell the causes apart, so the message is checked as well.
    EXPECT_EQ(run.exit_code, 2) << what_ftbench_said(run);
    EXPECT_NE(run.messages.find(GetParam().message_part), std::string::npos)
        << "expected \"" << GetParam().message_part << "\" in what ftbench said; "
        << what_ftbench_said(run);
}

// Each case breaks one thing and leaves the rest valid, so the message can be tied to its cause.
// "NoBwrapOnPath" relies on bwrap not being installed in /usr/sbin. 65534 is the customary uid of
// nobody.
INSTANTIATE_TEST_SUITE_P(
    Causes, SetupFailure,
    ::testing::Values(
        SetupCase{
            "UnknownScenarioKey", "colour = blue", {"/bin/true"}, {}, 0, "unknown key colour"},
        SetupCase{
            "ProgramNotExecutable", "", {"/nonexistent/program"}, {}, 0, "not an executable file"},
        SetupCase{"NoBwrapOnPath", "", {"/bin/true"}, {"PATH=/usr/sbin"}, 0, "bwrap not found"},
        SetupCase{"NoIpOnPath",
                  "",
                  {"/bin/true"},
                  {std::string("PATH=") + kOnlyBwrap},
                  0,
                  "ip not found"},
        SetupCase{"NotRoot", "", {"/bin/true"}, {}, 65534, "must run as root"}),
    [](const ::testing::TestParamInfo<SetupCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bench_test
