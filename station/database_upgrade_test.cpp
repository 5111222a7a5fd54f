// Station databases written by earlier releases (every earlier schema of each
// store, its text written out here) opened by this one: brought up to date in
// place, every row kept, the tables then exactly those of a new database, and
// readable by the report, the pool, the check and the backup.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "database.h"
#include "database_check.h"
#include "mac_pool.h"
#include "records.h"
#include "report.h"
#include "test_frozen_schemas.h"
#include "test_store.h"
#include "test_support.h"

namespace station {
namespace {

using testing::kPostgresVersion4Schema;
using testing::kVersion0Schema;
using testing::kVersion2Changes;
using testing::kVersion3Changes;
using testing::kVersion4Changes;
using testing::TempDir;

// Rows in every table, as that release writes them: a finished run with an
// address programmed, a failed one with its discrepancy, a run still open
// with its unit's session, and an address still offered.
const char* const kVersion2Rows = R"sql(
INSERT INTO settings (key, value) VALUES ('mac_pool', '02:00:5E:00:53:01-02:00:5E:00:53:10');
INSERT INTO runs (unit, banner, mac_address, started_at, ended_at, verdict, end_reason, kind,
                  verdict_reason)
    VALUES ('198.18.0.2', 'Banner', '02:00:5E:00:53:01', '2026-01-01T10:00:00.000Z',
            '2026-01-01T10:01:00.000Z', 'PASS', 'end marker', 'factory sequence',
            'every step of the factory sequence seen');
INSERT INTO runs (unit, banner, mac_address, started_at, ended_at, verdict, end_reason, kind,
                  verdict_reason)
    VALUES ('198.18.0.3', 'Banner', '02:00:5E:00:53:02', '2026-01-01T10:02:00.000Z',
            '2026-01-01T10:03:00.000Z', 'FAIL', 'end marker', 'factory sequence',
            'discrepancy: the unit reported programming 02:00:5E:00:53:09');
INSERT INTO runs (unit, banner, started_at) VALUES ('198.18.0.4', NULL, '2026-01-01T10:04:00.000Z');
INSERT INTO messages (run_id, at, status, text) VALUES
    (1, '2026-01-01T10:00:00.000Z', 1, 'Banner'),
    (1, '2026-01-01T10:00:30.000Z', 0, 'MAC ADDRESS OK'),
    (1, '2026-01-01T10:01:00.000Z', 2, '---------- End ----------'),
    (2, '2026-01-01T10:02:30.000Z', 4, 'UNABLE TO PROGRAM MAC ADDRESS'),
    (3, '2026-01-01T10:04:00.000Z', 0, 'LED''s OK');
INSERT INTO questions (run_id, asked_at, answered_at, text, answer, answered_by, wait_ms)
    VALUES (1, '2026-01-01T10:00:10.000Z', '2026-01-01T10:00:12.000Z', 'Are all LED''s on?', 6,
            'operator', 2000);
INSERT INTO run_discrepancies (run_id, at, text)
    VALUES (2, '2026-01-01T10:02:40.000Z', 'the unit reported programming 02:00:5E:00:53:09');
INSERT INTO mac_addresses (address, state, unit, run_id, offered_at, updated_at) VALUES
    (2200600335105, 'programmed', '198.18.0.2', 1, '2026-01-01T10:00:20.000Z',
     '2026-01-01T10:00:30.000Z'),
    (2200600335106, 'failed', '198.18.0.3', 2, '2026-01-01T10:02:20.000Z',
     '2026-01-01T10:02:30.000Z'),
    (2200600335107, 'offered', '198.18.0.4', 3, '2026-01-01T10:04:10.000Z',
     '2026-01-01T10:04:10.000Z');
INSERT INTO unit_sessions (station_address, unit, run_id, run_first_xid, xids_seen,
                           commands_seen, replays, last_heard_at)
    VALUES ('198.18.0.1', '198.18.0.4', 3, 1, '0-4', 31, X'0102', '2026-01-01T10:04:10.000Z');
)sql";

const std::vector<std::string> kVersion2Tables = {
    "settings",  "mac_addresses",     "runs",         "messages",
    "questions", "run_discrepancies", "unit_sessions"};

// Makes a database at path as the release before leaves it, rows included.
void make_version2_database(const std::string& path) {
    Database db = open_connection(path, true);
    Transaction transaction(db);
    exec_sql(db, kVersion0Schema);
    exec_sql(db, kVersion2Changes);
    exec_sql(db, kVersion2Rows);
    transaction.commit();
}

std::vector<std::string> columns_of(Database& db, const std::string& table) {
    Statement info = prepare(db, "SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    bind_text(info, 1, table);
    std::vector<std::string> names;
    while (step(db, info))
        names.push_back(column_text(info, 0));
    return names;
}

// Every row of table, in rowid order, with the named columns (NULL shown so).
std::vector<std::vector<std::string>> rows_of(Database& db, const std::string& table,
                                              const std::vector<std::string>& columns,
                                              const std::string& order = "rowid") {
    std::string list;
    for (const std::string& column : columns)
        list += (list.empty() ? "" : ", ") + column;
    Statement rows = prepare(db, "SELECT " + list + " FROM " + table + " ORDER BY " + order);
    std::vector<std::vector<std::string>> all;
    while (step(db, rows)) {
        std::vector<std::string> row;
        row.reserve(columns.size());
        for (int column = 0; column < static_cast<int>(columns.size()); ++column)
            row.push_back(column_is_null(rows, column) ? "NULL" : column_text(rows, column));
        all.push_back(std::move(row));
    }
    return all;
}

struct Snapshot {
    std::map<std::string, std::vector<std::string>> columns;
    std::map<std::string, std::vector<std::vector<std::string>>> rows;
};

Snapshot snapshot_of(Database& db) {
    Snapshot snapshot;
    for (const std::string& table : kVersion2Tables) {
        snapshot.columns[table] = columns_of(db, table);
        snapshot.rows[table] = rows_of(db, table, snapshot.columns[table]);
    }
    return snapshot;
}

TEST(DatabaseUpgrade, AVersion2DatabaseIsBroughtUpToDateKeepingEveryRow) {
    TempDir dir;
    const std::string path = dir.path + "/station.db";
    make_version2_database(path);
    Snapshot before;
    {
        Database old = open_database_read_only(path);
        ASSERT_EQ(schema_version(old), 2);
        before = snapshot_of(old);
        ASSERT_EQ(before.rows["runs"].size(), 3u);
        ASSERT_EQ(before.rows["mac_addresses"].size(), 3u);
    }

    {
        Database db = open_database(path, false);
        EXPECT_EQ(schema_version(db), kSchemaVersion);
        EXPECT_EQ(kSchemaVersion, 5);
        for (const std::string& table : kVersion2Tables) {
            EXPECT_EQ(rows_of(db, table, before.columns[table]), before.rows[table])
                << table << " changed in the upgrade";
        }
        const std::map<std::string, std::vector<std::string>> added = {
            {"runs", {"station"}},
            {"mac_addresses", {"offered_by", "settled_by"}},
            {"questions", {"xid"}}};
        for (const auto& [table, columns] : added) {
            std::vector<std::string> now = columns_of(db, table);
            std::vector<std::string> expected = before.columns[table];
            expected.insert(expected.end(), columns.begin(), columns.end());
            EXPECT_EQ(now, expected) << table;
            // No name (nor xid) is invented for the rows written before.
            for (const auto& row : rows_of(db, table, columns))
                for (const std::string& value : row)
                    EXPECT_EQ(value, "NULL") << table;
        }
        // Sessions are kept by station name first; those written before
        // belong to none yet ('', taken by the next station to serve).
        std::vector<std::string> sessions = before.columns["unit_sessions"];
        sessions.insert(sessions.begin(), "station");
        EXPECT_EQ(columns_of(db, "unit_sessions"), sessions);
        for (const auto& row : rows_of(db, "unit_sessions", {"station"}))
            EXPECT_EQ(row, std::vector<std::string>{""});
        for (const std::string& table : kVersion2Tables) {
            if (added.count(table) == 0 && table != "unit_sessions") {
                EXPECT_EQ(columns_of(db, table), before.columns[table]) << table;
            }
        }
    }

    // What report, pool, check and backup read.
    Database db = open_database_read_only(path);
    std::vector<RunRecord> runs = load_runs(db, {});
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].verdict, std::string("PASS"));
    EXPECT_EQ(runs[0].kind, std::string("factory sequence"));
    EXPECT_EQ(runs[0].messages.size(), 3u);
    ASSERT_EQ(runs[0].questions.size(), 1u);
    EXPECT_EQ(runs[0].questions[0].answered_by, "operator");
    ASSERT_EQ(runs[1].discrepancies.size(), 1u);
    EXPECT_FALSE(runs[2].verdict);
    for (const RunRecord& run : runs)
        EXPECT_FALSE(run.station) << "run " << run.id;
    EXPECT_NE(run_details(runs[0]).find("  station:     -\n"), std::string::npos)
        << run_details(runs[0]);
    EXPECT_TRUE(nlohmann::json::parse(runs_json(runs))[0]["station"].is_null());
    RunFilter of_a_station;
    of_a_station.station = "line-1";
    EXPECT_TRUE(load_runs(db, of_a_station).empty());

