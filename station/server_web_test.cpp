// The station's loop with the operator's web page attached: what the tiles
// show, and answers from the page against answers from the terminal (the
// first one wins, and the page is told so).

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "live_board.h"
#include "records.h"
#include "server.h"
#include "test_support.h"

namespace station {
namespace {

using namespace station::testing;
using std::chrono::milliseconds;

// Runs a station in process with a live board attached and plays both sides of it: test units send
// requests to its port, while answers arrive either through the board, as the web page posts them,
// or as a line typed on the terminal. Results are read back from the tile, the unit's reply, the
// stored runs and the console text. start has to come first, since it opens the units and hands
// the station its board. A question's id, read from the tile, ties a posted answer to the request
// still waiting for its reply.
const std::string kLedQuestion = "Are all LED's on?";

// The station is given a plain pointer to the board, which the fixture owns, so the loop must be
// stopped before the fixture's members are destroyed.
struct WebStationFixture : ::testing::Test {
    InProcessStation station;
    std::unique_ptr<LiveBoard> board = make_live_board("bench-1");
    std::vector<TestUnit> units;

    void start(int unit_count, const std::optional<std::string>& pool = std::nullopt) {
        // The units are opened before the station starts because its settings need the first one's
        // reply port. This also means unit_count must be at least 1.
        units = open_units(unit_count);
        StationSettings settings;
        settings.reply_port = units[0].reply_port;
        station.board = board.get();
        start_station(station, std::move(settings), pool);
    }

    // This runs after a failed ASSERT too, and after tests that already stopped the station to
    // read its records, so stop_station has to accept a second call.
    void TearDown() override { stop_station(station); }

    // The unit's tile as a reader of the board sees it now.
    std::optional<UnitTile> tile(const TestUnit& unit) {
        // Version 0 with no wait asks for the whole board as it stands, not just for what changed
        // lately.
        for (UnitTile& tile : board_changes_since(*board, 0, milliseconds(0)).tiles) {
            if (tile.unit == unit.address)
                return tile;
        }
        return std::nullopt;
    }

    // The id of the question waiting on the unit's tile, once there is one.
    std::uint64_t waiting_question(const TestUnit& unit) {
        std::uint64_t id = 0;
        // The result of the wait is dropped on purpose: on a timeout id is still 0, which stands
        // for "no question", and callers check for it before they post an answer.
        wait_until([&] {
            std::optional<UnitTile> now = tile(unit);
            if (now && !now->questions.empty())
                id = now->questions.front().id;
            return id != 0;
        });
        return id;
    }

    // Posts through the board and blocks until the station's loop settles the answer. A refusal is
    // a normal outcome with taken false; only silence for 10 s throws, which fails the test.
    WebAnswerOutcome answer_on_web(const TestUnit& unit, std::uint64_t question, int answer) {
        WebAnswer posted;
        posted.unit = unit.address;
        posted.question_id = question;
        posted.answer = answer;
        // The same text is expected later in the tile, the run record and the console, so a change
        // here has to be made there too.
        posted.by = "web page (192.0.2.7)";
        std::optional<WebAnswerOutcome> outcome =
            post_web_answer(*board, posted, milliseconds(10000));
        if (!outcome)
            throw std::runtime_error("the station did not settle a web answer within 10 s");
        return *outcome;
    }

    // Reads through a database connection of its own, so it sees what the station has stored
    // rather than what the loop holds in memory.
    std::vector<RunRecord> records() {
        Database db = open_database(station.database_path);
        return load_runs(db, {});
    }

