// diaghost as the operator and the factory run it: a process with its
// command line, signals, start errors and its database across restarts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "options.h"
#include "posix/process.h"
#include "process.h"
#include "reachable_copies.h"
#include "test_support.h"
#include "testkit_programs.h"

namespace station {
namespace {

using namespace station::testing;

const std::string kDiaghost = programs::diaghost;

struct DiaghostFixture : ::testing::Test {
    TempDir dir;
    // Not const: the test of starts with several pools points it to a new file for each case, and
    // serve_args() then uses that file.
    std::string db = dir.path + "/station.db";
    std::vector<TestUnit> units = open_units(1);
    std::uint16_t port = 0;
    ChildProcess child;

    std::vector<std::string> serve_args(const std::vector<std::string>& extra) {
        // The chosen port is kept in the member, where ask() finds it. Tests of refused starts
        // call this function alone, without serve().
        port = free_udp_port();
        std::vector<std::string> args = {"--bind",       "127.0.0.1",
                                         "--port",       std::to_string(port),
                                         "--reply-port", std::to_string(units[0].reply_port),
                                         "--db",         db,
                                         "--colour",     "never"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Starts diaghost and waits until it listens; throws (ending the test) if
    // it does not.
    void serve(const std::vector<std::string>& extra) {
        // On a failed start the exception ends the whole test, whereas an ASSERT in this helper
        // would end just the helper and let the test talk to nobody.
        child = start_process(kDiaghost, serve_args(extra), dir.path);
        if (!wait_for_stderr(child, "listening on"))
            throw std::runtime_error("diaghost did not start: " +
                                     read_text_file(child.stderr_path));
    }

    int stop() {
        kill(child.pid, SIGTERM);
        // The raw wait status is returned, so callers take it apart with WIFEXITED and
        // WEXITSTATUS.
        return wait_process(child);
    }

    void TearDown() override {
        // Reached with a child still running when a test fails half-way or simply does not stop
        // its station. A pid of zero or below must not reach kill(), where it would mean a group
        // of processes.
        if (child.pid > 0) {
            kill(child.pid, SIGKILL);
            wait_process(child);
        }
    }

    std::string run(const std::vector<std::string>& args, int expected_status) {
        std::string output;
        // Suited to commands that end by themselves, since it waits for the process. A wrong exit
        // status is noted without ending the test, and the output is still returned for further
        // checks.
        EXPECT_EQ(run_process(kDiaghost, args, output), expected_status) << output;
        return output;
    }

    Bytes ask(std::uint16_t command, const Bytes& payload = {}) {
        return exchange(units[0], port, command, payload);
    }
};

TEST_F(DiaghostFixture, SigtermStopsCleanlyAndKeepsTheOpenRunAsIncomplete) {
    serve({});
    ask(wire::post_message, message_payload(wire::message_title, "banner"));
    int status = stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(read_text_file(child.stderr_path).find("stopped:"), std::string::npos);
    auto json = nlohmann::json::parse(run({"report", "--db", db, "--json", "-"}, 0));
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["verdict"], "INCOMPLETE");
    EXPECT_EQ(json[0]["unit"], units[0].address);
}

TEST_F(DiaghostFixture, SigintStopsCleanlyToo) {
    serve({});
    kill(child.pid, SIGINT);
    int status = wait_process(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DiaghostFixture, APortInUseIsAClearStartError) {
    Fd taken = open_station_socket("127.0.0.1", 0);
    std::uint16_t taken_port = os::bound_port(taken);
    std::string output =
        run({"--bind", "127.0.0.1", "--port", std::to_string(taken_port), "--db", db}, 1);
    EXPECT_NE(
        output.find("bind 127.0.0.1:" + std::to_string(taken_port) + ": Address already in use"),
        std::string::npos)
        << output;
}

TEST_F(DiaghostFixture, StartErrorsNameWhatIsWrong) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    std::string port_text = std::to_string(free_udp_port());
    // A rejected option value gives exit status 2. A database that cannot be opened or an address
    // that cannot be bound gives 1.
    const Case cases[] = {
        {{"--db", dir.path + "/no/such/folder/x.db", "--port", port_text}, 1, "no/such/folder"},
        {{"--db", db, "--mac-pool", "02:00:00:00:00:09-02:00:00:00:00:01"}, 2, "--mac-pool"},
        {{"--db", db, "--mac-pool", "nonsense"}, 2, "--mac-pool"},
        {{"--db", db, "--answer-script", dir.path + "/none"}, 2, "--answer-script"},
        {{"--bar-width", "30"}, 2, "--bar-width"},
        {{"--bind", "not-an-address", "--db", db}, 1, "not-an-address"},
    };
    for (const Case& c : cases) {
        std::string output = run(c.args, c.status);
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        // rfind with position 0 can match only at the start, so this is a prefix test: the error
        // must begin with the program's name.
        EXPECT_EQ(output.rfind("diaghost: ", 0), 0u) << output;
    }
}

TEST_F(DiaghostFixture, NoAddressTwiceAcrossARestart) {
    const std::string pool = "02:00:00:00:60:00-02:00:00:00:60:09";
    serve({"--mac-pool", pool});
    std::string first = reply_text(ask(wire::get_mac_address));
    stop();
    serve({"--mac-pool", pool});
    std::string second = reply_text(ask(wire::get_mac_address));
    stop();
    EXPECT_EQ(first, "02:00:00:00:60:00");
    EXPECT_EQ(second, "02:00:00:00:60:01");
}

TEST_F(DiaghostFixture, NoAddressTwiceAcrossAKillBetweenAllocationAndReply) {
    const std::string pool = "02:00:00:00:70:00-02:00:00:00:70:09";
    serve({"--mac-pool", pool, "--test-crash-after-allocation"});
    send_request(units[0], port, wire::get_mac_address, {});
    int status = wait_process(child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_FALSE(receive_reply(units[0], 0)) << "the reply left before the kill";

    serve({"--mac-pool", pool});
    std::string after = reply_text(ask(wire::get_mac_address));
    stop();
    EXPECT_EQ(after, "02:00:00:00:70:01");
    std::string shown = run({"pool", "--db", db}, 0);
    EXPECT_NE(shown.find("02:00:00:00:70:00  offered"), std::string::npos) << shown;
    EXPECT_NE(shown.find("02:00:00:00:70:01  offered"), std::string::npos) << shown;
    EXPECT_NE(shown.find("10 addresses, 8 never offered"), std::string::npos) << shown;
}

// A station's start never changes the pool kept in its database: --mac-pool
// sets the pool of a database that has none and must otherwise be that pool.
TEST_F(DiaghostFixture, AStartWithAnotherPoolIsRefusedAndWritesNothing) {
    const std::string kept = "02:00:00:00:d0:00-02:00:00:00:d0:09";
    const std::string kept_text = "02:00:00:00:D0:00-02:00:00:00:D0:09";
    const std::string added = "02:00:00:00:e0:00-02:00:00:00:e0:09";
    const std::string added_text = "02:00:00:00:E0:00-02:00:00:00:E0:09";
    const std::string hint =
        "; the pool is changed with `diaghost pool`, not by starting a station";
    struct Case {
        std::string name;
        std::vector<std::vector<std::string>> before;  // pool commands run first
        std::vector<std::string> extra;                // the station's options
        std::string said;         // in its log when it serves, its error when refused
        std::string first_given;  // "" when refused
    };
    const Case cases[] = {
        {"no range kept", {}, {"--mac-pool", kept}, "MAC pool " + kept_text, "02:00:00:00:D0:00"},
        {"the same range kept",
         {{"--mac-pool", kept}},
         {"--mac-pool", kept_text},
         "MAC pool " + kept_text,
         "02:00:00:00:D0:00"},
        {"another range kept",
         {{"--mac-pool", "02:00:00:00:d0:00-02:00:00:00:d0:ff"}},
         {"--mac-pool", kept},
         "diaghost: --mac-pool " + kept_text +
             " differs from the pool kept in the database (02:00:00:00:D0:00-02:00:00:00:D0:FF)" +
             hint,
         ""},
        {"two ranges kept",
         {{"--mac-pool", kept}, {"--add-range", added}},
         {"--mac-pool", kept},
         "diaghost: --mac-pool " + kept_text + " differs from the pool kept in the database (" +
             kept_text + ", " + added_text + ")" + hint,
         ""},
        {"two ranges kept, none given",
         {{"--mac-pool", kept}, {"--add-range", added}},
         {},
         "MAC pool " + kept_text + ", " + added_text,
         "02:00:00:00:D0:00"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db = dir.path + "/start-" + std::to_string(++number) + ".db";
        for (std::vector<std::string> command : c.before) {
            command.insert(command.begin(), {"pool", "--db", db});
            run(command, 0);
        }
        if (!c.first_given.empty()) {
            serve(c.extra);
            EXPECT_NE(read_text_file(child.stderr_path).find(c.said), std::string::npos)
                << read_text_file(child.stderr_path);
            EXPECT_EQ(reply_text(ask(wire::get_mac_address)), c.first_given);
            EXPECT_EQ(WEXITSTATUS(stop()), 0);
            continue;
        }
        const std::string file_before = read_text_file(db);
        const std::string pool_before = run({"pool", "--db", db}, 0);
        // On a port already taken: refused before the socket, or it would say so.
        Fd taken = open_station_socket("127.0.0.1", 0);
        std::vector<std::string> args = serve_args(c.extra);
        *(std::find(args.begin(), args.end(), "--port") + 1) =
            std::to_string(os::bound_port(taken));
        std::string output = run(args, 2);
        EXPECT_NE(output.find(c.said), std::string::npos) << output;
        EXPECT_EQ(output.find("listening on"), std::string::npos) << output;
        EXPECT_EQ(output.find("in use"), std::string::npos) << output;
        EXPECT_TRUE(read_text_file(db) == file_before) << "the refused start wrote the database";
        EXPECT_EQ(run({"pool", "--db", db}, 0), pool_before);
    }
}

// The pool's ranges change through diaghost pool only, each change checked
// against the kept ranges; a refused one names them and changes nothing.
TEST_F(DiaghostFixture, ThePoolCommandsSetWidenAndAddRanges) {
    struct Step {
        // The steps share one database and run in order. Each starts from the pool the step before
        // left, so moving or removing one changes what the later ones meet.
        std::vector<std::string> args;  // after "pool --db DB"
        int status;
        std::string said;
        std::string listed;  // the first lines of `diaghost pool` afterwards
    };
    // F0:00 to F0:0F are 16 addresses, and widening to F0:1F makes 32. The second range, F1:00 to
    // F1:03, adds 4, which gives the total of 36 in the last listing.
    const std::string one =
        "pool 02:00:00:00:F0:00-02:00:00:00:F0:0F: 16 addresses, 16 never offered\n";
    const std::string wide =
        "pool 02:00:00:00:F0:00-02:00:00:00:F0:1F: 32 addresses, 32 never offered\n";
    const std::string two =
        wide +
        "pool 02:00:00:00:F1:00-02:00:00:00:F1:03: 4 addresses, 4 never offered\n"
        "pool of 2 ranges: 36 addresses, 36 never offered\n";
    const std::string other_commands =
        "; a kept range is widened with `diaghost pool --widen FIRST-LAST` (a range holding it) "
        "and addresses are added with `diaghost pool --add-range FIRST-LAST`";
    // The refused ranges miss by little. A widened range must hold all of the kept one, so f0:01
    // starts one too late and f0:0e ends one too early. The refused --add-range shares the single
    // address F0:1F with the kept range, and the last --widen would swallow both ranges.
    const Step steps[] = {
        {{}, 0, "", "no pool set (diaghost pool --mac-pool FIRST-LAST)\n"},
        {{"--widen", "02:00:00:00:f0:00-02:00:00:00:f0:0f"},
         2,
         "diaghost: pool --widen 02:00:00:00:F0:00-02:00:00:00:F0:0F widens nothing: the pool has "
         "no range",
         "no pool set"},
        {{"--mac-pool", "02:00:00:00:f0:00-02:00:00:00:f0:0f"},
         0,
         "pool set to 02:00:00:00:F0:00-02:00:00:00:F0:0F\n",
         one},
        {{"--mac-pool", "02:00:00:00:f0:00-02:00:00:00:f0:0f"}, 0, "already: nothing to do\n", one},
        {{"--mac-pool", "02:00:00:00:f0:00-02:00:00:00:f0:ff"},
         2,
         "diaghost: pool --mac-pool 02:00:00:00:F0:00-02:00:00:00:F0:FF differs from the pool "
         "kept in the database (02:00:00:00:F0:00-02:00:00:00:F0:0F)" +
             other_commands,
         one},
        {{"--widen", "02:00:00:00:f0:01-02:00:00:00:f0:1f"},
         2,
         "diaghost: pool --widen 02:00:00:00:F0:01-02:00:00:00:F0:1F does not hold all of "
         "02:00:00:00:F0:00-02:00:00:00:F0:0F",
         one},
        {{"--widen", "02:00:00:00:f0:00-02:00:00:00:f0:0e"}, 2, "does not hold all of", one},
        {{"--widen", "02:00:00:00:f0:00-02:00:00:00:f0:1f"},
         0,
         "pool range 02:00:00:00:F0:00-02:00:00:00:F0:0F widened to "
         "02:00:00:00:F0:00-02:00:00:00:F0:1F\n",
         wide},
        {{"--add-range", "02:00:00:00:f0:1f-02:00:00:00:f1:03"},
         2,
         "diaghost: pool --add-range 02:00:00:00:F0:1F-02:00:00:00:F1:03 overlaps "
         "02:00:00:00:F0:00-02:00:00:00:F0:1F, kept in the pool",
         wide},
        {{"--add-range", "02:00:00:00:f1:00-02:00:00:00:f1:03"},
         0,
         "pool range 02:00:00:00:F1:00-02:00:00:00:F1:03 added after "
         "02:00:00:00:F0:00-02:00:00:00:F0:1F\n",
         two},
        {{"--add-range", "nonsense"}, 2, "diaghost: --add-range: expected FIRST-LAST", two},
        {{"--widen", "02:00:00:00:f0:00-02:00:00:00:f2:00"},
         2,
         "overlaps 2 ranges of the pool",
         two},
    };
    { Database empty = open_database(db); }
    // The database was created and closed just before, because `diaghost pool` fails on a missing
    // file and the first step only lists.
    for (const Step& step : steps) {
        std::vector<std::string> args = {"pool", "--db", db};
        args.insert(args.end(), step.args.begin(), step.args.end());
        // The first step adds no arguments, so args[3] and args[4] exist only for the others.
        SCOPED_TRACE(args.size() > 3 ? args[3] + " " + args[4] : "pool");
        const std::string before = read_text_file(db);
        std::string output = run(args, step.status);
        EXPECT_NE(output.find(step.said), std::string::npos) << output;
        // Any exit status other than 0 is a refusal and must leave the file byte for byte as it
        // was. Successful steps are judged by the listing alone.
        if (step.status != 0) {
            EXPECT_TRUE(read_text_file(db) == before) << "a refused change wrote the database";
        }
        std::string listed = run({"pool", "--db", db}, 0);
        // A prefix test: the listing may go on after the expected first lines.
        EXPECT_EQ(listed.rfind(step.listed, 0), 0u) << listed;
    }
}

TEST_F(DiaghostFixture, TheOperatorAnswersOnStandardInput) {
    serve({});
    send_request(units[0], port, wire::message_box, text_payload("Are all LED's on?"));
    ASSERT_TRUE(wait_until([&] {
        return read_text_file(child.stdout_path).find("QUESTION: Are all LED's on?") !=
               std::string::npos;
    }));
    EXPECT_FALSE(receive_reply(units[0], 0));
    ASSERT_EQ(write(child.stdin_write, "n\n", 2), 2);
    auto reply = receive_reply(units[0]);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply_payload(*reply), int_payload(wire::answer_no));
}

TEST_F(DiaghostFixture, TheOperatorCanAnswerThroughAFifoWithTheConsoleInAFile) {
    const std::string fifo = dir.path + "/operator";
    const std::string console = dir.path + "/console";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    serve({"--operator-input", fifo, "--console", console});
    for (const char* answer : {"y", "n"}) {
        send_request(units[0], port, wire::message_box, text_payload("Does it work?"));
        // Each answer comes from a writer that opens the FIFO and goes away.
        int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(writer, 0);
        std::string line = std::string(answer) + "\n";
        ASSERT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        close(writer);
        auto reply = receive_reply(units[0]);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply_payload(*reply),
                  int_payload(*answer == 'y' ? wire::answer_yes : wire::answer_no));
    }
    EXPECT_NE(read_text_file(console).find("QUESTION: Does it work?"), std::string::npos);
    EXPECT_EQ(read_text_file(child.stdout_path), "");
}

TEST_F(DiaghostFixture, ReportListsAndExportsTheRecords) {
    serve({"--answer", "yes", "--runs", "2", "--mac-pool", "02:00:00:00:80:00-02:00:00:00:80:09"});
    // A run with every step of the factory sequence, then one that fails.
    ask(wire::post_message, message_payload(wire::message_title, "banner"));
    ask(wire::message_box, text_payload("Are all LED's on?"));
    ask(wire::post_message, message_payload(wire::message_info, "LED's OK"));
    std::string version = reply_text(ask(wire::get_flash_version));
    ask(wire::post_message,
        message_payload(wire::message_info, "FLASH VERSION STRING OK: " + version));
    ask(wire::get_time);
    ask(wire::post_message,
        message_payload(wire::message_info, "SYSTEM DATE SET:  26/12/21 07:00"));
    std::string mac = reply_text(ask(wire::get_mac_address));
    ask(wire::post_message,
        message_payload(wire::message_info, "ATTEMPTING TO SET MAC ADDRESS: " + mac));
    ask(wire::post_message, message_payload(wire::message_info, "MAC ADDRESS OK"));
    ask(wire::post_message, message_payload(wire::message_end, "---------- End ----------"));
    ask(wire::post_message, message_payload(wire::message_title, "banner"));
    ask(wire::post_message, message_payload(wire::message_failure, "LED TEST FAILED"));
    ask(wire::post_message, message_payload(wire::message_end, "---------- End ----------"));
    int status = wait_process(child);
    ASSERT_TRUE(WIFEXITED(status)) << "the runs limit ends the station";
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::string listing = run({"report", "--db", db}, 0);
    EXPECT_NE(listing.find("PASS"), std::string::npos) << listing;
    EXPECT_NE(listing.find("FAIL"), std::string::npos) << listing;
    std::string last = run({"report", "--db", db, "--run", "last"}, 0);
    EXPECT_NE(last.find("LED TEST FAILED"), std::string::npos) << last;
    EXPECT_EQ(last.find("Are all LED's on?"), std::string::npos) << last;

    std::string csv_path = dir.path + "/runs.csv";
    std::string json_path = dir.path + "/runs.json";
    run({"report", "--db", db, "--csv", csv_path, "--json", json_path}, 0);
    std::string csv = read_text_file(csv_path);
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;
    auto json = nlohmann::json::parse(read_text_file(json_path));
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["verdict"], "PASS") << json[0]["verdict_reason"];
    EXPECT_EQ(json[0]["questions"][0]["answer"], wire::answer_yes);
    EXPECT_EQ(json[1]["verdict"], "FAIL");
    run({"report", "--db", db, "--run", "99"}, 1);
}

// One unit's factory sequence with an address from the pool, to its end.
void run_factory_sequence(const std::function<Bytes(std::uint16_t, const Bytes&)>& ask) {
    ask(wire::post_message, message_payload(wire::message_title, "banner"));
    std::string mac = reply_text(ask(wire::get_mac_address, {}));
    ask(wire::post_message,
        message_payload(wire::message_info, "ATTEMPTING TO SET MAC ADDRESS: " + mac));
    ask(wire::post_message, message_payload(wire::message_info, "MAC ADDRESS OK"));
    ask(wire::post_message, message_payload(wire::message_end, "---------- End ----------"));
}

// Two stations in turn on one database, one named, one by its host's name:
// every run and address names the station that wrote it, in every format.
TEST_F(DiaghostFixture, EachRunAndAddressNamesTheStationThatServedIt) {
    const std::string pool = "02:00:00:00:a0:00-02:00:00:00:a0:09";
    const std::string named = "line-7";
    const std::string host_named = default_station_name().name;
    // If this host were itself called line-7, the two stations could not be told apart and the
    // checks below would prove nothing.
    ASSERT_NE(host_named, named);
    // Binds the fixture's ask() to a plain callable; the function above passes the payload each
    // time, because a std::function has no default arguments.
    auto asker = [this](std::uint16_t command, const Bytes& payload) {
        return ask(command, payload);
    };
    for (const std::optional<std::string>& station :
         {std::optional<std::string>(named), std::optional<std::string>()}) {
        // One run per station, so each ends by itself before the next starts on the same database.
        // The kept pool is named again in the same form, which a start accepts.
        std::vector<std::string> extra = {"--runs", "1", "--mac-pool", pool};
        if (station) {
            extra.insert(extra.begin(), {"--station", *station});
        }
        serve(extra);
        run_factory_sequence(asker);
        int status = wait_process(child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << read_text_file(child.stderr_path);
        EXPECT_NE(read_text_file(child.stderr_path)
                      .find("diaghost: station " + station.value_or(host_named) + " listening on"),
                  std::string::npos)
            << read_text_file(child.stderr_path);
    }

    auto json = nlohmann::json::parse(run({"report", "--db", db, "--json", "-"}, 0));
    ASSERT_EQ(json.size(), 2u) << json.dump(2);
    EXPECT_EQ(json[0]["station"], named);
    EXPECT_EQ(json[1]["station"], host_named);
    for (const std::string& station : {named, host_named}) {
        // Filtered by station, the report must hold just this station's run out of the two.
        auto only = nlohmann::json::parse(
            run({"report", "--db", db, "--station", station, "--json", "-"}, 0));
        ASSERT_EQ(only.size(), 1u) << station << ": " << only.dump(2);
        EXPECT_EQ(only[0]["station"], station);
        std::string csv = run({"report", "--db", db, "--station", station, "--csv", "-"}, 0);
        // The station is the last column, so its name stands directly before the line end, which
        // is \r\n in this export. The two line ends counted below are the heading and one run.
        EXPECT_NE(csv.find(",discrepancies,station\r\n"), std::string::npos) << csv;
        EXPECT_NE(csv.find("," + station + "\r\n"), std::string::npos) << csv;
        EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2) << csv;
        std::string details = run({"report", "--db", db, "--station", station, "--run", "last"}, 0);
        EXPECT_NE(details.find("  station:     " + station + "\n"), std::string::npos) << details;
    }
    std::string listing = run({"report", "--db", db, "--station", "line-8"}, 0);
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1) << listing;
    run({"report", "--db", db, "--station", "line 8"}, 2);

