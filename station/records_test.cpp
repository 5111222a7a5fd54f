/*
 * Checks the record functions by writing runs to a database and reading them back. Each database
 * test begins runs, adds rows to them, ends them with finish_run or abandon_run or leaves them
 * open, and then compares what load_runs or load_run_list returns. Most times are mere labels such
 * as t0, since they are stored as text; the filter tests use full UTC times because since and
 * until compare the day part. The last test needs no database and covers the verdict and date
 * checks alone.
 */
#include "records.h"

#include <gtest/gtest.h>

#include <functional>

#include "test_store.h"
#include "test_support.h"
#include "verdict.h"

namespace station {
namespace {

// The station these tests write as.
constexpr const char* kStation = "line-1";

using testing::TempDir;

// googletest builds a new fixture object for each test, so no rows carry over and the tests can
// count on exact numbers of runs.
struct RecordsFixture : ::testing::Test {
    // Declared before db because members are destroyed in reverse order: the database is closed
    // before its directory goes.
    TempDir dir;
    Database db = open_database(testing::test_store(dir.path, "records"));
};

TEST_F(RecordsFixture, ARunWithEveryStepPassesAndIsJudgedOnItsRows) {
    std::int64_t run = begin_run(db, "198.18.0.2", std::string("Banner"), "t0", kStation);
    add_message(db, run, "t0", 1, "Banner");
    // The fields in order are asked_at, answered_at, text, answer, answered_by and wait_ms, so
    // 1500 is the wait in milliseconds.
    QuestionRecord question{"t1", "t2", "Are all LED's on?", 6, "operator", 1500};
    add_question(db, run, question);
    add_message(db, run, "t1", 0, "LED's OK");
    add_message(db, run, "t1", 0, "FLASH VERSION STRING OK: 1.0.0");
    add_message(db, run, "t1", 0, "SYSTEM DATE SET:  26/12/21 04:26");
    set_run_mac(db, run, "02:00:00:00:00:01");
    add_message(db, run, "t1", 0, "MAC ADDRESS PREVIOUSLY SET: 02:00:00:00:00:01");
    add_message(db, run, "t3", 2, "---------- End ----------");
    // finish_run takes the run's traffic beside its stored rows; only the station version is
    // filled in here and the rest keeps its defaults.
    RunTraffic traffic;
    traffic.station_version = "1.0.0";
    EXPECT_EQ(finish_run(db, run, "t3", traffic).verdict, VERDICT_PASS);
    // An empty filter binds NULL for each condition and so matches every run in the store.
    auto runs = load_runs(db, {});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].unit, "198.18.0.2");
    EXPECT_EQ(runs[0].verdict, std::string("PASS"));
    EXPECT_EQ(runs[0].mac_address, std::string("02:00:00:00:00:01"));
    EXPECT_EQ(runs[0].ended_at, std::string("t3"));
    // The banner counts among the six because the test adds it as a message too; begin_run puts it
    // only in the run's own row. The question is kept in a table of its own, which is why "LED's
    // OK" is message 1.
    ASSERT_EQ(runs[0].messages.size(), 6u);
    EXPECT_EQ(runs[0].messages[1].text, "LED's OK");
    EXPECT_EQ(runs[0].kind, std::string("factory sequence"));
    ASSERT_EQ(runs[0].questions.size(), 1u);
    EXPECT_EQ(runs[0].questions[0].wait_ms, 1500);
    EXPECT_EQ(runs[0].questions[0].answered_by, "operator");
}

// The status 4 message is the run's only message. The reason handed back by finish_run must also
// be the one stored, and just a part of its text is looked for, so the judgement may list other
// reasons beside it.
TEST_F(RecordsFixture, AFailureMessageFailsTheRun) {
    std::int64_t run = begin_run(db, "u", std::nullopt, "t0", kStation);
    add_message(db, run, "t1", 4, "LED TEST FAILED");
    Judgement judged = finish_run(db, run, "t2", {});
    EXPECT_EQ(judged.verdict, VERDICT_FAIL);
    auto runs = load_runs(db, {});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].verdict_reason, judged.reason);
    EXPECT_NE(judged.reason.find("failure: LED TEST FAILED"), std::string::npos) << judged.reason;
}

