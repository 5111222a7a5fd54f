// diaghost as the operator and the factory run it: a process with its
// command line, signals, start errors and its database across restarts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace station {
namespace {

using namespace station::testing;

const std::string kDiaghost = DIAGHOST_PATH;

struct DiaghostFixture : ::testing::Test {
    TempDir dir;
    std::string db = dir.path + "/station.db";
    std::vector<TestUnit> units = open_units(1);
    std::uint16_t port = 0;
    ChildProcess child;

    std::vector<std::string> serve_args(const std::vector<std::string>& extra) {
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
        child = start_process(kDiaghost, serve_args(extra), dir.path);
        if (!wait_for_stderr(child, "listening on"))
            throw std::runtime_error("diaghost did not start: " + read_file(child.stderr_path));
    }

    int stop() {
        kill(child.pid, SIGTERM);
        return wait_process(child);
    }

    void TearDown() override {
        if (child.pid > 0) {
            kill(child.pid, SIGKILL);
            wait_process(child);
        }
    }

    std::string run(const std::vector<std::string>& args, int expected_status) {
        std::string output;
        EXPECT_EQ(run_process(kDiaghost, args, output), expected_status) << output;
        return output;
    }

    Bytes ask(std::uint16_t command, const Bytes& payload = {}) {
        return exchange(units[0], port, command, payload);
    }
};

TEST_F(DiaghostFixture, SigtermStopsCleanlyAndKeepsTheOpenRunAsIncomplete) {
    serve({});
    ask(CMD_POST_MESSAGE, message_payload(MSG_TITLE, "banner"));
    int status = stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(read_file(child.stderr_path).find("stopped:"), std::string::npos);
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
    std::uint16_t taken_port = bound_port(taken);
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
        EXPECT_EQ(output.rfind("diaghost: ", 0), 0u) << output;
    }
}

TEST_F(DiaghostFixture, NoAddressTwiceAcrossARestart) {
    const std::string pool = "02:00:00:00:60:00-02:00:00:00:60:09";
    serve({"--mac-pool", pool});
    std::string first = reply_text(ask(CMD_GET_MAC_ADDRESS));
    stop();
    serve({"--mac-pool", pool});
    std::string second = reply_text(ask(CMD_GET_MAC_ADDRESS));
    stop();
    EXPECT_EQ(first, "02:00:00:00:60:00");
    EXPECT_EQ(second, "02:00:00:00:60:01");
}

TEST_F(DiaghostFixture, NoAddressTwiceAcrossAKillBetweenAllocationAndReply) {
    const std::string pool = "02:00:00:00:70:00-02:00:00:00:70:09";
    serve({"--mac-pool", pool, "--test-crash-after-allocation"});
    send_request(units[0], port, CMD_GET_MAC_ADDRESS, {});
    int status = wait_process(child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_FALSE(receive_reply(units[0], 0)) << "the reply left before the kill";

    serve({"--mac-pool", pool});
    std::string after = reply_text(ask(CMD_GET_MAC_ADDRESS));
    stop();
    EXPECT_EQ(after, "02:00:00:00:70:01");
    std::string shown = run({"pool", "--db", db}, 0);
    EXPECT_NE(shown.find("02:00:00:00:70:00  offered"), std::string::npos) << shown;
    EXPECT_NE(shown.find("02:00:00:00:70:01  offered"), std::string::npos) << shown;
    EXPECT_NE(shown.find("10 addresses, 8 never offered"), std::string::npos) << shown;
}

TEST_F(DiaghostFixture, TheOperatorAnswersOnStandardInput) {
    serve({});
    send_request(units[0], port, CMD_MESSAGE_BOX, text_payload("Are all LED's on?"));
    ASSERT_TRUE(wait_until([&] {
        return read_file(child.stdout_path).find("QUESTION: Are all LED's on?") !=
               std::string::npos;
    }));
    EXPECT_FALSE(receive_reply(units[0], 0));
    ASSERT_EQ(write(child.stdin_write, "n\n", 2), 2);
    auto reply = receive_reply(units[0]);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply_payload(*reply), int_payload(ANSWER_NO));
}

