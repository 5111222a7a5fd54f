/*
 * Runs the two text checks of the clock test over tables of literal strings, without touching a
 * clock or a host. Each table row becomes its own test, holding the input and the expected
 * verdict, and a printer shows the row when a check fails. The read-back rows are judged against
 * cdate, so changing that constant means changing them too.
 */
#include "diagnostics/datetest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <ostream>
#include <string>

#include "test_names.h"

namespace {

struct ReadBackCase {
    const char* line;
    bool matches;
};

class ClockReadBackTest : public testing::TestWithParam<ReadBackCase> {};

TEST_P(ClockReadBackTest, ComparesFiveFieldsWithTheTestTime) {
    EXPECT_EQ(clock_readback_matches(GetParam().line, cdate), GetParam().matches)
        << "line: \"" << GetParam().line << "\"";
}

using testkit::readable_name;

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ReadBackCase.
void PrintTo(const ReadBackCase& c, std::ostream* out) {
    *out << "\"" << c.line << "\"" << (c.matches ? " (matches)" : " (does not match)");
}

// The rows vary one thing at a time: a missing leading blank, a single field off by one, then too
// few fields. " 03:08:09:13" matches four fields and fails when no fifth one follows.
INSTANTIATE_TEST_SUITE_P(
    Lines, ClockReadBackTest,
    testing::Values(ReadBackCase{" 03:08:09:13:05:00", true},
                    ReadBackCase{" 03:08:09:13:05:59", true},  // seconds are ignored
                    ReadBackCase{" 03:08:09:13:05", true},     // five fields are enough
                    ReadBackCase{"03:08:09:13:05:00", true},
                    ReadBackCase{" 03:08:09:13:06:00", false},  // a minute off
                    ReadBackCase{" 04:08:09:13:05:00", false},
                    ReadBackCase{" 03:08:10:13:05:00", false},
                    ReadBackCase{" 03:08:09:13", false},  // fewer than five fields
                    ReadBackCase{" 03:08", false}, ReadBackCase{"", false},
                    ReadBackCase{" 26:12:20:23:56:01", false}),
    [](const testing::TestParamInfo<ReadBackCase>& info) {
        // GoogleTest needs a distinct, non-empty name for each row, even for the empty line and
        // for two lines that differ only in their leading blank.
        return readable_name(info.param.line);
    });

struct DateArgumentCase {
    const char* text;
    bool valid;
};

class DateArgumentTest : public testing::TestWithParam<DateArgumentCase> {};

TEST_P(DateArgumentTest, AcceptsOnlyTheArgumentFormOfDate) {
    EXPECT_EQ(is_date_argument(GetParam().text), GetParam().valid)
        << "text: \"" << GetParam().text << "\"";
}

void PrintTo(const DateArgumentCase& c, std::ostream* out) {
    *out << "\"" << c.text << "\"" << (c.valid ? " (valid)" : " (invalid)");
}

// The digit rows sit on both sides of each limit: 4 and 12 digits pass, 3 and 5 are odd, 13 is odd
// and too long, and 14 is even but still over 12. The later rows put a blank, a sign or shell
// characters around or in place of the digits, where either the digit count or the end-of-text
// check rejects them.
INSTANTIATE_TEST_SUITE_P(
    Texts, DateArgumentTest,
    testing::Values(DateArgumentCase{"1305", true}, DateArgumentCase{"091305", true},
                    DateArgumentCase{"08091305", true}, DateArgumentCase{"0308091305", true},
                    DateArgumentCase{"200308091305", true},
                    DateArgumentCase{"202612202356.05", true}, DateArgumentCase{"1305.59", true},
                    DateArgumentCase{"", false}, DateArgumentCase{"130", false},
                    DateArgumentCase{"13055", false}, DateArgumentCase{"2026122023561", false},
                    DateArgumentCase{"20261220235612", false},
                    DateArgumentCase{"0308091305.", false}, DateArgumentCase{"0308091305.5", false},
                    DateArgumentCase{"0308091305.555", false}, DateArgumentCase{".05", false},
                    DateArgumentCase{"0308091305 ", false}, DateArgumentCase{" 0308091305", false},
                    DateArgumentCase{"0308091305; reboot", false},
                    DateArgumentCase{"$(reboot)", false}, DateArgumentCase{"-u", false},
                    DateArgumentCase{"+%s", false}),
    [](const testing::TestParamInfo<DateArgumentCase>& info) {
        return readable_name(info.param.text);
    });

}  // namespace