// A question is in its run's record from when it is asked: asked again by the
// same request (after a restart of the station) it stays one question, asked
// when it first was; its answer fills it in, and the first answer stays.
TEST_F(RecordsFixture, AQuestionIsRecordedWhenAskedAndItsFirstAnswerWhenItComes) {
    std::int64_t run = begin_run(db, "198.18.0.2", std::string("Banner"), "t0", kStation);
    // Both calls name run and xid 3, so the second meets the row of the first and its t5 is
    // dropped.
    ask_question(db, run, 3, "t1", "Are all LED's on?");
    ask_question(db, run, 3, "t5", "Are all LED's on?");
    std::vector<RunRecord> runs = load_runs(db, {});
    ASSERT_EQ(runs[0].questions.size(), 1u) << "asked again by the same request, recorded twice";
    EXPECT_EQ(runs[0].questions[0].asked_at, "t1");
    EXPECT_FALSE(runs[0].questions[0].answer);
    // ask_question leaves the answer NULL, and load_runs then keeps the record's defaults instead
    // of reading the other answer columns.
    EXPECT_EQ(runs[0].questions[0].answered_by, "");
    EXPECT_EQ(unanswered_reason(runs[0]), "waiting for an answer");

    // Finds the row without an answer and fills it. The record passed in says asked at t5, but the
    // update does not touch asked_at, so t1 has to survive.
    answer_asked_question(
        db, run, 3,
        QuestionRecord{"t5", "t6", "Are all LED's on?", 6, "web page (127.0.0.1)", 900});
    // By now the row holds 6, so the WHERE clause of the update fails and 7, t7 and 1000 are all
    // dropped.
    answer_asked_question(db, run, 3,
                          QuestionRecord{"t5", "t7", "Are all LED's on?", 7, "operator", 1000});
    // An answer to a question the record lacks (asked before the station
    // recorded questions when asked) is recorded all the same.
    answer_asked_question(db, run, 8, QuestionRecord{"t8", "t9", "Q?", 7, "script", 0});
    runs = load_runs(db, {});
    // Two rows from three answers: both for xid 3 went to one row, and xid 8 had no row and was
    // inserted whole.
    ASSERT_EQ(runs[0].questions.size(), 2u);
    const QuestionRecord& led = runs[0].questions[0];
    EXPECT_EQ(led.asked_at, "t1");
    EXPECT_EQ(led.answered_at, "t6");
    EXPECT_EQ(led.answer, wire::answer_yes) << "the second answer replaced the first";
    EXPECT_EQ(led.answered_by, "web page (127.0.0.1)");
    EXPECT_EQ(led.wait_ms, 900);
    const QuestionRecord& other = runs[0].questions[1];
    EXPECT_EQ(other.asked_at, "t8");
    EXPECT_EQ(other.answer, wire::answer_no);
}

// Why a question has no answer follows from how its run stands.
TEST_F(RecordsFixture, AQuestionWithoutAnAnswerSaysWhyByItsRun) {
    // What happens to the run after its question is asked is passed as a function of the run's id,
    // since the run is begun only inside the loop.
    struct Case {
        const char* name;
        std::function<void(std::int64_t)> end;
        const char* reason;
    };
    const Case cases[] = {
        {"run still going", [](std::int64_t) {}, "waiting for an answer"},
        {"station stopped",
         [&](std::int64_t run) {
             // The reason given here comes back word for word behind "the run ended first: ".
             abandon_run(db, run, "t3", "station stopped before the run ended");
         },
         "the run ended first: station stopped before the run ended"},
        {"end marker after the unit gave up waiting",
         [&](std::int64_t run) {
             // The unit reports a result although no answer was recorded, and the run is then
             // finished normally. Its end_reason tells this case apart from the abandoned one,
             // although both runs have a verdict.
             add_message(db, run, "t3", 0, "LED's OK");
             finish_run(db, run, "t4", {});
         },
         "the unit went on without an answer"},
    };
    // The cases share one database, so each loads its own run by id; without that filter the
    // second case would already find two runs.
    for (const Case& c : cases) {
        std::int64_t run = begin_run(db, c.name, std::string("Banner"), "t0", kStation);
        ask_question(db, run, 2, "t1", "Are all LED's on?");
        c.end(run);
        RunFilter filter;
        filter.run_id = run;
        std::vector<RunRecord> runs = load_runs(db, filter);
        ASSERT_EQ(runs.size(), 1u) << c.name;
        ASSERT_EQ(runs[0].questions.size(), 1u) << c.name;
        EXPECT_FALSE(runs[0].questions[0].answer) << c.name;
        EXPECT_EQ(unanswered_reason(runs[0]), c.reason) << c.name;
    }
}

