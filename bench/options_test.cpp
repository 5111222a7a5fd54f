#include "options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "test_names.h"

namespace bench {
namespace {

using Args = std::vector<std::string>;

// The double blanks in the host text must not produce empty words. The second "--scenario" comes
// after "--", so it goes to the program and scenario_path stays "s.txt".
TEST(ParseOptions, ReadsEveryOption) {
    Options o = parse_options({"--scenario", "s.txt", "--host", "peer  --script x  --log y",
                               "--result", "r.json", "--time-limit", "9", "--quiet", "--keep", "--",
                               "prog", "--scenario", "a"});
    EXPECT_EQ(o.scenario_path, "s.txt");
    EXPECT_EQ(o.host_command, (Args{"peer", "--script", "x", "--log", "y"}));
    EXPECT_EQ(o.result_path, "r.json");
    EXPECT_EQ(o.time_limit, 9);
    EXPECT_TRUE(o.quiet);
    EXPECT_TRUE(o.keep);
    EXPECT_EQ(o.program, (Args{"prog", "--scenario", "a"}));
}

TEST(ParseOptions, DefaultsWhenLeftOut) {
    Options o = parse_options({"--", "prog"});
    EXPECT_TRUE(o.scenario_path.empty());
    EXPECT_TRUE(o.host_command.empty());
    EXPECT_FALSE(o.time_limit.has_value());
    EXPECT_FALSE(o.quiet);
    EXPECT_FALSE(o.keep);
    EXPECT_EQ(o.program, (Args{"prog"}));
}

// The last case leaves the option out and must give the same as seccomp.
TEST(ParseOptions, ChoosesTheDeviceEmulation) {
    EXPECT_FALSE(parse_options({"--devices", "seccomp", "p"}).preload);
    EXPECT_TRUE(parse_options({"--devices", "preload", "p"}).preload);
    EXPECT_FALSE(parse_options({"p"}).preload);
}

TEST(ParseOptions, ChoosesTheEmulator) {
    EXPECT_TRUE(parse_options({"p"}).emulator.empty());
    EXPECT_EQ(parse_options({"--emulator", "qemu-arm", "p"}).emulator, "qemu-arm");
    EXPECT_EQ(parse_options({"--emulator", "qemu-ppc", "p"}).emulator, "qemu-ppc");
    EXPECT_EQ(parse_options({"--emulator", "none", "p"}).emulator, "none");
    EXPECT_TRUE(parse_options({"p"}).sysroot.empty());
    EXPECT_EQ(parse_options({"--sysroot", "/opt/arm", "p"}).sysroot, "/opt/arm");
}

// 200 is the highest count accepted; the table of errors holds its neighbour 201, so changing
// kMaxUnits means changing both.
TEST(ParseOptions, CountsTheUnits) {
    EXPECT_EQ(parse_options({"p"}).units, 1);
    EXPECT_EQ(parse_options({"--units", "32", "--", "p"}).units, 32);
    EXPECT_EQ(parse_options({"--units", "200", "p"}).units, kMaxUnits);
    EXPECT_EQ(parse_options({"--units", "2", "--start-after", "Discovered Host:", "p"}).start_after,
              "Discovered Host:");
    EXPECT_TRUE(parse_options({"--units", "2", "p"}).start_after.empty());
}

TEST(ParseOptions, ReadsTheFurtherHosts) {
    EXPECT_TRUE(parse_options({"p"}).second_host_command.empty());
    EXPECT_TRUE(parse_options({"p"}).third_host_command.empty());
    Options o = parse_options({"--host", "a {screen}", "--second-host", " b  --x {screen} ", "p"});
    EXPECT_EQ(o.host_command, (Args{"a", "{screen}"}));
    EXPECT_EQ(o.second_host_command, (Args{"b", "--x", "{screen}"}));
    EXPECT_TRUE(o.third_host_command.empty());
    // The third may come before the second it needs.
    o = parse_options({"--third-host", "c  {screen}", "--second-host", "b", "p"});
    EXPECT_EQ(o.second_host_command, (Args{"b"}));
    EXPECT_EQ(o.third_host_command, (Args{"c", "{screen}"}));
}

// Parsing stops at "prog", so "x" is left to the program and not examined.
TEST(ParseOptions, TakesTheProgramWithoutDashes) {
    EXPECT_EQ(parse_options({"--quiet", "prog", "x"}).program, (Args{"prog", "x"}));
}

// One refused command line. The message part is matched as a substring, so a row needs to hold
// only the words that matter to it.
struct BadCase {
    Args args;
    const char* message_part;
};

class BadOptions : public ::testing::TestWithParam<BadCase> {};

// Only UsageError is caught: an exception of another type leaves the test body and GoogleTest
// reports it as a failure.
TEST_P(BadOptions, AreRefused) {
    try {
        parse_options(GetParam().args);
        FAIL() << "accepted";
    } catch (const UsageError& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().message_part), std::string::npos)
            << error.what();
    }
}

