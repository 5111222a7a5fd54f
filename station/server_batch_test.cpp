// Requests that arrive together are taken into one transaction and answered
// after its one commit. The station is served in-process on loopback; the test
// holds the database's write lock from a connection of its own, so that the
// station reads one request, waits for the lock, and finds the others waiting
// in its socket when it gets the lock: they are one batch.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "database.h"
#include "records.h"
#include "server.h"
#include "test_store.h"
#include "test_support.h"

namespace station {
namespace {

using namespace station::testing;

// Bytes waiting in the receive queue of the UDP socket bound to
// 127.0.0.1:port, from /proc/net/udp; -1 when there is no such socket.
long datagrams_waiting(std::uint16_t port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string address;
        std::string remote;
        std::string state;
        std::string queues;  // tx_queue:rx_queue, hexadecimal
        fields >> slot >> address >> remote >> state >> queues;
        if (address == local && queues.size() > 9)
            return std::stol(queues.substr(9), nullptr, 16);
    }
    return -1;
}

struct GroupCommitFixture : ::testing::Test {
    InProcessStation station;
    std::vector<TestUnit> units = open_units(8);
    std::optional<Database> blocker;

    // SQL run on the database before the station opens it.
    void start(const std::string& sql = "", StationSettings settings = {}) {
        station.database_path = test_store(station.dir.path, "station");
        if (!sql.empty()) {
            Database db = open_database(station.database_path);
            exec_sql(db, sql);
        }
        settings.reply_port = units[0].reply_port;
        start_station(station, std::move(settings));
    }

    void TearDown() override {
        blocker.reset();
        stop_station(station);
    }

    // The first request (an end marker: the run it opens ends with it) is read
    // alone, and the station waits for the write lock the test holds; the
    // requests sent then wait in its socket.
    Bytes hold_the_station_at(TestUnit& unit, const std::string& text) {
        // A datagram it drops, read once the station serves (it takes the
        // lock itself before, to carry on the sessions it finds).
        send_raw(unit, station.port, Bytes{1, 2, 3});
        if (!wait_until([&] { return datagrams_waiting(station.port) == 0; }))
            ADD_FAILURE() << "the station did not start serving";
        blocker.emplace(open_database(station.database_path));
        // PostgreSQL: writes to these tables wait (reads do not), well within
        // the station's lock timeout.
        exec_sql(*blocker, store_is_postgresql()
                               ? "BEGIN; LOCK TABLE runs, messages, unit_sessions IN EXCLUSIVE MODE"
                               : "BEGIN IMMEDIATE");
        Bytes sent = send_request(unit, station.port, wire::post_message,
                                  message_payload(wire::message_end, text));
        if (!wait_until([&] { return datagrams_waiting(station.port) == 0; }))
            ADD_FAILURE() << "the station did not read the first request";
        // It reads what waits in its socket, then writes: the requests sent
        // next are read apart only once it waits for the lock.
        if (!wait_until([&] { return waits_for_the_lock(); }))
            ADD_FAILURE() << "the station did not wait for the lock the test holds";
        return sent;
    }

    // The station's write waits for the test's lock: on PostgreSQL a lock
    // not granted, on SQLite its thread asleep in the busy handler.
    bool waits_for_the_lock() {
        if (!store_is_postgresql())
            return station_thread_sleeps(station);
        Database observer = open_database(station.database_path);
        Statement waiting = prepare(observer, "SELECT count(*) FROM pg_locks WHERE NOT granted");
        return step(observer, waiting) && column_int(waiting, 0) > 0;
    }

    void let_the_station_go() {
        exec_sql(*blocker, "ROLLBACK");
        blocker.reset();
    }

    std::vector<RunRecord> records() {
        Database db = open_database(station.database_path);
        return load_runs(db, {});
    }

    // Every message text recorded, of every run.
    std::multiset<std::string> recorded_messages() {
        std::multiset<std::string> texts;
        for (const RunRecord& run : records()) {
            for (const MessageRecord& message : run.messages)
                texts.insert(run.unit + " " + message.text);
        }
        return texts;
    }