    std::string console() { return read_text_file(station.console_path); }
};

TEST_F(WebStationFixture, TileFollowsTheRunFromBannerToVerdict) {
    start(1, "02:00:5e:00:53:01-02:00:5e:00:53:0f");
    TestUnit& unit = units[0];
    exchange(unit, station.port, wire::discover_host);
    exchange(unit, station.port, wire::post_message,
             message_payload(wire::message_title, "Factory test 2.0"));
    exchange(unit, station.port, wire::post_message,
             message_payload(wire::message_info, "TESTING FLASH."));
    exchange(unit, station.port, wire::post_message,
             message_payload(wire::message_info, "flash: 8 files"));
    // The offer is the first address of the pool given to start, in upper case: 02:00:5e:00:53:01
    // goes in and 02:00:5E:00:53:01 comes out.
    const std::string offered = reply_text(exchange(unit, station.port, wire::get_mac_address));
    ASSERT_EQ(offered, "02:00:5E:00:53:01");

    std::optional<UnitTile> running = tile(unit);
    ASSERT_TRUE(running) << "no tile for " << unit.address;
    EXPECT_EQ(running->verdict, "running");
    // Both texts were sent as message_info, yet only "TESTING FLASH." becomes the step; "flash: 8
    // files" replaces the last message and leaves the step alone.
    EXPECT_EQ(running->step, "TESTING FLASH.");
    EXPECT_EQ(running->last_message, "flash: 8 files");
    EXPECT_EQ(running->mac.value_or("none"), offered);
    EXPECT_GT(running->run_started_wall_ms, 0);
    // An end time of 0 marks a run that is still going.
    EXPECT_EQ(running->run_ended_wall_ms, 0);

    exchange(unit, station.port, wire::post_message,
             message_payload(wire::message_failure, "LED TEST FAILED"));
    exchange(unit, station.port, wire::post_message, message_payload(wire::message_end, "done"));
    // The tile is read without waiting, so the verdict has to be on the board by the time the end
    // message has been answered.
    std::optional<UnitTile> ended = tile(unit);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->verdict, VERDICT_FAIL);
    EXPECT_FALSE(ended->verdict_reason.empty());
    EXPECT_GT(ended->run_ended_wall_ms, 0);
    ASSERT_TRUE(ended->run_id);
    auto runs = records();
    ASSERT_EQ(runs.size(), 1u);
    // The run is looked up while the station still serves, so it must already be stored under the
    // id the tile shows.
    EXPECT_EQ(*ended->run_id, runs[0].id);
    EXPECT_EQ(runs[0].verdict.value_or(""), VERDICT_FAIL);

    // A reader that saw this version gets nothing new until the tile changes.
    const std::uint64_t seen = board_changes_since(*board, 0, milliseconds(0)).version;
    EXPECT_TRUE(board_changes_since(*board, seen, milliseconds(0)).tiles.empty());
    exchange(unit, station.port, wire::post_message,
             message_payload(wire::message_title, "Factory test 2.0"));
    // Waiting from the version seen earlier returns just the tile changed since then, here the one
    // whose new title opened another run.
    BoardView next = board_changes_since(*board, seen, milliseconds(5000));
    ASSERT_EQ(next.tiles.size(), 1u);
    EXPECT_EQ(next.tiles[0].verdict, "running");
    EXPECT_FALSE(next.tiles[0].mac) << "a new run shows the last run's address";
}

TEST_F(WebStationFixture, AnAnswerFromTheWebPageIsSentRecordedAndShown) {
    start(1);
    TestUnit& unit = units[0];
    // Sent without waiting for a reply, unlike exchange: the station holds the reply back until
    // somebody answers the question.
    send_request(unit, station.port, wire::message_box, text_payload(kLedQuestion));
    const std::uint64_t question = waiting_question(unit);
    ASSERT_NE(question, 0u) << "the question never reached the tile";
    EXPECT_EQ(tile(unit)->questions.front().text, kLedQuestion);
    // A wait of 0 checks that nothing has been sent yet; showing the question on the tile must not
    // answer it.
    EXPECT_FALSE(receive_reply(unit, 0));

    WebAnswerOutcome outcome = answer_on_web(unit, question, wire::answer_no);
    EXPECT_TRUE(outcome.taken) << outcome.message;
    auto reply = receive_reply(unit);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply_payload(*reply), int_payload(wire::answer_no));

