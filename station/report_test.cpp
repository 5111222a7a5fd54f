#include "report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "test_store.h"
#include "test_support.h"
#include "verdict.h"

namespace station {
namespace {

// The station these tests write as.
constexpr const char* kStation = "line-1";

using testing::TempDir;

// dir stands before db because members are built in order and db's store is made under dir.path;
// on the way out db is destroyed first, while the directory object still exists.
struct ReportFixture : ::testing::Test {
    TempDir dir;
    Database db = open_database(testing::test_store(dir.path, "records"));
};

TEST_F(ReportFixture, JsonExportHoldsEveryField) {
    std::int64_t run = begin_run(db, "198.18.0.2", std::string("Banner"), "t0", kStation);
    // Status 4 marks a failure, and this one message is enough for finish_run to judge the run
    // FAIL and to quote its text in verdict_reason.
    add_message(db, run, "t1", 4, "FLASH VERSION STRING FAILURE: 1.2.4");
    add_question(db, run, QuestionRecord{"t1", "t2", "Q?", 7, "script", 0});
    finish_run(db, run, "t3", {});
    // An empty filter picks every run, here the single one above.
    auto json = nlohmann::json::parse(runs_json(load_runs(db, {})));
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["unit"], "198.18.0.2");
    EXPECT_EQ(json[0]["verdict"], "FAIL");
    EXPECT_EQ(json[0]["banner"], "Banner");
    // No call here sets a MAC address for the run, so the field must be present as null rather
    // than as an empty string.
    EXPECT_TRUE(json[0]["mac_address"].is_null());
    EXPECT_EQ(json[0]["messages"][0]["status"], 4);
    EXPECT_EQ(json[0]["messages"][0]["text"], "FLASH VERSION STRING FAILURE: 1.2.4");
    EXPECT_EQ(json[0]["questions"][0]["answer"], 7);
    EXPECT_EQ(json[0]["questions"][0]["answered_by"], "script");
    EXPECT_EQ(json[0]["kind"], "named tests");
    // Only a part of the reason is checked, so its wording around the failed message may change.
    EXPECT_NE(json[0]["verdict_reason"].get<std::string>().find("FLASH VERSION STRING FAILURE"),
              std::string::npos);
    EXPECT_TRUE(json[0]["discrepancies"].is_array());
}

TEST_F(ReportFixture, CsvExportQuotesWhatNeedsIt) {
    // The banner holds both a comma and quotes: the field must be wrapped in quotes and each inner
    // quote doubled. The times are mere labels, since the row gives them back as they were stored.
    std::int64_t run = begin_run(db, "u1", std::string("Banner, \"quoted\""), "t0", kStation);
    add_message(db, run, "t1", 0, "x");
    finish_run(db, run, "t2", {});
    std::string csv = runs_csv(load_runs(db, {}));
    // The whole text is compared, so a moved or renamed column fails here. The unset MAC address
    // leaves an empty field between u1 and t0, and verdict_reason is quoted for the comma in it.
    // The counts read 1 message, 0 failures, 0 questions and, before the station, 0 discrepancies.
    EXPECT_EQ(csv,
              "id,unit,mac_address,started_at,ended_at,verdict,end_reason,banner,messages,"
              "failures,questions,kind,verdict_reason,discrepancies,station\r\n" +
                  std::to_string(run) +
                  ",u1,,t0,t2,PASS,end marker,\"Banner, \"\"quoted\"\"\",1,0,0,named tests,"
                  "\"named tests, no known step seen; judged on its messages\",0,line-1\r\n");
}

TEST_F(ReportFixture, ListingAndDetailsNameTheVerdict) {
    std::int64_t run = begin_run(db, "198.18.0.7", std::nullopt, "t0", kStation);
    // The run is not finished and so has no verdict; the listing must say RUNNING in its place.
    add_message(db, run, "t1", 0, "MAC ADDRESS OK");
    auto runs = load_runs(db, {});
    EXPECT_NE(runs_listing(runs).find("198.18.0.7"), std::string::npos);
    EXPECT_NE(runs_listing(runs).find("RUNNING"), std::string::npos);
    EXPECT_NE(run_details(runs[0]).find("MAC ADDRESS OK"), std::string::npos);
}

TEST_F(ReportFixture, DetailsSpeakWordsWhereTheDatabaseKeepsNumbers) {
    std::int64_t run = begin_run(db, "198.18.0.7", std::string("Banner"), "t0", kStation);
    add_message(db, run, "t1", 1, "Banner");
    add_message(db, run, "t2", 0, "SYSTEM DATE SET:  26/12/21 04:26");
    add_message(db, run, "t3", 4, "LED TEST FAILED");
    // Status 3 has no word of its own in the details, so it must appear as its number, "[status
    // 3]", instead of being dropped.
    add_message(db, run, "t4", 3, "odd");
    add_question(db, run, QuestionRecord{"t5", "t6", "Are all LED's on?", 7, "operator", 1200});
    // Answer 7 reads as "no" above, while 5 stands for no word and must stay a number.
    add_question(db, run, QuestionRecord{"t7", "t8", "Q?", 5, "script", 0});
    add_message(db, run, "t9", 2, "---------- End ----------");
    std::string details = run_details(load_runs(db, {})[0]);
    // Each fragment joins a record's parts as a reader sees them, for example text, answer, who
    // answered and the wait of 1200 ms. The end marker is given only in part, so the rest of its
    // line is not checked.
    for (const char* shown :
         {"[title] Banner", "[info] SYSTEM DATE SET:  26/12/21 04:26", "[failure] LED TEST FAILED",
          "[status 3] odd", "[end] ---------- End", "Are all LED's on? -> no (operator, 1200 ms)",
          "Q? -> 5 (script, 0 ms)"})
        EXPECT_NE(details.find(shown), std::string::npos) << shown << " in\n" << details;
    // JSON keeps the numbers.
    auto json = nlohmann::json::parse(runs_json(load_runs(db, {})));
    // Index 2 is the third message added, the LED failure; messages keep the order in which they
    // were recorded.
    EXPECT_EQ(json[0]["messages"][2]["status"], 4);
    EXPECT_EQ(json[0]["questions"][0]["answer"], 7);
}

// A question its run ended without an answer to is shown asked and not
// answered, with why, in the details and in JSON (nulls for the answer).
TEST_F(ReportFixture, AQuestionNeverAnsweredIsShownAskedAndNotAnswered) {
    std::int64_t run = begin_run(db, "198.18.0.7", std::string("Banner"), "t0", kStation);
    add_message(db, run, "t1", 1, "Banner");
    ask_question(db, run, 2, "t2", "Are all LED's on?");
    abandon_run(db, run, "t3", "station stopped before the run ended");
    const RunRecord record = load_runs(db, {})[0];
    const std::string details = run_details(record);
    EXPECT_NE(details.find("    t2  Are all LED's on? -> NOT ANSWERED (the run ended first: "
                           "station stopped before the run ended)\n"),
              std::string::npos)
        << details;
    auto question = nlohmann::json::parse(run_json(record))["questions"][0];
    EXPECT_EQ(question["asked_at"], "t2") << question.dump();
    EXPECT_EQ(question["text"], "Are all LED's on?") << question.dump();
    for (const char* field : {"answer", "answered_at", "answered_by", "wait_ms"})
        EXPECT_TRUE(question[field].is_null()) << field << ": " << question.dump();
    EXPECT_EQ(question["not_answered"], "the run ended first: station stopped before the run ended")
        << question.dump();
    // An answered question has every field, and no reason for a missing answer.
    answer_asked_question(db, run, 2,
                          QuestionRecord{"t2", "t4", "Are all LED's on?", 6, "operator", 50});
    question = nlohmann::json::parse(run_json(load_runs(db, {})[0]))["questions"][0];
    EXPECT_EQ(question["answer"], 6) << question.dump();
    EXPECT_EQ(question["answered_by"], "operator") << question.dump();
    EXPECT_TRUE(question["not_answered"].is_null()) << question.dump();
}

TEST_F(ReportFixture, DetailsShowAUnitsControlCharactersEscaped) {
    std::int64_t run = begin_run(db, "198.18.0.7", std::nullopt, "t0", kStation);
    // Octal 033 is the escape character, hex 1b, and a carriage return is hex 0d. Printed raw,
    // this sequence would erase the line on a terminal and hide the failure from the operator.
    add_message(db, run, "t1", 4, "LED TEST FAILED\033[2K\r");
    std::string details = run_details(load_runs(db, {})[0]);
    EXPECT_NE(details.find("LED TEST FAILED\\x1b[2K\\x0d"), std::string::npos) << details;
    // Searches the whole text, so a raw escape character in any other part of the details fails
    // too.
    EXPECT_EQ(details.find('\033'), std::string::npos);
}

// Bytes that are not UTF-8 are kept in the store and shown \xHH in every
// format; valid UTF-8 is shown as it is.
TEST_F(ReportFixture, EveryFormatShowsBytesThatAreNotUtf8Escaped) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"LED \xff", "LED \\xff"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"plane 16 \xf4\x8f\xbf\xbf", "plane 16 \xf4\x8f\xbf\xbf"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        std::int64_t run = begin_run(db, "u" + std::to_string(i), c.text, "t0", kStation);
        add_message(db, run, "t1", 0, c.text);
        finish_run(db, run, "t2", {});
        RunFilter only;
        only.run_id = run;
        std::vector<RunRecord> loaded = load_runs(db, only);
        ASSERT_EQ(loaded.size(), 1u) << "case " << i;
        const RunRecord& record = loaded[0];
        EXPECT_EQ(record.banner, c.text) << "case " << i << ": the store changed the bytes";
        ASSERT_EQ(record.messages.size(), 1u) << "case " << i;
        EXPECT_EQ(record.messages[0].text, c.text) << "case " << i;
        EXPECT_NE(run_details(record).find("  " + c.shown), std::string::npos)
            << "case " << i << ": " << run_details(record);
        auto json = nlohmann::json::parse(run_json(record));
        EXPECT_EQ(json["banner"], c.shown) << "case " << i;
        EXPECT_EQ(json["messages"][0]["text"], c.shown) << "case " << i;
        EXPECT_EQ(nlohmann::json::parse(run_headers_json({record}))[0]["banner"], c.shown)
            << "case " << i;
        EXPECT_NE(runs_csv({record}).find("," + c.shown + ","), std::string::npos)
            << "case " << i << ": " << runs_csv({record});
    }
}

