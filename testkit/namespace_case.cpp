#include "namespace_case.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <vector>

#include "posix/unique_fd.h"

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;

// How long past its alarm the appliance's child may take before it is ended.
constexpr int kApplianceGraceS = 10;
// How long the station side may take to end once told to stop.
constexpr int kStopGraceS = 30;

[[noreturn]] void throw_errno(const std::string& call) {
    throw std::runtime_error(call + ": " + std::strerror(errno));
}

struct Pipe {
    posix::UniqueFd read_end;
    posix::UniqueFd write_end;

    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw_errno("pipe2");
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
};

int exit_code(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// A started child: ended by SIGKILL and waited for when its owner goes before
// it was waited for, so that no way out leaves it running.
struct Child {
    pid_t pid = -1;

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { end(); }

    // Waits for the child; its exit status, or 128 + signal (-1 when none).
    int wait() {
        if (pid <= 0)
            return -1;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                pid = -1;
                return -1;
            }
        }
        pid = -1;
        return exit_code(status);
    }

    // Ends the child by its pid and waits for it.
    int end() {
        if (pid > 0)
            kill(pid, SIGKILL);
        return wait();
    }
};

// One pipe read into a text until its end.
struct Channel {
    posix::UniqueFd* read_end;
    std::string* text;
    bool awaited;  // collect returns once every awaited channel is at its end
};

// Reads the channels as data comes, until every awaited one is at its end or
// done() holds (true), or the deadline passes (false).
bool collect(const std::vector<Channel>& channels, Clock::time_point deadline,
             const std::function<bool()>& done = {}) {
    char chunk[4096];
    for (;;) {
        if (done && done())
            return true;
        std::vector<pollfd> watched;
        std::vector<const Channel*> open;
        bool awaiting = false;
        for (const Channel& channel : channels) {
            if (!channel.read_end->valid())
                continue;
            watched.push_back({channel.read_end->fd, POLLIN, 0});
            open.push_back(&channel);
            awaiting = awaiting || channel.awaited;
        }
        if (!awaiting)
            return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        const int ready = poll(watched.data(), watched.size(),
                               static_cast<int>(std::min<decltype(left)>(left, 60000)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            throw_errno("poll");
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (watched[i].revents == 0)
                continue;
            const ssize_t got = read(watched[i].fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                open[i]->read_end->reset();
            else
                open[i]->text->append(chunk, static_cast<std::size_t>(got));
        }
    }
}

// Runs side in the child: the alarm, the namespace, then the function;
// never returns.
template <typename Ends, typename Side>
[[noreturn]] void run_child(const char* name, const std::string& netns, int time_limit_s,
                            bool private_folders, const Side& side, const Ends& ends) {
    alarm(static_cast<unsigned>(time_limit_s));
    if (const int error = bench::enter_netns(netns); error != 0) {
        std::fprintf(stderr, "%s side: setns %s: %s\n", name, netns.c_str(), std::strerror(error));
        _exit(126);
    }
    if (private_folders) {
        if (unshare(CLONE_NEWNS) != 0) {
            std::fprintf(stderr, "%s side: unshare: %s\n", name, std::strerror(errno));
            _exit(126);
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/tmp", "tmpfs", 0, "size=64m") != 0 ||
            mount("tmpfs", "/var/run", "tmpfs", 0, "size=1m") != 0) {
            std::fprintf(stderr, "%s side: mount: %s\n", name, std::strerror(errno));
            _exit(126);
        }
    }
    int status = 1;
    try {
        status = side(ends);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s side: %s\n", name, error.what());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

}  // namespace

bool write_all(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool write_all(int fd, const std::string& text) {
    return write_all(fd, text.data(), text.size());
}

bool say_ready(const StationEnds& ends) {
    const char ready = 'r';
    return write_all(ends.ready_fd, &ready, 1);
}

NamespaceCaseOutcome run_namespace_case(const NamespaceCase& test_case) {
    if (!test_case.station || !test_case.appliance)
        throw std::runtime_error("run_namespace_case: a station and an appliance side are needed");
    NamespaceCaseOutcome outcome;
    bench::Testbed bed = bench::make_testbed(1);
    if (test_case.prepare_bed)
        test_case.prepare_bed(bed);

    // Declared after the bed: on the way out the children end before it goes.
    Pipe ready;
    Pipe stop;
    Pipe station_report;
    Child station;
    std::fflush(stdout);
    std::fflush(stderr);
    const auto station_start = Clock::now();
    station.pid = fork();
    if (station.pid < 0)
        throw_errno("fork");
    if (station.pid == 0) {
        ready.read_end.reset();
        stop.write_end.reset();
        station_report.read_end.reset();
        run_child("station", bed.station_ns, test_case.station_time_limit_s, false,
                  test_case.station,
                  StationEnds{ready.write_end.fd, stop.read_end.fd, station_report.write_end.fd});
    }
    ready.write_end.reset();
    stop.read_end.reset();
    station_report.write_end.reset();

    // Ready once its byte came; not when its ready pipe ended first.
    std::string said;
    collect({{&ready.read_end, &said, true},
             {&station_report.read_end, &outcome.station.report, false}},
            station_start + std::chrono::seconds(test_case.ready_limit_s),
            [&said] { return !said.empty(); });
    outcome.station_ready = !said.empty();
    const bool ended_unready = !outcome.station_ready && !ready.read_end.valid();
    if (!outcome.station_ready) {
        outcome.error = "the station side did not get ready within " +
                        std::to_string(test_case.ready_limit_s) + " s";
    } else {
        Pipe appliance_report;
        Pipe appliance_output;
        Child appliance;
        appliance.pid = fork();
        if (appliance.pid < 0)
            throw_errno("fork");
        if (appliance.pid == 0) {
            ready.read_end.reset();
            stop.write_end.reset();
            station_report.read_end.reset();
            appliance_report.read_end.reset();
            appliance_output.read_end.reset();
            run_child("appliance", bed.appliance_ns.at(0), test_case.appliance_time_limit_s, true,
                      test_case.appliance,
                      ApplianceEnds{appliance_report.write_end.fd, appliance_output.write_end.fd});
        }
        appliance_report.write_end.reset();
        appliance_output.write_end.reset();
        const bool ended =
            collect({{&appliance_report.read_end, &outcome.appliance.report, true},
                     {&appliance_output.read_end, &outcome.appliance_output, true},
                     {&station_report.read_end, &outcome.station.report, false}},
                    Clock::now() +
                        std::chrono::seconds(test_case.appliance_time_limit_s + kApplianceGraceS));
        if (ended) {
            outcome.appliance.status = appliance.wait();
        } else {
            outcome.appliance.status = appliance.end();
            outcome.error = "the appliance side did not end within " +
                            std::to_string(test_case.appliance_time_limit_s) + " s";
        }
    }

    stop.write_end.reset();
    const auto station_deadline = std::min(
        Clock::now() + std::chrono::seconds(kStopGraceS),
        station_start + std::chrono::seconds(test_case.station_time_limit_s + kStopGraceS));
    if (collect({{&station_report.read_end, &outcome.station.report, true}}, station_deadline)) {
        outcome.station.status = station.wait();
    } else {
        outcome.station.status = station.end();
        if (outcome.error.empty())
            outcome.error = "the station side did not end when told to stop";
    }
    if (ended_unready)
        outcome.error = "the station side ended before it was ready, status " +
                        std::to_string(outcome.station.status);
    return outcome;
}

}  // namespace testkit
