/*
 * Checks the clock arithmetic against tables of cases and one fixed time, kNow, so no result
 * depends on when the tests run. A legal DateCase goes through apply_date_argument and back
 * through format_utc, so both must agree with the table. The FormatCase table and the IsoUtc test
 * check the text output alone.
 */
#include "clock.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <ostream>
#include <string>

#include "test_names.h"

namespace bench {
namespace {

// 2026-12-20 22:56:05 UTC.
constexpr int64_t kNow = 1797807365;

struct DateCase {
    const char* argument;
    const char* expected;  // "%Y-%m-%d %H:%M:%S", or nullptr for an illegal argument
};

// The fixture holds nothing; it only ties the DateCase parameter type to the TEST_P body below.
class DateArgument : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateArgument, SetsTheClockAsBsdDateDoes) {
    const DateCase& c = GetParam();
    auto result = apply_date_argument(c.argument, kNow);
    if (c.expected == nullptr) {
        EXPECT_FALSE(result.has_value()) << c.argument;
    } else {
        // ASSERT, not EXPECT: the test must stop here when there is no value, because the next
        // line dereferences result.
        ASSERT_TRUE(result.has_value()) << c.argument;
        EXPECT_EQ(format_utc("%Y-%m-%d %H:%M:%S", *result), c.expected) << c.argument;
    }
}

using testkit::readable_name;

// GoogleTest finds this overload through the namespace of DateCase and uses it to describe a
// failing case. The null test matters because streaming a null char pointer is undefined.
void PrintTo(const DateCase& c, std::ostream* out) {
    *out << "\"" << c.argument << "\" (" << (c.expected ? c.expected : "illegal") << ")";
}

// Short arguments take their missing fields from kNow, but seconds restart at 0: "07" gives
// 22:07:00, not 22:07:05. The rows 0102290000 and 0304310000 have days within 1 to 31, so they
// pass the range test and are refused only by the comparison after timegm.
INSTANTIATE_TEST_SUITE_P(
    Forms, DateArgument,
    ::testing::Values(DateCase{"0308091305", "2003-08-09 13:05:00"},       // yymmddHHMM
                      DateCase{"202701021304.59", "2027-01-02 13:04:59"},  // ccyymmddHHMM.SS
                      DateCase{"07", "2026-12-20 22:07:00"},               // MM only
                      DateCase{"07.30", "2026-12-20 22:07:30"},            // MM.SS
                      DateCase{"0815", "2026-12-20 08:15:00"},             // HHMM
                      DateCase{"010815", "2026-12-01 08:15:00"},           // ddHHMM
                      DateCase{"03010815", "2026-03-01 08:15:00"},         // mmddHHMM
                      DateCase{"6901010000", "1969-01-01 00:00:00"},       // 69 is 1969
                      DateCase{"6812312359", "2068-12-31 23:59:00"},       // 68 is 2068
                      DateCase{"0002290000", "2000-02-29 00:00:00"},       // a leap day
                      DateCase{"0102290000", nullptr},                     // no such day
                      DateCase{"0304310000", nullptr},                     // 31 April
                      DateCase{"0313010000", nullptr},                     // month 13
                      DateCase{"2460", nullptr},                           // hour 24
                      DateCase{"0060", nullptr},                           // minute 60
                      DateCase{"00.60", nullptr},                          // second 60
                      DateCase{"123", nullptr},                            // odd length
                      DateCase{"12345678901234", nullptr},                 // too long
                      DateCase{"7x", nullptr},                             // not digits
                      DateCase{"", nullptr},                               // nothing
                      DateCase{"0815.5", nullptr},                         // one-digit seconds
                      DateCase{"-0815", nullptr}),
    [](const ::testing::TestParamInfo<DateCase>& info) {
        // GoogleTest wants unique test names made of letters, digits and underscores, so an
        // argument such as "0815.5" cannot be used as it stands.
        return readable_name(info.param.argument);
    });  // a sign

struct FormatCase {
    const char* format;
    const char* expected;
};

class FormatUtc : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatUtc, FormatsInUtc) {
    EXPECT_EQ(format_utc(GetParam().format, kNow), GetParam().expected);
}

void PrintTo(const FormatCase& c, std::ostream* out) {
    *out << "\"" << c.format << "\"";
}

// The leading blank must survive into the output, "plain" has no conversions to replace, and the
// empty format takes the early return in format_utc.
INSTANTIATE_TEST_SUITE_P(Formats, FormatUtc,
                         ::testing::Values(FormatCase{" %y:%m:%d:%H:%M:%S", " 26:12:20:22:56:05"},
                                           FormatCase{" %y/%m/%d %H:%M", " 26/12/20 22:56"},
                                           FormatCase{"%Y%m%d%H%M.%S", "202612202256.05"},
                                           FormatCase{"plain", "plain"}, FormatCase{"", ""}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             return readable_name(info.param.format);
                         });

TEST(IsoUtc, WritesTheTimeWithAZ) {
    EXPECT_EQ(iso_utc(kNow), "2026-12-20T22:56:05Z");
    // Time 0 would expose a local-time conversion: a zone one hour ahead would print 01:00:00.
    EXPECT_EQ(iso_utc(0), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace bench