// Runs of two stations in one database: the filter picks one station's, and
// every format names each run's station.
TEST_F(ReportFixture, EveryFormatNamesTheStationAndTheFilterPicksOne) {
    // The first and third runs share both unit and station, so that the combined filter further
    // down has two matches to choose from.
    std::int64_t first = begin_run(db, "198.18.0.2", std::string("Banner"), "t0", "line-1");
    std::int64_t second = begin_run(db, "198.18.0.3", std::string("Banner"), "t1", "line-2");
    std::int64_t third = begin_run(db, "198.18.0.2", std::string("Banner"), "t2", "line-1");
    struct Case {
        std::optional<std::string> station;
        std::vector<std::int64_t> runs;
    };
    // The ids are compared in order, so load_runs must return runs as they were begun. A station
    // without runs gives an empty result, not an error.
    const Case cases[] = {
        {std::nullopt, {first, second, third}},
        {std::string("line-1"), {first, third}},
        {std::string("line-2"), {second}},
        {std::string("line-3"), {}},
    };
    for (const Case& c : cases) {
        RunFilter filter;
        filter.station = c.station;
        std::vector<std::int64_t> ids;
        for (const RunRecord& run : load_runs(db, filter))
            ids.push_back(run.id);
        EXPECT_EQ(ids, c.runs) << c.station.value_or("no filter");
    }
    RunFilter both;
    both.station = "line-1";
    both.unit = "198.18.0.2";
    // Station and unit match the first and third runs; last = 1 must keep the newer of them, the
    // third.
    both.last = 1;
    ASSERT_EQ(load_runs(db, both).size(), 1u);
    EXPECT_EQ(load_runs(db, both)[0].id, third);

    std::vector<RunRecord> runs = load_runs(db, {});
    auto json = nlohmann::json::parse(runs_json(runs));
    ASSERT_EQ(json.size(), 3u);
    EXPECT_EQ(json[0]["station"], "line-1");
    EXPECT_EQ(json[1]["station"], "line-2");
    std::string csv = runs_csv(runs);
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
              "id,unit,mac_address,started_at,ended_at,verdict,end_reason,banner,messages,"
              "failures,questions,kind,verdict_reason,discrepancies,station");
    // An open run leaves end, verdict, end reason, kind and verdict reason empty, while its counts
    // are 0. The leading line break ties the id to the start of a row, so it can't match inside
    // another field.
    EXPECT_NE(csv.find("\r\n" + std::to_string(second) +
                       ",198.18.0.3,,t1,,,,Banner,0,0,0,,,0,line-2\r\n"),
              std::string::npos)
        << csv;
    std::string listing = runs_listing(runs);
    // The line break right after the heading shows that station is the last column. "verdict" and
    // "RUNNING" are both 7 letters followed by 5 spaces, so heading and value line up.
    EXPECT_NE(listing.find("verdict     station\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("RUNNING     line-2\n"), std::string::npos) << listing;
    EXPECT_NE(run_details(runs[1]).find("\n  station:     line-2\n"), std::string::npos)
        << run_details(runs[1]);
}

TEST_F(ReportFixture, OneRunsJsonIsTheObjectTheReportWritesForIt) {
    std::int64_t first = begin_run(db, "198.18.0.2", std::string("Banner"), "t0", kStation);
    add_message(db, first, "t1", 4, "LED TEST FAILED");
    add_question(db, first, QuestionRecord{"t1", "t2", "Q?", 6, "operator", 10});
    // Gives the first run a discrepancy besides its message and question, so that none of its
    // lists is empty in the comparison.
    add_discrepancy(db, first, "t2", "odd");
    finish_run(db, first, "t3", {});
    // Left open and without a banner, to compare the unset fields as well.
    begin_run(db, "198.18.0.3", std::nullopt, "t4", kStation);
    const std::vector<RunRecord> runs = load_runs(db, {});
    ASSERT_EQ(runs.size(), 2u);
    const auto all = nlohmann::json::parse(runs_json(runs));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::string one = run_json(runs[i]);
        EXPECT_EQ(nlohmann::json::parse(one), all[i]) << "run " << runs[i].id;
        // The parsed comparison ignores layout; this one pins the text: two-space indent, a
        // closing line break, and keys in the sorted order in which nlohmann::json writes them.
        EXPECT_EQ(one, all[i].dump(2) + "\n") << "run " << runs[i].id;
    }
}

