// diaghost killed outright in the middle of a unit's run and started again on
// the same database: the run carries on, resent requests get their first
// reply, and what was recorded before the kill still counts.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "test_store.h"
#include "test_support.h"
#include "testkit_programs.h"

namespace station {
namespace {

using namespace station::testing;

// Each test plays a unit over UDP against a real diaghost process, kills that process with SIGKILL
// at a chosen point, starts it again and then reads the outcome back through the program's own
// report and pool commands. The fixture holds what has to outlast a kill: the database, the
// station name and the unit with its request numbering. The usual order is options, serve(),
// requests, kill_station(), serve(), a resend of saved request bytes, then the checks. The last
// test drops this fixed script and lets a second thread play many units while the main thread
// kills and restarts the station at random moments.
const std::string kDiaghost = programs::diaghost;
const std::string kPool = "02:00:00:00:90:00-02:00:00:00:90:09";

// Member order matters here: db and station_name are built from dir, and unit is a reference into
// units, so units has to come first and must never be resized.
struct RestartFixture : ::testing::Test {
    TempDir dir;
    std::string db = testing::test_store(dir.path, "station");
    std::vector<TestUnit> units = open_units(1);
    TestUnit& unit = units[0];
    std::uint16_t port = 0;
    ChildProcess child;
    // Extra arguments that serve() appends to its fixed ones. They are read at each start, so a
    // test sets them before serve(), and a restart uses the same ones unless the test changes them
    // in between.
    std::vector<std::string> options;
    // A name of this test's own: on PostgreSQL every test's station shares one
    // server, where the name's lock is the whole database's, and a station
    // started again keeps its name to carry on its runs.
    std::string station_name = "restart-" + dir.path.substr(dir.path.rfind('/') + 1);

    // Takes a new free port on every call, so after a restart the station listens somewhere else;
    // ask() and resend() follow because they read the port member. What ties the new process to
    // the old one is the unchanged database and station name.
    void serve() {
        port = free_udp_port();
        std::vector<std::string> args = {"--bind",       "127.0.0.1",
                                         "--port",       std::to_string(port),
                                         "--reply-port", std::to_string(unit.reply_port),
                                         "--db",         db,
                                         "--colour",     "never",
                                         "--mac-pool",   kPool,
                                         "--station",    station_name};
        args.insert(args.end(), options.begin(), options.end());
        child = start_process(kDiaghost, args, dir.path);
        // Requests sent before the station listens could be lost, so no test goes on until this
        // line is seen.
        ASSERT_TRUE(wait_for_stderr(child, "listening on")) << read_text_file(child.stderr_path);
    }

    // SIGKILL cannot be caught, so the station gets no chance to write or close anything on its
    // way out; whatever the next one finds was stored before this call.
    void kill_station() {
        kill(child.pid, SIGKILL);
        int status = wait_process(child);
        // A station that had already exited by itself would leave an ordinary exit status, and the
        // test would then not be about a kill at all.
        ASSERT_TRUE(WIFSIGNALED(status));
    }

    void TearDown() override {
        if (child.pid > 0) {
            // The test on pid above matters: kill() with a pid of 0 signals the caller's whole
            // process group, and with -1 every process it may signal.
            kill(child.pid, SIGKILL);
            wait_process(child);
        }
    }

    // For requests whose bytes are not needed again. A test that means to repeat a request uses
    // send_request() instead and keeps what it returns.
    Bytes ask(std::uint16_t command, const Bytes& payload = {}) {
        return exchange(unit, port, command, payload);
    }

    // Posts one message and expects the station to acknowledge it with the integer 0; on a
    // mismatch the message text shows which post it was.
    void post(std::int32_t status, const std::string& text) {
        EXPECT_EQ(reply_payload(ask(wire::post_message, message_payload(status, text))),
                  int_payload(0))
            << text;
    }

