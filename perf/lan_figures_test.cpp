// The benchmark's summaries: median and range of repetitions, and the table's ratios.

#include "lan_figures.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

lan::Measured timed(const char* key, const char* label, int exchanges,
                    std::vector<double> seconds) {
    lan::Measured measured;
    measured.key = key;
    measured.label = label;
    measured.exchanges = exchanges;
    measured.seconds = std::move(seconds);
    return measured;
}

struct CompareCase {
    const char* name;
    std::vector<double> later, earlier;
    double ratio, difference;
};

class CompareTest : public testing::TestWithParam<CompareCase> {};

TEST_P(CompareTest, RoundByRoundWhenTheRoundsMatch) {
    const CompareCase& c = GetParam();
    EXPECT_DOUBLE_EQ(lan::ratio_of(c.later, c.earlier), c.ratio);
    EXPECT_DOUBLE_EQ(lan::difference_of(c.later, c.earlier), c.difference);
}

// Shown by its name in test output.
void PrintTo(const CompareCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Sets, CompareTest,
                         testing::Values(
                             // A slow round slows both: the pairs say 2 and +1 each time; the
                             // medians alone would say 4 / 2 and 4 - 2.
                             CompareCase{"drifting_rounds", {2, 4, 20}, {1, 2, 10}, 2, 2},
                             CompareCase{"one_round", {3}, {2}, 1.5, 1},
                             // Different counts (not the same rounds): the medians.
                             CompareCase{"unpaired", {6, 2, 4}, {1, 3}, 2, 2},
                             CompareCase{"zero_baseline", {1}, {0}, 0, 1},
                             CompareCase{"none", {}, {}, 0, 0}),
                         [](const testing::TestParamInfo<CompareCase>& info) {
                             return std::string(info.param.name);
                         });

// The blank-separated fields of the table line that starts with key.
std::vector<std::string> row_fields(const std::string& table, const std::string& key) {
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;)
            fields.push_back(word);
        if (!fields.empty() && fields[0] == key)
            return fields;
    }
    return {};
}

// Fields of a row: key, label (one word here), reps, ms/run, range, us/exch,
// ratio, unit cpu, host cpu, resends.
TEST(FiguresTable, RatioAgainstTheBaselineAndMicrosecondsPerExchange) {
    lan::Measured limit = timed("a", "limit", 1000, {0.010, 0.012, 0.011});
    lan::Measured slower = timed("b", "slower", 1000, {0.033, 0.040, 0.030});
    slower.appliance_cpu = {0.004, 0.005, 0.006};
    slower.station_cpu = {0.002};
    slower.resends = 3;
    std::string table = lan::figures_table({limit, slower}, limit);
    EXPECT_EQ(row_fields(table, "a"),
              (std::vector<std::string>{"a", "limit", "3", "11.00", "10.00-12.00", "11.0", "1.00",
                                        "-", "-", "0"}))
        << table;
    // b's median 33 ms, 33 us per exchange; round by round 3.30, 3.33 and 2.73
    // times a's.
    EXPECT_EQ(row_fields(table, "b"),
              (std::vector<std::string>{"b", "slower", "3", "33.00", "30.00-40.00", "33.0", "3.30",
                                        "5.0", "2.0", "3"}))
        << table;
}

TEST(FiguresTable, StepsBetweenMediansInWallAndCpuTime) {
    lan::Measured limit = timed("a", "limit", 1000, {0.010, 0.012, 0.011});
    lan::Measured slower = timed("b", "slower", 1000, {0.033, 0.040, 0.030});
    limit.appliance_cpu = {0.003};
    slower.appliance_cpu = {0.005};
    std::string steps = lan::decomposition_table({{&limit, &slower, "the difference"}});
    EXPECT_NE(steps.find("b-a"), std::string::npos) << steps;
    // Round by round 23, 28 and 19 ms more.
    EXPECT_NE(steps.find("23.00 ms/run"), std::string::npos) << steps;
    EXPECT_NE(steps.find("23.0 us/exch"), std::string::npos) << steps;
    EXPECT_NE(steps.find("unit cpu     2.0 us/exch"), std::string::npos) << steps;
    // Only one side has the station's CPU time: no host figure.
    EXPECT_EQ(steps.find("host cpu"), std::string::npos) << steps;
}

TEST(FiguresTable, ARunWithoutExchangesHasNoPerExchangeFigure) {
    lan::Measured limit = timed("a", "limit", 1000, {0.010});
    lan::Measured whole = timed("v", "whole", 0, {0.500});
    whole.resends = -1;
    lan::Measured with_echoes = timed("e", "echoes", 1000, {0.600});
    EXPECT_EQ(row_fields(lan::figures_table({whole}, limit), "v"),
              (std::vector<std::string>{"v", "whole", "1", "500.00", "500.00-500.00", "-", "50.00",
                                        "-", "-", "-"}));
    // 100 ms more over e's 1000 exchanges: 100 us each.
    std::string steps = lan::decomposition_table({{&whole, &with_echoes, "the echoes"}});
    EXPECT_NE(steps.find("100.00 ms/run"), std::string::npos) << steps;
    EXPECT_NE(steps.find("100.0 us/exch"), std::string::npos) << steps;
}

TEST(FiguresJson, SpreadPerExchangeOrPerRunUnderTheMeasurementsName) {
    // Values a binary fraction holds exactly.
    lan::Measured floor = timed("b", "floor", 1000, {0.75, 0.25, 0.5});
    floor.name = "socket_floor";
    floor.appliance_cpu = {0.125, 0.375};
    lan::Measured whole = timed("v", "whole", 0, {0.5, 0.75});
    whole.name = "bench_run";
    nlohmann::json report = lan::figures_json({floor, whole});
    EXPECT_EQ(report["socket_floor_us_per_exchange"],
              (nlohmann::json{{"min", 250.0}, {"median", 500.0}, {"max", 750.0}}))
        << report.dump();
    EXPECT_EQ(report["socket_floor_unit_cpu_us_per_exchange"]["median"], 250.0) << report.dump();
    // Not measured: no key.
    EXPECT_FALSE(report.contains("socket_floor_host_cpu_us_per_exchange")) << report.dump();
    EXPECT_EQ(report["bench_run_ms"],
              (nlohmann::json{{"min", 500.0}, {"median", 625.0}, {"max", 750.0}}))
        << report.dump();
    EXPECT_FALSE(report.contains("bench_run_us_per_exchange")) << report.dump();
}

}  // namespace