    PoolSummary pool = pool_summary(db);
    ASSERT_EQ(pool.allocations.size(), 3u);
    EXPECT_EQ(pool.programmed, 1u);
    EXPECT_EQ(pool.failed, 1u);
    EXPECT_EQ(pool.offered, 1u);
    EXPECT_EQ(pool.free, 13u);
    for (const MacAllocation& allocation : pool.allocations) {
        EXPECT_FALSE(allocation.offered_by) << mac_text(allocation.address);
        EXPECT_FALSE(allocation.settled_by) << mac_text(allocation.address);
    }
    ASSERT_EQ(pool.by_station.size(), 1u);
    EXPECT_EQ(pool.by_station.begin()->first, std::nullopt);
    EXPECT_EQ(pool.by_station.begin()->second.offered, 3u);

    EXPECT_TRUE(check_database(db, CheckDepth::full, 10).ok);
    BackupSummary copy = backup_database(path, dir.path + "/copy.db");
    EXPECT_TRUE(copy.copy_check.ok);
    std::map<std::string, std::int64_t> copied;
    for (const TableRows& table : copy.tables)
        copied[table.table] = table.rows.value_or(-1);
    EXPECT_EQ(copied["runs"], 3);
    EXPECT_EQ(copied["messages"], 5);
    EXPECT_EQ(copied["mac_addresses"], 3);
    EXPECT_EQ(copied["unit_sessions"], 1);
}

