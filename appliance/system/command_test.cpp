/*
 * Runs real commands through run_shell and run_argv and checks two things: the exit status each
 * returns, and that text buffered before the call comes out ahead of the command's output. The
 * status cases are tables of commands with expected values. The order tests point descriptor 1 at
 * a temporary file, because a child writes to the descriptor and not to this process's stdio
 * buffer.
 */
#include "system/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>

#include "test_names.h"

namespace {

struct ShellCase {
    const char* command;
    int expected_status;
};

class RunShellTest : public testing::TestWithParam<ShellCase> {};

TEST_P(RunShellTest, ReturnsExitStatus) {
    EXPECT_EQ(run_shell(GetParam().command), GetParam().expected_status);
}

using testkit::readable_name;

void PrintTo(const ShellCase& c, std::ostream* out) {
    *out << "\"" << c.command << "\" (exits " << c.expected_status << ")";
}

// In the kill case the shell kills itself, giving 137. For the missing tool /bin/sh does start,
// and 127 is the shell's own status for a command not found.
INSTANTIATE_TEST_SUITE_P(Commands, RunShellTest,
                         testing::Values(ShellCase{"exit 0", 0}, ShellCase{"exit 3", 3},
                                         ShellCase{"true && exit 7", 7},
                                         ShellCase{"kill -9 $$", 128 + 9},
                                         ShellCase{"/nonexistent-tool-of-command-test", 127}),
                         [](const testing::TestParamInfo<ShellCase>& info) {
                             return readable_name(info.param.command);
                         });

struct ArgvCase {
    std::vector<std::string> argv;
    int expected_status;
};

class RunArgvTest : public testing::TestWithParam<ArgvCase> {};

TEST_P(RunArgvTest, ReturnsExitStatus) {
    EXPECT_EQ(run_argv(GetParam().argv), GetParam().expected_status);
}

// The words joined by blanks; "none" for no words.
std::string argv_text(const ArgvCase& c) {
    std::string text;
    for (const std::string& word : c.argv)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

void PrintTo(const ArgvCase& c, std::ostream* out) {
    *out << "{";
    for (const std::string& word : c.argv)
        *out << (&word == &c.argv.front() ? "" : ", ") << "\"" << word << "\"";
    *out << "} (exits " << c.expected_status << ")";
}

// After "sh -c text", the next word becomes $0 and the one after it $1, so the second "sh" only
// fills $0. The missing tool gives 127 from the child's failed exec, while the empty vector gives
// -1 with no child started.
INSTANTIATE_TEST_SUITE_P(
    Commands, RunArgvTest,
    testing::Values(
        ArgvCase{{"sh", "-c", "exit 4"}, 4}, ArgvCase{{"true"}, 0}, ArgvCase{{"false"}, 1},
        // The argument reaches the program as one word, never as shell text.
        ArgvCase{{"sh", "-c", "test \"$1\" = 'a;b $(exit 9) c'", "sh", "a;b $(exit 9) c"}, 0},
        ArgvCase{{"nonexistent-tool-of-command-test"}, 127}, ArgvCase{{}, -1}),
    [](const testing::TestParamInfo<ArgvCase>& info) {
        // GoogleTest does not accept an empty name for a case, so the case without words gets a
        // fixed one.
        return info.param.argv.empty() ? std::string("no_words")
                                       : readable_name(argv_text(info.param));
    });

// Runs body with standard output sent to a file, and returns what was written.
template <typename Body>
std::string capture_stdout_fd(Body body) {
    char path[] = "/tmp/command-test-XXXXXX";
    int file = mkstemp(path);
    EXPECT_GE(file, 0) << "mkstemp: " << std::strerror(errno);
    // Text buffered earlier belongs to the real standard output and must leave before the
    // descriptor is switched.
    std::fflush(stdout);
    int saved = dup(1);
    dup2(file, 1);
    body();
    // What body left in the buffer must reach the file before descriptor 1 is restored.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(file);
    // Opened anew by path to read from the start, since the offset of file stands after the
    // written text.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

// "before " has no line feed and stays in the buffer until run_shell flushes it. Without that
// flush the file would hold "afterbefore ".
TEST(RunShell, BufferedOutputComesBeforeTheCommandsOutput) {
    std::string written = capture_stdout_fd([] {
        std::printf("before ");
        run_shell("printf after");
    });
    EXPECT_EQ(written, "before after");
}

// The same order for run_argv, where printf is the program found on PATH and not a shell builtin.
TEST(RunArgv, BufferedOutputComesBeforeTheCommandsOutput) {
    std::string written = capture_stdout_fd([] {
        std::printf("before ");
        run_argv({"printf", "after"});
    });
    EXPECT_EQ(written, "before after");
}

}  // namespace
