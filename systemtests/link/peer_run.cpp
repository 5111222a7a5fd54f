#include "peer_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "hostlink/pktsend.h"
#include "net/testbed.h"
#include "system/unique_fd.h"
#include "pipe.h"

namespace peer_run {

namespace {

int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads fd to its end, or until deadline_s seconds pass.
std::string read_all(int fd, int deadline_s) {
    std::string text;
    char chunk[4096];
    for (;;) {
        struct pollfd watched = {fd, POLLIN, 0};
        int ready = poll(&watched, 1, deadline_s * 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

// Waits for the peer's "listening" line on its standard error.
bool wait_listening(int fd, std::string& seen) {
    char chunk[512];
    for (;;) {
        struct pollfd watched = {fd, POLLIN, 0};
        int ready = poll(&watched, 1, 30000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return false;
        seen.append(chunk, static_cast<size_t>(got));
        if (seen.find("listening") != std::string::npos)
            return true;
    }
}

bool private_folders(const std::string& address) {
    if (unshare(CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "size=64m") != 0 ||
        mount("tmpfs", "/var/run", "tmpfs", 0, "size=1m") != 0) {
        std::fprintf(stderr, "mount: %s\n", std::strerror(errno));
        return false;
    }
    write_file("/tmp/ipaddress", address + "\n");
    return true;
}

[[noreturn]] void run_piece(const bench::Testbed& bed, const std::function<int()>& piece,
                            const Setup& setup, int output_fd, int result_fd, int time_limit_s) {
    alarm(static_cast<unsigned>(time_limit_s));
    if (int error = bench::enter_netns(bed.appliance_ns[0]); error != 0) {
        std::fprintf(stderr, "setns: %s\n", std::strerror(error));
        _exit(1);
    }
    if (!private_folders(bench::appliance_address(0)))
        _exit(1);
    if (setup)
        setup();
    std::fflush(stdout);
    dup2(output_fd, STDOUT_FILENO);
    close(output_fd);
    int result = piece();
    std::fflush(stdout);
    ssize_t written = write(result_fd, &result, sizeof result);
    _exit(written == sizeof result ? 0 : 1);
}

}  // namespace

std::vector<nlohmann::json> Outcome::with_command(int command) const {
    std::vector<nlohmann::json> found;
    for (const auto& request : requests) {
        if (request.value("command", -1) == command)
            found.push_back(request);
    }
    return found;
}

void write_file(const std::string& path, const std::string& text, bool executable) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (executable)
        chmod(path.c_str(), 0755);
}

std::string skip_reason() {
    return geteuid() == 0 ? "" : "needs root for network namespaces";
}

Outcome run(const std::string& script_text, const std::function<int()>& piece, const Setup& setup,
            int time_limit_s) {
    Outcome outcome;
    char folder_pattern[] = "/tmp/peer-run-XXXXXX";
    if (mkdtemp(folder_pattern) == nullptr) {
        outcome.error = std::string("mkdtemp: ") + std::strerror(errno);
        return outcome;
    }
    const std::string folder = folder_pattern;
    const std::string script_path = folder + "/host.script";
    const std::string log_path = folder + "/host.log";
    write_file(script_path, script_text);

    bench::Testbed bed = bench::make_testbed(1);
    std::fflush(stdout);
    std::fflush(stderr);

    Pipe peer_err;
    pid_t peer_pid = fork();
    if (peer_pid == 0) {
        if (bench::enter_netns(bed.station_ns) != 0)
            _exit(126);
        dup2(peer_err.write_end.get(), STDERR_FILENO);
        execl(BENCH_PEER_PROGRAM, "bench-peer", "--script", script_path.c_str(), "--log",
              log_path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    peer_err.write_end.reset();
    std::string peer_said;
    if (peer_pid < 0 || !wait_listening(peer_err.read_end.get(), peer_said)) {
        outcome.error = "the peer did not start: " + peer_said;
        if (peer_pid > 0) {
            kill(peer_pid, SIGKILL);
            wait_child(peer_pid);
        }
        return outcome;
    }

    Pipe output, result;
    pid_t piece_pid = fork();
    if (piece_pid == 0) {
        output.read_end.reset();
        result.read_end.reset();
        run_piece(bed, piece, setup, output.write_end.release(), result.write_end.get(),
                  time_limit_s);
    }
    output.write_end.reset();
    result.write_end.reset();
    outcome.output = read_all(output.read_end.get(), time_limit_s + 10);
    bool got_result = read(result.read_end.get(), &outcome.result, sizeof outcome.result) ==
                      static_cast<ssize_t>(sizeof outcome.result);
    int piece_status = piece_pid > 0 ? wait_child(piece_pid) : -1;
    kill(peer_pid, SIGTERM);
    wait_child(peer_pid);
    if (!got_result)
        outcome.error = "the piece ended without a result, status " + std::to_string(piece_status);

    std::ifstream log(log_path);
    std::string line;
    while (std::getline(log, line)) {
        if (line.empty())
            continue;
        nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
        if (request.is_discarded() || request.value("duplicate", false))
            continue;
        outcome.requests.push_back(request);
        int command = request.value("command", -1);
        if (command == CMD_POST_MESSAGE)
            outcome.posted.push_back({request.value("status", -1), request.value("text", "")});
        if (command == CMD_MESSAGE_BOX)
            outcome.questions.push_back(request.value("text", ""));
    }
    std::remove(script_path.c_str());
    std::remove(log_path.c_str());
    rmdir(folder.c_str());
    return outcome;
}

}  // namespace peer_run