// Version 5 records a question when it is asked: a version 4 database keeps
// every row (its questions were all answered and have no xid), and then takes
// a question that its run ends without an answer to.
TEST(DatabaseUpgrade, AVersion4DatabaseKeepsItsQuestionsAndTakesOnesNeverAnswered) {
    TempDir dir;
    const std::string path = dir.path + "/station.db";
    make_version2_database(path);
    {
        Database db = open_connection(path, false);
        Transaction transaction(db);
        exec_sql(db, kVersion3Changes);
        exec_sql(db, kVersion4Changes);
        transaction.commit();
    }
    Snapshot before;
    {
        Database old = open_database_read_only(path);
        ASSERT_EQ(schema_version(old), 4);
        before = snapshot_of(old);
    }
    {
        Database db = open_database(path, false);
        EXPECT_EQ(schema_version(db), 5);
        for (const std::string& table : kVersion2Tables) {
            EXPECT_EQ(rows_of(db, table, before.columns[table]), before.rows[table])
                << table << " changed in the upgrade";
            std::vector<std::string> columns = before.columns[table];
            if (table == "questions")
                columns.push_back("xid");
            EXPECT_EQ(columns_of(db, table), columns) << table;
        }
        EXPECT_EQ(rows_of(db, "questions", {"xid"}),
                  std::vector<std::vector<std::string>>{{"NULL"}});
        // The run left open (run 3) asks, and ends before an answer.
        ask_question(db, 3, 5, "2026-01-01T10:04:20.000Z", "Are all LED's on?");
        abandon_run(db, 3, "2026-01-01T10:05:00.000Z", "station stopped before the run ended");
    }
    Database db = open_database_read_only(path);
    std::vector<RunRecord> runs = load_runs(db, {});
    ASSERT_EQ(runs.size(), 3u);
    ASSERT_EQ(runs[0].questions.size(), 1u);
    EXPECT_EQ(runs[0].questions[0].answer, wire::answer_yes);
    EXPECT_EQ(runs[0].questions[0].wait_ms, 2000);
    ASSERT_EQ(runs[2].questions.size(), 1u);
    EXPECT_EQ(runs[2].questions[0].asked_at, "2026-01-01T10:04:20.000Z");
    EXPECT_FALSE(runs[2].questions[0].answer);
    EXPECT_EQ(unanswered_reason(runs[2]),
              "the run ended first: station stopped before the run ended");
}