    std::string console() { return read_text_file(station.console_path); }
};

std::string text_of(std::size_t i) {
    return "unit " + std::to_string(i) + " reports";
}

TEST_F(GroupCommitFixture, RequestsArrivingTogetherAreAnsweredAfterOneCommit) {
    start();
    hold_the_station_at(units[0], text_of(0));
    for (std::size_t i = 1; i < units.size(); ++i)
        send_request(units[i], station.port, wire::post_message,
                     message_payload(wire::message_end, text_of(i)));
    for (TestUnit& unit : units)
        EXPECT_FALSE(receive_reply(unit, 0)) << unit.address << " was answered before any commit";
    let_the_station_go();
    for (std::size_t i = 0; i < units.size(); ++i) {
        auto reply = receive_reply(units[i]);
        ASSERT_TRUE(reply) << "unit " << i << " (" << units[i].address
                           << ") was not answered; the station's console:\n"
                           << console();
        EXPECT_EQ(reply_payload(*reply), int_payload(0));
    }
    stop_station(station);
    EXPECT_EQ(station.counters.requests, units.size());
    // One commit for the request read first, one for the seven that waited.
    EXPECT_EQ(station.counters.commits, 2u);
    EXPECT_EQ(station.counters.service_time.count, units.size());
    std::multiset<std::string> recorded = recorded_messages();
    for (std::size_t i = 0; i < units.size(); ++i)
        EXPECT_EQ(recorded.count(units[i].address + " " + text_of(i)), 1u) << i;
}

TEST_F(GroupCommitFixture, ARequestTheDatabaseRefusesStaysUnansweredAndTheOthersAreAnswered) {
    start(store_is_postgresql()
              ? "CREATE FUNCTION refuse_one() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                "IF NEW.text = 'REFUSED BY THE DATABASE' THEN "
                "RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; END $$; "
                "CREATE TRIGGER refuse_one BEFORE INSERT ON messages "
                "FOR EACH ROW EXECUTE FUNCTION refuse_one()"
              : "CREATE TRIGGER refuse_one BEFORE INSERT ON messages "
                "WHEN NEW.text = 'REFUSED BY THE DATABASE' "
                "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    hold_the_station_at(units[0], text_of(0));
    for (std::size_t i = 1; i < 4; ++i) {
        send_request(
            units[i], station.port, wire::post_message,
            message_payload(wire::message_end, i == 2 ? "REFUSED BY THE DATABASE" : text_of(i)));
    }
    let_the_station_go();
    for (std::size_t i : {0, 1, 3})
        ASSERT_TRUE(receive_reply(units[i])) << "unit " << i << " was not answered";
    stop_station(station);
    EXPECT_FALSE(receive_reply(units[2], 0)) << "the refused request was answered";
    EXPECT_EQ(station.counters.unanswered, 1u);
    EXPECT_EQ(station.counters.replies, 3u);
    EXPECT_EQ(station.counters.commits, 2u) << "the refused request cost its batch its commit";
    std::multiset<std::string> recorded = recorded_messages();
    for (std::size_t i : {0, 1, 3})
        EXPECT_EQ(recorded.count(units[i].address + " " + text_of(i)), 1u) << i;
    EXPECT_EQ(records().size(), 3u) << "the refused request's run was kept";
    std::string text = console();
    const std::size_t alarm = text.find("DATABASE WRITES FAIL (");
    ASSERT_NE(alarm, std::string::npos) << text;
    EXPECT_NE(text.find("refused by the test", alarm), std::string::npos) << text;
    EXPECT_NE(text.find("database writes succeed again"), std::string::npos) << text;
}

TEST_F(GroupCommitFixture, ACommitThatFailsAnswersNoneOfItsBatchAndTheResendsAreAnswered) {
    // A deferred foreign key fails the COMMIT, not the statement.
    const std::string refusal =
        "CREATE TABLE commit_refusal (run_id BIGINT REFERENCES runs (id) "
        "DEFERRABLE INITIALLY DEFERRED); ";
    start(refusal +
          (store_is_postgresql()
               ? "CREATE FUNCTION refuse_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                 "IF NEW.text = 'FAILS THE COMMIT' THEN INSERT INTO commit_refusal VALUES (-1); "
                 "END IF; RETURN NEW; END $$; "
                 "CREATE TRIGGER refuse_commit AFTER INSERT ON messages "
                 "FOR EACH ROW EXECUTE FUNCTION refuse_commit()"
               : "CREATE TRIGGER refuse_commit AFTER INSERT ON messages "
                 "WHEN NEW.text = 'FAILS THE COMMIT' "
                 "BEGIN INSERT INTO commit_refusal VALUES (-1); END"));
    hold_the_station_at(units[0], text_of(0));
    std::vector<Bytes> sent(4);
    for (std::size_t i = 1; i < 4; ++i) {
        sent[i] = send_request(
            units[i], station.port, wire::post_message,
            message_payload(wire::message_end, i == 1 ? "FAILS THE COMMIT" : text_of(i)));
    }
    let_the_station_go();
    ASSERT_TRUE(receive_reply(units[0]));
    ASSERT_TRUE(wait_until([&] {
        return console().find("DATABASE WRITES FAIL") != std::string::npos;
    })) << console();
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_FALSE(receive_reply(units[i], 0)) << "unit " << i << " was answered";
    // The units send again what went unanswered; without the request that
    // fails the commit, the others are answered.
    for (std::size_t i : {2, 3})
        send_raw(units[i], station.port, sent[i]);
    for (std::size_t i : {2, 3})
        ASSERT_TRUE(receive_reply(units[i])) << "the resend of unit " << i << " was not answered";
    stop_station(station);
    EXPECT_FALSE(receive_reply(units[1], 0));
    for (std::size_t i : {2, 3})
        EXPECT_FALSE(receive_reply(units[i], 0)) << "unit " << i << " was answered twice";
    EXPECT_EQ(station.counters.unanswered, 3u);
    EXPECT_EQ(station.counters.requests, 3u);
    EXPECT_EQ(station.counters.repeats, 0u) << "a request of the failed batch was remembered";
    std::multiset<std::string> recorded = recorded_messages();
    EXPECT_EQ(recorded.count(units[1].address + " FAILS THE COMMIT"), 0u);
    for (std::size_t i : {0, 2, 3})
        EXPECT_EQ(recorded.count(units[i].address + " " + text_of(i)), 1u) << i;
    EXPECT_NE(console().find("database writes succeed again"), std::string::npos) << console();
}

TEST_F(GroupCommitFixture, ServiceTimesLeaveOutTheRepliesThatWaitedForTheOperator) {
    StationSettings settings;
    settings.answer_script.answers = {wire::answer_yes};
    start("", settings);
    // The script answers the first question; the operator the second.
    EXPECT_EQ(reply_payload(exchange(units[0], station.port, wire::message_box,
                                     text_payload("Are all LED's on?"))),
              int_payload(wire::answer_yes));
    send_request(units[1], station.port, wire::message_box, text_payload("Are all LED's on?"));
    ASSERT_TRUE(wait_until([&] {
        return console().find("[" + units[1].address + "] QUESTION") != std::string::npos;
    })) << console();
    exchange(units[2], station.port, wire::get_time);
    type_operator_line(station, "y");
    auto answer = receive_reply(units[1]);
    ASSERT_TRUE(answer);
    EXPECT_EQ(reply_payload(*answer), int_payload(wire::answer_yes));
    stop_station(station);
    EXPECT_EQ(station.counters.requests, 3u);
    EXPECT_EQ(station.counters.answered_after_question, 1u);
    EXPECT_EQ(station.counters.service_time.count, 2u)
        << "the scripted answer and the time are service times, the operator's answer is not";
}

}  // namespace
}  // namespace station
