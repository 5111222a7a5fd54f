// The benchmark's summaries: median and range of repetitions, and the table's ratios.

#include "lan_figures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Values are given unsorted in some cases, so spread_of has to order them itself.
struct SpreadCase {
    const char* name;
    std::vector<double> values;
    double median, low, high;
};

class SpreadTest : public testing::TestWithParam<SpreadCase> {};

TEST_P(SpreadTest, MedianAndRange) {
    const SpreadCase& c = GetParam();
    lan::Spread s = lan::spread_of(c.values);
    EXPECT_DOUBLE_EQ(s.median, c.median);
    EXPECT_DOUBLE_EQ(s.low, c.low);
    EXPECT_DOUBLE_EQ(s.high, c.high);
}

INSTANTIATE_TEST_SUITE_P(Sets, SpreadTest,
                         testing::Values(SpreadCase{"none", {}, 0, 0, 0},
                                         SpreadCase{"one", {2.5}, 2.5, 2.5, 2.5},
                                         SpreadCase{"odd_count", {3, 1, 2}, 2, 1, 3},
                                         SpreadCase{"even_count", {4, 1, 3, 2}, 2.5, 1, 4},
                                         SpreadCase{"repeated", {5, 5, 1, 9, 5}, 5, 1, 9}),
                         [](const testing::TestParamInfo<SpreadCase>& info) {
                             // gtest accepts only letters, digits and underscores in a test name,
                             // which is why the case names use underscores.
                             return std::string(info.param.name);
                         });

TEST(FiguresTable, RatioAgainstTheBaselineAndMicrosecondsPerExchange) {
    // The medians are 11 ms here and 33 ms below, neither of them the last repetition. Resends are
    // left out and print as 0.
    lan::Measured limit{"a", "limit", 1000, {0.010, 0.012, 0.011}};
    lan::Measured slower{"b", "slower", 1000, {0.033, 0.040, 0.030}};
    std::string table = lan::figures_table({limit, slower}, limit);
    // b's median 33 ms against a's 11 ms: three times; 33 us per exchange.
    EXPECT_NE(table.find("33.00"), std::string::npos) << table;
    // Matching through to the newline ties the number to the ratio column, so the 33.00 of ms/run
    // can't satisfy it.
    EXPECT_NE(table.find("3.00        0\n"), std::string::npos) << table;
    EXPECT_NE(table.find("1.00        0\n"), std::string::npos) << table;
    // The low is right-aligned and the high left-aligned, so the two meet at the dash without
    // spaces.
    EXPECT_NE(table.find("30.00-40.00"), std::string::npos) << table;

    std::string steps = lan::decomposition_table({{&limit, &slower, "the difference"}});
    EXPECT_NE(steps.find("b-a"), std::string::npos) << steps;
    // 33 ms - 11 ms = 22 ms, which over slower's 1000 exchanges is 22 us each.
    EXPECT_NE(steps.find("22.00 ms/run"), std::string::npos) << steps;
    EXPECT_NE(steps.find("22.0 us/exch"), std::string::npos) << steps;
}

TEST(FiguresTable, ARunWithoutExchangesHasNoPerExchangeFigure) {
    lan::Measured limit{"a", "limit", 1000, {0.010}};
    // 0 exchanges and -1 resends are the two values that print as dashes.
    lan::Measured whole{"v", "whole run", 0, {0.500}, -1};
    lan::Measured with_echoes{"e", "whole run with echoes", 1000, {0.600}};
    std::string table = lan::figures_table({whole}, limit);
    // The space after the dash picks the us/exch column; the resends dash is followed by a
    // newline.
    EXPECT_NE(table.find("        - "), std::string::npos) << table;
    // The ratio still appears: 500 ms against 10 ms is 50.
    EXPECT_NE(table.find("50.00        -\n"), std::string::npos) << table;
    // 100 ms more over e's 1000 exchanges: 100 us each.
    std::string steps = lan::decomposition_table({{&whole, &with_echoes, "the echoes"}});
    EXPECT_NE(steps.find("100.00 ms/run"), std::string::npos) << steps;
    EXPECT_NE(steps.find("100.0 us/exch"), std::string::npos) << steps;
}

}  // namespace
