/*
 * Exercises records_response directly, with no web server in between, against databases at the
 * locations test_store gives. The fixture fills a store with runs and a MAC pool; its tests
 * compare the answers with hand-picked runs, or with what the report functions write from the same
 * store. Two tests work without the fixture, for a database that has no tables and for one that
 * cannot be reached. Expected results refer to the fixture's runs by index, so changing their
 * order, times, stations or addresses changes what the tables here must say.
 */
#include "records_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mac_pool.h"
#include "records.h"
#include "report.h"
#include "test_store.h"
#include "test_support.h"
#include "verdict.h"

namespace station {
namespace {

using testing::TempDir;
using Query = std::multimap<std::string, std::string>;

// A database with five runs of two stations over three UTC days, and a pool
// of two ranges with addresses offered, programmed and failed.
struct RecordsApiFixture : ::testing::Test {
    // Declared before location, whose initializer uses its path: members are initialized in the
    // order of their declaration.
    TempDir dir;
    std::string location = testing::test_store(dir.path, "records");
    std::vector<std::int64_t> runs;  // in the order they began

    void SetUp() override {
        Database db = open_database(location);
        // Records a run with one message of status 0 and finishes it at the time it began. The
        // list test expects PASS for the runs made this way.
        auto passing = [&db](const char* unit, const char* at, const char* station) {
            std::int64_t run = begin_run(db, unit, std::nullopt, at, station);
            add_message(db, run, at, 0, "x");
            finish_run(db, run, at, {});
            return run;
        };
        runs.push_back(passing("198.18.0.2", "2026-12-19T08:00:00.000Z", "line-1"));
        // Written in lower case here and in upper case for runs[3], so that the filter cases show
        // that the spelling of an address does not matter.
        set_run_mac(db, runs.back(), "02:00:00:00:00:0a");
        std::int64_t failing = begin_run(db, "198.18.0.3", std::string("Banner"),
                                         "2026-12-20T09:00:00.000Z", "line-2");
        add_message(db, failing, "2026-12-20T09:00:01.000Z", 4, "LED TEST FAILED");
        // The failing run has both a message and an answered question, which gives the test of a
        // run in full something to find in each list.
        add_question(db, failing,
                     QuestionRecord{"2026-12-20T09:00:02.000Z", "2026-12-20T09:00:03.000Z",
                                    "Are all LED's on?", 7, "operator", 1000});
        finish_run(db, failing, "2026-12-20T09:00:04.000Z", {});
        runs.push_back(failing);
        // Begins in the last millisecond of 20 December and ends on the 21st. The date filters
        // must go by the beginning, so until 2026-12-20 still includes it.
        std::int64_t silent =
            begin_run(db, "198.18.0.2", std::nullopt, "2026-12-20T23:59:59.999Z", "line-1");
        // Asked but not answered before the run is abandoned, which is what later gives the
        // question its "not_answered" text.
        ask_question(db, silent, 3, "2026-12-21T00:00:01.000Z", "Are all LED's on?");
        abandon_run(db, silent, "2026-12-21T00:05:00.000Z", "went silent");
        runs.push_back(silent);
        // Begins exactly at midnight, the first moment that until 2026-12-20 must leave out.
        runs.push_back(passing("198.18.0.4", "2026-12-21T00:00:00.000Z", "line-1"));
        set_run_mac(db, runs.back(), "02:00:00:00:00:0A");
        // Neither finished nor abandoned, so it has no verdict: it appears in the unfiltered list
        // but under none of the three verdict words.
        runs.push_back(
            begin_run(db, "198.18.0.2", std::nullopt, "2026-12-21T10:00:00.000Z", "line-2"));

        std::string error;
        // The first range holds four addresses and the second two, six in all. A failed assertion
        // in SetUp keeps the test body from running on a half-filled store.
        ASSERT_EQ(set_pool_range(db, *parse_mac_range("02:00:00:00:01:00-02:00:00:00:01:03", error))
                      .outcome,
                  PoolChangeOutcome::changed);
        ASSERT_EQ(add_pool_range(db, *parse_mac_range("02:00:00:00:02:00-02:00:00:00:02:01", error))
                      .outcome,
                  PoolChangeOutcome::changed);
        // Three of the six addresses are allocated. One is settled as programmed and one as
        // failed; the third is left open and counts as offered.
        auto programmed = allocate_mac(db, "198.18.0.2", runs[0], "t", "line-1");
        auto failed = allocate_mac(db, "198.18.0.3", runs[1], "t", "line-2");
        ASSERT_TRUE(allocate_mac(db, "198.18.0.4", runs[3], "t", "line-1"));
        // Has to precede the lines below, which dereference both results.
        ASSERT_TRUE(programmed && failed);
        ASSERT_TRUE(settle_mac(db, runs[0], true, mac_text(*programmed), "t", "line-1").address);
        ASSERT_TRUE(settle_mac(db, runs[1], false, mac_text(*failed), "t", "line-2").address);
    }