// The report's filters pick the same runs in every format.
TEST_F(ReportFixture, FilteredExportsHoldThePickedRunsOnly) {
    std::int64_t passed = begin_run(db, "u1", std::nullopt, "2026-12-20T10:00:00.000Z", kStation);
    add_message(db, passed, "2026-12-20T10:00:01.000Z", 0, "x");
    finish_run(db, passed, "2026-12-20T10:00:02.000Z", {});
    std::int64_t failed = begin_run(db, "u2", std::nullopt, "2026-12-21T10:00:00.000Z", kStation);
    add_message(db, failed, "2026-12-21T10:00:01.000Z", 4, "LED TEST FAILED");
    finish_run(db, failed, "2026-12-21T10:00:02.000Z", {});
    struct Case {
        const char* name;
        std::optional<std::string> verdict;
        std::optional<std::string> since;
        std::vector<std::int64_t> ids;
    };
    // A bare date as since must take in a run begun later that same day. The last case sets both
    // filters: the passed run is a day too early and the failed one has the wrong verdict, so
    // nothing is left.
    const Case cases[] = {
        {"FAIL", std::string("FAIL"), std::nullopt, {failed}},
        {"PASS", std::string("PASS"), std::nullopt, {passed}},
        {"since", std::nullopt, std::string("2026-12-21"), {failed}},
        {"PASS since", std::string("PASS"), std::string("2026-12-21"), {}},
    };
    for (const Case& c : cases) {
        RunFilter filter;
        filter.verdict = c.verdict;
        filter.since = c.since;
        const std::vector<RunRecord> runs = load_runs(db, filter);
        std::vector<std::int64_t> json_ids;
        // With no runs picked the export must still parse, as an empty array, and the loop adds no
        // id.
        for (const auto& run : nlohmann::json::parse(runs_json(runs)))
            json_ids.push_back(run["id"].get<std::int64_t>());
        EXPECT_EQ(json_ids, c.ids) << c.name;
        const std::string csv = runs_csv(runs);
        // Each row ends in one line break and the header adds one more: one picked run gives 2,
        // none gives 1. This count holds because no field of these runs contains a line break.
        EXPECT_EQ(static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n')),
                  c.ids.size() + 1)
            << c.name << ":\n"
            << csv;
        for (std::int64_t id : c.ids)
            EXPECT_NE(csv.find("\r\n" + std::to_string(id) + ","), std::string::npos)
                << c.name << ": run " << id << " in\n"
                << csv;
    }
}

}  // namespace
}  // namespace station