    std::optional<UnitTile> answered = tile(unit);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->questions.empty());
    ASSERT_TRUE(answered->last_answer);
    EXPECT_EQ(answered->last_answer->answer, wire::answer_no);
    EXPECT_EQ(answered->last_answer->by, "web page (192.0.2.7)");
    stop_station(station);
    auto runs = records();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].questions.size(), 1u);
    EXPECT_EQ(runs[0].questions[0].answered_by, "web page (192.0.2.7)");
    EXPECT_EQ(runs[0].questions[0].answer, wire::answer_no);
    EXPECT_NE(console().find("answer to \"" + kLedQuestion + "\": no (web page (192.0.2.7))"),
              std::string::npos)
        << console();
}

TEST_F(WebStationFixture, TheTerminalAnsweringFirstWinsAndThePageIsToldWho) {
    start(1);
    TestUnit& unit = units[0];
    send_request(unit, station.port, wire::message_box, text_payload(kLedQuestion));
    const std::uint64_t question = waiting_question(unit);
    ASSERT_NE(question, 0u);
    type_operator_line(station, "y");
    auto reply = receive_reply(unit);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply_payload(*reply), int_payload(wire::answer_yes));

    // The page says no after the terminal said yes. The refusal names the answer that stands and
    // who gave it, and the record below keeps the operator.
    WebAnswerOutcome late = answer_on_web(unit, question, wire::answer_no);
    EXPECT_FALSE(late.taken);
    EXPECT_EQ(late.message, "already answered yes by operator");
    // The loop sends any reply before it settles the page's answer.
    EXPECT_FALSE(receive_reply(unit, 0)) << "the unit got a second answer";
    stop_station(station);
    auto runs = records();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].questions.size(), 1u);
    EXPECT_EQ(runs[0].questions[0].answered_by, "operator");
}

TEST_F(WebStationFixture, TheWebPageAnsweringFirstWinsAndALineTypedJustAfterIsNotUsed) {
    start(2);
    TestUnit& first = units[0];
    TestUnit& second = units[1];
    send_request(first, station.port, wire::message_box, text_payload(kLedQuestion));
    // Waiting for the first question to reach its tile before sending the second fixes their
    // order, so the first is the one on the terminal.
    const std::uint64_t first_question = waiting_question(first);
    send_request(second, station.port, wire::message_box, text_payload("Second question?"));
    const std::uint64_t second_question = waiting_question(second);
    ASSERT_NE(first_question, 0u);
    ASSERT_NE(second_question, 0u);
    EXPECT_NE(first_question, second_question);

    // The first question is the one on the terminal; the page answers it, and
    // the operator's "n" typed at that moment was meant for it too.
    EXPECT_TRUE(answer_on_web(first, first_question, wire::answer_yes).taken);
    type_operator_line(station, "n");
    auto reply = receive_reply(first);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply_payload(*reply), int_payload(wire::answer_yes));
    // The station must have dealt with the typed line before the second unit is checked. Without
    // this wait, the check could pass merely because the "n" had not been read yet.
    ASSERT_TRUE(wait_until([&] { return console().find("it was not used") != std::string::npos; }))
        << console();
    EXPECT_FALSE(receive_reply(second, 0)) << "the line meant for the first question answered "
                                              "the second";
    EXPECT_EQ(tile(second)->questions.size(), 1u);

    // Answering a question of one unit in the name of another is refused.
    WebAnswerOutcome crossed = answer_on_web(first, second_question, wire::answer_no);
    EXPECT_FALSE(crossed.taken);
    EXPECT_EQ(crossed.message, "no such question is waiting");
    // Two more refusals: a question already answered, and a value that is no valid answer to one
    // still waiting. Neither may use up the second question, which the terminal answers next.
    EXPECT_FALSE(answer_on_web(first, first_question, wire::answer_no).taken);
    EXPECT_FALSE(answer_on_web(second, second_question, 42).taken);

    // The second question is now on the terminal, and the terminal answers it.
    type_operator_line(station, "n");
    auto second_reply = receive_reply(second);
    ASSERT_TRUE(second_reply);
    EXPECT_EQ(reply_payload(*second_reply), int_payload(wire::answer_no));
    stop_station(station);
    auto runs = records();
    ASSERT_EQ(runs.size(), 2u);
    // Runs are matched by unit address, so the order in which they are loaded does not matter. One
    // question per run also shows that the refused posts recorded nothing extra.
    for (const RunRecord& run : runs) {
        ASSERT_EQ(run.questions.size(), 1u) << run.unit;
        EXPECT_EQ(run.questions[0].answered_by,
                  run.unit == first.address ? "web page (192.0.2.7)" : "operator");
    }
}