TEST_F(DiaghostFixture, TheOperatorCanAnswerThroughAFifoWithTheConsoleInAFile) {
    const std::string fifo = dir.path + "/operator";
    const std::string console = dir.path + "/console";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    serve({"--operator-input", fifo, "--console", console});
    for (const char* answer : {"y", "n"}) {
        send_request(units[0], port, CMD_MESSAGE_BOX, text_payload("Does it work?"));
        // Each answer comes from a writer that opens the FIFO and goes away.
        int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(writer, 0);
        std::string line = std::string(answer) + "\n";
        ASSERT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        close(writer);
        auto reply = receive_reply(units[0]);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply_payload(*reply), int_payload(*answer == 'y' ? ANSWER_YES : ANSWER_NO));
    }
    EXPECT_NE(read_file(console).find("QUESTION: Does it work?"), std::string::npos);
    EXPECT_EQ(read_file(child.stdout_path), "");
}

TEST_F(DiaghostFixture, ReportListsAndExportsTheRecords) {
    serve({"--answer", "yes", "--runs", "2", "--mac-pool", "02:00:00:00:80:00-02:00:00:00:80:09"});
    ask(CMD_POST_MESSAGE, message_payload(MSG_TITLE, "banner"));
    ask(CMD_MESSAGE_BOX, text_payload("Are all LED's on?"));
    ask(CMD_POST_MESSAGE, message_payload(MSG_END, "---------- End ----------"));
    ask(CMD_POST_MESSAGE, message_payload(MSG_TITLE, "banner"));
    ask(CMD_POST_MESSAGE, message_payload(MSG_FAILURE, "LED TEST FAILED"));
    ask(CMD_POST_MESSAGE, message_payload(MSG_END, "---------- End ----------"));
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
    std::string csv = read_file(csv_path);
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;
    auto json = nlohmann::json::parse(read_file(json_path));
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["verdict"], "PASS");
    EXPECT_EQ(json[0]["questions"][0]["answer"], ANSWER_YES);
    EXPECT_EQ(json[1]["verdict"], "FAIL");
    run({"report", "--db", db, "--run", "99"}, 1);
}

TEST_F(DiaghostFixture, AnInterfaceLimitsWhereTheStationServes) {
    serve({"--interface", "lo"});
    EXPECT_EQ(reply_text(ask(CMD_GET_FLASH_VERSION)), "1.0.0");
    std::string output = run(
        {"--interface", "no-such-if0", "--db", db, "--port", std::to_string(free_udp_port())}, 1);
    EXPECT_NE(output.find("SO_BINDTODEVICE no-such-if0"), std::string::npos) << output;
}

TEST_F(DiaghostFixture, LookingAtAMissingDatabaseDoesNotMakeOne) {
    const std::string missing = dir.path + "/typo.db";
    std::string output = run({"report", "--db", missing}, 1);
    EXPECT_NE(output.find(missing), std::string::npos) << output;
    run({"pool", "--db", missing}, 1);
    EXPECT_NE(access(missing.c_str(), F_OK), 0) << "report or pool made " << missing;
    run({"pool", "--db", missing, "--mac-pool", "02:00:00:00:00:01-02:00:00:00:00:02"}, 0);
    EXPECT_EQ(access(missing.c_str(), F_OK), 0);
}

TEST_F(DiaghostFixture, HelpNamesTheCommands) {
    std::string output = run({"--help"}, 0);
    EXPECT_NE(output.find("diaghost pool"), std::string::npos);
    EXPECT_NE(output.find("diaghost report"), std::string::npos);
}

TEST_F(DiaghostFixture, StatsFileCountsWhatWasAnsweredAndItsCost) {
    const std::string stats_path = dir.path + "/stats.json";
    serve({"--stats", stats_path});
    ask(CMD_GET_TIME);
    ask(CMD_GET_TIME);
    Bytes banner =
        send_request(units[0], port, CMD_POST_MESSAGE, message_payload(MSG_TITLE, "banner"));
    ASSERT_TRUE(receive_reply(units[0]).has_value());
    send_raw(units[0], port, banner);  // a resend: answered again from the first reply
    ASSERT_TRUE(receive_reply(units[0]).has_value());
    int status = stop();
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << read_file(child.stderr_path);

    auto stats = nlohmann::json::parse(read_file(stats_path));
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
    std::string output = run(serve_args({"--stats", dir.path + "/no/such/folder/stats.json"}), 1);
    EXPECT_NE(output.find("open " + dir.path + "/no/such/folder/stats.json: No such file"),
              std::string::npos)
        << output;
}

}  // namespace
}  // namespace station
