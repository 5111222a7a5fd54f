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
    os::UniqueFd read_end;
    os::UniqueFd write_end;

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
    os::UniqueFd* read_end;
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
    if (const int error = netns::enter_netns(netns); error != 0) {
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

namespace {

// The station side: its pipes and its child. Declared after the test bed, so
// that on the way out the child ends (its destructor) before the bed goes.
struct StationSide {
    Pipe ready;
    Pipe stop;
    Pipe report;
    Child child;
    Clock::time_point started;
};

// Starts the station side in the station namespace.
void start_station_side(const NamespaceCase& test_case, const netns::Testbed& bed,
                        StationSide& station) {
    std::fflush(stdout);
    std::fflush(stderr);
    station.started = Clock::now();
    station.child.pid = fork();
    if (station.child.pid < 0)
        throw_errno("fork");
    if (station.child.pid == 0) {
        station.ready.read_end.reset();
        station.stop.write_end.reset();
        station.report.read_end.reset();
        run_child("station", bed.station_ns, test_case.station_time_limit_s, false,
                  test_case.station,
                  StationEnds{station.ready.write_end.fd, station.stop.read_end.fd,
                              station.report.write_end.fd});
    }
    station.ready.write_end.reset();
    station.stop.read_end.reset();
    station.report.write_end.reset();
}

// Waits up to the case's ready limit for the station side's ready byte,
// collecting its report meanwhile. True once the byte came.
bool await_station_ready(const NamespaceCase& test_case, StationSide& station,
                         NamespaceCaseOutcome& outcome) {
    std::string said;
    collect({{&station.ready.read_end, &said, true},
             {&station.report.read_end, &outcome.station.report, false}},
            station.started + std::chrono::seconds(test_case.ready_limit_s),
            [&said] { return !said.empty(); });
    return !said.empty();
}

// Runs the appliance side in the appliance namespace to its end, or past its
// limit to its killing, collecting both sides' reports and its output.
void run_appliance_side(const NamespaceCase& test_case, const netns::Testbed& bed,
                        StationSide& station, NamespaceCaseOutcome& outcome) {
    Pipe report;
    Pipe output;
    Child appliance;
    appliance.pid = fork();
    if (appliance.pid < 0)
        throw_errno("fork");
    if (appliance.pid == 0) {
        station.ready.read_end.reset();
        station.stop.write_end.reset();
        station.report.read_end.reset();
        report.read_end.reset();
        output.read_end.reset();
        run_child("appliance", bed.appliance_ns.at(0), test_case.appliance_time_limit_s, true,
                  test_case.appliance, ApplianceEnds{report.write_end.fd, output.write_end.fd});
    }
    report.write_end.reset();
    output.write_end.reset();
    const bool ended = collect(
        {{&report.read_end, &outcome.appliance.report, true},
         {&output.read_end, &outcome.appliance_output, true},
         {&station.report.read_end, &outcome.station.report, false}},
        Clock::now() + std::chrono::seconds(test_case.appliance_time_limit_s + kApplianceGraceS));
    if (ended) {
        outcome.appliance.status = appliance.wait();
    } else {
        outcome.appliance.status = appliance.end();
        outcome.error = "the appliance side did not end within " +
                        std::to_string(test_case.appliance_time_limit_s) + " s";
    }
}

// Tells the station side to stop (its stop pipe closes) and collects the rest
// of its report; ends it by pid when it does not stop in time.
void stop_station_side(const NamespaceCase& test_case, StationSide& station,
                       NamespaceCaseOutcome& outcome) {
    station.stop.write_end.reset();
    const auto deadline = std::min(
        Clock::now() + std::chrono::seconds(kStopGraceS),
        station.started + std::chrono::seconds(test_case.station_time_limit_s + kStopGraceS));
    if (collect({{&station.report.read_end, &outcome.station.report, true}}, deadline)) {
        outcome.station.status = station.child.wait();
    } else {
        outcome.station.status = station.child.end();
        if (outcome.error.empty())
            outcome.error = "the station side did not end when told to stop";
    }
}

}  // namespace

NamespaceCaseOutcome run_namespace_case(const NamespaceCase& test_case) {
    if (!test_case.station || !test_case.appliance)
        throw std::runtime_error("run_namespace_case: a station and an appliance side are needed");
    NamespaceCaseOutcome outcome;
    netns::Testbed bed = netns::make_testbed(1);
    if (test_case.prepare_bed)
        test_case.prepare_bed(bed);

    StationSide station;
    start_station_side(test_case, bed, station);
    outcome.station_ready = await_station_ready(test_case, station, outcome);
    // Ready once its byte came; not when its ready pipe ended first.
    const bool ended_unready = !outcome.station_ready && !station.ready.read_end.valid();
    if (outcome.station_ready) {
        run_appliance_side(test_case, bed, station, outcome);
    } else {
        outcome.error = "the station side did not get ready within " +
                        std::to_string(test_case.ready_limit_s) + " s";
    }
    stop_station_side(test_case, station, outcome);
    if (ended_unready)
        outcome.error = "the station side ended before it was ready, status " +
                        std::to_string(outcome.station.status);
    return outcome;
}

}  // namespace testkit