// Before the upgrade, read-only: the commands that only read never change a
// database, so they read version 2 as it is.
TEST(DatabaseUpgrade, AVersion2DatabaseReadsAsItIsWithoutStations) {
    TempDir dir;
    const std::string path = dir.path + "/station.db";
    make_version2_database(path);
    Database db = open_database_read_only(path);
    std::vector<RunRecord> runs = load_runs(db, {});
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_FALSE(runs[0].station);
    EXPECT_NE(runs_csv(runs).find(",3,0,1,factory sequence,"), std::string::npos) << runs_csv(runs);
    PoolSummary pool = pool_summary(db);
    ASSERT_EQ(pool.allocations.size(), 3u);
    EXPECT_FALSE(pool.allocations[0].offered_by);
    EXPECT_EQ(schema_version(db), 2);
}

// The upgrade is one transaction: when a step of it fails, the database stays
// at version 2 with none of the new columns.
TEST(DatabaseUpgrade, AnUpgradeThatFailsChangesNothing) {
    TempDir dir;
    const std::string path = dir.path + "/station.db";
    make_version2_database(path);
    {
        Database db = open_connection(path, false);
        // A table in the way of the upgrade's last step, the new index.
        exec_sql(db, "CREATE TABLE runs_by_station (x)");
    }
    try {
        open_database(path, false);
        FAIL() << "the upgrade went through a table in its way";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("runs_by_station"), std::string::npos)
            << error.what();
    }
    Database db = open_database_read_only(path);
    EXPECT_EQ(schema_version(db), 2);
    EXPECT_EQ(columns_of(db, "runs").back(), "verdict_reason");
    EXPECT_EQ(columns_of(db, "mac_addresses").back(), "updated_at");
    EXPECT_EQ(load_runs(db, {}).size(), 3u);
}

TEST(DatabaseUpgrade, ADatabaseNewerThanTheProgramIsRefusedUnchanged) {
    TempDir dir;
    const std::string path = dir.path + "/station.db";
    make_version2_database(path);
    {
        Database db = open_connection(path, false);
        exec_sql(db, "PRAGMA user_version = " + std::to_string(kSchemaVersion + 1));
    }
    try {
        open_database(path, false);
        FAIL() << "opened a database of a newer schema";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("schema is version " + std::to_string(kSchemaVersion + 1)),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find("newer than this diaghost knows"), std::string::npos) << message;
        EXPECT_NE(message.find(path), std::string::npos) << message;
    }
    Database db = open_database_read_only(path);
    EXPECT_EQ(schema_version(db), kSchemaVersion + 1);
    EXPECT_EQ(columns_of(db, "runs").back(), "verdict_reason") << "the refusal wrote columns";
}