TEST_F(WebStationFixture, TheWebPageAnswersAQuestionBehindTheOneOnTheTerminal) {
    start(2);
    TestUnit& first = units[0];
    TestUnit& second = units[1];
    send_request(first, station.port, wire::message_box, text_payload(kLedQuestion));
    ASSERT_NE(waiting_question(first), 0u);
    send_request(second, station.port, wire::message_box, text_payload("Second question?"));
    const std::uint64_t behind = waiting_question(second);
    ASSERT_NE(behind, 0u);
    // The second unit gets its reply while the first is still waiting: an answer from the page
    // goes by question id, not by the terminal's order.
    EXPECT_TRUE(answer_on_web(second, behind, wire::answer_yes).taken);
    auto second_reply = receive_reply(second);
    ASSERT_TRUE(second_reply);
    EXPECT_EQ(reply_payload(*second_reply), int_payload(wire::answer_yes));
    // The terminal's question is still the first unit's, answered at once.
    type_operator_line(station, "n");
    auto first_reply = receive_reply(first);
    ASSERT_TRUE(first_reply);
    EXPECT_EQ(reply_payload(*first_reply), int_payload(wire::answer_no));
}

TEST_F(WebStationFixture, AWebAnswerTheDatabaseRefusesIsSaidSoAndSentOnceRecorded) {
    start(1);
    TestUnit& unit = units[0];
    {
        Database db = open_database(station.database_path);
        // The question is recorded when asked; its answer is what is refused.
        exec_sql(db,
                 "CREATE TRIGGER refuse_answers BEFORE UPDATE OF answer ON questions "
                 "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    }
    // The request's bytes are kept so that the very same datagram can be sent again later, as a
    // unit does when it hears no reply.
    const Bytes question =
        send_request(unit, station.port, wire::message_box, text_payload(kLedQuestion));
    const std::uint64_t id = waiting_question(unit);
    ASSERT_NE(id, 0u);
    WebAnswerOutcome outcome = answer_on_web(unit, id, wire::answer_yes);
    // Taken means the answer stands, not that it is stored; the message carries that difference.
    // The reply is held back because an answer must be recorded before the unit receives it.
    EXPECT_TRUE(outcome.taken) << outcome.message;
    EXPECT_NE(outcome.message.find("not recorded yet"), std::string::npos) << outcome.message;
    EXPECT_FALSE(receive_reply(unit, 0)) << "an answer the database refused was sent";

    {
        Database db = open_database(station.database_path);
        exec_sql(db, "DROP TRIGGER refuse_answers");
    }
    // The unit asks again: the answer given is recorded and sent, not asked again.
    send_raw(unit, station.port, question);
    auto reply = receive_reply(unit);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply_payload(*reply), int_payload(wire::answer_yes));
    stop_station(station);
    auto runs = records();
    // Still one run with one question: the repeated request was matched to the question already
    // asked, and the answer kept its original source.
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].questions.size(), 1u);
    EXPECT_EQ(runs[0].questions[0].answered_by, "web page (192.0.2.7)");
    EXPECT_EQ(runs[0].questions[0].answer, wire::answer_yes);
}

}  // namespace
}  // namespace station
