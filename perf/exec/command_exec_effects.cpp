// command-exec-effects: the benchmark build's run_shell (no shell) against the
// shell itself, for every command text the appliance program runs: the same
// exit status, the same output, the same effect on the appliance's files and
// tools. The texts name the appliance's paths and tools (and "reboot"), so this
// program runs only inside the bench's sandbox, where command_exec_test.cpp
// starts it; anywhere else every test skips.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "system/child_process.h"
#include "system/command.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kBenchTools = "/bench/tools";
constexpr const char* kBenchState = "/bench/state";

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// True inside the bench's sandbox: its tools and state folder are there and
// the host name is the appliance's.
bool inside_bench() {
    char name[64] = {};
    gethostname(name, sizeof name - 1);
    return std::strcmp(name, "appliance") == 0 &&
           access((std::string(kBenchTools) + "/reboot").c_str(), X_OK) == 0 &&
           access(kBenchState, W_OK) == 0;
}

// The file name would run as (the first match on PATH), or empty.
std::string found_on_path(const std::string& name) {
    const char* value = std::getenv("PATH");
    std::stringstream path(value != nullptr ? value : "");
    std::string folder;
    while (std::getline(path, folder, ':')) {
        std::string candidate = folder;
        candidate += '/';
        candidate += name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// Polls until ready() or about ten seconds have passed; returns ready().
template <typename Ready>
bool wait_until(Ready ready) {
    for (int i = 0; i < 1000 && !ready(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ready();
}

// Whether pid is a process that has not ended (a zombie has).
bool running(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
           stat[close_paren + 2] != 'Z';
}

std::string file_state(const std::string& path) {
    std::error_code error;
    if (fs::is_directory(path, error))
        return path + ": folder";
    if (!fs::exists(path, error))
        return path + ": absent";
    return path + ": " + nlohmann::json(read_text(path)).dump();
}

// What one run of a command did.
struct Effect {
    int status = -1;
    std::string out;
    std::string err;
    std::string seen;  // the case's own observation afterwards

    bool operator==(const Effect& other) const {
        return status == other.status && out == other.out && err == other.err && seen == other.seen;
    }
};

std::ostream& operator<<(std::ostream& stream, const Effect& effect) {
    return stream << "{status " << effect.status << ", out " << nlohmann::json(effect.out)
                  << ", err " << nlohmann::json(effect.err) << ", seen " << effect.seen << "}";
}

// Runs run() with standard output and standard error each in a file, and
// returns its status and what it wrote.
template <typename Run>
Effect captured(Run run) {
    std::string out_path = "/tmp/command-exec-out", err_path = "/tmp/command-exec-err";
    std::fflush(stdout);
    std::fflush(stderr);
    int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    close(out);
    close(err);
    Effect effect;
    effect.status = run();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    effect.out = read_text(out_path);
    effect.err = read_text(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return effect;
}

// ---- What each command text is prepared with and observed by ----

void no_preparation() {}

void set_clock() {
    // The stand-in date keeps the simulated clock; 13:05:00 then runs on.
    run_program_and_wait("date", {"date", "0308091305"}, "/dev/null");
    unlink("/tmp/date");
}

std::string simulated_clock() {
    run_program_and_wait("date", {"date", "+%Y-%m-%d %H:%M"}, "/tmp/command-exec-clock");
    return "clock " + read_text("/tmp/command-exec-clock");
}

void flash_test_folder_with_file() {
    fs::remove_all("/flash/test");
    fs::create_directories("/flash/test");
    std::string block;
    for (int i = 0; i < 8192; ++i)
        block += static_cast<char>(i * 7 + 3);
    write_text("/flash/test/file", block);
}

std::string flash_copy() {
    std::string copy = read_text("/flash/test/file0");
    return "file0 of " + std::to_string(copy.size()) + " bytes, " +
           (copy == read_text("/flash/test/file") ? "the same" : "different");
}

// Started in the background: still running when the command has returned,
// with its pid file and dump; then stopped as the appliance stops it.
std::string video_service() {
    nlohmann::json seen;
    pid_t pid = 0;
    wait_until([&] {
        pid = static_cast<pid_t>(std::strtol(read_text("/var/run/vps.pid").c_str(), nullptr, 10));
        return pid > 0;
    });
    if (pid <= 0)
        return "no pid file";
    seen["running_after_return"] = running(pid);
    std::string cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : cmdline)
        c = c == '\0' ? ' ' : c;
    seen["cmdline"] = cmdline;
    seen["dump"] = wait_until([] { return access("/tmp/viddump.dat", R_OK) == 0; });
    kill(pid, SIGTERM);
    seen["ended"] = wait_until([&] { return !running(pid); });
    std::string record;
    wait_until([&] {
        std::stringstream lines(read_text(std::string(kBenchState) + "/invocations.jsonl"));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("\"vps\"") != std::string::npos)
                record = line;
        }
        return !record.empty();
    });
    nlohmann::json call = nlohmann::json::parse(record, nullptr, false);
    for (const char* key : {"argv", "status", "source", "dump_written", "stopped_by"})
        seen[key] = call.is_object() ? call.value(key, nlohmann::json()) : nlohmann::json();
    return seen.dump();
}

void no_video_service() {
    unlink("/var/run/vps.pid");
    unlink("/tmp/viddump.dat");
    write_text(std::string(kBenchState) + "/invocations.jsonl", "");
}

struct CommandCase {
    const char* name;
    const char* text;  // as the appliance program runs it
    void (*prepare)();
    std::string (*observe)();
    bool reads_clock;  // two shell runs may differ as the clock runs on
};

void PrintTo(const CommandCase& c, std::ostream* stream) {
    *stream << c.text;
}

std::string case_name(const testing::TestParamInfo<CommandCase>& info) {
    return info.param.name;
}

class CommandEffect : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandEffect, ExecGivesTheShellsEffect) {
    if (!inside_bench())
        GTEST_SKIP() << "runs inside the bench's sandbox only (appliance_exec_tests runs it there)";
    const CommandCase& c = GetParam();
    // The appliance's reboot must be the bench's stand-in.
    ASSERT_EQ(found_on_path("reboot"), std::string(kBenchTools) + "/reboot");
    auto run_once = [&](bool through_shell) {
        c.prepare();
        Effect effect = captured([&] {
            return through_shell ? run_program_and_wait("/bin/sh", {"sh", "-c", c.text}, "")
                                 : run_shell(c.text);
        });
        effect.seen = c.observe();
        return effect;
    };
    // Shell, exec, shell: the exec'd run must match one of the runs around it.
    Effect shell_before = run_once(true);
    Effect exec = run_once(false);
    Effect shell_after = run_once(true);
    if (!c.reads_clock) {
        EXPECT_EQ(shell_before, shell_after);
    }
    EXPECT_TRUE(exec == shell_before || exec == shell_after)
        << "exec " << exec << "\nshell " << shell_before << "\nshell " << shell_after;
}

const CommandCase kProgramTexts[] = {
    CommandCase{"setmymacaddress", "setmymacaddress", [] { unlink("/web/inc/macaddress"); },
                [] { return file_state("/web/inc/macaddress"); }, false},
    CommandCase{"reboot", "reboot", [] { unlink((std::string(kBenchState) + "/reboot").c_str()); },
                [] { return file_state(std::string(kBenchState) + "/reboot"); }, false},
    CommandCase{"address_tool", "/usr/bin/getipaddressfromifconfig",
                [] { unlink("/tmp/ipaddress"); }, [] { return file_state("/tmp/ipaddress"); },
                false},
    CommandCase{"rm_dump", "rm /tmp/viddump.dat", [] { write_text("/tmp/viddump.dat", "dump"); },
                [] { return file_state("/tmp/viddump.dat"); }, false},
    CommandCase{"rm_missing_dump", "rm /tmp/viddump.dat", [] { unlink("/tmp/viddump.dat"); },
                [] { return file_state("/tmp/viddump.dat"); }, false},
    CommandCase{"vps_in_background", "vps d &", no_video_service, video_service, false},
    CommandCase{"date_set", "date 0308091305", no_preparation, simulated_clock, true},
    CommandCase{"date_read_back", "date '+ %y:%m:%d:%H:%M:%S' > /tmp/date", set_clock,
                [] { return file_state("/tmp/date"); }, true},
    CommandCase{"date_show", "date '+ %y/%m/%d %H:%M' > /tmp/date", set_clock,
                [] { return file_state("/tmp/date"); }, true},
    CommandCase{"mkdir_flash_test", "mkdir /flash/test", [] { fs::remove_all("/flash/test"); },
                [] { return file_state("/flash/test"); }, false},
    CommandCase{"mkdir_flash_test_there", "mkdir /flash/test",
                [] { fs::create_directories("/flash/test"); },
                [] { return file_state("/flash/test"); }, false},
    CommandCase{"cp_flash_file", "cp /flash/test/file /flash/test/file0",
                flash_test_folder_with_file, flash_copy, false},
    CommandCase{"rm_flash_test", "rm -R /flash/test", flash_test_folder_with_file,
                [] { return file_state("/flash/test"); }, false}};

INSTANTIATE_TEST_SUITE_P(ProgramTexts, CommandEffect, testing::ValuesIn(kProgramTexts), case_name);

// Anywhere: a text the exec form cannot run as the shell would is refused
// before anything is started.
TEST(RunShellWithoutShell, RefusesShellSyntaxAndStartsNothing) {
    Effect effect = captured([] { return run_shell("echo started | cat"); });
    EXPECT_EQ(effect.status, -1);
    EXPECT_EQ(effect.out, "");
    EXPECT_EQ(effect.err,
              "run_shell: \"echo started | cat\": not run without a shell: the shell syntax '|'\n");
}

}  // namespace