// Rows as the releases before schema versions wrote them: a finished run
// with its address programmed and its question, and a run still open with an
// address offered.
const char* const kVersion0Rows = R"sql(
INSERT INTO settings (key, value) VALUES ('mac_pool', '02:00:5E:00:53:01-02:00:5E:00:53:10');
INSERT INTO runs (unit, banner, mac_address, started_at, ended_at, verdict, end_reason)
    VALUES ('198.18.0.2', 'Banner', '02:00:5E:00:53:01', '2025-06-01T10:00:00.000Z',
            '2025-06-01T10:01:00.000Z', 'PASS', 'end marker');
INSERT INTO runs (unit, banner, started_at) VALUES ('198.18.0.3', NULL, '2025-06-01T10:02:00.000Z');
INSERT INTO messages (run_id, at, status, text) VALUES
    (1, '2025-06-01T10:00:00.000Z', 1, 'Banner'),
    (1, '2025-06-01T10:00:30.000Z', 0, 'MAC ADDRESS OK'),
    (2, '2025-06-01T10:02:10.000Z', 0, 'LED''s OK');
INSERT INTO questions (run_id, asked_at, answered_at, text, answer, answered_by, wait_ms)
    VALUES (1, '2025-06-01T10:00:10.000Z', '2025-06-01T10:00:12.000Z', 'Are all LED''s on?', 6,
            'operator', 2000);
INSERT INTO mac_addresses (address, state, unit, run_id, offered_at, updated_at) VALUES
    (2200600335105, 'programmed', '198.18.0.2', 1, '2025-06-01T10:00:20.000Z',
     '2025-06-01T10:00:30.000Z'),
    (2200600335106, 'offered', '198.18.0.3', 2, '2025-06-01T10:02:20.000Z',
     '2025-06-01T10:02:20.000Z');
)sql";

// An earlier schema of a store: its release's statements (tables and rows)
// in the order it ran them.
struct FrozenSchema {
    int version;
    std::vector<const char*> statements;
};

// Version 1 was never written by a release (version 0's tables were counted
// as version 2 when versions began); a file stamped 1 holds version 0's.
const FrozenSchema kFrozenSqlite[] = {
    {0, {kVersion0Schema, kVersion0Rows}},
    {1, {kVersion0Schema, kVersion0Rows, "PRAGMA user_version = 1;"}},
    {2, {kVersion0Schema, kVersion2Changes, kVersion2Rows}},
    {3, {kVersion0Schema, kVersion2Changes, kVersion2Rows, kVersion3Changes}},
    {4, {kVersion0Schema, kVersion2Changes, kVersion2Rows, kVersion3Changes, kVersion4Changes}},
};

std::vector<std::string> strings_of(Database& db, const std::string& sql) {
    Statement rows = prepare(db, sql);
    std::vector<std::string> all;
    while (step(db, rows))
        all.push_back(column_text(rows, 0));
    return all;
}

// Every table, index and their text, as `.schema` shows them.
std::vector<std::string> sqlite_schema(Database& db) {
    return strings_of(db,
                      "SELECT type || ' ' || name || ' ' || tbl_name || ': ' || ifnull(sql, '') "
                      "FROM sqlite_master ORDER BY name");
}

