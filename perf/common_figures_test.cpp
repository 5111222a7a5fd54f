// The benchmarks' shared summaries: median and range, ratios, station times.

#include "common_figures.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct SpreadCase {
    const char* name;
    std::vector<double> values;
    double median, low, high;
};

// Holds no state of its own; it exists so that each SpreadCase runs as a separate test.
class SpreadOf : public testing::TestWithParam<SpreadCase> {};

TEST_P(SpreadOf, MedianAndRange) {
    const SpreadCase& c = GetParam();
    figures::Spread s = figures::spread_of(c.values);
    EXPECT_DOUBLE_EQ(s.median, c.median);
    EXPECT_DOUBLE_EQ(s.low, c.low);
    EXPECT_DOUBLE_EQ(s.high, c.high);
}

// Shown by its name in test output.
void PrintTo(const SpreadCase& c, std::ostream* out) {
    *out << c.name;
}

// The sets are given unsorted where order matters, so a median taken without sorting would show:
// 4, 1, 3, 2 would average 1 and 3 to 2 instead of 2.5. In the repeated set the duplicates count
// separately: sorted it is 1, 5, 5, 5, 9, with 5 at index 2.
INSTANTIATE_TEST_SUITE_P(Sets, SpreadOf,
                         testing::Values(SpreadCase{"none", {}, 0, 0, 0},
                                         SpreadCase{"one", {2.5}, 2.5, 2.5, 2.5},
                                         SpreadCase{"odd_count", {3, 1, 2}, 2, 1, 3},
                                         SpreadCase{"even_count", {4, 1, 3, 2}, 2.5, 1, 4},
                                         SpreadCase{"repeated", {5, 5, 1, 9, 5}, 5, 1, 9}),
                         [](const testing::TestParamInfo<SpreadCase>& info) {
                             // GoogleTest makes this part of the test's name, so names must be
                             // unique within the suite and hold only letters, digits and
                             // underscores.
                             return std::string(info.param.name);
                         });

TEST(RatioText, TwoDecimalsAndADashForNoBase) {
    EXPECT_EQ(figures::ratio_text(3, 2), "1.50");
    EXPECT_EQ(figures::ratio_text(1, 3), "0.33");
    EXPECT_EQ(figures::ratio_text(5, 0), "-");
}

struct TimeCase {
    const char* name;
    const char* text;
    double ms;
};

class StationTime : public testing::TestWithParam<TimeCase> {};

TEST_P(StationTime, IsReadToTheMillisecond) {
    EXPECT_DOUBLE_EQ(figures::station_time_ms(GetParam().text), GetParam().ms);
}

// Shown by its name in test output.
void PrintTo(const TimeCase& c, std::ostream* out) {
    *out << c.name;
}

// A day later is 86400 s, plus 1.250 s, giving 86401250 ms. The texts without milliseconds or zone
// and the one with a trailing x fail on length; the one with a letter has the right length and
// fails in the character check.
INSTANTIATE_TEST_SUITE_P(
    Texts, StationTime,
    testing::Values(TimeCase{"epoch", "1970-01-01T00:00:00.000Z", 0},
                    TimeCase{"a_day_later", "1970-01-02T00:00:01.250Z", 86401250},
                    TimeCase{"today", "2026-12-21T01:58:27.872Z", 1797818307872.0},
                    TimeCase{"no_milliseconds", "2026-12-21T01:58:27Z", -1},
                    TimeCase{"no_zone", "2026-12-21T01:58:27.872", -1},
                    TimeCase{"trailing_text", "2026-12-21T01:58:27.872Zx", -1},
                    TimeCase{"letter_for_a_digit", "2026-12-2xT01:58:27.872Z", -1},
                    TimeCase{"word", "yesterday", -1}, TimeCase{"empty", "", -1}),
    [](const testing::TestParamInfo<TimeCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// An option's number: the whole text, in range, or refused with the value untouched.
TEST(ParseNumber, TakesOnlyAWholeNumberInRange) {
    struct Case {
        const char* text;
        bool taken;
        int value;
    };
    // Refused rows expect 7, the value set before the call. The empty text and x8 give strtol no
    // digits, 8x leaves a character unread, and the row of nines overflows long.
    const Case cases[] = {{"1", true, 1},     {"64", true, 64},
                          {"100", true, 100}, {"0", false, 7},
                          {"101", false, 7},  {"-3", false, 7},
                          {"", false, 7},     {"8x", false, 7},
                          {"x8", false, 7},   {"99999999999999999999", false, 7},
                          {" 5", true, 5}};
    for (const Case& c : cases) {
        // Set afresh for each row, so a number stored by an earlier row can't pass for an
        // untouched one.
        int value = 7;
        EXPECT_EQ(figures::parse_number(c.text, 1, 100, &value), c.taken) << '"' << c.text << '"';
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
    // A long target and long bounds select the other overload; the number equals the upper bound,
    // which shows that the bound is inclusive.
    long big = 0;
    EXPECT_TRUE(figures::parse_number("1000000", 1L, 1000000L, &big));
    EXPECT_EQ(big, 1000000);
}

}  // namespace