// No message of status 4 is added, so the reason has to name the discrepancy itself. Only the
// start of its text is looked for.
TEST_F(RecordsFixture, ADiscrepancyIsKeptWithTheRunAndFailsIt) {
    std::int64_t run = begin_run(db, "u", std::string("Banner"), "t0", kStation);
    add_discrepancy(db, run, "t1", "the unit reported programming 02:00:00:00:00:05, ...");
    Judgement judged = finish_run(db, run, "t2", {});
    EXPECT_EQ(judged.verdict, VERDICT_FAIL);
    EXPECT_NE(judged.reason.find("discrepancy: the unit reported programming"), std::string::npos)
        << judged.reason;
    auto runs = load_runs(db, {});
    ASSERT_EQ(runs[0].discrepancies.size(), 1u);
    EXPECT_EQ(runs[0].discrepancies[0].at, "t1");
}

// One run is abandoned by name and the other is left open, so that the sweep meets a run it must
// pass over as well as one it must end.
TEST_F(RecordsFixture, AbandonedAndLeftOpenRunsAreIncomplete) {
    std::int64_t silent = begin_run(db, "a", std::nullopt, "t0", kStation);
    std::int64_t open = begin_run(db, "b", std::nullopt, "t0", kStation);
    abandon_run(db, silent, "t1", "went silent");
    // The count is 1 and not 2: the silent run already has a verdict, and the open one is held by
    // no unit session.
    EXPECT_EQ(abandon_runs_without_session(db, "t2", "station restarted", kStation), 1);
    auto runs = load_runs(db, {});
    ASSERT_EQ(runs.size(), 2u);
    // load_runs returns the oldest first, so the run begun first stands at index 0.
    EXPECT_EQ(runs[0].id, silent);
    EXPECT_EQ(runs[0].verdict, std::string("INCOMPLETE"));
    EXPECT_EQ(runs[0].end_reason, std::string("went silent"));
    EXPECT_EQ(runs[1].id, open);
    EXPECT_EQ(runs[1].end_reason, std::string("station restarted"));
    // Abandoning an ended run changes nothing.
    abandon_run(db, silent, "t3", "again");
    // The second call finds no row with a NULL verdict, so the first reason is still there.
    EXPECT_EQ(load_runs(db, {})[0].end_reason, std::string("went silent"));
}

TEST_F(RecordsFixture, FiltersByUnitRunAndLast) {
    // A new store numbers its runs from 1, so ids 1 to 4 belong to units a, b, a and c.
    for (const char* unit : {"a", "b", "a", "c"})
        begin_run(db, unit, std::nullopt, "t", kStation);
    RunFilter by_unit;
    by_unit.unit = "a";
    EXPECT_EQ(load_runs(db, by_unit).size(), 2u);
    RunFilter last_two;
    // last counts from the newest run, so ids 3 and 4 are picked, but they still come back oldest
    // first: a, then c.
    last_two.last = 2;
    auto last = load_runs(db, last_two);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].unit, "a");
    EXPECT_EQ(last[1].unit, "c");
    RunFilter by_id;
    // Id 2 is the second run begun above, the one of unit b.
    by_id.run_id = 2;
    auto one = load_runs(db, by_id);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].unit, "b");
}

// Runs of two stations over four UTC days, with every verdict and MAC
// addresses written in either case, with colons or dashes.
struct FilteredRuns {
    std::vector<std::int64_t> ids;  // in the order they began
};

// The filter cases refer to these runs by index. 0: unit a, line-1, PASS. 1: unit b, line-2, FAIL.
// 2: unit a, line-1, INCOMPLETE, no MAC address. 3: unit c, line-1, still open. 4: unit a, line-2,
// PASS, no MAC address. Adding or moving a run shifts these indexes and with them the expected
// results.
FilteredRuns write_filtered_runs(Database& db) {
    FilteredRuns runs;
    // One message of status 0 is all these runs hold, and the PASS cases count on finish_run
    // passing them.
    auto passing = [&db](const char* unit, const char* at, const char* station) {
        std::int64_t run = begin_run(db, unit, std::nullopt, at, station);
        add_message(db, run, at, 0, "x");
        finish_run(db, run, at, {});
        return run;
    };
    // Starts in the last millisecond of 19 December, and the next run in the first of the 20th, so
    // a since of 2026-12-20 must part the two.
    runs.ids.push_back(passing("a", "2026-12-19T23:59:59.999Z", "line-1"));
    set_run_mac(db, runs.ids.back(), "02:00:00:00:00:0a");
    std::int64_t failing = begin_run(db, "b", std::nullopt, "2026-12-20T00:00:00.000Z", "line-2");
    add_message(db, failing, "2026-12-20T00:00:01.000Z", 4, "LED TEST FAILED");
    set_run_mac(db, failing, "02:00:00:00:00:0B");
    finish_run(db, failing, "2026-12-20T00:00:02.000Z", {});
    runs.ids.push_back(failing);
    // Starts on the 20th but ends on the 21st. The day filters look at started_at, so an until of
    // 2026-12-20 still includes it.
    std::int64_t silent = begin_run(db, "a", std::nullopt, "2026-12-20T23:59:59.999Z", "line-1");
    abandon_run(db, silent, "2026-12-21T00:05:00.000Z", "went silent");
    runs.ids.push_back(silent);
    // Never ended, so its verdict is NULL, which equals no word: it appears in none of the verdict
    // cases.
    runs.ids.push_back(begin_run(db, "c", std::nullopt, "2026-12-21T00:00:00.000Z", "line-1"));
    // The same address as run 0, but upper case and with dashes. Each spelling of it in the cases
    // must therefore find both 0 and 3.
    set_run_mac(db, runs.ids.back(), "02-00-00-00-00-0A");
    runs.ids.push_back(passing("a", "2027-01-01T12:00:00.000Z", "line-2"));
    return runs;
}

