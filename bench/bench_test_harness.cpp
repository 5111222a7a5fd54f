/*
 * Builds an ftbench command line from a call description, runs it in a temporary folder and hands
 * back exit status, result JSON and standard error. A blocking run takes one of two paths: a call
 * without its own environment, user or ftbench goes to the kit's client, another one is forked
 * here with a hook that changes the child before exec. A background run shares the command line
 * builder and must be ended with finish_bench, which reads the folder before deleting it. The
 * remaining helpers split text into lines and search the machine for what a run left behind.
 */
#include "bench_test_harness.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "bench_client.h"
#include "posix/process.h"
#include "state_files.h"
#include "testkit_programs.h"
#include "text_file.h"

namespace bench_test {
namespace {

// The calls the kit's bench client runs as they are.
bool plain(const BenchCall& call) {
    // Devices, units, start_after and options don't count here: both paths pass them on through
    // more_options.
    return call.env.empty() && call.run_as == 0 && call.ftbench.empty();
}

// The ftbench options of the call beyond scenario, result, time limit and host.
std::vector<std::string> more_options(const BenchCall& call) {
    std::vector<std::string> options;
    if (!call.devices.empty())
        options.insert(options.end(), {"--devices", call.devices});
    if (call.units != 1)
        options.insert(options.end(), {"--units", std::to_string(call.units)});
    if (!call.start_after.empty())
        options.insert(options.end(), {"--start-after", call.start_after});
    options.insert(options.end(), call.options.begin(), call.options.end());
    return options;
}

// Writes the call's scenario to FOLDER/scenario, readable by every user, and
// returns ftbench's command line with its result in FOLDER/result.json.
std::vector<std::string> command_line(const BenchCall& call, const std::string& folder) {
    if (call.program.empty())
        throw std::invalid_argument("bench call without a program");
    const std::string scenario_path = folder + "/scenario";
    // The temporary stream closes at the end of this statement, so the text is written out before
    // ftbench starts. A file that could not be created shows up as the chmod failure below.
    std::ofstream(scenario_path) << call.scenario;
    if (chmod(scenario_path.c_str(), 0644) != 0)
        throw std::runtime_error("write " + scenario_path + ": " + std::strerror(errno));
    std::vector<std::string> argv = {call.ftbench.empty() ? ftbench_path() : call.ftbench,
                                     "--quiet",
                                     "--scenario",
                                     scenario_path,
                                     "--result",
                                     folder + "/result.json",
                                     "--time-limit",
                                     std::to_string(call.time_limit)};
    if (!call.host.empty())
        argv.insert(argv.end(), {"--host", call.host});
    const std::vector<std::string> options = more_options(call);
    argv.insert(argv.end(), options.begin(), options.end());
    // Ends ftbench's own options, so that a program argument such as --host stays with the
    // program.
    argv.push_back("--");
    argv.insert(argv.end(), call.program.begin(), call.program.end());
    return argv;
}

// The result file's JSON; null when there is none or it is not JSON.
nlohmann::json read_result(const std::string& path) {
    // With exceptions off, bad JSON gives a discarded value; a missing file reads as empty text,
    // which is not JSON either, so both end as null.
    nlohmann::json result = nlohmann::json::parse(bench::read_file_or(path, ""), nullptr, false);
    return result.is_discarded() ? nlohmann::json(nullptr) : result;
}

// A call the kit's client cannot make: another environment, another user or
// another ftbench; the run's folder is open to that user.
BenchRun run_apart(const BenchCall& call) {
    const testkit::TempFolder folder("ftbench-test");
    if (chmod(folder.path.c_str(), 0755) != 0)
        throw std::runtime_error("chmod 755 " + folder.path + ": " + std::strerror(errno));
    const std::vector<std::string> argv = command_line(call, folder.path);
    // Built before the fork, since allocating in the child is not safe there. The pointers borrow
    // call.env's strings, and the array must end in a null pointer.
    std::vector<char*> env;
    env.reserve(call.env.size() + 1);
    for (const std::string& entry : call.env)
        env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    const uid_t uid = call.run_as;
    const std::string refused = "test: cannot run as uid " + std::to_string(uid) + "\n";
    // Between fork and exec: only calls that are safe there.
    const os::ProcessOutput ftbench = os::run_process(argv, [&] {
        // The order matters: once setuid has given up root, setgroups and setgid would be refused.
        // The uid serves as the group id too.
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
            const ssize_t ignored = write(2, refused.data(), refused.size());
            (void)ignored;
            _exit(127);
        }
        // Changes only the child's environ; the test keeps its own.
        if (!call.env.empty())
            environ = env.data();
    });
    BenchRun run;
    run.exit_code = ftbench.status;
    run.result = read_result(folder.path + "/result.json");
    run.messages = ftbench.err;
    return run;
}

}  // namespace