    // Sends the very bytes again, as the unit does when a reply is lost.
    Bytes resend(const Bytes& request) {
        // Sent raw so that the command and xid stay those of the first sending; that is how the
        // station can tell a repeat from a new request.
        send_raw(unit, port, request);
        auto reply = receive_reply(unit);
        // An ASSERT macro needs a function returning void, so a missing reply is thrown instead,
        // which googletest reports as a failure of the test.
        if (!reply)
            throw std::runtime_error("no reply to a resend");
        return *reply;
    }

    // Runs a separate diaghost process on the database, so the result shows what is stored and not
    // what the station holds in memory. It can therefore be called while the station is dead.
    // Output that is not valid JSON makes parse() throw, which also fails the test.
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
    // The version just received is sent back inside the message, as the address is below, so this
    // helper needs a running station that answers both requests.
    f.post(wire::message_info,
           "FLASH VERSION STRING OK: " + reply_text(f.ask(wire::get_flash_version)));
    f.ask(wire::get_time);
    f.post(wire::message_info, "SYSTEM DATE SET:  26/12/21 07:00");
    std::string mac = reply_text(f.ask(wire::get_mac_address));
    f.post(wire::message_info, "ATTEMPTING TO SET MAC ADDRESS: " + mac);
    f.post(wire::message_info, "MAC ADDRESS OK");
    f.post(wire::message_end, "---------- End ----------");
}

// The failure is posted before the kill and everything after the restart goes well, so a station
// that judged only what it saw since starting would not give FAIL.
TEST_F(RestartFixture, AFailureBeforeAKillStillDecidesTheOneRun) {
    options = {"--answer", "no"};
    serve();
    ask(wire::discover_host);
    post(wire::message_title, "Kavrel Automated Testing and Initialization");
    post(wire::message_info, "Version 1.1");
    ask(wire::message_box, text_payload("Are all LED's on?"));
    // Sent by hand to keep the exact bytes for the resend after the restart.
    Bytes failure = send_request(unit, port, wire::post_message,
                                 message_payload(wire::message_failure, "LED TEST FAILED"));
    // Receiving the reply proves the station had handled the failure before it was killed; the
    // test then acts as if the unit never got it.
    ASSERT_TRUE(receive_reply(unit));
    kill_station();
    serve();
    // The reply was lost, so the unit sends its failure again, then goes on.
    EXPECT_EQ(reply_payload(resend(failure)), int_payload(0));
    finish_sequence(*this);

    auto runs = report();
    // A second entry would mean the restart had opened a new run instead of carrying on the old
    // one.
    ASSERT_EQ(runs.size(), 1u) << runs.dump(2);
    EXPECT_EQ(runs[0]["verdict"], "FAIL") << runs.dump(2);
    EXPECT_NE(runs[0]["verdict_reason"].get<std::string>().find("LED test failed: answered no"),
              std::string::npos)
        << runs[0]["verdict_reason"];
    EXPECT_EQ(runs[0]["banner"], "Kavrel Automated Testing and Initialization");
    // Counts how often the failure text was recorded: 1 when the resend was recognised, 2 if it
    // was taken for a new message.
    int failures = 0;
    for (const auto& message : runs[0]["messages"])
        failures += message["text"] == "LED TEST FAILED" ? 1 : 0;
    EXPECT_EQ(failures, 1) << "the resent failure was recorded again";
    EXPECT_NE(read_text_file(child.stderr_path)
                  .find("1 run(s) left open by an earlier station carried on"),
              std::string::npos)
        << read_text_file(child.stderr_path);
}

// Kills the station twice in one run, once after it answered the question and once after it
// offered an address, the two replies that would do harm if worked out afresh.
TEST_F(RestartFixture, AKilledStationsLastAnswersAreGivenAgainNotMadeAgain) {
    options = {"--answer", "yes"};
    serve();
    ask(wire::discover_host);
    post(wire::message_title, "Kavrel Automated Testing and Initialization");
    Bytes question = send_request(unit, port, wire::message_box, text_payload("Are all LED's on?"));
    ASSERT_TRUE(receive_reply(unit));
    kill_station();
    serve();
    EXPECT_EQ(reply_payload(resend(question)), int_payload(wire::answer_yes));
    post(wire::message_info, "LED's OK");
    post(wire::message_info,
         "FLASH VERSION STRING OK: " + reply_text(ask(wire::get_flash_version)));
    ask(wire::get_time);
    post(wire::message_info, "SYSTEM DATE SET:  26/12/21 07:00");
    Bytes mac_request = send_request(unit, port, wire::get_mac_address, {});
    auto offered = receive_reply(unit);
    ASSERT_TRUE(offered);
    kill_station();
    serve();
    // Compares the whole reply, header included, and not just the address in it.
    EXPECT_EQ(resend(mac_request), *offered) << "a resent request for an address got another";
    std::string mac = reply_text(*offered);
    post(wire::message_info, "ATTEMPTING TO SET MAC ADDRESS: " + mac);
    post(wire::message_info, "MAC ADDRESS OK");
    post(wire::message_end, "---------- End ----------");

    auto runs = report();
    ASSERT_EQ(runs.size(), 1u) << runs.dump(2);
    EXPECT_EQ(runs[0]["verdict"], "PASS") << runs[0]["verdict_reason"];
    EXPECT_EQ(runs[0]["questions"].size(), 1u) << "the question was asked twice";
    std::string shown = pool();
    EXPECT_NE(shown.find(mac + "  programmed"), std::string::npos) << shown;
    // Had the resend drawn a second address, that one would still stand as offered and the first
    // count would be 1.
    EXPECT_NE(shown.find("offered 0, programmed 1, failed 0"), std::string::npos) << shown;
}

TEST_F(RestartFixture, AStaleOfferIsNeverMarkedProgrammedAfterAKill) {
    options = {"--answer", "yes"};
    serve();
    // An earlier run of the same unit was offered an address it never programmed.
    ask(wire::discover_host);
    post(wire::message_title, "Kavrel Automated Testing and Initialization");
    std::string stale = reply_text(ask(wire::get_mac_address));
    // The first run ends without any message about setting the address, which leaves that address
    // offered but not programmed.
    post(wire::message_end, "---------- End ----------");
    // Numbering requests from the start again, followed by a new discovery, is how these tests
    // play a unit that was restarted.
    unit.next_xid = 0;
    ask(wire::discover_host);
    post(wire::message_title, "Kavrel Automated Testing and Initialization");
    std::string mac = reply_text(ask(wire::get_mac_address));
    post(wire::message_info, "ATTEMPTING TO SET MAC ADDRESS: " + mac);
    // No reply is awaited, so the kill may land before or after the station stores this message.
    // The text names no address either, so the restarted station has to find the right one from
    // the recorded run.
    Bytes ok = send_request(unit, port, wire::post_message,
                            message_payload(wire::message_info, "MAC ADDRESS OK"));
    kill_station();  // the report may or may not have been taken
    serve();
    // Must hold in both cases: a first handling if the message was lost with the old station, a
    // repeated reply if it was not.
    EXPECT_EQ(reply_payload(resend(ok)), int_payload(0));
    std::string shown = pool();
    EXPECT_NE(shown.find(stale + "  offered"), std::string::npos) << shown;
    EXPECT_NE(shown.find(mac + "  programmed"), std::string::npos) << shown;
    // Exactly one address is programmed whichever way the kill fell, and the line for the stale
    // one must still say offered.
    EXPECT_NE(shown.find("programmed 1"), std::string::npos) << shown;
}

TEST_F(RestartFixture, ARunWhoseUnitWentSilentWhileTheStationWasDownIsIncomplete) {
    options = {"--silence-limit", "1"};
    serve();
    ask(wire::discover_host);
    post(wire::message_title, "Kavrel Automated Testing and Initialization");
    kill_station();
    // 1500 ms outlasts the silence limit of 1 given above, and all of it passes while no station
    // is running.
    usleep(1500 * 1000);
    serve();
    // The station ends the run without hearing from the unit, so the test waits for its notice
    // before reading the report, which could otherwise still show the run open.
    ASSERT_TRUE(wait_for_stderr(child, "ended as INCOMPLETE"));
    auto runs = report();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["verdict"], "INCOMPLETE");
    EXPECT_EQ(runs[0]["end_reason"], "went silent while the station was down");
}

// A question still waiting when the station is killed was recorded when it
// was asked: when the restart ends its run, the record holds it, asked and not
// answered, saying why.
TEST_F(RestartFixture, AQuestionWaitingAtAKillIsInTheRecordOfTheRunTheRestartEnds) {
    // One way for a restart to end the run: while_down is called between the kill and the restart,
    // after_restart once the new station listens. The name also names the case's own store.
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::function<void()> while_down;
        std::function<void()> after_restart;
        const char* end_reason;
    };
    const Case cases[] = {
        {"silent",
         {"--silence-limit", "1"},
         // Longer than the silence limit: the restart finds the unit silent too long.
         [] { usleep(1500 * 1000); },
         [this] { ASSERT_TRUE(wait_for_stderr(child, "ended as INCOMPLETE")); },
         "went silent while the station was down"},
        {"started-again",
         {},
         [] {},
         [this] {
             // Here it is the unit's new start that ends the old run, and it opens a second run in
             // the same store.
             unit.next_xid = 0;
             ask(wire::discover_host);
             post(wire::message_title, "Kavrel Automated Testing and Initialization");
         },
         "started again before its end marker"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A store for each case keeps the first case's run out of the second case's report, where
        // runs[0] must be the run under test.
        db = testing::test_store(dir.path, c.name);
        unit.next_xid = 0;
        // The console on standard error, where the test sees the question put.
        options = {"--console", "/dev/stderr"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        serve();
        ask(wire::discover_host);
        post(wire::message_title, "Kavrel Automated Testing and Initialization");
        // No fixed answer is configured, so no reply is awaited here; the question has to be still
        // open when the station dies.
        send_request(unit, port, wire::message_box, text_payload("Are all LED's on?"));
        // Put to the operator only once it is recorded.
        ASSERT_TRUE(wait_for_stderr(child, "QUESTION: Are all LED's on?"))
            << read_text_file(child.stderr_path);
        kill_station();
        c.while_down();
        serve();
        c.after_restart();
        auto runs = report();
        // The silent case leaves one run, the other leaves two, because the unit began again. The
        // run the restart ended is the first in both.
        ASSERT_GE(runs.size(), 1u);
        const nlohmann::json& run = runs[0];
        EXPECT_EQ(run["verdict"], "INCOMPLETE") << run.dump(1);
        EXPECT_EQ(run["end_reason"], c.end_reason) << run.dump(1);
        ASSERT_EQ(run["questions"].size(), 1u) << "the waiting question is not in the record\n"
                                               << run.dump(1);
        const nlohmann::json& question = run["questions"][0];
        EXPECT_EQ(question["text"], "Are all LED's on?");
        EXPECT_TRUE(question["asked_at"].is_string()) << question.dump();
        EXPECT_TRUE(question["answer"].is_null()) << question.dump();
        // The reason is built from the run's own end reason, for example "the run ended first:
        // went silent while the station was down".
        EXPECT_EQ(question["not_answered"], std::string("the run ended first: ") + c.end_reason)
            << question.dump();
        // The next case starts a station with the same name, so this one has to be gone first.
        kill_station();
    }
}

// The question a killed station left waiting, asked again by the unit after
// the restart, stays one question, asked when it first was, and takes the answer.
TEST_F(RestartFixture, AQuestionAskedAgainAfterAKillStaysOneQuestionAskedWhenItFirstWas) {
    // A console and no fixed answer leave the question waiting for an operator who never replies.
    options = {"--console", "/dev/stderr"};
    serve();
    ask(wire::discover_host);
    post(wire::message_title, "Kavrel Automated Testing and Initialization");
    const Bytes question =
        send_request(unit, port, wire::message_box, text_payload("Are all LED's on?"));
    ASSERT_TRUE(wait_for_stderr(child, "QUESTION: Are all LED's on?"))
        << read_text_file(child.stderr_path);
    kill_station();
    // Read while no station runs, so the waiting question can only come from the database.
    const auto waiting = report();
    ASSERT_EQ(waiting.size(), 1u);
    ASSERT_EQ(waiting[0]["questions"].size(), 1u) << waiting.dump(1);
    EXPECT_EQ(waiting[0]["questions"][0]["not_answered"], "waiting for an answer")
        << waiting.dump(1);
    const nlohmann::json asked_at = waiting[0]["questions"][0]["asked_at"];

    // The second station gets a fixed answer in place of the console, so the resent question is
    // answered at once.
    options = {"--answer", "yes"};
    serve();
    EXPECT_EQ(reply_payload(resend(question)), int_payload(wire::answer_yes));
    post(wire::message_info, "LED's OK");
    finish_sequence(*this);
    auto runs = report();
    ASSERT_EQ(runs.size(), 1u) << runs.dump(1);
    EXPECT_EQ(runs[0]["verdict"], "PASS") << runs[0]["verdict_reason"];
    ASSERT_EQ(runs[0]["questions"].size(), 1u) << "asked again, recorded twice\n" << runs.dump(1);
    const nlohmann::json& answered = runs[0]["questions"][0];
    // The time must be the one read before the restart; a question recorded afresh on the resend
    // would carry a later one.
    EXPECT_EQ(answered["asked_at"], asked_at) << answered.dump();
    EXPECT_EQ(answered["answer"], wire::answer_yes) << answered.dump();
    EXPECT_EQ(answered["answered_by"], "fixed answer") << answered.dump();
    EXPECT_TRUE(answered["not_answered"].is_null()) << answered.dump();
}

// What the station answered in one factory sequence of a unit.
struct SequenceAnswers {
    std::vector<std::string> messages;  // the messages it answered, in order
    int questions = 0;
    std::string version;
    std::string mac;
};

// A unit playing the factory sequence, again and again while asked to, against
// a station that may be killed at any moment: it sends each request again
// every 50 ms until the reply with its command and xid comes.
struct PersistentUnit {
    // Not owned: it points at a TestUnit held by the test, which must outlive the player and stay
    // in place.
    TestUnit* unit = nullptr;
    int step = 0;
    Bytes request;  // the request in flight; empty between requests
    long long sent_ms = 0;
    SequenceAnswers current;
    std::vector<SequenceAnswers> finished;
    bool done = false;

    // Steps 0 to 11 have their own case in next() and step 12, the end marker, is its default. A
    // step added there needs this count raised as well.
    static constexpr int kSteps = 13;

    // The next request of the sequence, as (command, payload).
    std::pair<std::uint16_t, Bytes> next() const {
        // Steps 6 and 10 quote the version and address that take() stored from the replies to
        // steps 5 and 9, so those pairs must keep their order.
        switch (step) {
            case 0:
                return {wire::discover_host, {}};
            case 1:
                return {wire::post_message,
                        message_payload(wire::message_title,
                                        "Kavrel Automated Testing and Initialization")};
            case 2:
                return {wire::post_message, message_payload(wire::message_info, "Version 1.1")};
            case 3:
                return {wire::message_box, text_payload("Are all LED's on?")};
            case 4:
                return {wire::post_message, message_payload(wire::message_info, "LED's OK")};
            case 5:
                return {wire::get_flash_version, {}};
            case 6:
                return {wire::post_message,
                        message_payload(wire::message_info,
                                        "FLASH VERSION STRING OK: " + current.version)};
            case 7:
                return {wire::get_time, {}};
            case 8:
                return {wire::post_message,
                        message_payload(wire::message_info, "SYSTEM DATE SET:  26/12/21 07:00")};
            case 9:
                return {wire::get_mac_address, {}};
            case 10:
                return {wire::post_message,
                        message_payload(wire::message_info,
                                        "ATTEMPTING TO SET MAC ADDRESS: " + current.mac)};
            case 11:
                return {wire::post_message, message_payload(wire::message_info, "MAC ADDRESS OK")};
            default:
                return {wire::post_message,
                        message_payload(wire::message_end, "---------- End ----------")};
        }
    }

    // Takes a datagram from the station: the reply if it is one, else ignored.
    // After the end marker, starts over when again is set.
    void take(const Bytes& reply, bool again) {
        // The first four bytes hold the command and the xid. Resending can bring several replies
        // to one request; the late ones no longer match the request in flight and are dropped
        // here, so a step is never counted twice.
        if (request.empty() || reply.size() < wire::header_size ||
            std::memcmp(reply.data(), request.data(), 4) != 0)
            return;
        const std::uint16_t command = wire::get_uint16_le(request.data());
        // The text is taken from the request, past the header and the four-byte status, up to its
        // NUL. It is noted only now that a reply has come, so the list holds just what the station
        // acknowledged.
        if (command == wire::post_message)
            current.messages.emplace_back(reinterpret_cast<const char*>(request.data()) +
                                          wire::header_size + 4);
        if (command == wire::message_box)
            ++current.questions;
        if (command == wire::get_flash_version)
            current.version = reply_text(reply);
        if (command == wire::get_mac_address)
            current.mac = reply_text(reply);
        // An empty request is the signal for play_units() to send the next step.
        request.clear();
        // With 13 steps, the reply to step 11 moves on to step 12 and returns; the reply to step
        // 12 makes it 13 and the sequence is complete.
        if (++step < kSteps)
            return;
        finished.push_back(std::move(current));
        // A moved-from object has unspecified contents, so it is reset before the next sequence
        // collects into it.
        current = {};
        step = 0;
        unit->next_xid = 0;
        // Checked only at the end of a sequence, so a player never stops halfway through a run.
        done = !again;
    }
};

long long now_ms() {
    // The steady clock is not moved by changes to the system time, which would upset the resend
    // interval and the guard.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Plays every unit's sequence over and over while again is set, then each to
// the end of the sequence it is in (or until a generous guard runs out).
void play_units(std::vector<PersistentUnit>& players, std::uint16_t port,
                const std::atomic<bool>& again) {
    // Entry i belongs to players[i]; the loop over revents below relies on the two keeping the
    // same order.
    std::vector<pollfd> fds(players.size());
    for (std::size_t i = 0; i < players.size(); ++i)
        fds[i] = pollfd{players[i].unit->reply_socket.fd, POLLIN, 0};
    // Two minutes. If it runs out, the unfinished players keep done false and the test reports the
    // step each was stuck at.
    const long long guard = now_ms() + 120000;
    while (now_ms() < guard) {
        bool all_done = true;
        for (PersistentUnit& player : players) {
            if (player.done)
                continue;
            all_done = false;
            if (player.request.empty()) {
                auto [command, payload] = player.next();
                player.request = send_request(*player.unit, port, command, payload);
                player.sent_ms = now_ms();
            } else if (now_ms() - player.sent_ms >= 50) {
                // The same bytes again, so a station that stored the request before it was killed
                // can recognise it.
                send_raw(*player.unit, port, player.request);
                player.sent_ms = now_ms();
            }
        }
        if (all_done)
            return;
        // The short wait of 10 ms brings the loop back often enough to notice requests that have
        // gone 50 ms without a reply.
        if (poll(fds.data(), fds.size(), 10) <= 0)
            continue;
        for (std::size_t i = 0; i < players.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            // A timeout of 0 keeps one unit from holding up the others. One datagram is taken per
            // pass; if more are queued, the next poll() reports the socket again.
            if (auto reply = receive_reply(*players[i].unit, 0))
                players[i].take(*reply, again);
        }
    }
}

TEST_F(RestartFixture, KilledAtRandomWhileManyUnitsTalkEveryReplyReceivedWasRecorded) {
    std::vector<TestUnit> many = open_units(24);
    // Chosen once for the whole test, unlike in serve(), because the playing thread is given the
    // port only at its start.
    port = free_udp_port();
    // Started again on the same port and database: the units keep sending there.
    auto start_station = [&] {
        // The pool runs from a0:00 to af:ff, 4096 addresses counting both ends, because every
        // sequence of each of the 24 units uses up one.
        child =
            start_process(kDiaghost,
                          {"--bind", "127.0.0.1", "--port", std::to_string(port), "--reply-port",
                           std::to_string(many[0].reply_port), "--db", db, "--colour", "never",
                           "--mac-pool", "02:00:00:00:a0:00-02:00:00:00:af:ff", "--answer", "yes",
                           "--no-records", "--station", station_name},
                          dir.path);
        return wait_for_stderr(child, "listening on");
    };
    ASSERT_TRUE(start_station()) << read_text_file(child.stderr_path);
    std::vector<PersistentUnit> players(many.size());
    for (std::size_t i = 0; i < many.size(); ++i)
        players[i].unit = &many[i];
    std::atomic<bool> again{true};
    // From here until join() the players belong to this thread; the main thread shares only the
    // atomic flag with it.
    std::thread talking([&] { play_units(players, port, again); });
    // Other moments each run; a failure names its seed.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("kill moments seeded with " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pause_ms(20, 150);
    constexpr int kKills = 15;
    // Inside the loop this counter hides the kill() function; kill_station() is not affected, as
    // it calls it from its own scope.
    for (int kill = 0; kill < kKills; ++kill) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        kill_station();
        // The next pause starts only once the new station listens, so every kill hits a station
        // that was up.
        ASSERT_TRUE(start_station()) << read_text_file(child.stderr_path);
    }
    // Each unit now finishes the sequence it is in, so that every recorded run is complete and can
    // be compared whole.
    again = false;
    talking.join();
    kill(child.pid, SIGTERM);
    wait_process(child);

    std::map<std::string, std::vector<nlohmann::json>> runs_by_unit;
    // Order within a unit is kept, as the checks below match its run i with the i-th sequence the
    // player finished.
    for (const auto& run : report())
        runs_by_unit[run["unit"]].push_back(run);
    std::map<std::string, std::vector<PoolLine>> pool_by_unit;
    for (const PoolLine& line : pool_lines(pool()))
        pool_by_unit[line.unit].push_back(line);
    std::set<std::string> macs;
    std::size_t sequences = 0;
    for (const PersistentUnit& player : players) {
        const std::string& address = player.unit->address;
        ASSERT_TRUE(player.done) << address << " did not finish, at step " << player.step;
        // A unit missing from the report gets an empty list here and fails the size check, which
        // also makes indexing finished[i] valid below.
        const auto& runs = runs_by_unit[address];
        ASSERT_EQ(runs.size(), player.finished.size()) << address;
        std::set<std::string> offered;
        for (const PoolLine& line : pool_by_unit[address]) {
            EXPECT_EQ(line.state, "programmed") << address << " " << line.address;
            offered.insert(line.address);
        }
        std::set<std::string> received;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const SequenceAnswers& answers = player.finished[i];
            const auto& run = runs[i];
            // Every message answered is recorded, once, in the order sent.
            std::vector<std::string> recorded;
            for (const auto& message : run["messages"])
                recorded.push_back(message["text"]);
            EXPECT_EQ(recorded, answers.messages) << address << " run " << i;
            EXPECT_EQ(run["questions"].size(), 1u) << address << " run " << i;
            EXPECT_EQ(run["verdict"], "PASS")
                << address << " run " << i << ": " << run["verdict_reason"];
            EXPECT_EQ(run["mac_address"], answers.mac) << address << " run " << i;
            // The set spans all units, so an address given twice is caught whether the same unit
            // or another one got it.
            EXPECT_TRUE(macs.insert(answers.mac).second)
                << answers.mac << " was given twice (" << address << ")";
            received.insert(answers.mac);
        }
        // Catches an address drawn for a request whose reply was lost and then replaced by another
        // on the resend: it would be among the offers but never received.
        EXPECT_EQ(offered, received) << address << ": the pool's offers are not what it received";
        sequences += runs.size();
    }
    if (!testing::store_is_postgresql()) {
        std::string output;
        EXPECT_EQ(run_process(kDiaghost, {"check", "--db", db}, output), 0) << output;
    }
    std::cout << kKills << " kills while " << many.size() << " units ran " << sequences
              << " sequences\n";
}

}  // namespace
}  // namespace station