std::vector<std::string> sqlite_tables(Database& db) {
    return strings_of(db,
                      "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                      "name NOT LIKE 'sqlite%' ORDER BY name");
}

// Every earlier schema is brought up to the current one in place: each row
// kept as it was, and the tables then exactly those of a new database.
TEST(DatabaseUpgrade, EveryEarlierSqliteSchemaBecomesTheCurrentOneKeepingItsRows) {
    TempDir dir;
    std::vector<std::string> current;
    {
        Database fresh = open_database(dir.path + "/fresh.db");
        current = sqlite_schema(fresh);
    }
    for (const FrozenSchema& frozen : kFrozenSqlite) {
        const std::string name = "version " + std::to_string(frozen.version);
        const std::string path = dir.path + "/v" + std::to_string(frozen.version) + ".db";
        {
            Database db = open_connection(path, true);
            Transaction transaction(db);
            for (const char* statements : frozen.statements)
                exec_sql(db, statements);
            transaction.commit();
        }
        Snapshot before;
        std::size_t runs_before = 0;
        {
            Database old = open_database_read_only(path);
            ASSERT_EQ(schema_version(old), frozen.version) << name;
            for (const std::string& table : sqlite_tables(old)) {
                before.columns[table] = columns_of(old, table);
                before.rows[table] = rows_of(old, table, before.columns[table]);
            }
            runs_before = before.rows["runs"].size();
            ASSERT_GT(runs_before, 0u) << name;
        }
        Database db = open_database(path, false);
        EXPECT_EQ(schema_version(db), kSchemaVersion) << name;
        for (const auto& [table, columns] : before.columns)
            EXPECT_EQ(rows_of(db, table, columns), before.rows[table])
                << name << ": " << table << " changed in the upgrade";
        EXPECT_EQ(sqlite_schema(db), current) << name << ": not the tables of a new database";
        EXPECT_EQ(load_runs(db, {}).size(), runs_before) << name;
        EXPECT_TRUE(check_database(db, CheckDepth::full, 10).ok) << name;
    }
}

const char* const kPostgresVersion4Rows = R"sql(
INSERT INTO settings (key, value) VALUES ('schema_version', '4');
INSERT INTO settings (key, value) VALUES ('mac_pool', '02:00:5E:00:53:01-02:00:5E:00:53:10');
INSERT INTO runs (unit, banner, mac_address, started_at, ended_at, verdict, end_reason, kind,
                  verdict_reason, station)
    VALUES ('198.18.0.2', 'Banner', '02:00:5E:00:53:01', '2026-01-01T10:00:00.000Z',
            '2026-01-01T10:01:00.000Z', 'PASS', 'end marker', 'factory sequence',
            'every step of the factory sequence seen', 'line-1'),
           ('198.18.0.3', 'Banner', '02:00:5E:00:53:02', '2026-01-01T10:02:00.000Z',
            '2026-01-01T10:03:00.000Z', 'FAIL', 'end marker', 'factory sequence',
            'discrepancy: the unit reported programming 02:00:5E:00:53:09', 'line-2');
INSERT INTO runs (unit, started_at, station) VALUES ('198.18.0.4', '2026-01-01T10:04:00.000Z', 'line-1');
INSERT INTO messages (run_id, at, status, text) VALUES
    (1, '2026-01-01T10:00:00.000Z', 1, 'Banner'),
    (2, '2026-01-01T10:02:30.000Z', 4, 'UNABLE TO PROGRAM MAC ADDRESS'),
    (3, '2026-01-01T10:04:00.000Z', 0, 'LED''s OK');
INSERT INTO questions (run_id, asked_at, answered_at, text, answer, answered_by, wait_ms)
    VALUES (1, '2026-01-01T10:00:10.000Z', '2026-01-01T10:00:12.000Z', 'Are all LED''s on?', 6,
            'web page (127.0.0.1)', 2000);
INSERT INTO run_discrepancies (run_id, at, text)
    VALUES (2, '2026-01-01T10:02:40.000Z', 'the unit reported programming 02:00:5E:00:53:09');
INSERT INTO mac_addresses (address, state, unit, run_id, offered_at, updated_at, offered_by,
                           settled_by) VALUES
    (2200600335105, 'programmed', '198.18.0.2', 1, '2026-01-01T10:00:20.000Z',
     '2026-01-01T10:00:30.000Z', 'line-1', 'line-1'),
    (2200600335107, 'offered', '198.18.0.4', 3, '2026-01-01T10:04:10.000Z',
     '2026-01-01T10:04:10.000Z', 'line-1', NULL);
INSERT INTO unit_sessions (station, station_address, unit, run_id, run_first_xid, xids_seen,
                           commands_seen, replays, last_heard_at)
    VALUES ('line-1', '198.18.0.1', '198.18.0.4', 3, 1, '0-4', 31, '\x0102'::bytea,
            '2026-01-01T10:04:10.000Z');
)sql";

