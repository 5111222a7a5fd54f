/*
 * Runs a program on the bench as a child process and gathers what is left behind: exit status,
 * standard error, a JSON result and the host log. run_on_bench writes the scenario and script into
 * the given folder, starts the bench through run_child, and reads the output files only after the
 * child has been waited for. run_command uses the same run_child but keeps standard output too.
 * Failed system calls throw, whereas a failing child is reported through its status. run_on_bench
 * does not call why_bench_cannot_run itself.
 */
#include "bench_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace systemtests {
namespace {

[[noreturn]] void throw_errno(const std::string& call) {
    throw std::runtime_error(call + ": " + std::strerror(errno));
}

void write_text_file(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    // Closing flushes the buffered text, so a write error may show only now; a failed open also
    // leaves the stream in the failed state tested next.
    file.close();
    if (!file)
        throw std::runtime_error("write " + path + ": " + std::strerror(errno));
}

bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // Extends folder in place, "/usr/bin" becoming "/usr/bin/ip"; the next getline replaces
        // it. Empty PATH entries are skipped.
        if (!folder.empty() && access(folder.append("/").append(name).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

struct ChildOutput {
    int status = -1;
    std::string err;
    std::string out;
};

// Reads fd to its end into text.
void read_all(int fd, std::string& text) {
    char chunk[4096];
    for (;;) {
        const ssize_t size = read(fd, chunk, sizeof chunk);
        if (size < 0 && errno == EINTR)
            continue;
        // Zero is the end of the pipe. Read errors other than EINTR end the loop too, keeping the
        // text read so far.
        if (size <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(size));
    }
}

// Runs argv with standard error captured and standard output captured too
// (keep_out) or sent to /dev/null; waits for it.
ChildOutput run_child(const std::vector<std::string>& argv, bool keep_out = false) {
    int fds[2];
    // O_CLOEXEC closes the original pipe ends at execv; the copies dup2 makes on 1 and 2 do not
    // inherit the flag and stay open for the program.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw_errno("pipe2");
    int out_fds[2] = {-1, -1};
    if (keep_out && pipe2(out_fds, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        throw_errno("pipe2");
    }
    // Built before fork so the child need not allocate. The pointers refer to argv's own strings,
    // and execv needs the closing null.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {fds[0], fds[1], out_fds[0], out_fds[1]}) {
            if (fd >= 0)
                close(fd);
        }
        throw_errno("fork");
    }
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
        }
        // Has to follow the /dev/null redirection, which it overrides for standard output.
        if (keep_out)
            dup2(out_fds[1], 1);
        dup2(fds[1], 2);
        // execv does not search PATH, so argv[0] must be a path. It returns only on failure; the
        // message below then reaches the parent through the error pipe.
        execv(args[0], args.data());
        std::fprintf(stderr, "execv %s: %s\n", args[0], std::strerror(errno));
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    // While the parent held this write end, read_all would never see the end of the pipe.
    close(fds[1]);
    ChildOutput output;
    if (keep_out) {
        // Standard output first: the commands read here say little on standard error.
        close(out_fds[1]);
        read_all(out_fds[0], output.out);
        close(out_fds[0]);
    }
    // Drained before waitpid, because a child blocked on a full pipe would never exit.
    read_all(fds[0], output.err);
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw_errno("waitpid");
    }
    // An exit code of 3 stays 3, while death by signal 9 gives 137, as in a shell.
    output.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return output;
}

// A file that cannot be opened gives an empty list; a line that is not valid JSON throws.
std::vector<nlohmann::json> read_json_lines(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty())
            lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/ft-systemtest-XXXXXX";
    if (!mkdtemp(pattern))
        throw_errno("mkdtemp");
    path = pattern;
}

TempDir::~TempDir() {
    // Being set is enough to keep the folder; the value is not looked at.
    if (std::getenv("FT_KEEP_SYSTEMTEST"))
        return;
    std::error_code ignored;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::filesystem::remove_all(path, ignored);
}

// An empty string means no obstacle was found; otherwise the first failed check gives the reason.
std::string why_bench_cannot_run() {
    if (geteuid() != 0)
        return "the bench needs root (namespaces, mounts, device nodes)";
    if (!on_path("bwrap"))
        return "bwrap (bubblewrap) is not installed";
    if (!on_path("ip"))
        return "ip (iproute2) is not installed";
    return "";
}

BenchRun run_on_bench(const BenchRequest& request, const std::string& dir) {
    const std::string scenario_path = dir + "/scenario";
    const std::string script_path = dir + "/script";
    const std::string log_path = dir + "/host-log.jsonl";
    const std::string result_path = dir + "/result.json";
    write_text_file(scenario_path, request.scenario);
    write_text_file(script_path, request.script);

    // A host command from the request is used as given, without the script and log paths, though
    // the script file is still written.
    const std::string host =
        !request.host.empty()
            ? request.host
            : std::string(BENCH_PEER_PROGRAM) + " --script " + script_path + " --log " + log_path;
    std::vector<std::string> argv = {
        BENCH_RUN_PROGRAM, "--scenario",   scenario_path,
        "--host",          host,           "--result",
        result_path,       "--time-limit", std::to_string(request.time_limit),
        "--quiet",         "--",           request.program};
    // Appended last so that they follow "--" and the program they belong to.
    argv.insert(argv.end(), request.program_args.begin(), request.program_args.end());
    const ChildOutput bench = run_child(argv);
    BenchRun run;
    run.bench_exit = bench.status;
    run.bench_stderr = bench.err;
    run.folder = dir;
    std::ifstream result_file(result_path);
    // A missing result file leaves run.result as it was constructed; one that exists but does not
    // parse throws with its path.
    if (result_file) {
        try {
            run.result = nlohmann::json::parse(result_file);
        } catch (const nlohmann::json::exception& error) {
            throw std::runtime_error("parse " + result_path + ": " + error.what());
        }
    }
    run.host_log = read_json_lines(log_path);
    return run;
}

CommandOutput run_command(const std::vector<std::string>& argv) {
    const ChildOutput child = run_child(argv, true);
    return {child.status, child.out, child.err};
}

}  // namespace systemtests