    std::string listed = run({"pool", "--db", db}, 0);
    for (const auto& [address, station] :
         {std::pair<std::string, std::string>{"02:00:00:00:A0:00", named},
          std::pair<std::string, std::string>{"02:00:00:00:A0:01", host_named}}) {
        // The pool gives addresses in order, so A0:00 went to the named station, which ran first,
        // and A0:01 to the one named after its host.
        std::size_t line = listed.find(address + "  programmed");
        ASSERT_NE(line, std::string::npos) << listed;
        // Cut down to this address's own line, so that a station named on another line cannot
        // satisfy the check.
        std::string text = listed.substr(line, listed.find('\n', line) - line);
        std::string by = "  offered by " + station;
        by += "  settled by " + station;
        EXPECT_NE(text.find(by), std::string::npos) << text;
    }
    for (const std::string& station : {named, host_named}) {
        EXPECT_NE(listed.find("station " + station +
                              ": gave out 1, recorded 1 programmed and 0 failed\n"),
                  std::string::npos)
            << listed;
    }
}

// With a host name that makes no station name (in a UTS namespace of its
// own), the station takes the fallback name and its log says why.
TEST_F(DiaghostFixture, AHostNameThatIsNoStationNameFallsBackAndSaysSo) {
    // Making a UTS namespace and setting its host name need privileges that an ordinary user
    // lacks, so the test is skipped without root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a host name of its own (a UTS namespace)";
    const std::string log = dir.path + "/fallback.log";
    std::vector<std::string> args = serve_args({});
    args.insert(args.begin(), kDiaghost);
    // execv() wants an array of char pointers ending in null. The pointers lead into the strings
    // of args, which must not change after this.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Everything the child needs is made before the fork.
    Fd log_fd(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Fd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(log_fd.fd, 0) << std::strerror(errno);
    ASSERT_GE(null_fd.fd, 0) << std::strerror(errno);
    static const char kBadHost[] = "bad host!";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    // Between fork() and execv() the child makes plain system calls and allocates nothing. A lock
    // that another thread held at the fork would stay locked for ever in the child.
    if (pid == 0) {
        // The order matters: unshare() comes before sethostname(), or the name of the whole
        // machine would change. The copies made by dup2() stay open across execv(), while the
        // O_CLOEXEC originals close. The length leaves out the terminating zero.
        if (dup2(null_fd.fd, STDIN_FILENO) < 0 || dup2(log_fd.fd, STDOUT_FILENO) < 0 ||
            dup2(log_fd.fd, STDERR_FILENO) < 0 || unshare(CLONE_NEWUTS) != 0 ||
            sethostname(kBadHost, sizeof kBadHost - 1) != 0)
            _exit(125);
        // execv() returns only when it fails. Status 125 stands for a failed preparation and 126
        // for a failed start; _exit() is used so that the child does not run the test process's
        // exit handlers.
        execv(argv[0], argv.data());
        _exit(126);
    }
    const bool listening =
        wait_until([&] { return read_text_file(log).find("listening on") != std::string::npos; });
    // This process is not in the fixture's child, so TearDown does not know it. It is stopped and
    // reaped before any ASSERT can leave the test.
    kill(pid, SIGTERM);
    int status = 0;
    // waitpid() can be interrupted by a signal before the child has ended; then it is simply
    // called again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string output = read_text_file(log);
    ASSERT_TRUE(listening) << "exit status " << status << ": " << output;
    // "bad host!" fails because of the space and the exclamation mark. The log must give the
    // reason, the fallback name and the option that sets another.
    EXPECT_NE(output.find("diaghost: station name \"station\" (the host name does not make one: "
                          "a station name holds only letters"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("give --station NAME)"), std::string::npos) << output;
    EXPECT_NE(output.find("diaghost: station station listening on"), std::string::npos) << output;
}

TEST_F(DiaghostFixture, AnInterfaceLimitsWhereTheStationServes) {
    serve({"--interface", "lo"});
    EXPECT_EQ(reply_text(ask(wire::get_flash_version)), "1.0.0");
    std::string output = run(
        {"--interface", "no-such-if0", "--db", db, "--port", std::to_string(free_udp_port())}, 1);
    EXPECT_NE(output.find("SO_BINDTODEVICE no-such-if0"), std::string::npos) << output;
}

TEST_F(DiaghostFixture, LookingAtAMissingDatabaseDoesNotMakeOne) {
    // SQLite by default creates a database file that is missing, so a mistyped path could silently
    // give an empty one. The commands that look, and widening too, must fail instead.
    const std::string missing = dir.path + "/typo.db";
    std::string output = run({"report", "--db", missing}, 1);
    EXPECT_NE(output.find(missing), std::string::npos) << output;
    run({"pool", "--db", missing}, 1);
    EXPECT_NE(access(missing.c_str(), F_OK), 0) << "report or pool made " << missing;
    output = run({"pool", "--db", missing, "--widen", "02:00:00:00:00:01-02:00:00:00:00:02"}, 1);
    EXPECT_NE(output.find(missing), std::string::npos) << output;
    EXPECT_NE(access(missing.c_str(), F_OK), 0) << "widening a pool made " << missing;
    // Setting the first pool is the one command in this test that may create the database.
    run({"pool", "--db", missing, "--mac-pool", "02:00:00:00:00:01-02:00:00:00:00:02"}, 0);
    EXPECT_EQ(access(missing.c_str(), F_OK), 0);
}

// A database that keeps nothing across a restart gives its addresses again
// after one: refused by every command, from --db or DIAGHOST_DB, before any
// file or folder is made (the command runs in a folder of its own).
TEST_F(DiaghostFixture, ADatabaseThatIsNotDurableIsRefusedByEveryCommand) {
    const std::string cwd = dir.path + "/cwd";
    const std::string locations[] = {
        "file:" + dir.path + "/station.db?mode=memory",
        "file:made/station.db?mode=memory",
        "file::memory:",
        "FILE:made/station.db",
        ":memory:",
        "",
    };
    const std::string range = "02:00:00:00:00:01-02:00:00:00:00:02";
    // Serving: a stats file that cannot be written ends a station that took
    // the database anyway (status 1) rather than leaving it serving.
    const std::vector<std::string> commands[] = {
        {"--bind", "127.0.0.1", "--port", std::to_string(free_udp_port()), "--stats",
         dir.path + "/no/such/folder/stats.json"},
        {"pool", "--mac-pool", range},
        {"pool"},
        {"report"},
        {"check"},
        {"backup", dir.path + "/backup.db"},
    };
    for (const std::string& location : locations) {
        for (const bool from_environment : {false, true}) {
            for (const std::vector<std::string>& command : commands) {
                ASSERT_TRUE(std::filesystem::create_directory(cwd));
                std::vector<std::string> argv = {"/usr/bin/env", "-u", "DIAGHOST_DB"};
                if (from_environment)
                    argv.push_back("DIAGHOST_DB=" + location);
                argv.push_back(kDiaghost);
                argv.insert(argv.end(), command.begin(), command.end());
                if (!from_environment) {
                    argv.push_back("--db");
                    argv.push_back(location);
                }
                const os::ProcessOutput ran = os::run_process(argv, [&] {
                    if (chdir(cwd.c_str()) != 0)
                        _exit(126);
                });
                const std::string source = from_environment ? "DIAGHOST_DB" : "--db";
                const std::string said = command[0] + " with " + source + " \"" + location + "\"";
                EXPECT_EQ(ran.status, 2) << said << ": " << ran.out << ran.err;
                EXPECT_EQ(ran.err.rfind("diaghost: " + source + " \"" + location + "\": ", 0), 0u)
                    << said << ": " << ran.err;
                std::vector<std::string> made;
                for (const auto& entry : std::filesystem::directory_iterator(cwd))
                    made.push_back(entry.path().filename().string());
                EXPECT_TRUE(made.empty()) << said << " made " << made[0] << " in its folder";
                EXPECT_FALSE(std::filesystem::exists(dir.path + "/station.db")) << said;
                EXPECT_FALSE(std::filesystem::exists(dir.path + "/backup.db")) << said;
                std::filesystem::remove_all(cwd);
            }
        }
    }
    // A file whose name only looks like one of those is served as usual.
    const std::string real = dir.path + "/file:station.db";
    run({"pool", "--db", real, "--mac-pool", range}, 0);
    run({"pool", "--db", dir.path + "/:memory:"}, 1);
    // A backup into a URI would be written where the URI says, not into FILE.
    for (const std::string target : {"file:copy.db", "File:copy.db?mode=memory"}) {
        ASSERT_TRUE(std::filesystem::create_directory(cwd));
        const os::ProcessOutput ran =
            os::run_process({kDiaghost, "backup", "--db", real, target}, [&] {
                if (chdir(cwd.c_str()) != 0)
                    _exit(126);
            });
        EXPECT_EQ(ran.status, 2) << target << ": " << ran.out << ran.err;
        EXPECT_NE(ran.err.find("./" + target), std::string::npos) << target << ": " << ran.err;
        EXPECT_TRUE(std::filesystem::is_empty(cwd)) << "backup into " << target << " made a file";
        std::filesystem::remove_all(cwd);
    }
    run({"backup", "--db", real, dir.path + "/file:copy.db"}, 0);
    run({"report", "--db", dir.path + "/file:copy.db"}, 0);
}

TEST_F(DiaghostFixture, HelpNamesTheCommands) {
    std::string output = run({"--help"}, 0);
    EXPECT_NE(output.find("diaghost pool"), std::string::npos);
    EXPECT_NE(output.find("diaghost report"), std::string::npos);
}

TEST_F(DiaghostFixture, StatsFileCountsWhatWasAnsweredAndItsCost) {
    const std::string stats_path = dir.path + "/stats.json";
    serve({"--stats", stats_path});
    ask(wire::get_time);
    ask(wire::get_time);
    Bytes banner = send_request(units[0], port, wire::post_message,
                                message_payload(wire::message_title, "banner"));
    ASSERT_TRUE(receive_reply(units[0]).has_value());
    send_raw(units[0], port, banner);  // a resend: answered again from the first reply
    ASSERT_TRUE(receive_reply(units[0]).has_value());
    int status = stop();
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << read_text_file(child.stderr_path);

    auto stats = nlohmann::json::parse(read_text_file(stats_path));
    EXPECT_EQ(stats["requests"], 3);
    EXPECT_EQ(stats["repeats"], 1);
    EXPECT_EQ(stats["replies"], 4);
    EXPECT_EQ(stats["by_command"]["CMD_GET_TIME"],
              (nlohmann::json{{"requests", 2}, {"repeats", 0}}));
    EXPECT_EQ(stats["by_command"]["CMD_POST_MESSAGE"],
              (nlohmann::json{{"requests", 1}, {"repeats", 1}}));
    EXPECT_GT(stats["wall_seconds"].get<double>(), 0.0);
    EXPECT_LE(stats["active_seconds"].get<double>(), stats["wall_seconds"].get<double>());
    EXPECT_GE(stats["cpu_user_seconds"].get<double>() + stats["cpu_system_seconds"].get<double>(),
              0.0);
    EXPECT_TRUE(stats["cpu_us_per_request"].is_number());
}

TEST_F(DiaghostFixture, AStatsFileThatCannotBeWrittenIsAStartError) {
    // Refused at the start, so the operator does not learn only at the end that the counts could
    // not be saved.
    std::string output = run(serve_args({"--stats", dir.path + "/no/such/folder/stats.json"}), 1);
    EXPECT_NE(output.find("open " + dir.path + "/no/such/folder/stats.json: No such file"),
              std::string::npos)
        << output;
}

// A damaged database: it opens and reads, but quick_check finds the damage.
void make_damaged_database(const std::string& path) {
    make_database_with_addresses(path, 300);
    damage_mac_addresses_table(path);
}

// text with every PATH in it replaced by path.
std::string with_path(std::string text, const std::string& path) {
    // Each search goes on behind the text just put in, so a path that itself contains "PATH" is
    // not replaced again and the loop ends. In "integrity_check PATH: ok" the match is at 16 and
    // the next search starts at 16 plus the length of path.
    for (std::size_t at = text.find("PATH"); at != std::string::npos;
         at = text.find("PATH", at + path.size()))
        text.replace(at, 4, path);
    return text;
}

void expect_all_in(const std::string& output, const std::vector<std::string>& parts) {
    // Each missing part is reported by itself and the loop goes on, so one run shows everything
    // that is absent.
    for (const std::string& part : parts)
        EXPECT_NE(output.find(part), std::string::npos) << "no \"" << part << "\" in: " << output;
}

TEST_F(DiaghostFixture, ServingADamagedDatabaseIsRefusedAndWritesNothing) {
    make_damaged_database(db);
    const std::string before = read_text_file(db);
    // The pool kept in it: only the damage is wrong.
    const std::string kept = "02:00:5e:10:00:00-02:00:5e:1f:ff:ff";
    std::string output = run(serve_args({"--mac-pool", kept}), 1);
    // The message must name the database and the finding, and point to the two commands that help:
    // check and backup.
    expect_all_in(
        output, {"diaghost: database " + db + " is damaged; refusing to serve",
                 "PRAGMA quick_check reports:", "is never used", "`diaghost check --db " + db + "`",
                 "`diaghost backup --db " + db + " FILE`", "operator's decision"});
    EXPECT_EQ(output.find("listening on"), std::string::npos) << output;
    // On a sound database, naming the range already kept succeeds and does nothing. Here even that
    // is refused.
    output = run({"pool", "--db", db, "--mac-pool", kept}, 1);
    expect_all_in(output, {"is damaged; refusing to change the pool"});
    // The range lies outside the kept one, so on a sound database --widen would be refused with
    // status 2. Status 1 and this message show that the damage is looked for first.
    for (const char* change : {"--widen", "--add-range"}) {
        output = run({"pool", "--db", db, change, "02:00:5e:20:00:00-02:00:5e:2f:ff:ff"}, 1);
        expect_all_in(output, {"is damaged; refusing to change the pool"});
    }
    EXPECT_EQ(read_text_file(db), before) << "the damaged database was written";
}

TEST_F(DiaghostFixture, CheckSaysOkOrListsWhatIsWrong) {
    struct Case {
        std::string name;
        // Puts the case's file at the given path; the "missing" case leaves the path empty on
        // purpose.
        std::function<void(const std::string&)> make;
        int status;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"good",
         [](const std::string& path) { make_database_with_addresses(path, 300); },
         0,
         {"integrity_check PATH: ok"}},
        {"damaged",
         make_damaged_database,
         1,
         {"integrity_check PATH: damaged, ", "is never used", "`diaghost backup --db PATH FILE`"}},
        {"not-a-database",
         [](const std::string& path) { write_text_file(path, "diaghost notes\n"); },
         1,
         {"database PATH: file is not a database"}},
        {"missing", [](const std::string&) {}, 1, {"PATH: unable to open database file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is named after the case. The last check of this test relies on it when it looks
        // for missing.db.
        const std::string path = dir.path + "/" + c.name + ".db";
        c.make(path);
        std::string output = run({"check", "--db", path}, c.status);
        // The expected parts are written with PATH because the path is known only here, once the
        // case's file name has been built.
        for (const std::string& part : c.parts)
            EXPECT_NE(output.find(with_path(part, path)), std::string::npos) << output;
    }
    EXPECT_NE(access((dir.path + "/missing.db").c_str(), F_OK), 0) << "check made a database";
}

// A password in the database URI, in any spelling libpq would take, is refused
// by every command before anything connects, and never shown.
TEST_F(DiaghostFixture, APasswordInTheDatabaseUriIsRefusedAndNeverShown) {
    const std::string uris[] = {
        "postgresql://factory:hunter2@127.0.0.1:1/station",
        "postgresql://127.0.0.1:1/station?user=factory&%70assword=hunter2",
        "postgresql://127.0.0.1:1/station?passw%6Frd=hunter2",
        "postgresql://127.0.0.1:1/station?PASSWORD=hunter2",
    };
    const std::string port_text = std::to_string(free_udp_port());
    for (const std::string& uri : uris) {
        const std::vector<std::vector<std::string>> commands = {
            {"--bind", "127.0.0.1", "--port", port_text, "--db", uri},
            {"report", "--db", uri},
            {"pool", "--db", uri},
        };
        for (const auto& args : commands) {
            std::string output;
            const int status = run_process(kDiaghost, args, output);
            const std::string shown =
                output.find("hunter2") == std::string::npos ? output : "(holds the password)";
            EXPECT_NE(status, 0) << uri << ", " << args[0] << ": served";
            EXPECT_NE(output.find("holds a password"), std::string::npos)
                << uri << ", " << args[0] << ": " << shown;
            EXPECT_EQ(output.find("hunter2"), std::string::npos)
                << uri << ", " << args[0] << ": the output shows the password";
        }
    }
}

TEST_F(DiaghostFixture, AFileThatIsNotADatabaseIsRefusedByEveryCommand) {
    const std::string text(5000, '#');
    write_text_file(db, text);
    // Serving comes first, then each command that opens the database. All must give the same
    // error, whether they would read it, change it or copy it.
    const std::vector<std::vector<std::string>> commands = {
        serve_args({}),
        {"report", "--db", db},
        {"pool", "--db", db},
        {"pool", "--db", db, "--mac-pool", "02:00:00:00:90:00-02:00:00:00:90:09"},
        {"backup", "--db", db, dir.path + "/copy.db"},
    };
    for (const auto& args : commands) {
        std::string output = run(args, 1);
        EXPECT_NE(output.find("diaghost: database " + db + ": file is not a database"),
                  std::string::npos)
            << args[0] << ": " << output;
    }
    // None of the commands may have overwritten the file, which could be some other document named
    // by mistake; the refused backup must not leave a copy either.
    EXPECT_EQ(read_text_file(db), text);
    EXPECT_NE(access((dir.path + "/copy.db").c_str(), F_OK), 0);
}

TEST_F(DiaghostFixture, ABackupTakenWhileServingIsReadByReport) {
    serve({"--answer", "yes", "--mac-pool", "02:00:00:00:a0:00-02:00:00:00:a0:09"});
    ask(wire::post_message, message_payload(wire::message_title, "banner"));
    EXPECT_EQ(reply_text(ask(wire::get_mac_address)), "02:00:00:00:A0:00");
    ask(wire::post_message, message_payload(wire::message_end, "---------- End ----------"));
    const std::string records = run({"report", "--db", db, "--json", "-"}, 0);
    const std::string pool = run({"pool", "--db", db}, 0);

    const std::string copy = dir.path + "/copy.db";
    std::string output = run({"backup", "--db", db, copy}, 0);
    expect_all_in(output, {"copied " + db + " to " + copy + ": ", "runs: 1 row",
                           "mac_addresses: 1 row", "quick_check of the copy: ok"});
    EXPECT_EQ(reply_text(ask(wire::get_flash_version)), "1.0.0") << "the station stopped answering";
    EXPECT_EQ(run({"report", "--db", copy, "--json", "-"}, 0), records);
    EXPECT_EQ(run({"pool", "--db", copy}, 0), pool);
    EXPECT_EQ(nlohmann::json::parse(records).size(), 1u);

    output = run({"backup", "--db", db, copy}, 1);
    expect_all_in(output, {"diaghost: backup: " + copy + " exists; refusing to overwrite it"});
    output = run({"backup", "--db", db}, 2);
    expect_all_in(output, {"backup: FILE is missing"});
    int status = stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The user a test running as root gives its children, so that file
// permissions apply to them (root passes every permission check).
const uid_t kUnprivilegedUser = 65534;

// diaghost copied where kUnprivilegedUser can reach it wherever the build is;
// the folder goes when the test process ends.

// Runs diaghost as a user that file permissions apply to: the test's own, or
// kUnprivilegedUser when the test runs as root (then a copy it can reach).
int run_unprivileged(const std::vector<std::string>& args, std::string& output) {
    // An ordinary user is already subject to file permissions, so the program runs from where it
    // was built, without any confinement.
    if (geteuid() != 0)
        return run_confined_process(kDiaghost, args, Confinement{}, output);
    // Static, so the copy is made once, at the first call as root, and shared by the later calls.
    static const testkit::ReachableCopies reachable({kDiaghost}, "diaghost-test-bin");
    if (!reachable.error.empty()) {
        // -1 cannot be an exit status, so the caller's comparison fails, and it prints this text
        // from output as the reason.
        output = "cannot copy diaghost where uid " + std::to_string(kUnprivilegedUser) +
                 " can run it: " + reachable.error;
        return -1;
    }
    Confinement confinement;
    confinement.uid = kUnprivilegedUser;
    return run_confined_process(reachable.path_of("diaghost"), args, confinement, output);
}

// A folder in dir and a database in it with a few records.
struct RecordedDatabase {
    std::string folder;
    std::string path;
};

RecordedDatabase make_folder_with_database(const std::string& dir, const std::string& name) {
    // The database gets a folder of its own, so a test can change that folder's permissions
    // without touching the rest of dir.
    RecordedDatabase made{dir + "/" + name, dir + "/" + name + "/station.db"};
    if (mkdir(made.folder.c_str(), 0755) != 0)
        throw std::runtime_error("mkdir " + made.folder + ": " + std::strerror(errno));
    make_database_with_addresses(made.path, 3);
    return made;
}

TEST_F(DiaghostFixture, ServingADatabaseThisUserCannotWriteIsRefused) {
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);  // for the unprivileged user to reach into
    struct Case {
        std::string name;
        // Each case takes away one permission and leaves the other open: 0444 in a 0777 folder
        // stops writing the file, 0666 in a 0555 folder stops creating files beside it.
        mode_t file_mode;
        mode_t folder_mode;
        std::string reason;
    };
    const Case cases[] = {
        {"read-only-file", 0444, 0777, "(the file has no write permission for this user)"},
        {"read-only-folder", 0666, 0555, "(its folder does not let this user create PATH-wal)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedDatabase made = make_folder_with_database(dir.path, c.name);
        // The modes are set after the database has been made, because making it needs both
        // permissions.
        ASSERT_EQ(chmod(made.path.c_str(), c.file_mode), 0);
        ASSERT_EQ(chmod(made.folder.c_str(), c.folder_mode), 0);
        std::string output;
        int status = run_unprivileged(
            {"--bind", "127.0.0.1", "--port", std::to_string(free_udp_port()), "--db", made.path},
            output);
        EXPECT_EQ(status, 1) << output;
        expect_all_in(output, {"diaghost: database is read-only: " + made.path + " " +
                               with_path(c.reason, made.path)});
        EXPECT_EQ(output.find("listening on"), std::string::npos) << output;
        // Removing the file later needs a writable folder, unless the test runs as root.
        ASSERT_EQ(chmod(made.folder.c_str(), 0755), 0);
    }
}

TEST_F(DiaghostFixture, ReportPoolCheckAndBackupReadACopyThisUserCannotWrite) {
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    serve({"--answer", "yes", "--runs", "1", "--mac-pool", "02:00:00:00:b0:00-02:00:00:00:b0:09"});
    ask(wire::post_message, message_payload(wire::message_title, "banner"));
    ask(wire::get_mac_address);
    ask(wire::post_message, message_payload(wire::message_end, "---------- End ----------"));
    ASSERT_EQ(WEXITSTATUS(wait_process(child)), 0);
    const std::string records = run({"report", "--db", db, "--json", "-"}, 0);
    const std::string pool = run({"pool", "--db", db}, 0);

    // A copy of the file alone, as a finished station leaves it, chmod 444 in
    // a folder no one may write to.
    const std::string folder = dir.path + "/read-only";
    const std::string copy = folder + "/station.db";
    const std::string out = dir.path + "/out";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(chmod(out.c_str(), 0777), 0);
    write_text_file(copy, read_text_file(db));
    ASSERT_EQ(chmod(copy.c_str(), 0444), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    std::string output;
    EXPECT_EQ(run_unprivileged({"report", "--db", copy, "--json", "-"}, output), 0) << output;
    EXPECT_EQ(output, records);
    EXPECT_EQ(run_unprivileged({"pool", "--db", copy}, output), 0) << output;
    EXPECT_EQ(output, pool);
    EXPECT_EQ(run_unprivileged({"check", "--db", copy}, output), 0) << output;
    expect_all_in(output, {"integrity_check " + copy + ": ok"});
    EXPECT_EQ(run_unprivileged({"backup", "--db", copy, out + "/backup.db"}, output), 0) << output;
    EXPECT_EQ(run({"report", "--db", out + "/backup.db", "--json", "-"}, 0), records);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"station.db"});
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
}

TEST_F(DiaghostFixture, OnAReadOnlyMountServingIsRefusedAndReadingWorks) {
    if (auto why = read_only_mount_unavailable())
        GTEST_SKIP() << "no read-only mount for the child: " << *why;
    // A station that has stopped leaves everything in the main file; a
    // serving one has commits waiting in its -wal file.
    RecordedDatabase finished = make_folder_with_database(dir.path, "finished");
    const std::string records = run({"report", "--db", finished.path, "--json", "-"}, 0);
    const std::string pool = run({"pool", "--db", finished.path}, 0);
    for (const char* companion : {"-wal", "-shm"})
        unlink((finished.path + companion).c_str());

    const std::string serving_folder = dir.path + "/serving";
    ASSERT_EQ(mkdir(serving_folder.c_str(), 0755), 0);
    serve({"--mac-pool", "02:00:00:00:c0:00-02:00:00:00:c0:09"});
    ask(wire::get_mac_address);
    ASSERT_GT(std::filesystem::file_size(db + "-wal"), 0u);
    const std::string serving = serving_folder + "/station.db";
    write_text_file(serving, read_text_file(db));
    write_text_file(serving + "-wal", read_text_file(db + "-wal"));

    std::string output;
    Confinement read_only{std::nullopt, finished.folder};
    int status = run_confined_process(
        kDiaghost,
        {"--bind", "127.0.0.1", "--port", std::to_string(free_udp_port()), "--db", finished.path},
        read_only, output);
    EXPECT_EQ(status, 1) << output;
    expect_all_in(output, {"diaghost: database is read-only: " + finished.path +
                           " (it is on a read-only mount)"});
    EXPECT_EQ(run_confined_process(kDiaghost, {"report", "--db", finished.path, "--json", "-"},
                                   read_only, output),
              0)
        << output;
    EXPECT_EQ(output, records);
    EXPECT_EQ(run_confined_process(kDiaghost, {"pool", "--db", finished.path}, read_only, output),
              0)
        << output;
    EXPECT_EQ(output, pool);

    // Reading the main file alone would lose the commits in the -wal file.
    status = run_confined_process(kDiaghost, {"pool", "--db", serving},
                                  Confinement{std::nullopt, serving_folder}, output);
    EXPECT_EQ(status, 1) << output;
    expect_all_in(output, {"diaghost: database " + serving + ": cannot be read here",
                           serving + "-wal holds commits not yet in the database file"});
}

}  // namespace
}  // namespace station
