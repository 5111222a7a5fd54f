// diaghost killed outright in the middle of a unit's run and started again on
// the same database: the run carries on, resent requests get their first
// reply, and what was recorded before the kill still counts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "test_support.h"
#include "testkit_programs.h"

namespace station {
namespace {

using namespace station::testing;

const std::string kDiaghost = programs::diaghost;
const std::string kPool = "02:00:00:00:90:00-02:00:00:00:90:09";

struct RestartFixture : ::testing::Test {
    TempDir dir;
    std::string db = dir.path + "/station.db";
    std::vector<TestUnit> units = open_units(1);
    TestUnit& unit = units[0];
    std::uint16_t port = 0;
    ChildProcess child;
    std::vector<std::string> options;

    void serve() {
        port = free_udp_port();
        std::vector<std::string> args = {"--bind",       "127.0.0.1",
                                         "--port",       std::to_string(port),
                                         "--reply-port", std::to_string(unit.reply_port),
                                         "--db",         db,
                                         "--colour",     "never",
                                         "--mac-pool",   kPool};
        args.insert(args.end(), options.begin(), options.end());
        child = start_process(kDiaghost, args, dir.path);
        ASSERT_TRUE(wait_for_stderr(child, "listening on")) << read_text_file(child.stderr_path);
    }

    void kill_station() {
        kill(child.pid, SIGKILL);
        int status = wait_process(child);
        ASSERT_TRUE(WIFSIGNALED(status));
    }

    void TearDown() override {
        if (child.pid > 0) {
            kill(child.pid, SIGKILL);
            wait_process(child);
        }
    }

    Bytes ask(std::uint16_t command, const Bytes& payload = {}) {
        return exchange(unit, port, command, payload);
    }

    void post(std::int32_t status, const std::string& text) {
        EXPECT_EQ(reply_payload(ask(CMD_POST_MESSAGE, message_payload(status, text))),
                  int_payload(0))
            << text;
    }

    // Sends the very bytes again, as the unit does when a reply is lost.
    Bytes resend(const Bytes& request) {
        send_raw(unit, port, request);
        auto reply = receive_reply(unit);
        if (!reply)
            throw std::runtime_error("no reply to a resend");
        return *reply;
    }

    nlohmann::json report() {
        std::string output;
        EXPECT_EQ(run_process(kDiaghost, {"report", "--db", db, "--json", "-"}, output), 0)
            << output;
        return nlohmann::json::parse(output);
    }