using testkit::readable_name;

// The arguments as a test name: "--" alone is "end", an option is its name
// ("--time-limit 0" is time_limit_0), "no_arguments" for none.
std::string arguments_name(const Args& args) {
    if (args.empty())
        return "no_arguments";
    std::string name;
    for (const std::string& arg : args) {
        // "--" is replaced before the prefix is cut off, which would leave it an empty word.
        std::string word = arg == "--" ? "end" : arg;
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the word begins with "--".
        if (word.rfind("--", 0) == 0) {
            word = word.substr(2);
            // GoogleTest takes only letters, digits and underscores in a parameterized test's
            // name, so "time-limit" becomes "time_limit".
            std::replace(word.begin(), word.end(), '-', '_');
        }
        name += (name.empty() ? "" : "_") + readable_name(word);
    }
    return name;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadCase.
void PrintTo(const BadCase& c, std::ostream* out) {
    *out << "{";
    // The first argument is recognised by its address, not its text, so a later equal argument
    // still gets its comma.
    for (const std::string& arg : c.args)
        *out << (&arg == &c.args.front() ? "" : ", ") << "\"" << arg << "\"";
    *out << "} (refused: " << c.message_part << ")";
}

INSTANTIATE_TEST_SUITE_P(
    Errors, BadOptions,
    ::testing::Values(
        BadCase{{}, "no program"}, BadCase{{"--quiet", "--"}, "no program"},
        BadCase{{"--scenario"}, "--scenario needs a value"},
        BadCase{{"--time-limit", "0", "--", "p"}, "--time-limit"},
        BadCase{{"--time-limit", "5s", "--", "p"}, "--time-limit"},
        BadCase{{"--host", "  ", "--", "p"}, "--host needs"},
        BadCase{{"--second-host", "", "--", "p"}, "--second-host needs a command"},
        BadCase{{"--second-host"}, "--second-host needs a value"},
        BadCase{{"--third-host", " ", "--second-host", "b", "p"}, "--third-host needs a command"},
        BadCase{{"--third-host"}, "--third-host needs a value"},
        BadCase{{"--host", "a", "--third-host", "c", "p"}, "--third-host needs --second-host"},
        BadCase{{"--fast", "--", "p"}, "unknown option --fast"},
        BadCase{{"--devices", "cuse", "p"}, "--devices"},
        BadCase{{"--emulator", "qemu-mips", "p"},
                "--emulator: expected qemu-arm|qemu-ppc or none, not qemu-mips"},
        BadCase{{"--emulator", "qemu-arm|none", "p"}, "--emulator: expected"},
        BadCase{{"--emulator"}, "--emulator needs a value"},
        BadCase{{"--sysroot", "usr/arm", "p"}, "--sysroot: expected an absolute"},
        BadCase{{"--units", "0", "p"}, "--units: expected a count from 1 to 200"},
        BadCase{{"--units", "201", "p"}, "--units"}, BadCase{{"--units", "2x", "p"}, "--units"},
        BadCase{{"--units"}, "--units needs a value"},
        BadCase{{"--start-after", "", "p"}, "--start-after needs a text"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return arguments_name(info.param.args); });

// A tab separates words just as a space does, and blanks at either end add nothing.
TEST(SplitAtBlanks, SplitsAtRunsOfBlanks) {
    EXPECT_EQ(split_at_blanks("  a  bb\tc "), (Args{"a", "bb", "c"}));
    EXPECT_TRUE(split_at_blanks("   ").empty());
}

}  // namespace
}  // namespace bench
