#include "records.h"

#include <gtest/gtest.h>

#include "test_store.h"
#include "test_support.h"
#include "verdict.h"

namespace station {
namespace {

// The station these tests write as.
constexpr const char* kStation = "line-1";

using testing::TempDir;

struct RecordsFixture : ::testing::Test {
    TempDir dir;
    Database db = open_database(testing::test_store(dir.path, "records"));
};

TEST_F(RecordsFixture, ARunWithEveryStepPassesAndIsJudgedOnItsRows) {
    std::int64_t run = begin_run(db, "198.18.0.2", std::string("Banner"), "t0", kStation);
    add_message(db, run, "t0", 1, "Banner");
    QuestionRecord question{"t1", "t2", "Are all LED's on?", 6, "operator", 1500};
    add_question(db, run, question);
    add_message(db, run, "t1", 0, "LED's OK");
    add_message(db, run, "t1", 0, "FLASH VERSION STRING OK: 1.0.0");
    add_message(db, run, "t1", 0, "SYSTEM DATE SET:  26/12/21 04:26");
    set_run_mac(db, run, "02:00:00:00:00:01");
    add_message(db, run, "t1", 0, "MAC ADDRESS PREVIOUSLY SET: 02:00:00:00:00:01");
    add_message(db, run, "t3", 2, "---------- End ----------");
    EXPECT_EQ(finish_run(db, run, "t3", {}).verdict, VERDICT_PASS);
    auto runs = load_runs(db, {});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].unit, "198.18.0.2");
    EXPECT_EQ(runs[0].verdict, std::string("PASS"));
    EXPECT_EQ(runs[0].mac_address, std::string("02:00:00:00:00:01"));
    EXPECT_EQ(runs[0].ended_at, std::string("t3"));
    ASSERT_EQ(runs[0].messages.size(), 6u);
    EXPECT_EQ(runs[0].messages[1].text, "LED's OK");
    EXPECT_EQ(runs[0].kind, std::string("factory sequence"));
    ASSERT_EQ(runs[0].questions.size(), 1u);
    EXPECT_EQ(runs[0].questions[0].wait_ms, 1500);
    EXPECT_EQ(runs[0].questions[0].answered_by, "operator");
}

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

TEST_F(RecordsFixture, AbandonedAndLeftOpenRunsAreIncomplete) {
    std::int64_t silent = begin_run(db, "a", std::nullopt, "t0", kStation);
    std::int64_t open = begin_run(db, "b", std::nullopt, "t0", kStation);
    abandon_run(db, silent, "t1", "went silent");
    EXPECT_EQ(abandon_runs_without_session(db, "t2", "station restarted", kStation), 1);
    auto runs = load_runs(db, {});
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].id, silent);
    EXPECT_EQ(runs[0].verdict, std::string("INCOMPLETE"));
    EXPECT_EQ(runs[0].end_reason, std::string("went silent"));
    EXPECT_EQ(runs[1].id, open);
    EXPECT_EQ(runs[1].end_reason, std::string("station restarted"));
    // Abandoning an ended run changes nothing.
    abandon_run(db, silent, "t3", "again");
    EXPECT_EQ(load_runs(db, {})[0].end_reason, std::string("went silent"));
}

TEST_F(RecordsFixture, FiltersByUnitRunAndLast) {
    for (const char* unit : {"a", "b", "a", "c"})
        begin_run(db, unit, std::nullopt, "t", kStation);
    RunFilter by_unit;
    by_unit.unit = "a";
    EXPECT_EQ(load_runs(db, by_unit).size(), 2u);
    RunFilter last_two;
    last_two.last = 2;
    auto last = load_runs(db, last_two);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].unit, "a");
    EXPECT_EQ(last[1].unit, "c");
    RunFilter by_id;
    by_id.run_id = 2;
    auto one = load_runs(db, by_id);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].unit, "b");
}

}  // namespace
}  // namespace station