    std::string pool() {
        std::string output;
        EXPECT_EQ(run_process(kDiaghost, {"pool", "--db", db}, output), 0) << output;
        return output;
    }
};

// The rest of a passing factory sequence after its LED test.
void finish_sequence(RestartFixture& f) {
    f.post(MSG_INFO, "FLASH VERSION STRING OK: " + reply_text(f.ask(CMD_GET_FLASH_VERSION)));
    f.ask(CMD_GET_TIME);
    f.post(MSG_INFO, "SYSTEM DATE SET:  26/12/21 07:00");
    std::string mac = reply_text(f.ask(CMD_GET_MAC_ADDRESS));
    f.post(MSG_INFO, "ATTEMPTING TO SET MAC ADDRESS: " + mac);
    f.post(MSG_INFO, "MAC ADDRESS OK");
    f.post(MSG_END, "---------- End ----------");
}

TEST_F(RestartFixture, AFailureBeforeAKillStillDecidesTheOneRun) {
    options = {"--answer", "no"};
    serve();
    ask(CMD_DISCOVER_HOST);
    post(MSG_TITLE, "Kavrel Automated Testing and Initialization");
    post(MSG_INFO, "Version 1.1");
    ask(CMD_MESSAGE_BOX, text_payload("Are all LED's on?"));
    Bytes failure =
        send_request(unit, port, CMD_POST_MESSAGE, message_payload(MSG_FAILURE, "LED TEST FAILED"));
    ASSERT_TRUE(receive_reply(unit));
    kill_station();
    serve();
    // The reply was lost, so the unit sends its failure again, then goes on.
    EXPECT_EQ(reply_payload(resend(failure)), int_payload(0));
    finish_sequence(*this);

    auto runs = report();
    ASSERT_EQ(runs.size(), 1u) << runs.dump(2);
    EXPECT_EQ(runs[0]["verdict"], "FAIL") << runs.dump(2);
    EXPECT_NE(runs[0]["verdict_reason"].get<std::string>().find("failure: LED TEST FAILED"),
              std::string::npos)
        << runs[0]["verdict_reason"];
    EXPECT_EQ(runs[0]["banner"], "Kavrel Automated Testing and Initialization");
    int failures = 0;
    for (const auto& message : runs[0]["messages"])
        failures += message["text"] == "LED TEST FAILED" ? 1 : 0;
    EXPECT_EQ(failures, 1) << "the resent failure was recorded again";
    EXPECT_NE(read_text_file(child.stderr_path)
                  .find("1 run(s) left open by an earlier station carried on"),
              std::string::npos)
        << read_text_file(child.stderr_path);
}

TEST_F(RestartFixture, AKilledStationsLastAnswersAreGivenAgainNotMadeAgain) {
    options = {"--answer", "yes"};
    serve();
    ask(CMD_DISCOVER_HOST);
    post(MSG_TITLE, "Kavrel Automated Testing and Initialization");
    Bytes question = send_request(unit, port, CMD_MESSAGE_BOX, text_payload("Are all LED's on?"));
    ASSERT_TRUE(receive_reply(unit));
    kill_station();
    serve();
    EXPECT_EQ(reply_payload(resend(question)), int_payload(ANSWER_YES));
    post(MSG_INFO, "LED's OK");
    post(MSG_INFO, "FLASH VERSION STRING OK: " + reply_text(ask(CMD_GET_FLASH_VERSION)));
    ask(CMD_GET_TIME);
    post(MSG_INFO, "SYSTEM DATE SET:  26/12/21 07:00");
    Bytes mac_request = send_request(unit, port, CMD_GET_MAC_ADDRESS, {});
    auto offered = receive_reply(unit);
    ASSERT_TRUE(offered);
    kill_station();
    serve();
    EXPECT_EQ(resend(mac_request), *offered) << "a resent request for an address got another";
    std::string mac = reply_text(*offered);
    post(MSG_INFO, "ATTEMPTING TO SET MAC ADDRESS: " + mac);
    post(MSG_INFO, "MAC ADDRESS OK");
    post(MSG_END, "---------- End ----------");

    auto runs = report();
    ASSERT_EQ(runs.size(), 1u) << runs.dump(2);
    EXPECT_EQ(runs[0]["verdict"], "PASS") << runs[0]["verdict_reason"];
    EXPECT_EQ(runs[0]["questions"].size(), 1u) << "the question was asked twice";
    std::string shown = pool();
    EXPECT_NE(shown.find(mac + "  programmed"), std::string::npos) << shown;
    EXPECT_NE(shown.find("offered 0, programmed 1, failed 0"), std::string::npos) << shown;
}

TEST_F(RestartFixture, AStaleOfferIsNeverMarkedProgrammedAfterAKill) {
    options = {"--answer", "yes"};
    serve();
    // An earlier run of the same unit was offered an address it never programmed.
    ask(CMD_DISCOVER_HOST);
    post(MSG_TITLE, "Kavrel Automated Testing and Initialization");
    std::string stale = reply_text(ask(CMD_GET_MAC_ADDRESS));
    post(MSG_END, "---------- End ----------");
    unit.next_xid = 0;
    ask(CMD_DISCOVER_HOST);
    post(MSG_TITLE, "Kavrel Automated Testing and Initialization");
    std::string mac = reply_text(ask(CMD_GET_MAC_ADDRESS));
    post(MSG_INFO, "ATTEMPTING TO SET MAC ADDRESS: " + mac);
    Bytes ok =
        send_request(unit, port, CMD_POST_MESSAGE, message_payload(MSG_INFO, "MAC ADDRESS OK"));
    kill_station();  // the report may or may not have been taken
    serve();
    EXPECT_EQ(reply_payload(resend(ok)), int_payload(0));
    std::string shown = pool();
    EXPECT_NE(shown.find(stale + "  offered"), std::string::npos) << shown;
    EXPECT_NE(shown.find(mac + "  programmed"), std::string::npos) << shown;
    EXPECT_NE(shown.find("programmed 1"), std::string::npos) << shown;
}

TEST_F(RestartFixture, ARunWhoseUnitWentSilentWhileTheStationWasDownIsIncomplete) {
    options = {"--silence-limit", "1"};
    serve();
    ask(CMD_DISCOVER_HOST);
    post(MSG_TITLE, "Kavrel Automated Testing and Initialization");
    kill_station();
    usleep(1500 * 1000);
    serve();
    ASSERT_TRUE(wait_for_stderr(child, "ended as INCOMPLETE"));
    auto runs = report();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["verdict"], "INCOMPLETE");
    EXPECT_EQ(runs[0]["end_reason"], "went silent while the station was down");
}

}  // namespace
}  // namespace station
