/*
 * Runs the ftbench command as a child process and gathers its exit status, JSON result and
 * standard error. A call is turned into a command line and two files under /tmp, one holding the
 * scenario and one for the result; the child is then forked and waited for, and the files are
 * parsed and removed. run_bench does this in one go, while start_bench and finish_bench split it
 * so that a test can act while ftbench runs. leftovers_of then looks for traces carrying the
 * child's pid.
 */
#include "bench_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "common/command.h"
#include "state_files.h"

namespace bench_test {
namespace {

std::string write_temp(const std::string& what, const std::string& text) {
    std::string path = "/tmp/ftbench-test-" + what + "-" + random_hex(10);
    std::ofstream(path) << text;
    return path;
}

std::vector<std::string> command_line(const BenchCall& call, const std::string& scenario_path,
                                      const std::string& result_path) {
    // Options still at their default are left out so that ftbench applies its own. The "--" added
    // at the end keeps the program's arguments from being read as ftbench options.
    std::vector<std::string> argv = {
        ftbench_path(), "--quiet",   "--scenario",   scenario_path,
        "--result",     result_path, "--time-limit", std::to_string(call.time_limit)};
    if (!call.host.empty())
        argv.insert(argv.end(), {"--host", call.host});
    if (!call.devices.empty())
        argv.insert(argv.end(), {"--devices", call.devices});
    if (call.units != 1)
        argv.insert(argv.end(), {"--units", std::to_string(call.units)});
    if (!call.start_after.empty())
        argv.insert(argv.end(), {"--start-after", call.start_after});
    argv.push_back("--");
    argv.insert(argv.end(), call.program.begin(), call.program.end());
    return argv;
}

pid_t spawn_bench(const BenchCall& call, const std::string& scenario_path,
                  const std::string& result_path, int stderr_fd) {
    std::vector<std::string> argv = command_line(call, scenario_path, result_path);
    // These pointers refer to the strings in argv, which must therefore stay unchanged until the
    // fork. execve needs the closing null pointer in both lists.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (auto& entry : call.env)
        env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (stderr_fd >= 0)
            dup2(stderr_fd, 2);
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. Status 99 means the switch failed and 98 below that execve did; _exit leaves
        // without flushing the stdio buffers copied from the test.
        if (call.run_as != 0 && (setgid(call.run_as) != 0 || setuid(call.run_as) != 0))
            _exit(99);
        execve(args[0], args.data(), call.env.empty() ? environ : env.data());
        _exit(98);
    }
    return pid;
}

}  // namespace

std::string probe(const std::string& name) {
    return std::string(PROBE_DIR) + "/" + name;
}

std::string ftbench_path() {
    return FTBENCH_PATH;
}

std::string random_hex(int n) {
    // Seeded once per process, so later calls continue one sequence instead of starting again.
    static std::mt19937_64 generator{std::random_device{}()};
    std::string text;
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < n; ++i)
        text += digits[generator() % 16];
    return text;
}

BenchRun run_bench(const BenchCall& call) {
    std::string scenario_path = write_temp("scenario", call.scenario);
    std::string result_path = write_temp("result", "");
    int pipe_fds[2];
    BenchRun run;
    if (pipe(pipe_fds) != 0)
        return run;
    pid_t pid = spawn_bench(call, scenario_path, result_path, pipe_fds[1]);
    // The parent's copy of the write end must be closed before reading, or the loop below would
    // never see the end of the data.
    close(pipe_fds[1]);
    char chunk[4096];
    ssize_t n;
    // Messages are drained before the wait: a child that fills the pipe blocks until someone
    // reads, so waiting first could hang both sides. An interrupted read is retried.
    while ((n = read(pipe_fds[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            run.messages.append(chunk, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    run.exit_code = wait_exit(pid);
    std::string text = bench::read_file_or(result_path, "");
    // Without exceptions, bad JSON gives a discarded value, which becomes null below. The result
    // file starts out empty, so a run that writes nothing also ends as null.
    run.result = nlohmann::json::parse(text, nullptr, false);
    if (run.result.is_discarded())
        run.result = nullptr;
    unlink(scenario_path.c_str());
    unlink(result_path.c_str());
    return run;
}

BackgroundBench start_bench(const BenchCall& call) {
    BackgroundBench bench;
    bench.scenario_path = write_temp("scenario", call.scenario);
    bench.result_path = write_temp("result", "");
    // With -1 for the descriptor, the child keeps the test's own standard error.
    bench.pid = spawn_bench(call, bench.scenario_path, bench.result_path, -1);
    return bench;
}

// Call this once per bench: the wait reaps the child and the files are gone afterwards.
int finish_bench(const BackgroundBench& bench, nlohmann::json* result) {
    int exit_code = wait_exit(bench.pid);
    *result = nlohmann::json::parse(bench::read_file_or(bench.result_path, ""), nullptr, false);
    if (result->is_discarded())
        *result = nullptr;
    unlink(bench.scenario_path.c_str());
    unlink(bench.result_path.c_str());
    return exit_code;
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A child killed by SIGKILL, signal 9, gives 137.
    return 128 + WTERMSIG(status);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    // A final line feed adds no extra line: "a\nb\n" gives two lines, and empty text gives none.
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

bool has_line(const std::string& text, const std::string& line) {
    for (const auto& each : lines_of(text)) {
        if (each == line)
            return true;
    }
    return false;
}

std::vector<std::string> leftovers_of(pid_t pid) {
    std::vector<std::string> found;
    // The closing dash keeps pid 12 from matching names that belong to pid 123.
    std::string name = "ftbench-" + std::to_string(pid) + "-";
    for (const auto& line : lines_of(bench::run_command({"ip", "netns", "list"}).output)) {
        if (line.rfind(name, 0) == 0)
            found.push_back("namespace " + line);
    }
    if (DIR* tmp = opendir("/tmp")) {
        while (struct dirent* entry = readdir(tmp)) {
            if (std::string(entry->d_name).rfind(name, 0) == 0)
                found.push_back(std::string("folder /tmp/") + entry->d_name);
        }
        closedir(tmp);
    }
    // The name may stand anywhere in a mount line, inside a path for instance, so this is a search
    // and not a prefix test as above.
    for (const auto& line : lines_of(bench::read_file_or("/proc/self/mountinfo", ""))) {
        if (line.find(name) != std::string::npos)
            found.push_back("mount " + line);
    }
    return found;
}

}  // namespace bench_test
