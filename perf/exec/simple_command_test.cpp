/*
 * Checks parse_simple_command from both sides with tables of command texts. ReadsAsTheShell takes
 * accepted texts and compares the words, the output file and the background flag;
 * RefusedWithoutAShell takes refused texts and compares the message. A new rule needs only a new
 * row in one of the tables, since each row becomes a test of its own, named after its text.
 */
#include "exec/simple_command.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "test_names.h"

namespace {

struct ReadCase {
    const char* text;
    std::vector<std::string> words;
    const char* output_path;
    bool background;
};

// Holds no state; it only ties the rows of ReadCase to the test body below.
class ReadsAsTheShell : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadsAsTheShell, WordsRedirectionAndBackground) {
    SimpleCommand command;
    std::string error;
    // Stops here on a refusal, since the command would then be unfilled and the comparisons below
    // would only add noise.
    ASSERT_TRUE(parse_simple_command(GetParam().text, &command, &error)) << error;
    EXPECT_EQ(command.words, GetParam().words);
    EXPECT_EQ(command.output_path, GetParam().output_path);
    EXPECT_EQ(command.background, GetParam().background);
}

using testkit::readable_name;

// GoogleTest finds this by argument type, so it must stay in the same namespace as ReadCase;
// without it a failure would show the row in a less readable form.
void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << "\"" << c.text << "\"";
}

// GoogleTest needs test names to be unique within a suite, so two rows whose texts give the same
// name would clash.
std::string read_case_name(const testing::TestParamInfo<ReadCase>& info) {
    return readable_name(info.param.text);
}

// In the date rows the quoted format stays one argument with its blanks and percent signs, while
// the unquoted '>' after it sends the next word to output_path instead of words.
INSTANTIATE_TEST_SUITE_P(
    ProgramTexts, ReadsAsTheShell,
    testing::Values(
        // The texts the appliance program runs.
        ReadCase{"setmymacaddress", {"setmymacaddress"}, "", false},
        ReadCase{"reboot", {"reboot"}, "", false},
        ReadCase{
            "/usr/bin/getipaddressfromifconfig", {"/usr/bin/getipaddressfromifconfig"}, "", false},
        ReadCase{"rm /tmp/viddump.dat", {"rm", "/tmp/viddump.dat"}, "", false},
        ReadCase{"vps d &", {"vps", "d"}, "", true},
        ReadCase{"date 0308091305", {"date", "0308091305"}, "", false},
        ReadCase{"date '+ %y:%m:%d:%H:%M:%S' > /tmp/date",
                 {"date", "+ %y:%m:%d:%H:%M:%S"},
                 "/tmp/date",
                 false},
        ReadCase{"date '+ %y/%m/%d %H:%M' > /tmp/date",
                 {"date", "+ %y/%m/%d %H:%M"},
                 "/tmp/date",
                 false},
        ReadCase{"mkdir /flash/test", {"mkdir", "/flash/test"}, "", false},
        ReadCase{"cp /flash/test/file /flash/test/file7",
                 {"cp", "/flash/test/file", "/flash/test/file7"},
                 "",
                 false},
        ReadCase{"rm -R /flash/test", {"rm", "-R", "/flash/test"}, "", false}),
    read_case_name);