// A server's tables as its catalog has them: columns, indexes, constraints
// and sequences of the schema the connection works in.
std::vector<std::string> postgres_schema(Database& db) {
    std::vector<std::string> all;
    for (const char* sql : {
             "SELECT table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable "
             "|| ' ' || is_identity FROM information_schema.columns WHERE table_schema = "
             "current_schema() ORDER BY table_name, ordinal_position",
             "SELECT indexname || ': ' || replace(indexdef, current_schema() || '.', '') FROM "
             "pg_indexes WHERE schemaname = current_schema() ORDER BY indexname",
             "SELECT conrelid::regclass::text || ' ' || conname || ': ' || "
             "pg_get_constraintdef(oid) FROM pg_constraint WHERE connamespace = "
             "current_schema()::regnamespace ORDER BY 1",
             "SELECT sequencename FROM pg_sequences WHERE schemaname = current_schema() ORDER BY 1",
         }) {
        for (std::string& line : strings_of(db, sql))
            all.push_back(std::move(line));
    }
    return all;
}

std::vector<std::string> postgres_columns(Database& db, const std::string& table) {
    return strings_of(db,
                      "SELECT column_name FROM information_schema.columns WHERE table_schema = "
                      "current_schema() AND table_name = '" +
                          table + "' ORDER BY ordinal_position");
}

// Every earlier schema a shared database had (version 4 was its first).
const FrozenSchema kFrozenPostgres[] = {
    {4, {kPostgresVersion4Schema, kPostgresVersion4Rows}},
};

// A shared database of an earlier version is upgraded step by step as a file
// is: its rows kept, its tables then exactly those of a new shared database,
// and a question its open run (3) asks may go unanswered.
TEST(PostgresUpgrade, EveryEarlierSchemaBecomesTheCurrentOneKeepingItsRows) {
    if (!testing::store_is_postgresql())
        GTEST_SKIP() << "runs on the PostgreSQL server of the pg. tests";
    TempDir dir;
    std::vector<std::string> current;
    {
        Database fresh = open_database(testing::test_store(dir.path, "fresh"));
        current = postgres_schema(fresh);
        ASSERT_FALSE(current.empty());
    }
    for (const FrozenSchema& frozen : kFrozenPostgres) {
        const std::string name = "version " + std::to_string(frozen.version);
        const std::string location =
            testing::test_store(dir.path, "v" + std::to_string(frozen.version));
        {
            Database db = open_store(location, false);
            Transaction transaction(db);
            for (const char* statements : frozen.statements)
                exec_sql(db, statements);
            transaction.commit();
        }
        Snapshot before;
        {
            Database old = open_store_read_only(location);
            ASSERT_EQ(schema_version(old), frozen.version) << name;
            for (const std::string& table : kVersion2Tables) {
                before.columns[table] = postgres_columns(old, table);
                before.rows[table] = rows_of(old, table, before.columns[table], "1, 2");
            }
        }
        // The one row the upgrade changes: the version it stamps.
        for (std::vector<std::string>& row : before.rows["settings"])
            if (row[0] == "schema_version")
                row[1] = std::to_string(kSchemaVersion);
        Database db = open_database(location, false);
        EXPECT_EQ(schema_version(db), kSchemaVersion) << name;
        for (const auto& [table, columns] : before.columns)
            EXPECT_EQ(rows_of(db, table, columns, "1, 2"), before.rows[table])
                << name << ": " << table << " changed in the upgrade";
        EXPECT_EQ(postgres_schema(db), current) << name << ": not the tables of a new database";
        const std::size_t asked_before = load_runs(db, {})[2].questions.size();
        ask_question(db, 3, 5, "2026-01-01T10:04:20.000Z", "Are all LED's on?");
        abandon_run(db, 3, "2026-01-01T10:05:00.000Z", "station stopped before the run ended");
        std::vector<RunRecord> runs = load_runs(db, {});
        ASSERT_EQ(runs.size(), 3u) << name;
        ASSERT_EQ(runs[2].questions.size(), asked_before + 1) << name;
        EXPECT_FALSE(runs[2].questions.back().answer) << name;
    }
}

}  // namespace
}  // namespace station
