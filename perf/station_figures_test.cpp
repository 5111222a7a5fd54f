#include "station_figures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace station_load {
namespace {

// A round of two units that both passed, as the bench and the station report it.
RoundOutput good_round() {
    nlohmann::json result = {{"units",
                              {{{"bench", {{"appliance_address", "198.18.0.2"}}},
                                {"exit_status", 0},
                                {"eeprom_address", "02:00:5E:00:53:01"},
                                {"program_seconds", 0.2}},
                               {{"bench", {{"appliance_address", "198.18.0.3"}}},
                                {"exit_status", 0},
                                {"eeprom_address", "02:00:5E:00:53:02"},
                                {"program_seconds", 0.3}}}}};
    nlohmann::json records = {{{"unit", "198.18.0.2"},
                               {"verdict", "PASS"},
                               {"mac_address", "02:00:5E:00:53:01"},
                               {"started_at", "2026-12-21T01:58:27.800Z"},
                               {"ended_at", "2026-12-21T01:58:28.000Z"}},
                              {{"unit", "198.18.0.3"},
                               {"verdict", "PASS"},
                               {"mac_address", "02:00:5E:00:53:02"},
                               {"started_at", "2026-12-21T01:58:27.950Z"},
                               {"ended_at", "2026-12-21T01:58:28.250Z"}}};
    nlohmann::json stats = {{"runs_ended", 2},
                            {"requests", 28},
                            {"repeats", 1},
                            {"active_seconds", 0.25},
                            {"wall_seconds", 0.4},
                            {"cpu_user_seconds", 0.004},
                            {"cpu_system_seconds", 0.003}};
    return RoundOutput{2, 0, 1.5, "", result, records, stats};
}

TEST(RoundProblems, NoneWhenEveryUnitPassedWithItsOwnAddress) {
    EXPECT_EQ(round_problems(good_round()), std::vector<std::string>{});
}

TEST(RoundProblems, ARunOfOneUnitIsItsOwnEntry) {
    RoundOutput round = good_round();
    round.units = 1;
    round.result = round.result["units"][0];
    round.records.erase(1);
    round.stats["runs_ended"] = 1;
    EXPECT_EQ(round_problems(round), std::vector<std::string>{});
    EXPECT_NEAR(round_figures(round).units_at_once, 0.8, 1e-9);  // 0.2 s over 0.25 s
}

struct BadRound {
    const char* name;
    void (*spoil)(RoundOutput&);
    const char* problem_part;
};

class RoundProblemsFound : public ::testing::TestWithParam<BadRound> {};

TEST_P(RoundProblemsFound, NameWhatIsWrong) {
    RoundOutput round = good_round();
    GetParam().spoil(round);
    std::vector<std::string> problems = round_problems(round);
    ASSERT_FALSE(problems.empty());
    bool named = false;
    for (const std::string& problem : problems)
        named = named || problem.find(GetParam().problem_part) != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(problems);
}

// Shown by its name in test output.
void PrintTo(const BadRound& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Spoilt, RoundProblemsFound,
    ::testing::Values(
        BadRound{"bench_failed", [](RoundOutput& r) { r.bench_exit = 255; },
                 "ftbench exited with 255"},
        BadRound{"no_result", [](RoundOutput& r) { r.result = nullptr; }, "no result from ftbench"},
        BadRound{"unit_failed", [](RoundOutput& r) { r.result["units"][1]["exit_status"] = 255; },
                 "198.18.0.3: factorytest ended with 255"},
        BadRound{"address_twice",
                 [](RoundOutput& r) {
                     r.result["units"][1]["eeprom_address"] = "02:00:5E:00:53:01";
                     r.records[1]["mac_address"] = "02:00:5E:00:53:01";
                 },
                 "which another unit holds too"},
        BadRound{"record_missing", [](RoundOutput& r) { r.records.erase(1); },
                 "recorded 1 runs, not 2"},
        BadRound{"record_failed", [](RoundOutput& r) { r.records[0]["verdict"] = "FAIL"; },
                 "198.18.0.2: verdict FAIL"},
        BadRound{"record_twice", [](RoundOutput& r) { r.records[1]["unit"] = "198.18.0.2"; },
                 "198.18.0.2: more than one record"},
        BadRound{"record_of_a_stranger",
                 [](RoundOutput& r) { r.records[1]["unit"] = "198.18.0.9"; },
                 "198.18.0.9: a record of no unit"},
        BadRound{"wrong_mac_recorded",
                 [](RoundOutput& r) { r.records[0]["mac_address"] = "02:00:5E:00:53:07"; },
                 "recorded MAC 02:00:5E:00:53:07 but its EEPROM holds 02:00:5E:00:53:01"},
        BadRound{"station_count", [](RoundOutput& r) { r.stats["runs_ended"] = 1; },
                 "count 1 runs ended, not 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RoundFigures, DivideByTheStationsActiveSpanAndRequests) {
    Figures f = round_figures(good_round());
    EXPECT_DOUBLE_EQ(f.wall_seconds, 1.5);
    EXPECT_DOUBLE_EQ(f.bench_seconds, 1.1);  // 1.5 s in all, 0.4 s of it serving
    EXPECT_DOUBLE_EQ(f.requests, 28);
    EXPECT_DOUBLE_EQ(f.repeats, 1);
    EXPECT_DOUBLE_EQ(f.requests_per_second, 112);  // 28 over 0.25 s
    EXPECT_NEAR(f.cpu_us_per_request, 250, 1e-9);  // 7 ms over 28
    EXPECT_NEAR(f.station_busy, 0.028, 1e-12);     // 7 ms over 250 ms
    EXPECT_NEAR(f.units_at_once, 2.0, 1e-9);       // 0.2 s + 0.3 s of records over 0.25 s
}

TEST(RoundFigures, AnEmptySpanGivesNoRates) {
    RoundOutput round = good_round();
    round.stats["active_seconds"] = 0;
    Figures f = round_figures(round);
    EXPECT_EQ(f.requests_per_second, 0);
    EXPECT_EQ(f.units_at_once, 0);
}

struct MedianCase {
    std::vector<double> values;
    double median;
};

class Median : public ::testing::TestWithParam<MedianCase> {};

TEST_P(Median, IsTheMiddle) {
    EXPECT_DOUBLE_EQ(median_of(GetParam().values), GetParam().median);
}

// The values as text, joined by sep: "9, 1, 5".
std::string values_text(const std::vector<double>& values, const char* sep) {
    std::string text;
    for (double value : values) {
        char number[32];
        std::snprintf(number, sizeof number, "%g", value);
        text += (text.empty() ? "" : sep) + std::string(number);
    }
    return text;
}

void PrintTo(const MedianCase& c, std::ostream* out) {
    *out << "{" << values_text(c.values, ", ") << "} (median " << c.median << ")";
}

INSTANTIATE_TEST_SUITE_P(Values, Median,
                         ::testing::Values(MedianCase{{}, 0}, MedianCase{{4}, 4},
                                           MedianCase{{9, 1, 5}, 5}, MedianCase{{4, 1, 3, 2}, 2.5}),
                         [](const ::testing::TestParamInfo<MedianCase>& info) {
                             return info.param.values.empty()
                                        ? std::string("no_values")
                                        : "of_" + values_text(info.param.values, "_");
                         });

TEST(MedianFigures, TakeEachFigureApart) {
    Figures a, b, c;
    a.wall_seconds = 1;
    b.wall_seconds = 3;
    c.wall_seconds = 2;
    a.requests_per_second = 30;
    b.requests_per_second = 10;
    c.requests_per_second = 20;
    Figures m = median_figures({a, b, c});
    EXPECT_EQ(m.wall_seconds, 2);
    EXPECT_EQ(m.requests_per_second, 20);
}

TEST(FiguresTable, GivesRatiosAgainstTheFirstRow) {
    Figures one, eight;
    one.wall_seconds = 1;
    one.requests_per_second = 100;
    one.cpu_us_per_request = 300;
    eight.wall_seconds = 2;
    eight.requests_per_second = 400;
    eight.cpu_us_per_request = 150;
    std::string table = figures_table({{1, one}, {8, eight}});
    EXPECT_NE(table.find("| 1.00   1.00     1.00\n"), std::string::npos) << table;
    EXPECT_NE(table.find("| 2.00   4.00     0.50\n"), std::string::npos) << table;
    EXPECT_EQ(ratio_text(3, 0), "-");
}

}  // namespace
}  // namespace station_load