    // What `diaghost report` reads with filter.
    std::vector<RunRecord> report_runs(const RunFilter& filter) {
        // Opens the store separately from the call under test, so the expected records come from
        // the database and not from the response.
        Database db = open_store_read_only(location);
        return load_runs(db, filter);
    }
};

// Keeps the order of the response, so comparing the ids checks the sorting as well. Text that is
// not JSON makes the parser throw, which is why the caller asserts the status first.
std::vector<std::int64_t> listed_ids(const WebResponse& response) {
    std::vector<std::int64_t> ids;
    for (const auto& run : nlohmann::json::parse(response.body))
        ids.push_back(run.at("id").get<std::int64_t>());
    return ids;
}

std::string error_of(const WebResponse& response) {
    // The last argument turns parser exceptions off: bad JSON gives a discarded value, which is no
    // object, and the caller then sees the raw body in its message.
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (!body.is_object() || !body.contains("error") || !body["error"].is_string())
        return "(no error in " + response.body + ")";
    return body["error"].get<std::string>();
}

TEST_F(RecordsApiFixture, TheRunListFiltersNewestFirst) {
    struct Case {
        Query query;
        std::vector<std::size_t> picked;  // indexes into runs, newest first
    };
    // The limit must apply after the other filters: limit 1 with PASS gives runs[3], whereas
    // cutting the list first would leave runs[4], which has no verdict, and so nothing. An empty
    // verdict counts as no filter. The case with three parameters drops runs[0], which has the
    // address and the station but began on the 19th.
    const Case cases[] = {
        {{}, {4, 3, 2, 1, 0}},
        {{{"verdict", "PASS"}}, {3, 0}},
        {{{"verdict", "FAIL"}}, {1}},
        {{{"verdict", "INCOMPLETE"}}, {2}},
        {{{"verdict", ""}}, {4, 3, 2, 1, 0}},
        {{{"unit", "198.18.0.2"}}, {4, 2, 0}},
        {{{"mac", "02:00:00:00:00:0a"}}, {3, 0}},
        {{{"mac", "02:00:00:00:00:0A"}, {"station", "line-1"}, {"since", "2026-12-20"}}, {3}},
        {{{"station", "line-2"}}, {4, 1}},
        {{{"since", "2026-12-20"}}, {4, 3, 2, 1}},
        {{{"until", "2026-12-20"}}, {2, 1, 0}},
        {{{"since", "2026-12-20"}, {"until", "2026-12-20"}}, {2, 1}},
        {{{"since", "2026-12-22"}}, {}},
        {{{"limit", "2"}}, {4, 3}},
        {{{"limit", "5000"}, {"unit", "198.18.0.2"}}, {4, 2, 0}},
        {{{"limit", "1"}, {"verdict", "PASS"}}, {3}},
        {{{"unit", "198.18.0.99"}}, {}},
    };
    for (const Case& c : cases) {
        const std::string name = ::testing::PrintToString(c.query);
        WebResponse response = records_response(location, "/api/runs", c.query);
        ASSERT_EQ(response.status, 200) << name << ": " << response.body;
        EXPECT_EQ(response.content_type, "application/json; charset=utf-8") << name;
        EXPECT_TRUE(response.filename.empty()) << name;
        std::vector<std::int64_t> expected;
        // Turns the indexes into database ids, so the table does not depend on how the store
        // numbers its runs.
        for (std::size_t index : c.picked)
            expected.push_back(runs[index]);
        EXPECT_EQ(listed_ids(response), expected) << name;
    }
}

TEST_F(RecordsApiFixture, AListedRunHasItsFieldsAndNoMessages) {
    WebResponse response = records_response(location, "/api/runs", {{"verdict", "FAIL"}});
    ASSERT_EQ(response.status, 200) << response.body;
    auto listed = nlohmann::json::parse(response.body);
    // Asserted before the first element is used; the fixture has one failing run.
    ASSERT_EQ(listed.size(), 1u) << response.body;
    const auto& run = listed[0];
    // The lambda is called on the spot to build the filter within the expression. at(0) throws if
    // the run is not found, and the record is copied before the temporary vector goes.
    const RunRecord full = report_runs([this] {
                               RunFilter filter;
                               filter.run_id = runs[1];
                               return filter;
                           }())
                               .at(0);
    EXPECT_EQ(run["id"], runs[1]);
    EXPECT_EQ(run["unit"], "198.18.0.3");
    EXPECT_EQ(run["station"], "line-2");
    EXPECT_EQ(run["banner"], "Banner");
    EXPECT_EQ(run["started_at"], "2026-12-20T09:00:00.000Z");
    EXPECT_EQ(run["ended_at"], "2026-12-20T09:00:04.000Z");
    EXPECT_EQ(run["verdict"], "FAIL");
    EXPECT_EQ(run["verdict_reason"], *full.verdict_reason);
    EXPECT_EQ(run["kind"], *full.kind);
    EXPECT_EQ(run["end_reason"], *full.end_reason);
    // The fixture gave addresses to runs[0] and runs[3] by set_run_mac; for this run an address
    // was allocated and settled as failed, and the field is still null.
    EXPECT_TRUE(run["mac_address"].is_null());
    for (const char* left_out : {"messages", "questions", "discrepancies"})
        EXPECT_FALSE(run.contains(left_out)) << left_out << " in " << run.dump();
    // The eleven fields are those checked by name above, from id to mac_address. A field added to
    // the list makes this fail until the test covers it.
    EXPECT_EQ(run.size(), 11u) << run.dump();
}

TEST_F(RecordsApiFixture, OneRunInFullIsTheReportsObjectForIt) {
    // Goes through finished, abandoned and open runs alike, so absent values are compared too.
    for (std::int64_t id : runs) {
        RunFilter filter;
        filter.run_id = id;
        WebResponse response = records_response(location, "/api/runs/" + std::to_string(id), {});
        ASSERT_EQ(response.status, 200) << "run " << id << ": " << response.body;
        EXPECT_EQ(response.content_type, "application/json; charset=utf-8");
        // Compared as text, not as parsed JSON, so a difference in key order or spacing fails as
        // well.
        EXPECT_EQ(response.body, run_json(report_runs(filter).at(0))) << "run " << id;
    }
    auto failing = nlohmann::json::parse(
        records_response(location, "/api/runs/" + std::to_string(runs[1]), {}).body);
    EXPECT_EQ(failing["messages"][0]["text"], "LED TEST FAILED");
    EXPECT_EQ(failing["questions"][0]["text"], "Are all LED's on?");
    // The page's run view shows a question its run ended without an answer to
    // from these fields.
    auto silent = nlohmann::json::parse(
        records_response(location, "/api/runs/" + std::to_string(runs[2]), {}).body);
    // The size is asserted first because the lines below index into the list.
    ASSERT_EQ(silent["questions"].size(), 1u) << silent.dump();
    EXPECT_TRUE(silent["questions"][0]["answer"].is_null()) << silent.dump();
    EXPECT_EQ(silent["questions"][0]["not_answered"], "the run ended first: went silent")
        << silent.dump();
}

TEST_F(RecordsApiFixture, ReportDownloadsAreWhatTheReportWrites) {
    struct Case {
        Query query;
        RunFilter filter;
    };
    // Builds a filter inside the table by letting the given lambda set fields on an empty one, so
    // each case names just the fields it uses.
    auto filter = [](auto&& set) {
        RunFilter made;
        set(made);
        return made;
    };
    // Each query stands beside the filter it must amount to; limit corresponds to last. The final
    // case matches no run, since the failing one began on the 20th, and so compares two empty
    // reports.
    const Case cases[] = {
        {{}, {}},
        {{{"verdict", "PASS"}}, filter([](RunFilter& f) { f.verdict = "PASS"; })},
        {{{"unit", "198.18.0.2"}, {"until", "2026-12-20"}}, filter([](RunFilter& f) {
             f.unit = "198.18.0.2";
             f.until = "2026-12-20";
         })},
        {{{"mac", "02:00:00:00:00:0A"}, {"station", "line-1"}}, filter([](RunFilter& f) {
             f.mac_address = "02:00:00:00:00:0A";
             f.station = "line-1";
         })},
        {{{"since", "2026-12-20"}, {"limit", "2"}}, filter([](RunFilter& f) {
             f.since = "2026-12-20";
             f.last = 2;
         })},
        {{{"verdict", "FAIL"}, {"since", "2026-12-21"}}, filter([](RunFilter& f) {
             f.verdict = "FAIL";
             f.since = "2026-12-21";
         })},
    };
    for (const Case& c : cases) {
        const std::string name = ::testing::PrintToString(c.query);
        // Read once and used for both formats, so JSON and CSV are held to the same runs.
        const std::vector<RunRecord> expected = report_runs(c.filter);
        WebResponse json = records_response(location, "/api/report.json", c.query);
        ASSERT_EQ(json.status, 200) << name << ": " << json.body;
        EXPECT_EQ(json.content_type, "application/json; charset=utf-8") << name;
        EXPECT_EQ(json.filename, "diaghost-report.json") << name;
        EXPECT_EQ(json.body, runs_json(expected)) << name;
        WebResponse csv = records_response(location, "/api/report.csv", c.query);
        ASSERT_EQ(csv.status, 200) << name << ": " << csv.body;
        EXPECT_EQ(csv.content_type, "text/csv; charset=utf-8") << name;
        EXPECT_EQ(csv.filename, "diaghost-report.csv") << name;
        EXPECT_EQ(csv.body, runs_csv(expected)) << name;
    }
    // The report is oldest first, as `diaghost report` writes it.
    auto all = nlohmann::json::parse(records_response(location, "/api/report.json", {}).body);
    // Guards front and back below, and shows that a report without parameters leaves out none of
    // the fixture's runs.
    ASSERT_EQ(all.size(), runs.size());
    EXPECT_EQ(all.front()["id"], runs.front());
    EXPECT_EQ(all.back()["id"], runs.back());
}

TEST_F(RecordsApiFixture, ThePoolCountsItsAddresses) {
    WebResponse response = records_response(location, "/api/pool", {});
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.content_type, "application/json; charset=utf-8");
    // Compared as parsed JSON, so the order of keys does not matter. Of six addresses three were
    // allocated, which leaves 3 free, and each of those three is in a different state.
    EXPECT_EQ(nlohmann::json::parse(response.body),
              nlohmann::json({{"ranges",
                               "02:00:00:00:01:00-02:00:00:00:01:03,"
                               "02:00:00:00:02:00-02:00:00:00:02:01"},
                              {"free", 3},
                              {"offered", 1},
                              {"programmed", 1},
                              {"failed", 1}}));
}

TEST_F(RecordsApiFixture, BadRequestsNameWhatIsWrong) {
    struct Case {
        std::string path;
        Query query;
        int status;
        std::string named;  // in the error message
    };
    // The cases sit close to the edges: 5001 is one above the longest list, 2026-02-30 has the
    // right form but is no calendar day, and 9999999999999999999 has an allowed length but exceeds
    // a signed 64-bit id. A valid verdict is still refused where the path takes no parameters. Run
    // 999 is well formed and merely absent, hence 404.
    const Case cases[] = {
        {"/api/runs", {{"verdict", "pass"}}, 400, "verdict"},
        {"/api/runs", {{"verdict", "RUNNING"}}, 400, "verdict"},
        {"/api/runs", {{"mac", "02:00:00:00:00"}}, 400, "mac"},
        {"/api/runs", {{"station", "line 1"}}, 400, "station"},
        {"/api/runs", {{"since", "2026-02-30"}}, 400, "since"},
        {"/api/runs", {{"until", "20261220"}}, 400, "until"},
        {"/api/runs", {{"limit", "0"}}, 400, "limit"},
        {"/api/runs", {{"limit", "5001"}}, 400, "limit"},
        {"/api/runs", {{"limit", "ten"}}, 400, "limit"},
        {"/api/runs", {{"limit", "-1"}}, 400, "limit"},
        {"/api/runs", {{"colour", "red"}}, 400, "colour"},
        {"/api/runs", {{"verdict", "PASS"}, {"verdict", "FAIL"}}, 400, "verdict"},
        {"/api/report.csv", {{"since", "yesterday"}}, 400, "since"},
        {"/api/report.json", {{"mac", "x"}}, 400, "mac"},
        {"/api/report.json", {{"limit", "99999"}}, 400, "limit"},
        {"/api/runs/abc", {}, 400, "run id"},
        {"/api/runs/0", {}, 400, "run id"},
        {"/api/runs/9999999999999999999", {}, 400, "run id"},
        {"/api/runs/-1", {}, 400, "run id"},
        {"/api/runs/", {}, 400, "run id"},
        {"/api/runs/1/messages", {}, 400, "run id"},
        {"/api/runs/1", {{"verdict", "PASS"}}, 400, "verdict"},
        {"/api/pool", {{"limit", "1"}}, 400, "limit"},
        {"/api/runs/999", {}, 404, "999"},
        {"/api/things", {}, 404, "/api/things"},
    };
    for (const Case& c : cases) {
        const std::string name = c.path + " " + ::testing::PrintToString(c.query);
        WebResponse response = records_response(location, c.path, c.query);
        EXPECT_EQ(response.status, c.status) << name << ": " << response.body;
        EXPECT_EQ(response.content_type, "application/json; charset=utf-8") << name;
        // Looks for the name of the parameter, id or path within the message, which leaves the
        // rest of the wording free.
        EXPECT_NE(error_of(response).find(c.named), std::string::npos)
            << name << ": " << response.body;
    }
}

TEST(RecordsApi, ADatabaseWithoutTheStationsTablesHasNothingYet) {
    TempDir dir;
    const std::string location = testing::test_store(dir.path, "empty");
    // A database file has to exist before it can be opened read-only, so it is created here; the
    // connection is dropped at once.
    if (!is_postgresql_location(location))
        open_connection(location, true);  // a database file, no tables in it
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    // The bodies are compared as exact text. The pool's keys stand in alphabetical order because
    // nlohmann::json sorts the keys of an object, whatever order the handler lists them in.
    const Case cases[] = {
        {"/api/runs", 200, "[]"},
        {"/api/report.json", 200, runs_json({})},
        {"/api/report.csv", 200, runs_csv({})},
        {"/api/pool", 200, R"({"failed":0,"free":0,"offered":0,"programmed":0,"ranges":""})"},
        {"/api/runs/1", 404, R"({"error":"no run 1"})"},
    };
    for (const Case& c : cases) {
        WebResponse response = records_response(location, c.path, {});
        EXPECT_EQ(response.status, c.status) << c.path << ": " << response.body;
        EXPECT_EQ(response.body, c.body) << c.path;
    }
}

// The requests themselves are valid, so the error has to come from the store. Even "/api/runs/1"
// gives 503 and not 404, because whether the run exists cannot be known.
TEST(RecordsApi, AnUnreachableDatabaseIsServiceUnavailable) {
    TempDir dir;
    // Nothing listens on loopback port 1; no file in a folder that is not there.
    for (const std::string& location :
         {dir.path + "/missing/station.db",
          std::string("postgresql://127.0.0.1:1/none?connect_timeout=5")}) {
        // One path for each handler; the two report formats share theirs, so the CSV stands for
        // both.
        for (const char* path : {"/api/runs", "/api/runs/1", "/api/report.csv", "/api/pool"}) {
            WebResponse response = records_response(location, path, {});
            EXPECT_EQ(response.status, 503) << location << " " << path << ": " << response.body;
            // The prefix "database: " is added by records_response itself, so this holds whatever
            // text the failed connection gives.
            EXPECT_NE(error_of(response).find("database"), std::string::npos)
                << location << " " << path << ": " << response.body;
        }
    }
}

}  // namespace
}  // namespace station