// Reduces records to their ids, so one comparison checks both which runs came back and in what
// order.
std::vector<std::int64_t> ids_of(const std::vector<RunRecord>& runs) {
    std::vector<std::int64_t> ids;
    ids.reserve(runs.size());
    for (const RunRecord& run : runs)
        ids.push_back(run.id);
    return ids;
}

// Each case goes through both readers, which must pick the same runs in opposite orders.
TEST_F(RecordsFixture, FiltersByVerdictMacAndDaysAndCombineThem) {
    const FilteredRuns written = write_filtered_runs(db);
    struct Case {
        const char* name;
        RunFilter filter;
        std::vector<std::size_t> picked;  // indexes into written.ids, oldest first
    };
    // Starts from an empty filter and lets the given function set fields, so a case names only the
    // conditions it is about.
    auto filter = [](auto&& set) {
        RunFilter made;
        set(made);
        return made;
    };
    const Case cases[] = {
        {"none", {}, {0, 1, 2, 3, 4}},
        {"PASS", filter([](RunFilter& f) { f.verdict = "PASS"; }), {0, 4}},
        {"FAIL", filter([](RunFilter& f) { f.verdict = "FAIL"; }), {1}},
        {"INCOMPLETE", filter([](RunFilter& f) { f.verdict = "INCOMPLETE"; }), {2}},
        {"mac upper", filter([](RunFilter& f) { f.mac_address = "02:00:00:00:00:0A"; }), {0, 3}},
        {"mac lower", filter([](RunFilter& f) { f.mac_address = "02:00:00:00:00:0b"; }), {1}},
        {"mac with dashes",
         filter([](RunFilter& f) { f.mac_address = "02-00-00-00-00-0a"; }),
         {0, 3}},
        {"mac unknown", filter([](RunFilter& f) { f.mac_address = "02:00:00:00:00:0c"; }), {}},
        {"since", filter([](RunFilter& f) { f.since = "2026-12-20"; }), {1, 2, 3, 4}},
        {"until", filter([](RunFilter& f) { f.until = "2026-12-20"; }), {0, 1, 2}},
        {"one day",
         filter([](RunFilter& f) {
             // Both ends include their day, so one date in both picks that whole day: run 1 from
             // its first millisecond and run 2 from its last.
             f.since = "2026-12-20";
             f.until = "2026-12-20";
         }),
         {1, 2}},
        {"since after until",
         filter([](RunFilter& f) {
             // A crossed range is no error. No start day is both on or after the 21st and on or
             // before the 20th, so the result is empty.
             f.since = "2026-12-21";
             f.until = "2026-12-20";
         }),
         {}},
        {"unit and verdict",
         filter([](RunFilter& f) {
             // Run 2 is of unit a as well, but INCOMPLETE, so the conditions have to be joined by
             // AND to leave it out.
             f.unit = "a";
             f.verdict = "PASS";
         }),
         {0, 4}},
        {"station and since",
         filter([](RunFilter& f) {
             // Run 0 is of line-1 but started a day too early, and runs 1 and 4 are of line-2.
             f.station = "line-1";
             f.since = "2026-12-20";
         }),
         {2, 3}},
        {"mac and until",
         filter([](RunFilter& f) {
             // Run 3 has the same address but started on the 21st, which leaves run 0.
             f.mac_address = "02:00:00:00:00:0a";
             f.until = "2026-12-20";
         }),
         {0}},
        {"verdict and last",
         filter([](RunFilter& f) {
             // LIMIT counts only rows that pass the other conditions; of the passing runs 0 and 4,
             // the newer is 4.
             f.verdict = "PASS";
             f.last = 1;
         }),
         {4}},
    };
    for (const Case& c : cases) {
        std::vector<std::int64_t> expected;
        for (std::size_t index : c.picked)
            expected.push_back(written.ids[index]);
        EXPECT_EQ(ids_of(load_runs(db, c.filter)), expected) << c.name;
        // A limit of 100 is far above the five runs written, so it cuts nothing off here.
        std::vector<RunRecord> listed = load_run_list(db, c.filter, 100);
        EXPECT_EQ(ids_of(listed), std::vector<std::int64_t>(expected.rbegin(), expected.rend()))
            << c.name << ": the list is newest first";
        for (const RunRecord& run : listed)
            EXPECT_TRUE(run.messages.empty()) << c.name << ": run " << run.id;
    }
}