std::string probe(const std::string& name) {
    return std::string(programs::bench_probes) + "/" + name;
}

std::string ftbench_path() {
    return programs::ftbench;
}

std::string random_hex(int n) {
    // Seeded once per process; later calls continue the same sequence, so they don't repeat the
    // first text.
    static std::mt19937_64 generator{std::random_device{}()};
    std::string text;
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < n; ++i)
        text += digits[generator() % 16];
    return text;
}

BenchRun run_bench(const BenchCall& call) {
    if (!plain(call))
        return run_apart(call);
    // Must come before front() and begin() + 1 below, which are undefined on an empty vector. The
    // other path checks this in command_line.
    if (call.program.empty())
        throw std::invalid_argument("bench call without a program");
    const testkit::TempFolder folder("ftbench-test");
    testkit::BenchRequest request;
    request.program = call.program.front();
    request.program_args.assign(call.program.begin() + 1, call.program.end());
    request.scenario = call.scenario;
    request.host = call.host;
    request.bench_options = more_options(call);
    request.time_limit = call.time_limit;
    const testkit::BenchRun ftbench = testkit::run_on_bench(request, folder.path);
    BenchRun run;
    run.exit_code = ftbench.bench_exit;
    run.result = ftbench.result;
    run.messages = ftbench.bench_stderr;
    return run;
}

BackgroundBench start_bench(const BenchCall& call) {
    if (!plain(call))
        throw std::invalid_argument("start_bench: env, run_as and ftbench are for run_bench only");
    BackgroundBench bench;
    // Held by pointer so that the folder outlives this function, until finish_bench resets it.
    bench.folder = std::make_unique<testkit::TempFolder>("ftbench-test");
    const std::vector<std::string> argv = command_line(call, bench.folder->path);
    bench.process =
        os::start_process(argv.front(), {argv.begin() + 1, argv.end()}, bench.folder->path);
    // ftbench reads no input: its standard input ends at once.
    close(bench.process.stdin_write);
    // Marks the descriptor as closed, as its number may soon belong to another file.
    bench.process.stdin_write = -1;
    bench.pid = bench.process.pid;
    return bench;
}

int finish_bench(BackgroundBench& bench, nlohmann::json* result) {
    // Waiting comes first, so that the result and messages are complete when read; the folder goes
    // only after both.
    const int status = os::wait_process(bench.process);
    *result = read_result(bench.folder->path + "/result.json");
    std::cerr << testkit::read_text_file(bench.process.stderr_path);
    bench.folder.reset();
    // An exit with 3 gives 3; a kill by signal 9 gives 128 + 9 = 137.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // An interrupted wait is retried; another failure, such as a pid that is no child of this
        // process, gives -1.
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    // A final line feed adds no empty line, but blank lines inside count: "a\n\nb" gives "a", ""
    // and "b".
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
    // The closing dash keeps pid 12 from matching the names of pid 123.
    std::string name = "ftbench-" + std::to_string(pid) + "-";
    for (const auto& line : lines_of(os::run_process({"ip", "netns", "list"}).out)) {
        // A prefix test, because ip may print an id after the namespace's name.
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
    // The name is looked for anywhere in the line, as mountinfo puts paths in the middle. Only
    // mounts visible in the test's own mount namespace are listed.
    for (const auto& line : lines_of(bench::read_file_or("/proc/self/mountinfo", ""))) {
        if (line.find(name) != std::string::npos)
            found.push_back("mount " + line);
    }
    return found;
}

}  // namespace bench_test
