// The date stand-in inside the sandbox, on the simulated clock.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <ostream>
#include <string>

#include "bench_test_harness.h"
#include "test_names.h"

namespace bench_test {
namespace {

// A status other than 0 marks a command that date must refuse; read_back is then the time from
// before it, which shows that a refused time changes nothing.
struct ClockCase {
    const char* scenario;
    const char* command;  // run first; its status is printed
    int status;
    const char* read_format;  // then date +FORMAT
    const char* read_back;
};

class DateTool : public ::testing::TestWithParam<ClockCase> {};

TEST_P(DateTool, KeepsTheSimulatedClock) {
    REQUIRE_ROOT();
    const ClockCase& c = GetParam();
    BenchCall call;
    call.scenario = std::string("clock_start = 202612201000.00\n") + c.scenario;
    // The status is echoed at once, before the second date replaces $?. The first command's output
    // is dropped because date prints the time it sets, but its error text still reaches stderr.
    // The single quotes keep a format with spaces as one word.
    call.program = {
        "/bin/sh", "-c",
        std::string(c.command) + " >/dev/null; echo status=$?; date '" + c.read_format + "'"};
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const std::string out = run.result["stdout"];
    EXPECT_TRUE(has_line(out, "status=" + std::to_string(c.status))) << out;
    EXPECT_TRUE(has_line(out, c.read_back)) << "expected " << c.read_back << " in:\n" << out;
    if (c.status != 0) {
        EXPECT_NE(std::string(run.result["stderr"]).find("date: illegal time format"),
                  std::string::npos);
    }
}

using testkit::readable_name;

void PrintTo(const ClockCase& c, std::ostream* out) {
    if (*c.scenario)
        *out << "scenario \"" << c.scenario << "\", ";
    *out << "\"" << c.command << "\" (status " << c.status << ", then \"" << c.read_back << "\")";
}

// The digits are read from the right, and what is left out keeps its value: with the clock at
// 2026-12-20 10:00, 42 sets only the minute, giving 10:42, and 0815 sets hour and minute. Ten
// digits start with a two-digit year, where 03 is 2003 and 69 is 1969. Under minute-off, 13:05
// reads back as 13:06. Refused are a letter, month 13 and an odd number of digits.
INSTANTIATE_TEST_SUITE_P(
    Forms, DateTool,
    ::testing::Values(ClockCase{"", "date 0308091305", 0, "+ %y:%m:%d:%H:%M", " 03:08:09:13:05"},
                      ClockCase{"", "date 199912312359.30", 0, "+%Y-%m-%d %H:%M",
                                "1999-12-31 23:59"},
                      ClockCase{"", "date 42", 0, "+%Y-%m-%d %H:%M", "2026-12-20 10:42"},
                      ClockCase{"", "date 0815", 0, "+%Y-%m-%d %H:%M", "2026-12-20 08:15"},
                      ClockCase{"", "date 6901010000", 0, "+%Y-%m-%d %H:%M", "1969-01-01 00:00"},
                      ClockCase{"", "true", 0, "+ %y/%m/%d %H:%M", " 26/12/20 10:00"},
                      ClockCase{"clock = minute-off", "date 0308091305", 0, "+ %y:%m:%d:%H:%M",
                                " 03:08:09:13:06"},
                      ClockCase{"", "date 7x", 1, "+%Y-%m-%d %H:%M", "2026-12-20 10:00"},
                      ClockCase{"", "date 0013011200", 1, "+%Y-%m-%d %H:%M", "2026-12-20 10:00"},
                      ClockCase{"", "date 123", 1, "+%Y-%m-%d %H:%M", "2026-12-20 10:00"}),
    [](const ::testing::TestParamInfo<ClockCase>& info) {
        const std::string command = readable_name(info.param.command);
        // The scenario goes in front when there is one; otherwise the two cases with date
        // 0308091305 would get the same name.
        return *info.param.scenario ? readable_name(info.param.scenario) + "_" + command : command;
    });

TEST(DateTool, ResultShowsTheClockAndMachineClockIsUntouched) {
    REQUIRE_ROOT();
    time_t before = time(nullptr);
    BenchCall call;
    call.program = {"/bin/sh", "-c", "date 0308091305"};
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    // Seconds left out of the argument become 00, and the day is padded to two columns.
    EXPECT_EQ(run.result["stdout"], "Sat Aug  9 13:05:00 UTC 2003\n");
    // The first 15 characters end before the last digit of the minute, so time that passes during
    // the run does no harm up to 13:09.
    EXPECT_EQ(std::string(run.result["clock"]["now"]).substr(0, 15), "2003-08-09T13:0");
    // 700,000,000 seconds are about 22.2 years, so the bound holds on a machine whose date is
    // later than mid-October 2025.
    EXPECT_LT(run.result["clock"]["offset_seconds"].get<long long>(), -700000000LL);
    EXPECT_GE(time(nullptr), before);  // the machine's clock did not go back to 2003
    EXPECT_EQ(run.result["tools"][0]["argv"], (nlohmann::json{"date", "0308091305"}));
}

}  // namespace
}  // namespace bench_test