// Each row pins one rule of splitting or quoting. In 'x'"y"z a closing quote does not end the
// word, so the three pieces join to xyz. In "echo >out a" only the word right after '>' is the
// file, so a is an argument again. In "echo '2'>out" the quotes make 2 an argument and not a
// descriptor. In "x > f &  " the blanks after '&' are allowed.
INSTANTIATE_TEST_SUITE_P(
    ShellRules, ReadsAsTheShell,
    testing::Values(ReadCase{"  a \t b  ", {"a", "b"}, "", false},
                    ReadCase{"a '' b", {"a", "", "b"}, "", false},
                    ReadCase{"a 'x'\"y\"z", {"a", "xyz"}, "", false},
                    ReadCase{"echo \"a \\\"b\\\" \\$ \\n\"", {"echo", "a \"b\" $ \\n"}, "", false},
                    ReadCase{"echo a\\ b \\&", {"echo", "a b", "&"}, "", false},
                    ReadCase{"echo '|;$*'", {"echo", "|;$*"}, "", false},
                    ReadCase{"echo a>out", {"echo", "a"}, "out", false},
                    ReadCase{"echo >out a", {"echo", "a"}, "out", false},
                    ReadCase{"echo '2'>out", {"echo", "2"}, "out", false},
                    ReadCase{"a#b c", {"a#b", "c"}, "", false},
                    ReadCase{"'A=1' b", {"A=1", "b"}, "", false},
                    ReadCase{"a b=c", {"a", "b=c"}, "", false},
                    ReadCase{"sleep 9&", {"sleep", "9"}, "", true},
                    ReadCase{"x > f &  ", {"x"}, "f", true}),
    read_case_name);

struct RefusedCase {
    const char* text;
    const char* error;
};

class RefusedWithoutAShell : public testing::TestWithParam<RefusedCase> {};

// The whole message is compared, so a change of wording in the parser must be made in the rows
// too.
TEST_P(RefusedWithoutAShell, SaysWhatIsNotTaken) {
    SimpleCommand command;
    std::string error;
    EXPECT_FALSE(parse_simple_command(GetParam().text, &command, &error));
    EXPECT_EQ(error, GetParam().error);
}

void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << "\"" << c.text << "\" (refused: " << c.error << ")";
}

// Some rows fail at a later step than their text suggests. "> f" reads its file correctly and is
// refused only at the end, because no word is left to run. "a && b" is reported as a misplaced
// '&', since '&' is handled before the other syntax characters. In "a > &" the blank keeps '>' and
// '&' apart, so the complaint is the absent file, while "a >&2" is refused as a redirection form.
INSTANTIATE_TEST_SUITE_P(
    Syntax, RefusedWithoutAShell,
    testing::Values(
        RefusedCase{"", "no command"}, RefusedCase{"   ", "no command"},
        RefusedCase{"> f", "no command"}, RefusedCase{"a | b", "the shell syntax '|'"},
        RefusedCase{"a; b", "the shell syntax ';'"}, RefusedCase{"a && b", "'&' before the end"},
        RefusedCase{"a & b", "'&' before the end"}, RefusedCase{"a < f", "the shell syntax '<'"},
        RefusedCase{"echo $HOME", "the shell syntax '$'"},
        RefusedCase{"echo \"$HOME\"", "an expansion ('$') in double quotes"},
        RefusedCase{"echo `x`", "the shell syntax '`'"},
        RefusedCase{"ls *.c", "the shell syntax '*'"}, RefusedCase{"(a)", "the shell syntax '('"},
        RefusedCase{"a #comment", "the shell syntax '#'"},
        RefusedCase{"ls ~", "the shell syntax '~'"}, RefusedCase{"A=1 b", "a variable assignment"},
        RefusedCase{"a >> f", "the redirection '>>'"}, RefusedCase{"a >&2", "the redirection '>&'"},
        RefusedCase{"a 2> f", "a redirection of descriptor 2"},
        RefusedCase{"a > f > g", "a second redirection"}, RefusedCase{"a >", "'>' without a file"},
        RefusedCase{"a > &", "'>' without a file"}, RefusedCase{"echo 'a", "an unterminated quote"},
        RefusedCase{"echo \"a", "an unterminated quote"},
        RefusedCase{"echo a\\", "a backslash at the end"},
        RefusedCase{"exit 3", "the shell's own command 'exit'"},
        RefusedCase{"cd /tmp", "the shell's own command 'cd'"},
        RefusedCase{"if true", "the shell's own command 'if'"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return readable_name(info.param.text); });

}  // namespace
