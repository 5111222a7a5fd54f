// The station on a PostgreSQL server of the test's own: the server restarted
// or gone while units talk, a schema from a newer station, and stations racing
// for the same addresses.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "database.h"
#include "mac_pool.h"
#include "posix/process.h"
#include "postgres_server.h"
#include "records.h"
#include "test_frozen_schemas.h"
#include "test_support.h"
#include "testkit_programs.h"

namespace station {
namespace {

using namespace station::testing;

// The tests pass this range in lower case and read it back from the database in upper case. Its
// 256 addresses are far more than the twelve that the largest test here asks for, so a duplicate
// or a missing address is never a matter of the pool running out.
const std::string kPool = "02:00:00:00:a0:00-02:00:00:00:a0:ff";

// Sends request (as built, same xid) until the station answers it, as a unit
// does, for up to give_up_ms; nothing when it never did. A late reply to an
// earlier request (a resend answered after all) is passed over, by its xid.
std::optional<Bytes> send_until_answered(TestUnit& unit, std::uint16_t port, const Bytes& request,
                                         int give_up_ms = 30000) {
    // The header is used without a check, so request must be a well-formed datagram, such as
    // next_request builds.
    const std::uint16_t xid = wire::read_header(request.data(), request.size())->xid;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(give_up_ms);
    while (std::chrono::steady_clock::now() < end) {
        send_raw(unit, port, request);
        // Replies are drained until one carries the xid or a wait brings nothing; only then is the
        // request sent again. The time limit is looked at only between sends, so the call can run
        // somewhat past give_up_ms.
        while (auto reply = receive_reply(unit, 200)) {
            auto header = wire::read_header(reply->data(), reply->size());
            if (header && header->xid == xid)
                return reply;
        }
    }
    return std::nullopt;
}

// The next request of unit, built with its next xid but not sent.
Bytes next_request(TestUnit& unit, std::uint16_t command, const Bytes& payload) {
    // The xid is taken and then advanced, so two calls for one unit give two different requests. A
    // test that wants a resend must keep the returned bytes and send those again: the same xid is
    // what makes it a repeat.
    return wire::make_datagram(command, unit.next_xid++, payload);
}

// Each test starts the station itself through start(), so SetUp only prepares the server and the
// station's database path. Members are destroyed in reverse order, units first and server last,
// and TearDown has stopped the station before that.
struct PostgresStationFixture : ::testing::Test {
    std::unique_ptr<testkit::PostgresServer> server;
    InProcessStation station;
    // The station is told only the reply port of units[0], so all six must listen on that port;
    // the records tell them apart by address.
    std::vector<TestUnit> units = open_units(6);

    void SetUp() override {
        // A skip in SetUp leaves server null and the test body is not run, but TearDown still is,
        // so TearDown must not touch server.
        const std::string reason = testkit::postgres_unavailable_reason();
        if (!reason.empty())
            GTEST_SKIP() << "no PostgreSQL server here: " << reason;
        server = std::make_unique<testkit::PostgresServer>();
        // This must be set before start(), which hands the station over to start_station without
        // naming a database.
        station.database_path = server->uri();
    }

    void start() {
        StationSettings settings;
        settings.reply_port = units[0].reply_port;
        // The racing test counts the addresses given out under this name, and its second station
        // has to use another.
        settings.station_name = "line-1";
        start_station(station, settings, kPool);
    }

    void TearDown() override {
        // A skipped test never started the thread, and a test that reads the counters has stopped
        // the station already; neither may be stopped here again.
        if (station.thread.joinable())
            stop_station(station);
    }

    // Both files are read afresh on each call, so these can be polled inside wait_until while the
    // station is still writing.
    std::string console() { return read_text_file(station.console_path); }
    std::string log() { return read_text_file(station.log_path); }

