// Further diagnostic stations on the same LAN (--second-host, --third-host):
// every host hears the unit, each answers from its own address, the LAN faults
// stay with the first unless a drop names another station, and the further
// stations are torn down on every way out.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_test_harness.h"
#include "posix/process.h"
#include "state_files.h"
#include "testkit_programs.h"

namespace bench_test {
namespace {

// A host's files (the peer's script and log), in a folder of the test's own.
struct HostFiles {
    // The random suffix keeps tests that run at the same time out of one another's files. The path
    // also serves as a marker: it stands in the command lines of the scripted hosts, so
    // processes_with(folder) can find them.
    std::string folder = "/tmp/ftbench-test-hosts-" + random_hex(10);

    // Leaves a script of one comment line for the peers. peer() passes the same script path
    // whichever station it is asked for, so only the logs differ between the stations of a test.
    HostFiles() {
        mkdir(folder.c_str(), 0755);
        std::ofstream(script()) << "# every answer as by default\n";
    }
    // Not copyable because the destructor deletes the folder: a copy going out of scope would take
    // the files from under the original.
    HostFiles(const HostFiles&) = delete;
    HostFiles& operator=(const HostFiles&) = delete;
    ~HostFiles() {
        // rmdir removes only an empty folder, so a file that a run newly writes here has to be
        // added to this list or the folder stays in /tmp. Names that a test did not create make
        // unlink fail, which does no harm.
        for (const char* name : {"script", "first.jsonl", "second.jsonl", "third.jsonl", "scenario",
                                 "result.json", "messages"})
            unlink((folder + "/" + name).c_str());
        rmdir(folder.c_str());
    }
    std::string script() const { return folder + "/script"; }
    // which is "first", "second" or "third"; the destructor's list holds the three names these
    // give.
    std::string log(const std::string& which) const { return folder + "/" + which + ".jsonl"; }
    // The --host text of a scripted peer logging to log(which).
    std::string peer(const std::string& which) const {
        // The folder name holds no spaces, so the text can be split into words; the tests find the
        // program as word 0 of the command in the result.
        return std::string(programs::bench_peer) + " --script " + script() + " --log " + log(which);
    }
    std::vector<nlohmann::json> requests(const std::string& which) const {
        std::vector<nlohmann::json> logged;
        // Parsing without exceptions turns an unreadable line into a discarded value that still
        // takes a place in the list, so a size check counts the lines of the log and not just the
        // well-formed ones.
        for (const std::string& line : lines_of(bench::read_file_or(log(which), "")))
            logged.push_back(nlohmann::json::parse(line, nullptr, false));
        return logged;
    }
};

// What start_two_stations turns into ftbench's arguments. The second host is passed in every run,
// while the first and third are left out when their text is empty.
struct TwoStations {
    std::string scenario;
    std::string host;         // --host; empty: none
    std::string second_host;  // --second-host
    std::string third_host;   // --third-host; empty: none
    // The program and its arguments, placed after the "--" on ftbench's command line.
    std::vector<std::string> program;
    int time_limit = 60;
    // --units is passed only above 1, so with the default the result has the form of a single-unit
    // run.
    int units = 1;
};

// Starts ftbench with both hosts, its result and messages in files' folder.
pid_t start_two_stations(const TwoStations& run, const HostFiles& files) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before ftbench is started to read it.
    std::ofstream(files.folder + "/scenario") << run.scenario;
    std::vector<std::string> argv = {ftbench_path(),  "--quiet",
                                     "--scenario",    files.folder + "/scenario",
                                     "--result",      files.folder + "/result.json",
                                     "--time-limit",  std::to_string(run.time_limit),
                                     "--second-host", run.second_host};
    if (!run.host.empty())
        argv.insert(argv.end(), {"--host", run.host});
    if (!run.third_host.empty())
        argv.insert(argv.end(), {"--third-host", run.third_host});
    if (run.units > 1)
        argv.insert(argv.end(), {"--units", std::to_string(run.units)});
    argv.push_back("--");
    argv.insert(argv.end(), run.program.begin(), run.program.end());
    // execv wants an array of char pointers ended by a null pointer. These point into the strings
    // of argv, so argv must not be changed from here on.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    // Built before the fork, so that the child has no string to allocate and goes straight to its
    // system calls.
    std::string messages = files.folder + "/messages";
    pid_t pid = fork();
    if (pid == 0) {
        // Standard error goes to the messages file, where messages_of finds it for the failure
        // texts. O_TRUNC drops what an earlier run in the same folder wrote.
        int fd = open(messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0)
            dup2(fd, 2);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied
        // from the test process, which would otherwise run or be written twice.
        _exit(98);
    }
    // The caller has to collect the process with wait_exit; the result and messages are complete
    // only after that.
    return pid;
}

// Gives JSON null for a result that is absent or cannot be parsed. Callers can then test
// is_object() or compare with nullptr, without having to know of the parser's discarded value.
nlohmann::json result_of(const HostFiles& files) {
    nlohmann::json result = nlohmann::json::parse(
        bench::read_file_or(files.folder + "/result.json", ""), nullptr, false);
    return result.is_discarded() ? nlohmann::json(nullptr) : result;
}

std::string messages_of(const HostFiles& files) {
    return bench::read_file_or(files.folder + "/messages", "");
}

// One LAN fault setting and its effect on the first station. There is no field for the second
// station, because it is expected to hear the broadcast in each case.
struct HearCase {
    const char* name;
    const char* scenario;
    bool first_hears;  // whether the first station gets the broadcast
};

class BothStations : public ::testing::TestWithParam<HearCase> {};

// Runs one unit that broadcasts a discovery to two scripted peers, then checks it from three
// sides: ftbench's result, the requests each peer logged and the replies the unit printed.
TEST_P(BothStations, HearTheDiscoveryBroadcastUnlessTheFirstDropsIt) {
    REQUIRE_ROOT();
    const HearCase& c = GetParam();
    HostFiles files;
    TwoStations run;
    run.scenario = c.scenario;
    run.host = files.peer("first");
    run.second_host = files.peer("second");
    // The probe is told how many answers to expect, two or one, so that it need not wait for a
    // station which the scenario keeps from hearing it. The last argument is the command, 0 for
    // discovery.
    run.program = {probe("probe-requests"),   "--to", "255.255.255.255", "--replies-each",
                   c.first_hears ? "2" : "1", "0"};
    int exit_code = wait_exit(start_two_stations(run, files));
    ASSERT_EQ(exit_code, 0) << messages_of(files);
    nlohmann::json result = result_of(files);
    ASSERT_TRUE(result.is_object()) << messages_of(files);

    const nlohmann::json& bench = result["bench"];
    EXPECT_EQ(bench["second_station_address"], "198.18.0.254");
    EXPECT_EQ(bench["second_station_ns"], bench["station_ns"].get<std::string>() + "2");
    // Stopped by the bench at the end: the peer ends cleanly on SIGTERM.
    EXPECT_EQ(result["second_host"]["exit_status"], 0) << result["second_host"];
    EXPECT_EQ(result["second_host"]["command"][0], programs::bench_peer);
    EXPECT_EQ(result["host"]["exit_status"], 0) << result["host"];

    // Exactly one request whatever the scenario: the faults in these cases name no station, so
    // they must not touch the second one. The assertion also guards the indexing below.
    std::vector<nlohmann::json> second = files.requests("second");
    ASSERT_EQ(second.size(), 1u) << bench::read_file_or(files.log("second"), "");
    EXPECT_EQ(second[0]["command"], 0);
    EXPECT_EQ(second[0]["to"], "255.255.255.255");
    // rfind with position 0 matches only at the start, so this checks the sender's address and
    // leaves its port open.
    EXPECT_EQ(second[0]["from"].get<std::string>().rfind("198.18.0.2:", 0), 0u) << second[0];
    std::vector<nlohmann::json> first = files.requests("first");
    EXPECT_EQ(first.size(), c.first_hears ? 1u : 0u) << bench::read_file_or(files.log("first"), "");
    if (!first.empty()) {
        EXPECT_EQ(first[0]["command"], 0);
        EXPECT_EQ(first[0]["to"], "255.255.255.255");
    }

    // Each station answers with its own address.
    std::string out = result["stdout"];
    EXPECT_TRUE(has_line(out, "reply from 198.18.0.254 xid=1 command=0 size=21 text=198.18.0.254"))
        << out;
    EXPECT_EQ(has_line(out, "reply from 198.18.0.1 xid=1 command=0 size=19 text=198.18.0.1"),
              c.first_hears)
        << out;
}

// Shown by its name in test output.
void PrintTo(const HearCase& c, std::ostream* out) {
    *out << c.name;
}

// Both faults have the same outcome by different means: one drops just the discovery code on its
// way to the station, the other loses 100 percent of what is sent there.
INSTANTIATE_TEST_SUITE_P(
    Faults, BothStations,
    ::testing::Values(HearCase{"no_faults", "", true},
                      HearCase{"first_drops_discovery", "drop = to_station code:0", false},
                      HearCase{"first_loses_everything", "loss_to_station = 100", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply line of probe-requests for the discovery (xid 1) answered by the
// station at address.
std::string discovery_reply(const std::string& address) {
    return "reply from " + address + " xid=1 command=0 size=" + std::to_string(9 + address.size()) +
           " text=" + address;
}

// In station order: index 0 is the first station, 1 the second, 2 the third. The names array and
// the vectors of ThreeCase are indexed the same way.
const char* const kStationAddresses[] = {"198.18.0.1", "198.18.0.254", "198.18.0.253"};

// A drop towards a station changes both hears and answered_by, since a host that hears nothing
// cannot answer. A drop of the station's answers changes answered_by alone.
struct ThreeCase {
    const char* name;
    const char* scenario;
    // Per unit (two): which of the three stations' answers it gets.
    std::vector<std::vector<bool>> answered_by;
    std::vector<bool> hears;  // per station: whether its host gets the broadcasts
};

class ThreeStations : public ::testing::TestWithParam<ThreeCase> {};

// Two units broadcast to three peers. The peers' logs show which requests arrived, the units'
// output which answers came back, and so a drop in one direction can be told from a drop in the
// other.
TEST_P(ThreeStations, EachAnswersUnlessADropNamesItOrTheUnit) {
    REQUIRE_ROOT();
    const ThreeCase& c = GetParam();
    HostFiles files;
    TwoStations run;
    run.scenario = c.scenario;
    run.host = files.peer("first");
    run.second_host = files.peer("second");
    run.third_host = files.peer("third");
    run.units = 2;
    // Waits for three answers, or ends after 1 s without one: a missing answer
    // shows, and so would one too many.
    run.program = {probe("probe-requests"), "--to", "255.255.255.255", "--replies-each", "3", "0"};
    ASSERT_EQ(wait_exit(start_two_stations(run, files)), 0) << messages_of(files);
    nlohmann::json result = result_of(files);
    ASSERT_TRUE(result.is_object()) << messages_of(files);

    const nlohmann::json& bench = result["bench"];
    EXPECT_EQ(bench["third_station_address"], "198.18.0.253");
    EXPECT_EQ(bench["third_station_ns"], bench["station_ns"].get<std::string>() + "3");
    EXPECT_EQ(result["third_host"]["command"][0], programs::bench_peer);
    EXPECT_EQ(result["third_host"]["exit_status"], 0) << result["third_host"];
    // The further hosts belong to the run as a whole, so they are listed at the top of the result
    // and not under a unit.
    EXPECT_FALSE(result["units"][0].contains("third_host"));

    const char* const names[] = {"first", "second", "third"};
    const std::set<std::string> both_units = {"198.18.0.2", "198.18.0.3"};
    for (size_t station = 0; station < 3; ++station) {
        // A set, so that only the senders count and not how many requests each of them sent.
        std::set<std::string> heard_from;
        for (const nlohmann::json& request : files.requests(names[station])) {
            EXPECT_EQ(request["command"], 0) << names[station] << ": " << request;
            std::string from = request["from"];
            // The sender is logged as ADDRESS:PORT; cutting at the colon leaves the address to
            // compare with both_units.
            heard_from.insert(from.substr(0, from.find(':')));
        }
        EXPECT_EQ(heard_from, c.hears[station] ? both_units : std::set<std::string>())
            << names[station]
            << " station's log: " << bench::read_file_or(files.log(names[station]), "");
    }
    // Asserted before the loop, which indexes units 0 and 1.
    ASSERT_EQ(result["units"].size(), 2u);
    for (size_t unit = 0; unit < 2; ++unit) {
        const std::string out = result["units"][unit]["stdout"];
        for (size_t station = 0; station < 3; ++station)
            EXPECT_EQ(has_line(out, discovery_reply(kStationAddresses[station])),
                      c.answered_by[unit][station])
                << "unit " << unit << ", the " << names[station] << " station's answer:\n"
                << out;
    }
}

// Shown by its name in test output.
void PrintTo(const ThreeCase& c, std::ostream* out) {
    *out << c.name;
}

// In the last case an item without a station means the first one. For unit 0 the answers of
// stations 1 and 2 are dropped, leaving {false, false, true}; for unit 1 those of stations 1 and
// 3, leaving {false, true, false}. All three hosts still hear both units, as only from_station is
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Faults, ThreeStations,
    ::testing::Values(
        ThreeCase{"no_faults", "", {{true, true, true}, {true, true, true}}, {true, true, true}},
        ThreeCase{"third_answers_nobody",
                  "drop = from_station code:0 station:3",
                  {{true, true, false}, {true, true, false}},
                  {true, true, true}},
        ThreeCase{"second_hears_nothing",
                  "drop = to_station code:0 station:2",
                  {{true, false, true}, {true, false, true}},
                  {true, false, true}},
        // The first unit hears only the third station, the second only the second.
        ThreeCase{"one_station_each",
                  "drop = from_station code:0 unit:0; from_station code:0 unit:0 station:2; "
                  "from_station code:0 unit:1; from_station code:0 unit:1 station:3",
                  {{false, false, true}, {false, true, false}},
                  {true, true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives the second and third host a {screen} argument and checks that each gets a path of its own,
// and that what it writes there comes back under its own key in the result.
TEST(FurtherStations, HaveAScreenFileEachOfTheirOwn) {
    REQUIRE_ROOT();
    HostFiles files;
    TwoStations run;
    // Started without {screen}, unlike the other two, which is why the run's own screen entry is
    // expected to be null further down.
    run.host = probe("probe-station");
    run.second_host = probe("probe-station") + " {screen}";
    run.third_host = probe("probe-station") + " {screen}";
    run.program = {probe("probe-requests"), "--to", "255.255.255.255", "--replies-each", "3", "0"};
    ASSERT_EQ(wait_exit(start_two_stations(run, files)), 0) << messages_of(files);
    nlohmann::json result = result_of(files);
    ASSERT_TRUE(result.is_object()) << messages_of(files);
    for (const char* further : {"second", "third"}) {
        const std::string key = further;
        // Word 1 of the command as it was run, with {screen} already replaced by the path.
        std::string screen_path = result[key + "_host"]["command"][1];
        const std::string folder = key == "second" ? "/screen2/bars" : "/screen3/bars";
        EXPECT_NE(screen_path.find(folder), std::string::npos) << key << ": " << screen_path;
        EXPECT_NE(result[key + "_screen"].get<std::string>().find("unit = probe"),
                  std::string::npos)
            << key << ": " << result[key + "_screen"];
        // probe-station ends by the bench's SIGTERM
        EXPECT_EQ(result[key + "_host"]["signal"], 15) << key;
    }
    EXPECT_EQ(result["screen"], nullptr);  // the units' screen file: the first host wrote none
    for (const char* host : {"host", "second_host", "third_host"})
        EXPECT_NE(result[host]["stdout"].get<std::string>().find("got from 198.18.0.2 "),
                  std::string::npos)
            << result[host];
}

TEST(SecondStation, AHostThatDoesNotBindIsASetupError) {
    REQUIRE_ROOT();
    HostFiles files;
    TwoStations run;
    run.host = probe("probe-station");
    // Ends at once without opening a socket, so the bench sees the host go before its port is
    // bound.
    run.second_host = "/bin/false";
    run.program = {"/bin/true"};
    pid_t pid = start_two_stations(run, files);
    EXPECT_EQ(wait_exit(pid), 2);
    EXPECT_NE(messages_of(files).find("second host /bin/false ended before it bound UDP port 8000"),
              std::string::npos)
        << messages_of(files);
    // A setup error leaves no result file, which result_of turns into null.
    EXPECT_EQ(result_of(files), nullptr);
    EXPECT_EQ(leftovers_of(pid), std::vector<std::string>{});
}

// Processes on the machine whose command line holds marker.
std::vector<std::string> processes_with(const std::string& marker) {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(os::run_process({"ps", "-eo", "pid,args"}).out)) {
        // The second condition leaves out the ps process that makes the list.
        if (line.find(marker) != std::string::npos && line.find("ps -eo") == std::string::npos)
            found.push_back(line);
    }
    return found;
}

// Whether the program of the bench run pid has written /tmp/ready in its run
// folder; gives up after about 30 s.
bool program_started(pid_t pid) {
    for (int i = 0; i < 600; ++i) {
        for (const std::string& left : leftovers_of(pid)) {
            // A run folder is listed as "folder PATH", and 7 is the length of "folder ". The file
            // has to be non-empty, because the shell creates it before echo writes to it.
            if (left.rfind("folder ", 0) == 0 &&
                !bench::read_file_or(left.substr(7) + "/tmp/ready", "").empty())
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class KilledWithTwoStations : public ::testing::TestWithParam<int> {};

// Waits until the program runs, makes sure that the second station's namespace and host exist, and
// only then sends the signal. Without those checks the test could pass on a run that had nothing
// to leave behind.
TEST_P(KilledWithTwoStations, LeavesNothingBehind) {
    REQUIRE_ROOT();
    const int sig = GetParam();
    HostFiles files;
    TwoStations run;
    run.host = files.peer("first");
    run.second_host = files.peer("second");  // its log path marks this run's second host
    // exec puts sleep in the shell's place, so no shell is left waiting. An hour is far beyond the
    // run's limit of 60, so the program does not end by itself during the test.
    run.program = {"/bin/sh", "-c", "echo up > /tmp/ready; exec sleep 3600"};
    pid_t pid = start_two_stations(run, files);
    ASSERT_TRUE(program_started(pid)) << "the program did not start: " << messages_of(files);
    bool second_namespace = false;
    for (const std::string& left : leftovers_of(pid))
        second_namespace = second_namespace || left.find("-station2") != std::string::npos;
    EXPECT_TRUE(second_namespace) << "no second station namespace while running";
    size_t second_hosts = 0;  // ftbench's own command line names the log too
    // A line holding ftbench's path is the bench itself and adds 0; the host's line adds 1, so the
    // sum is the number of second hosts.
    for (const std::string& line : processes_with(files.log("second")))
        second_hosts += line.find(ftbench_path()) == std::string::npos ? 1 : 0;
    EXPECT_EQ(second_hosts, 1u) << "the second host is not running";
    kill(pid, sig);
    // 143 for SIGTERM (128 + 15) and 137 for SIGKILL (128 + 9).
    EXPECT_EQ(wait_exit(pid), 128 + sig);
    if (sig == SIGKILL) {
        // The hosts die with the bench; the namespaces and folder stay until
        // the next run (which may be one of the tests running alongside).
        for (int i = 0; i < 200 && !processes_with(files.folder).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // SIGKILL cannot be caught, so the bench had no chance to tidy up. This short run does it
        // instead, and the checks at the end then hold for both signals.
        BenchCall next;
        next.program = {"/bin/true"};
        EXPECT_EQ(run_bench(next).exit_code, 0);
    } else {
        // On SIGTERM the bench still writes its result and stops the second host in the ordinary
        // way, which the scripted peer answers with status 0.
        EXPECT_EQ(result_of(files)["interrupted_by"], "SIGTERM");
        EXPECT_EQ(result_of(files)["second_host"]["exit_status"], 0);
    }
    EXPECT_EQ(processes_with(files.folder), std::vector<std::string>{});
    EXPECT_EQ(leftovers_of(pid), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledWithTwoStations, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) {
                             // gtest allows only letters, digits and underscores in these names.
                             return std::string(info.param == SIGTERM ? "sigterm" : "sigkill");
                         });

}  // namespace
}  // namespace bench_test
