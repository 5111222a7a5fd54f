/*
 * Plays one exchange between a piece of the program and the scripted peer, and turns what both
 * sides report into an Outcome. run() writes the script to a temporary folder and hands two
 * callbacks to the namespace case: serve_script() starts the peer and later sends back its log,
 * run_piece() calls the piece and sends back its int. The two sides share no variables with run()
 * afterwards, so results travel only as report bytes. The station's report therefore has two
 * meanings: the peer's log after a normal run, or its error text when it did not start.
 */
#include "peer_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "hostlink/pktsend.h"
#include "namespace_case.h"
#include "netns/testbed.h"
#include "posix/unique_fd.h"
#include "temp_folder.h"
#include "testkit_programs.h"
#include "text_file.h"

namespace peer_run {

namespace {

int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A death by signal maps above 128, as in a shell: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for the peer's "listening" line on its standard error.
bool wait_listening(int fd, std::string& seen) {
    char chunk[512];
    for (;;) {
        struct pollfd watched = {fd, POLLIN, 0};
        // The 30 seconds apply to each wait, so output that arrives without the word starts the
        // limit afresh.
        int ready = poll(&watched, 1, 30000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return false;
        // Text is accumulated because one read may end in the middle of the word; it also serves
        // as the failure report.
        seen.append(chunk, static_cast<size_t>(got));
        if (seen.find("listening") != std::string::npos)
            return true;
    }
}

// Waits until stop_fd is readable (the runner's stop), draining the peer's
// standard error meanwhile so that it never blocks on it.
void wait_stop(int stop_fd, int peer_err_fd) {
    char chunk[512];
    struct pollfd watched[2] = {{stop_fd, POLLIN, 0}, {peer_err_fd, POLLIN, 0}};
    for (;;) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (watched[0].revents != 0)
            return;
        // poll ignores a negative descriptor. Without this, a closed pipe would stay ready and the
        // loop would spin until the stop.
        if (watched[1].revents != 0 && read(peer_err_fd, chunk, sizeof chunk) <= 0)
            watched[1].fd = -1;
    }
}

// The station side: bench-peer answering by the script in a child of its own,
// which ends with this side however that ends, until told to stop. Reports the
// peer's log, or what the peer said when it did not start.
int serve_script(const std::string& script_path, const std::string& log_path,
                 const testkit::StationEnds& ends) {
    int err_fds[2];
    // Close-on-exec leaves the peer only the copy that dup2 makes as its standard error.
    if (pipe2(err_fds, O_CLOEXEC) != 0) {
        testkit::write_all(ends.report_fd, std::string("pipe2: ") + std::strerror(errno));
        return 1;
    }
    os::UniqueFd err_read(err_fds[0]);
    os::UniqueFd err_write(err_fds[1]);
    const pid_t side_pid = getpid();
    pid_t peer_pid = fork();
    if (peer_pid == 0) {
        // The parent may die before prctl takes effect, and then no signal would come; a changed
        // parent pid reveals that.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != side_pid)
            _exit(126);
        dup2(err_write.fd, STDERR_FILENO);
        execl(programs::bench_peer, "bench-peer", "--script", script_path.c_str(), "--log",
              log_path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // While this side held a write end, a peer that died early would never give end of file, and
    // wait_listening() would sit out its time limit.
    err_write.reset();
    std::string peer_said;
    if (peer_pid < 0 || !wait_listening(err_read.fd, peer_said)) {
        if (peer_pid > 0) {
            kill(peer_pid, SIGKILL);
            wait_child(peer_pid);
        }
        testkit::write_all(ends.report_fd, peer_said);
        return 1;
    }
    if (testkit::say_ready(ends))
        wait_stop(ends.stop_fd, err_read.fd);
    kill(peer_pid, SIGTERM);
    // The log is read only after the peer has ended, so nothing more can be added to it.
    wait_child(peer_pid);
    return testkit::write_all(ends.report_fd, testkit::read_text_file(log_path)) ? 0 : 1;
}

// The appliance side: the address tool's file, the setup, then the piece with
// its standard output on the output pipe; reports what the piece returned.
int run_piece(const std::function<int()>& piece, const Setup& setup,
              const testkit::ApplianceEnds& ends) {
    write_file("/tmp/ipaddress", netns::appliance_address(0) + "\n");
    if (setup)
        setup();
    // Text buffered before this point goes to the old standard output, not into the captured one.
    std::fflush(stdout);
    dup2(ends.output_fd, STDOUT_FILENO);
    int result = piece();
    std::fflush(stdout);
    return testkit::write_all(ends.report_fd, &result, sizeof result) ? 0 : 1;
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
    testkit::TempFolder folder("peer-run");
    const std::string script_path = folder.path + "/host.script";
    const std::string log_path = folder.path + "/host.log";
    write_file(script_path, script_text);

    testkit::NamespaceCase test_case;
    test_case.station = [&](const testkit::StationEnds& ends) {
        return serve_script(script_path, log_path, ends);
    };
    test_case.appliance = [&](const testkit::ApplianceEnds& ends) {
        return run_piece(piece, setup, ends);
    };
    test_case.appliance_time_limit_s = time_limit_s;
    // The station gets 60 seconds more, 180 for the default 120, so that the peer outlasts a piece
    // that uses its whole limit.
    test_case.station_time_limit_s = time_limit_s + 60;
    testkit::NamespaceCaseOutcome ran = testkit::run_namespace_case(test_case);
    if (!ran.station_ready) {
        outcome.error = "the peer did not start: " + ran.station.report;
        return outcome;
    }
    outcome.output = ran.appliance_output;
    // run_piece() sends exactly one raw int, so any other size means the piece never returned.
    if (ran.appliance.report.size() == sizeof outcome.result)
        std::memcpy(&outcome.result, ran.appliance.report.data(), sizeof outcome.result);
    else
        outcome.error =
            "the piece ended without a result, status " + std::to_string(ran.appliance.status);
    // The earlier, more specific error is kept over the general one.
    if (outcome.error.empty())
        outcome.error = ran.error;

    std::istringstream log(ran.station.report);
    std::string line;
    while (std::getline(log, line)) {
        if (line.empty())
            continue;
        // With exceptions off, a line that is not JSON comes back as discarded and is skipped.
        nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
        // A request that was sent again counts once, which lets tests compare exact numbers of
        // requests.
        if (request.is_discarded() || request.value("duplicate", false))
            continue;
        outcome.requests.push_back(request);
        int command = request.value("command", -1);
        if (command == CMD_POST_MESSAGE)
            outcome.posted.push_back({request.value("status", -1), request.value("text", "")});
        if (command == CMD_MESSAGE_BOX)
            outcome.questions.push_back(request.value("text", ""));
    }
    return outcome;
}

}  // namespace peer_run