    std::vector<RunRecord> records() {
        // A connection of its own sees only what the station has committed. The server must be up
        // when this is called.
        Database db = open_database(server->uri());
        return load_runs(db, {});
    }
};

// What one unit sent and what it was told.
struct UnitStory {
    // Only info messages whose reply came, in the order sent, so the list can be compared directly
    // with the recorded info messages. The title and the end message are left out.
    std::vector<std::string> answered_messages;
    // Stays empty when the address request was never answered, which the parse_mac check then
    // reports.
    std::string mac;
    // The first command that got no answer, or empty when all were answered.
    std::string failure;
};

// A unit's run: its banner, at least count messages and more while more
// holds, its address, its end; every request sent until answered.
UnitStory run_unit(TestUnit& unit, std::uint16_t port, int count, const std::atomic<bool>& more) {
    UnitStory story;
    // Sends one new request and waits for its reply. A failure is noted but does not end the run,
    // so the later requests are still made and only the first failure is kept.
    auto take = [&](std::uint16_t command, const Bytes& payload) {
        auto reply = send_until_answered(unit, port, next_request(unit, command, payload));
        if (!reply && story.failure.empty())
            story.failure = command_name(command) + " was never answered";
        return reply;
    };
    take(wire::discover_host, {});
    take(wire::post_message, message_payload(wire::message_title, "Automated Testing"));
    // With count 10, a unit goes on past step 9 for as long as more holds, and still reaches step
    // 9 if more turns false at step 3. Another thread has to clear more, or the loop never ends.
    for (int i = 0; i < count || more; ++i) {
        // The address and step number make each text unique, so a message lost, doubled or put
        // under the wrong unit shows up in the comparison.
        const std::string text = unit.address + " step " + std::to_string(i);
        if (take(wire::post_message, message_payload(wire::message_info, text)))
            story.answered_messages.push_back(text);
    }
    // Asked for after the loop, so in the restart test the address requests come only once the
    // main thread has stopped waiting for the reconnection.
    if (auto reply = take(wire::get_mac_address, {}))
        story.mac = reply_text(*reply);
    take(wire::post_message, message_payload(wire::message_end, "done"));
    return story;
}

TEST_F(PostgresStationFixture,
       AServerRestartedUnderLoadLosesNothingAnsweredAndGivesNoAddressTwice) {
    start();
    // Sized before the threads start: each thread writes only its own element, so no lock is
    // needed and nothing is moved under them.
    std::vector<UnitStory> stories(units.size());
    std::vector<std::thread> threads;
    // The units talk until the station has connected again, so that the
    // crash falls among their requests however fast they would be done.
    std::atomic<bool> talking{true};
    // The index is captured by value because the loop changes it while the threads already run.
    for (std::size_t i = 0; i < units.size(); ++i)
        threads.emplace_back(
            [&, i] { stories[i] = run_unit(units[i], station.port, 10, talking); });
    // Once the station has recorded something, the server crashes and
    // comes back (immediate: no checkpoint, recovery from its log).
    const bool step_seen =
        wait_until([&] { return console().find("step 5") != std::string::npos; });
    if (step_seen)
        server->restart(testkit::PostgresStop::immediate);
    // If step 5 was never seen there was no restart, and the short circuit saves the minute's
    // wait. The result is kept rather than asserted here: an ASSERT would return with the threads
    // unjoined, and destroying a joinable thread ends the whole program.
    const bool reconnected =
        step_seen &&
        wait_until([&] { return console().find("database reachable again") != std::string::npos; },
                   60000);
    // Must come before the joins, since the units keep talking while it is true.
    talking = false;
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(step_seen) << "no unit's step 5 reached the console:\n" << console();
    ASSERT_TRUE(reconnected) << "the station did not connect again within a minute:\n"
                             << console() << log();

    std::set<std::string> macs;
    std::map<std::string, std::vector<std::string>> recorded;
    // Messages are gathered by unit address over all runs. Only the info status is taken, to match
    // what run_unit keeps in answered_messages.
    for (const RunRecord& run : records())
        for (const MessageRecord& message : run.messages)
            if (message.status == wire::message_info)
                recorded[run.unit].push_back(message.text);
    for (std::size_t i = 0; i < units.size(); ++i) {
        const UnitStory& story = stories[i];
        EXPECT_EQ(story.failure, "") << units[i].address << "; console:\n" << console();
        // Comparing whole vectors checks text, order and number together: an answered message that
        // was lost fails, and so does a resend recorded twice. A unit with no records gets an
        // empty list from the map.
        EXPECT_EQ(recorded[units[i].address], story.answered_messages)
            << units[i].address << ": what was answered is not what was recorded, once each";
        EXPECT_TRUE(parse_mac(story.mac)) << units[i].address << " got \"" << story.mac << "\"";
        // The set's insert reports false for an address that is already in it, so the second unit
        // given the same address is the one named.
        EXPECT_TRUE(macs.insert(story.mac).second) << story.mac << " was given twice";
    }
    const std::string text = console();
    EXPECT_NE(text.find("DATABASE WRITES FAIL (database unreachable"), std::string::npos) << text;
    EXPECT_NE(text.find("database reachable again"), std::string::npos) << text;
    EXPECT_NE(log().find("database connection lost"), std::string::npos) << log();
    // Stopped here rather than in TearDown, so that the counters are read when the station's
    // thread no longer runs.
    stop_station(station);
    EXPECT_GE(station.counters.reconnects, 1u);
}

// Two requests are built once and kept as bytes, sent while the server is down and sent again
// after it returns. The same xid throughout lets the test tell a repeat that is recorded once from
// one recorded for each send.
TEST_F(PostgresStationFixture, WhileTheServerIsDownNothingIsAnsweredAndAfterwardsEverythingIsOnce) {
    start();
    TestUnit& unit = units[0];
    ASSERT_TRUE(
        send_until_answered(unit, station.port, next_request(unit, wire::discover_host, {})));
    ASSERT_TRUE(send_until_answered(
        unit, station.port,
        next_request(unit, wire::post_message,
                     message_payload(wire::message_title, "Automated Testing"))));
    // Another unit's banner, answered before the server goes: its repeats
    // show when the station has done with what came before them.
    TestUnit& other = units[1];
    // Kept as bytes because wait_until_caught_up sends it again during the outage. It was answered
    // before the server went, and the test counts on such a repeat being answered without the
    // database.
    const Bytes other_banner = next_request(other, wire::post_message,
                                            message_payload(wire::message_title, "Another unit"));
    ASSERT_TRUE(send_until_answered(other, station.port, other_banner));
    server->stop();
    // Each request sent three times, as a unit resends it.
    const Bytes message = next_request(
        unit, wire::post_message, message_payload(wire::message_info, "said while it was away"));
    const Bytes mac_request = next_request(unit, wire::get_mac_address, {});
    for (int send = 1; send <= 3; ++send) {
        send_raw(unit, station.port, message);
        // Once the other unit's repeat is answered, the station is past the message sent before
        // it. That is why the next check can look for a reply with no wait at all and still mean
        // something.
        ASSERT_TRUE(wait_until_caught_up(other, station.port, other_banner));
        EXPECT_FALSE(receive_reply(unit, 0))
            << "send " << send << ": a request was answered while its record could not be written";
        send_raw(unit, station.port, mac_request);
        ASSERT_TRUE(wait_until_caught_up(other, station.port, other_banner));
        EXPECT_FALSE(receive_reply(unit, 0))
            << "send " << send << ": an address was given while the pool could not be written";
    }
    ASSERT_TRUE(wait_until([&] {
        return console().find("DATABASE WRITES FAIL (database unreachable") != std::string::npos;
    })) << console();
    server->start();
    // At least the fourth send of the same bytes. Had any of the three sends during the outage
    // been kept for writing later as well, the count of recorded texts below would exceed one.
    ASSERT_TRUE(send_until_answered(unit, station.port, message)) << console();
    auto mac = send_until_answered(unit, station.port, mac_request);
    ASSERT_TRUE(mac) << console();
    // The same request again is the same address, not a second one.
    auto again = send_until_answered(unit, station.port, mac_request);
    ASSERT_TRUE(again);
    EXPECT_EQ(reply_text(*again), reply_text(*mac));
    // The other unit's banner made a run too, so the runs are filtered by address before they are
    // counted.
    std::vector<RunRecord> runs;
    for (RunRecord& run : records())
        if (run.unit == unit.address)
            runs.push_back(std::move(run));
    // The outage must not split the unit's run in two: the title sent before it and the message
    // answered after it belong together.
    ASSERT_EQ(runs.size(), 1u);
    int seen = 0;
    for (const MessageRecord& recorded : runs[0].messages)
        seen += recorded.text == "said while it was away" ? 1 : 0;
    EXPECT_EQ(seen, 1);
    // The address was requested three times in vain and at least twice with success, and the other
    // unit asked for none, so exactly one allocation may exist.
    Database db = open_database(server->uri());
    PoolSummary pool = pool_summary(db);
    ASSERT_EQ(pool.allocations.size(), 1u) << "the outage cost the pool an address";
    EXPECT_EQ(mac_text(pool.allocations[0].address), reply_text(*mac));
    EXPECT_NE(console().find("database reachable again"), std::string::npos) << console();
}

// The server paused for the scope's life, resumed on every way out (a test
// that fails while it hangs must not leave the station waiting on it).
struct PausedServer {
    // A reference only, so the server must outlive this object.
    testkit::PostgresServer& server;
    explicit PausedServer(testkit::PostgresServer& s) : server(s) { server.pause(); }
    ~PausedServer() { server.resume(); }
    // A copy would resume the server when it was destroyed, while the original still counted on it
    // being paused.
    PausedServer(const PausedServer&) = delete;
    PausedServer& operator=(const PausedServer&) = delete;
};

// A hung server answers nothing and its own timeouts cannot fire: the station
// must notice by its own clock, say so, and carry on once the server does.
TEST_F(PostgresStationFixture, AHungServerRaisesTheAlarmAndTheStationCarriesOnWhenItAnswers) {
    start();
    TestUnit& unit = units[0];
    // The discovery and the title are answered first, so the station has a working connection and
    // an open run when the server is paused.
    ASSERT_TRUE(
        send_until_answered(unit, station.port, next_request(unit, wire::discover_host, {})));
    ASSERT_TRUE(send_until_answered(
        unit, station.port,
        next_request(unit, wire::post_message,
                     message_payload(wire::message_title, "Automated Testing"))));
    const Bytes message = next_request(unit, wire::post_message,
                                       message_payload(wire::message_info, "said while it hung"));
    const Bytes mac_request = next_request(unit, wire::get_mac_address, {});
    {
        // The inner block decides when the server resumes: at its end, before the requests below
        // that need an answer. A failing ASSERT inside it also passes the destructor, so the
        // server runs again before TearDown stops the station.
        PausedServer hung(*server);
        send_raw(unit, station.port, message);
        // The station waits for its commit; only its own clock can end that.
        const bool noticed = wait_until(
            [&] { return log().find("no answer from the database for") != std::string::npos; },
            60000);
        ASSERT_TRUE(noticed) << "no word of the hung server; log:\n" << log();
        // The text is cut off after "for" because the length of the wait follows it.
        EXPECT_NE(console().find("DATABASE WRITES FAIL (database unreachable: no answer from the "
                                 "database for"),
                  std::string::npos)
            << console();
        // The unit's resend finds the station trying to connect again, to a
        // server that still answers nothing.
        send_raw(unit, station.port, message);
        ASSERT_TRUE(wait_until(
            [&] { return log().find("database connection lost") != std::string::npos; }, 60000))
            << log();
        // This covers both sends made during the pause, as neither may be answered before its
        // record is committed.
        EXPECT_FALSE(receive_reply(unit, 200)) << "a request was answered while the server hung";
    }
    // Twice the default limit, to leave room for an attempt to connect that began while the server
    // was still paused.
    ASSERT_TRUE(send_until_answered(unit, station.port, message, 60000)) << log();
    auto mac = send_until_answered(unit, station.port, mac_request, 60000);
    ASSERT_TRUE(mac) << log();
    auto again = send_until_answered(unit, station.port, mac_request);
    ASSERT_TRUE(again);
    EXPECT_EQ(reply_text(*again), reply_text(*mac));
    std::vector<RunRecord> runs = records();
    ASSERT_EQ(runs.size(), 1u);
    std::vector<std::string> recorded;
    for (const MessageRecord& m : runs[0].messages)
        recorded.push_back(m.text);
    // The message went out twice during the hang and at least once after it, yet may stand in the
    // run only once, behind the title.
    EXPECT_EQ(recorded, (std::vector<std::string>{"Automated Testing", "said while it hung"}))
        << "what was answered is not what was recorded, once each";
    Database db = open_database(server->uri());
    PoolSummary pool = pool_summary(db);
    ASSERT_EQ(pool.allocations.size(), 1u) << "the hang cost the pool an address";
    EXPECT_EQ(mac_text(pool.allocations[0].address), reply_text(*mac));
    EXPECT_NE(log().find("database connection made again"), std::string::npos) << log();
}

TEST_F(PostgresStationFixture, TwoStationsRacingForAddressesNeverShareOne) {
    // Two stations on one database, each with its units, all asking at once.
    InProcessStation second;
    // The same database as the fixture's station, but this station is local to the test: TearDown
    // does not know it, so the test must stop it itself.
    second.database_path = server->uri();
    std::vector<TestUnit> others = open_units(6);
    start();
    StationSettings settings;
    settings.reply_port = others[0].reply_port;
    settings.station_name = "line-2";
    // The pool must be the same as the first station's, because a station that asks for a range
    // other than the stored one is refused.
    start_station(second, settings, kPool);
    // One slot for each unit, written only by its own thread. The second station's units follow
    // the first's: with six each, others[0] writes slot 6 and others[5] slot 11.
    std::vector<std::string> given(units.size() + others.size());
    std::vector<std::thread> threads;
    auto ask_many = [&](TestUnit& unit, std::uint16_t port, std::size_t slot) {
        send_until_answered(unit, port, next_request(unit, wire::discover_host, {}));
        send_until_answered(
            unit, port,
            next_request(unit, wire::post_message,
                         message_payload(wire::message_title, "Automated Testing")));
        auto reply = send_until_answered(unit, port, next_request(unit, wire::get_mac_address, {}));
        // The placeholder does not parse as an address, so a unit left without one fails the check
        // below instead of being passed over.
        given[slot] = reply ? reply_text(*reply) : "(no reply)";
    };
    for (std::size_t i = 0; i < units.size(); ++i)
        threads.emplace_back([&, i] { ask_many(units[i], station.port, i); });
    for (std::size_t i = 0; i < others.size(); ++i)
        threads.emplace_back([&, i] { ask_many(others[i], second.port, units.size() + i); });
    for (std::thread& thread : threads)
        thread.join();
    stop_station(second);
    std::set<std::string> distinct;
    for (const std::string& mac : given) {
        EXPECT_TRUE(parse_mac(mac)) << mac;
        EXPECT_TRUE(distinct.insert(mac).second) << mac << " was given twice";
    }
    Database db = open_database(server->uri());
    PoolSummary pool = pool_summary(db);
    // Twelve answers must mean twelve allocations. A larger number would show that an attempt
    // which lost the race had still used up an address.
    EXPECT_EQ(pool.allocations.size(), given.size());
    EXPECT_EQ(pool.by_station["line-1"].offered, units.size());
    EXPECT_EQ(pool.by_station["line-2"].offered, others.size());
}

// Forces the collision that the racing test can only make likely: one connection holds the lowest
// address uncommitted while a second thread tries to take it.
TEST(PostgresStore, TwoConnectionsTakingTheLowestAddressConflictAndTheLoserGetsTheNext) {
    const std::string reason = testkit::postgres_unavailable_reason();
    if (!reason.empty())
        GTEST_SKIP() << "no PostgreSQL server here: " << reason;
    testkit::PostgresServer server;
    Database first = open_database(server.uri());
    Database second = open_database(server.uri());
    std::string error;
    ASSERT_EQ(set_pool_range(first, *parse_mac_range(kPool, error)).outcome,
              PoolChangeOutcome::changed);
    // The transaction stays open until the commit further down, so the address taken in it is not
    // yet visible to others but already blocks them.
    Transaction holding(first);
    auto taken = allocate_mac(first, "198.18.0.2", std::nullopt, "t0", "line-1");
    ASSERT_TRUE(taken);
    std::atomic<bool> conflicted{false};
    std::optional<MacAddress> next;
    // The conflict comes out of allocate_mac as an exception and the racer calls it again itself.
    // The plain variable next may be read only after the join.
    std::thread racer([&] {
        try {
            allocate_mac(second, "198.18.0.3", std::nullopt, "t0", "line-2");
        } catch (const WriteConflict&) {
            conflicted = true;
        }
        next = allocate_mac(second, "198.18.0.3", std::nullopt, "t1", "line-2");
    });
    // The racer waits on the address the first holds until it commits.
    Database watcher = open_store(server.uri(), false);
    // Rows of pg_locks that are not granted are requests still waiting. A third connection looks
    // for them, as the first is inside its transaction and the second belongs to the racer. The
    // server is the test's own, so no outside lock can be counted.
    ASSERT_TRUE(wait_until([&] {
        Statement waiting = prepare(watcher, "SELECT count(*) FROM pg_locks WHERE NOT granted");
        return step(watcher, waiting) && column_int(waiting, 0) > 0;
    })) << "the second connection never waited on the first";
    // The commit must come before the join: the racer is blocked until then, and joining first
    // would wait forever.
    holding.commit();
    racer.join();
    EXPECT_TRUE(conflicted) << "the second connection took the same lowest address unopposed";
    ASSERT_TRUE(next);
    // If the first took 02:00:00:00:a0:00, the loser must get 02:00:00:00:a0:01: no address is
    // shared and none is skipped.
    EXPECT_EQ(*next, *taken + 1);
}

TEST(PostgresStore, ASchemaFromANewerStationIsRefusedAndNothingIsWritten) {
    const std::string reason = testkit::postgres_unavailable_reason();
    if (!reason.empty())
        GTEST_SKIP() << "no PostgreSQL server here: " << reason;
    testkit::PostgresServer server;
    {
        // The tables are made as usual and only the stored version number is then raised by one,
        // which is enough to pass for a newer station's database.
        Database db = open_database(server.uri());
        exec_sql(db, "UPDATE settings SET value = '" + std::to_string(kSchemaVersion + 1) +
                         "' WHERE key = 'schema_version'");
    }
    auto tables = [&] {
        // open_store connects without making or upgrading tables, so looking does not change what
        // is being looked at. The names come back as one sorted, comma-joined text that can be
        // compared directly.
        Database db = open_store(server.uri(), false);
        Statement rows = prepare(db,
                                 "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM "
                                 "information_schema.tables WHERE table_schema = 'public'");
        // An aggregate without GROUP BY yields exactly one row, so the result of step needs no
        // check.
        step(db, rows);
        return column_text(rows, 0);
    };
    const std::string before = tables();
    std::string output;
    int status = run_process(programs::diaghost,
                             {"--db", server.uri(), "--bind", "127.0.0.1", "--port", "0",
                              "--mac-pool", kPool, "--colour", "never"},
                             output);
    // In these tests status 1 goes with a database the program cannot use, and status 2 with a
    // pool or station name that clashes with another.
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("newer than this diaghost knows"), std::string::npos) << output;
    EXPECT_EQ(tables(), before);
    Database db = open_store(server.uri(), false);
    EXPECT_EQ(schema_version(db), kSchemaVersion + 1);
    // The pool was given on the command line, so its absence shows that the version is checked
    // before any setting is stored.
    EXPECT_FALSE(read_setting(db, "mac_pool")) << "the pool was set in a schema it does not know";
}

// A version 4 database is brought to version 5 in place: its questions kept,
// and a question can then wait without an answer (and get one later).
TEST(PostgresStore, AVersion4DatabaseKeepsItsQuestionsAndTakesOnesNotYetAnswered) {
    const std::string reason = testkit::postgres_unavailable_reason();
    if (!reason.empty())
        GTEST_SKIP() << "no PostgreSQL server here: " << reason;
    testkit::PostgresServer server;
    {
        // open_database would make the current tables at once, so the older schema is laid down by
        // hand over a bare connection.
        Database db = open_store(server.uri(), false);
        exec_sql(db, kPostgresVersion4Schema);
        // The question refers to run 1, the number the first row of a new runs table gets. The
        // doubled quote is SQL's way to write one apostrophe, and the stored answer 6 is expected
        // back as answer_yes.
        exec_sql(db,
                 "INSERT INTO settings (key, value) VALUES ('schema_version', '4');"
                 "INSERT INTO runs (unit, started_at, station) VALUES ('198.18.0.2', 't0', "
                 "'line-1');"
                 "INSERT INTO questions (run_id, asked_at, answered_at, text, answer, "
                 "answered_by, wait_ms) VALUES (1, 't1', 't2', 'Are all LED''s on?', 6, "
                 "'operator', 900)");
    }
    // The upgrade happens inside this call; the version is read right after it.
    Database db = open_database(server.uri());
    EXPECT_EQ(schema_version(db), 5);
    // The new run asks a question and is abandoned without an answer. The reason given to
    // abandon_run is what unanswered_reason must quote below.
    std::int64_t run = begin_run(db, "198.18.0.3", std::nullopt, "t3", "line-1");
    ask_question(db, run, 2, "t4", "Are all LED's on?");
    abandon_run(db, run, "t5", "station stopped before the run ended");
    std::vector<RunRecord> runs = load_runs(db, {});
    ASSERT_EQ(runs.size(), 2u);
    ASSERT_EQ(runs[0].questions.size(), 1u);
    EXPECT_EQ(runs[0].questions[0].answer, wire::answer_yes);
    EXPECT_EQ(runs[0].questions[0].wait_ms, 900);
    ASSERT_EQ(runs[1].questions.size(), 1u);
    EXPECT_EQ(runs[1].questions[0].asked_at, "t4");
    // A question without an answer loads as an empty optional, not as some number that could be
    // taken for a reply.
    EXPECT_FALSE(runs[1].questions[0].answer);
    EXPECT_EQ(unanswered_reason(runs[1]),
              "the run ended first: station stopped before the run ended");
    // Opened again, the upgraded tables are left as they are.
    db = open_database(server.uri());
    EXPECT_EQ(schema_version(db), 5);
    EXPECT_EQ(load_runs(db, {}).size(), 2u);
}

TEST(PostgresStore, AStationStartedWithAnotherRangeThanTheSharedPoolsIsRefused) {
    const std::string reason = testkit::postgres_unavailable_reason();
    if (!reason.empty())
        GTEST_SKIP() << "no PostgreSQL server here: " << reason;
    testkit::PostgresServer server;
    std::string output;
    // The pool command stores the range and exits without serving, so no station is running when
    // the next one is refused.
    ASSERT_EQ(run_process(programs::diaghost, {"pool", "--db", server.uri(), "--mac-pool", kPool},
                          output),
              0)
        << output;
    // As large as the stored range, so the two differ only in their bounds.
    const std::string other = "02:00:00:00:b0:00-02:00:00:00:b0:ff";
    EXPECT_EQ(run_process(programs::diaghost,
                          {"--db", server.uri(), "--bind", "127.0.0.1", "--port", "0", "--station",
                           "line-3", "--mac-pool", other, "--colour", "never"},
                          output),
              2)
        << output;
    EXPECT_NE(output.find("02:00:00:00:B0:00-02:00:00:00:B0:FF differs from the pool kept in the "
                          "database (02:00:00:00:A0:00-02:00:00:00:A0:FF)"),
              std::string::npos)
        << output;
    Database db = open_store(server.uri(), false);
    // The refused start must leave the stored range as it was.
    EXPECT_EQ(read_setting(db, "mac_pool"), std::string("02:00:00:00:A0:00-02:00:00:00:A0:FF"));
    // Stations may name the database in their environment instead.
    setenv("DIAGHOST_DB", server.uri().c_str(), 1);
    const int status = run_process(programs::diaghost, {"pool"}, output);
    // Removed before the checks, so that programs started by later tests do not inherit it.
    unsetenv("DIAGHOST_DB");
    EXPECT_EQ(status, 0) << output;
    // From A0:00 to A0:FF, both ends included: 255 - 0 + 1 = 256.
    EXPECT_NE(output.find("pool 02:00:00:00:A0:00-02:00:00:00:A0:FF: 256 addresses"),
              std::string::npos)
        << output;
}

TEST(PostgresStore, ReadingADatabaseWithoutTheStationsTablesSaysSoAndMakesNone) {
    const std::string reason = testkit::postgres_unavailable_reason();
    if (!reason.empty())
        GTEST_SKIP() << "no PostgreSQL server here: " << reason;
    testkit::PostgresServer server;
    // Both commands run against the same empty server, so tables made by the first would also show
    // in the second's output.
    for (const char* command : {"pool", "report"}) {
        std::string output;
        EXPECT_EQ(run_process(programs::diaghost, {command, "--db", server.uri()}, output), 1)
            << output;
        EXPECT_NE(output.find("holds no station tables yet"), std::string::npos)
            << command << ": " << output;
    }
    Database db = open_store(server.uri(), false);
    // A database without the station's tables reads as version 0.
    EXPECT_EQ(schema_version(db), 0) << "reading made the tables";
}

TEST(PostgresStore, ASecondStationUnderANameAlreadyServingIsRefused) {
    const std::string reason = testkit::postgres_unavailable_reason();
    if (!reason.empty())
        GTEST_SKIP() << "no PostgreSQL server here: " << reason;
    testkit::PostgresServer server;
    TempDir dir;
    // The stations differ in name alone. Port 0 lets the system pick a free port for each, so a
    // refusal cannot come from a port clash.
    auto args = [&](const std::string& name) {
        return std::vector<std::string>{"--db",      server.uri(), "--bind",     "127.0.0.1",
                                        "--port",    "0",          "--colour",   "never",
                                        "--station", name,         "--mac-pool", kPool};
    };
    ChildProcess first = start_process(programs::diaghost, args("line-1"), dir.path);
    // The first must be serving before the second starts, otherwise either of them could win the
    // name.
    ASSERT_TRUE(wait_for_stderr(first, "listening on")) << read_text_file(first.stderr_path);
    std::string output;
    EXPECT_EQ(run_process(programs::diaghost, args("line-1"), output), 2) << output;
    EXPECT_NE(output.find("another station named line-1 is serving on"), std::string::npos)
        << output;
    // Another name serves beside it.
    ChildProcess second = start_process(programs::diaghost, args("line-2"), dir.path);
    EXPECT_TRUE(wait_for_stderr(second, "listening on")) << read_text_file(second.stderr_path);
    // Each child is waited for, so both have ended before the server and the directory they use
    // are removed.
    for (ChildProcess* child : {&first, &second}) {
        kill(child->pid, SIGTERM);
        wait_process(*child);
    }
}

// A station of the real program, ended (if still running) when the test is.
struct NamedStation {
    ChildProcess process;
    std::uint16_t port = 0;
    NamedStation() = default;
    // A copy would end the same process a second time.
    NamedStation(const NamedStation&) = delete;
    NamedStation& operator=(const NamedStation&) = delete;
    ~NamedStation() { os::end_process(process, SIGKILL); }
};

// Starts station under name on server, its replies to unit.
void start_named_station(NamedStation& station, const testkit::PostgresServer& server,
                         const TempDir& dir, const std::string& name, const TestUnit& unit) {
    // Chosen here instead of passing port 0, because the test has to know where to send its
    // requests.
    station.port = free_udp_port();
    station.process = start_process(
        programs::diaghost,
        {"--db", server.uri(), "--bind", "127.0.0.1", "--port", std::to_string(station.port),
         "--reply-port", std::to_string(unit.reply_port), "--colour", "never", "--station", name,
         "--mac-pool", kPool},
        dir.path);
}

bool has_text(const std::string& path, const std::string& text) {
    return read_text_file(path).find(text) != std::string::npos;
}

TEST(PostgresStore, AStationThatReconnectedStillHoldsItsName) {
    const std::string reason = testkit::postgres_unavailable_reason();
    if (!reason.empty())
        GTEST_SKIP() << "no PostgreSQL server here: " << reason;
    testkit::PostgresServer server;
    TempDir dir;
    std::vector<TestUnit> units = open_units(2);
    NamedStation first;
    start_named_station(first, server, dir, "dup", units[0]);
    const std::string& log = first.process.stderr_path;
    ASSERT_TRUE(wait_for_stderr(first.process, "listening on")) << read_text_file(log);
    // The claim on a name goes with the database connection, so the crash drops it and the station
    // has to claim it again when it reconnects.
    server.restart(testkit::PostgresStop::immediate);
    // The station finds the connection lost on the unit's request and
    // answers once it has connected again.
    ASSERT_TRUE(
        send_until_answered(units[0], first.port, next_request(units[0], wire::discover_host, {})))
        << read_text_file(log);
    ASSERT_TRUE(wait_for_stderr(first.process, "database connection made again"))
        << read_text_file(log);

    NamedStation second;
    start_named_station(second, server, dir, "dup", units[1]);
    const std::string& second_log = second.process.stderr_path;
    // Waits for either outcome, so a second station that is wrongly let in fails the test at once
    // rather than after the time limit.
    const bool decided = wait_until(
        [&] {
            return has_text(second_log, "listening on") ||
                   has_text(second_log, "another station named dup");
        },
        30000);
    // Refused, it ends by itself (its words come just before its exit).
    const bool served = !decided || has_text(second_log, "listening on");
    // A station that serves, or has not decided, would not exit by itself and waiting for it could
    // hang the test, so it is killed. It then has not exited normally, and the WIFEXITED check
    // below fails as it should.
    const int status =
        served ? os::end_process(second.process, SIGKILL) : wait_process(second.process);
    EXPECT_TRUE(decided) << read_text_file(second_log);
    EXPECT_FALSE(has_text(second_log, "listening on"))
        << "a second station served under the name after the first reconnected:\n"
        << read_text_file(second_log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "status " << status << ":\n"
                                                               << read_text_file(second_log);
    // The first carries on.
    EXPECT_TRUE(send_until_answered(
        units[0], first.port,
        next_request(units[0], wire::post_message,
                     message_payload(wire::message_title, "Automated Testing"))))
        << read_text_file(log);
    os::end_process(first.process, SIGTERM);
}

TEST(PostgresStore, AStationWhoseNameWasTakenWhileTheServerWasAwayStopsAndAnswersNothing) {
    const std::string reason = testkit::postgres_unavailable_reason();
    if (!reason.empty())
        GTEST_SKIP() << "no PostgreSQL server here: " << reason;
    testkit::PostgresServer server;
    TempDir dir;
    std::vector<TestUnit> units = open_units(1);
    TestUnit& unit = units[0];
    NamedStation station;
    start_named_station(station, server, dir, "dup", unit);
    const std::string& log = station.process.stderr_path;
    ASSERT_TRUE(wait_for_stderr(station.process, "listening on")) << read_text_file(log);
    ASSERT_TRUE(
        send_until_answered(unit, station.port, next_request(unit, wire::discover_host, {})));

    server.stop(testkit::PostgresStop::fast);
    const Bytes request =
        next_request(unit, wire::post_message, message_payload(wire::message_title, "Title"));
    // An idle station does not notice that the server has gone; this request makes it try a write.
    // Waiting for the failure in its log proves that the connection was lost before the name is
    // taken.
    send_raw(unit, station.port, request);
    ASSERT_TRUE(wait_for_stderr(station.process, "failed: database unreachable"))
        << read_text_file(log);
    // Another takes the name while this station is away.
    server.start();
    // The claim lasts as long as this connection, so other must stay open until the end of the
    // test.
    Database other = open_store(server.uri(), false);
    ASSERT_TRUE(claim_station_name(other, "dup"));

    // The unit's resends make the station try again until it stops.
    const std::string taken = "station name dup was taken by another station";
    // The condition also acts: each round resends the request, since the station tries to connect
    // again only when a unit asks. It ends on the wrong outcome too, so the two checks that follow
    // can tell "nothing happened" from "it reconnected".
    const bool stopped = wait_until(
        [&] {
            send_raw(unit, station.port, request);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return has_text(log, taken) || has_text(log, "database connection made again");
        },
        60000);
    ASSERT_TRUE(stopped) << read_text_file(log);
    ASSERT_TRUE(has_text(log, taken)) << read_text_file(log);
    // Its last words come just before its exit.
    const int status = wait_process(station.process);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "status " << status << ":\n"
                                                               << read_text_file(log);
    EXPECT_TRUE(has_text(station.process.stdout_path, taken))
        << "console:\n"
        << read_text_file(station.process.stdout_path);
    EXPECT_TRUE(has_text(log, "give each station its own --station NAME")) << read_text_file(log);
    EXPECT_FALSE(has_text(log, "database connection made again")) << read_text_file(log);
    const std::uint16_t xid = wire::read_header(request.data(), request.size())->xid;
    // The process has ended, so this only drains replies already received. A late reply to the
    // discovery is passed over by its xid; one to the title would mean the station had answered
    // after losing its name.
    while (auto reply = receive_reply(unit, 200)) {
        auto header = wire::read_header(reply->data(), reply->size());
        EXPECT_FALSE(header && header->xid == xid)
            << "the station answered under a name it no longer held";
    }
}

// The server goes while the station, serving already, reads back its units'
// sessions (held up by a lock the test keeps on them): the station waits for
// the server like any other write, never ends, and answers once it is back.
TEST(PostgresStore, AServerLostWhileTheStationReadsItsSessionsAtStartIsWaitedFor) {
    const std::string reason = testkit::postgres_unavailable_reason();
    if (!reason.empty())
        GTEST_SKIP() << "no PostgreSQL server here: " << reason;
    testkit::PostgresServer server;
    TempDir dir;
    std::vector<TestUnit> units = open_units(1);
    TestUnit& unit = units[0];
    {
        // The tables must exist before the station starts, because the lock below needs a table to
        // hold.
        Database made = open_store(server.uri(), false);
        apply_schema(made);
    }
    Database holder = open_store(server.uri(), false);
    // A table lock lasts only as long as its transaction, so the transaction is left open on
    // purpose.
    exec_sql(holder, "BEGIN");
    // This mode still lets plain reads through. The station waits because its statement on the
    // table asks for a stronger lock than a plain SELECT does.
    exec_sql(holder, "LOCK TABLE unit_sessions IN EXCLUSIVE MODE");
    NamedStation station;
    start_named_station(station, server, dir, "sessions-at-start", unit);
    const std::string& log = station.process.stderr_path;
    Database watcher = open_store(server.uri(), false);
    // The query text also contains the table's name, but the watcher is running and not waiting
    // for a lock, so it does not count itself.
    auto sessions_read_waits = [&] {
        Statement waiting = prepare(watcher,
                                    "SELECT count(*) FROM pg_stat_activity WHERE "
                                    "wait_event_type = 'Lock' AND query LIKE '%unit_sessions%'");
        return step(watcher, waiting) && column_int(waiting, 0) > 0;
    };
    ASSERT_TRUE(wait_until(sessions_read_waits, 30000))
        << "premise not met: the station's read of its sessions never waited for the lock:\n"
        << read_text_file(log);
    // Checked while the lock is still held: the station must already be serving before it has its
    // sessions.
    ASSERT_TRUE(has_text(log, "listening on")) << read_text_file(log);
    // The crash ends the holder's transaction as well, so its lock is gone when the server returns
    // and the station's next read is not held up. The holder's connection is not used again.
    server.restart(testkit::PostgresStop::immediate);

    ASSERT_TRUE(
        send_until_answered(unit, station.port, next_request(unit, wire::discover_host, {})))
        << "never answered after the server came back:\n"
        << read_text_file(log);
    EXPECT_TRUE(send_until_answered(
        unit, station.port,
        next_request(unit, wire::post_message,
                     message_payload(wire::message_title, "Automated Testing"))))
        << read_text_file(log);
    EXPECT_TRUE(has_text(log, "database connection made again")) << read_text_file(log);
    os::end_process(station.process, SIGTERM);
}

}  // namespace
}  // namespace station