TEST_F(RecordsFixture, TheRunListKeepsTheRowsAndStopsAtItsLimit) {
    const FilteredRuns written = write_filtered_runs(db);
    // load_run_list returns the newest first, so the last index comes first.
    const std::vector<std::int64_t> newest_two = {written.ids[4], written.ids[3]};
    EXPECT_EQ(ids_of(load_run_list(db, {}, 2)), newest_two);
    RunFilter last_three;
    last_three.last = 3;
    EXPECT_EQ(ids_of(load_run_list(db, last_three, 2)), newest_two) << "the smaller bound wins";
    RunFilter last_one;
    last_one.last = 1;
    // Here last is the smaller of the two, so one run comes back although the limit allows two.
    EXPECT_EQ(ids_of(load_run_list(db, last_one, 2)), std::vector<std::int64_t>{written.ids[4]});
    // A limit of 0 means no rows, not no limit.
    EXPECT_TRUE(load_run_list(db, {}, 0).empty());
    // Everything but the messages, questions and discrepancies is as load_runs reads it.
    RunFilter failing;
    failing.verdict = "FAIL";
    // at(0) throws when nothing matched, which fails the test instead of reading past the end of
    // an empty vector.
    const RunRecord full = load_runs(db, failing).at(0);
    const RunRecord listed = load_run_list(db, failing, 10).at(0);
    // Shows that the run does have messages, without which the empty ones in the listed record
    // would prove nothing.
    EXPECT_FALSE(full.messages.empty());
    EXPECT_TRUE(listed.messages.empty() && listed.questions.empty() &&
                listed.discrepancies.empty());
    EXPECT_EQ(listed.unit, full.unit);
    EXPECT_EQ(listed.station, full.station);
    EXPECT_EQ(listed.mac_address, full.mac_address);
    EXPECT_EQ(listed.started_at, full.started_at);
    EXPECT_EQ(listed.ended_at, full.ended_at);
    EXPECT_EQ(listed.verdict, full.verdict);
    EXPECT_EQ(listed.verdict_reason, full.verdict_reason);
    EXPECT_EQ(listed.kind, full.kind);
    EXPECT_EQ(listed.end_reason, full.end_reason);
}

TEST(RunFilterWords, VerdictsAndCalendarDates) {
    for (const char* verdict : {"PASS", "FAIL", "INCOMPLETE"})
        EXPECT_TRUE(is_verdict_word(verdict)) << verdict;
    // Only the exact word counts: lower case, an empty text and a trailing blank are all refused.
    for (const char* other : {"pass", "RUNNING", "", "PASS "})
        EXPECT_FALSE(is_verdict_word(other)) << other;
    // 2024-02-29 exists because 2024 divides by 4, and 2000-02-29 because 2000 divides by 400.
    for (const char* date : {"2026-12-20", "2024-02-29", "2000-02-29", "1999-12-31", "2026-01-31"})
        EXPECT_TRUE(is_calendar_date(date)) << date;
    // These fail at different checks: some on length or separators, others on the range of month
    // or day. "2026-1a-20" and "+026-12-20" have the right length and dashes and would get through
    // std::stoi, so only the digit check stops them. 1900 divides by 100 but not by 400, so it has
    // no 29 February.
    for (const char* not_date :
         {"", "2026-2-20", "2026-13-01", "2026-00-10", "2026-02-29", "1900-02-29", "2026-04-31",
          "2026-12-32", "2026-12-00", "20261220", "2026/12/20", "2026-12-20T00:00", " 2026-12-20",
          "2026-1a-20", "+026-12-20"})
        EXPECT_FALSE(is_calendar_date(not_date)) << not_date;
}

}  // namespace
}  // namespace station
