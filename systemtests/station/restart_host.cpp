// restart-host: a test-only supervisor that plays a station PC whose station
// program is killed outright (kill -9) at random moments and started again at
// once, as a power cut of the process would leave it.
//
//   restart-host --kills N --min-ms A --max-ms B --seed S [--pid-file F]
//                [--restart-crashed] -- COMMAND ARGS...
//
// COMMAND runs as its child with the same standard output and error. N times
// it waits a random time in [A, B] ms, kills the child with SIGKILL, reaps it
// and starts it again. After the N kills it waits for the child to end by
// itself and exits with its exit status (128 + N for a signal). SIGTERM and
// SIGINT are passed on to the child; restart-host then waits for it and exits.
// --restart-crashed starts a child that died of a signal of its own again at
// once (a station that crashes), at any time; the pid file follows the child.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kUsageStatus = 2;

struct Options {
    long kills = -1;
    long min_ms = -1;
    long max_ms = -1;
    std::optional<unsigned long> seed;
    std::string pid_file;
    bool restart_crashed = false;
    std::vector<std::string> command;
};

[[noreturn]] void usage_error(const std::string& why) {
    std::fprintf(stderr,
                 "restart-host: %s\n"
                 "usage: restart-host --kills N --min-ms A --max-ms B --seed S [--pid-file F] "
                 "[--restart-crashed] -- COMMAND ARGS...\n",
                 why.c_str());
    std::exit(kUsageStatus);
}

long parse_count(const std::string& option, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < 0)
        usage_error(option + ": expected a whole number of 0 or more, not \"" + text + "\"");
    return value;
}

Options parse_options(int argc, char** argv) {
    Options options;
    int at = 1;
    for (; at < argc; ++at) {
        const std::string option = argv[at];
        if (option == "--") {
            ++at;
            break;
        }
        if (option == "--restart-crashed") {
            options.restart_crashed = true;
            continue;
        }
        if (at + 1 >= argc)
            usage_error(option + ": needs a value");
        const std::string value = argv[++at];
        if (option == "--kills") {
            options.kills = parse_count(option, value);
        } else if (option == "--min-ms") {
            options.min_ms = parse_count(option, value);
        } else if (option == "--max-ms") {
            options.max_ms = parse_count(option, value);
        } else if (option == "--seed") {
            options.seed = static_cast<unsigned long>(parse_count(option, value));
        } else if (option == "--pid-file") {
            options.pid_file = value;
        } else {
            usage_error("unknown option " + option);
        }
    }
    for (; at < argc; ++at)
        options.command.emplace_back(argv[at]);
    if (options.kills < 0)
        usage_error("--kills: missing");
    if (options.min_ms < 0)
        usage_error("--min-ms: missing");
    if (options.max_ms < 0)
        usage_error("--max-ms: missing");
    if (!options.seed)
        usage_error("--seed: missing");
    if (options.max_ms < options.min_ms)
        usage_error("--max-ms: " + std::to_string(options.max_ms) + " is below --min-ms " +
                    std::to_string(options.min_ms));
    if (options.command.empty())
        usage_error("no COMMAND after --");
    return options;
}

long long steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The child's pid in the pid file, written beside it and renamed so a reader
// never sees half a number.
void write_pid_file(const std::string& path, pid_t pid) {
    if (path.empty())
        return;
    const std::string temporary = path + ".new";
    std::FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) {
        std::fprintf(stderr, "restart-host: --pid-file %s: %s\n", temporary.c_str(),
                     std::strerror(errno));
        return;
    }
    std::fprintf(file, "%d\n", static_cast<int>(pid));
    if (std::fclose(file) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0)
        std::fprintf(stderr, "restart-host: --pid-file %s: %s\n", path.c_str(),
                     std::strerror(errno));
}

// Starts the command with the signals restart-host holds back unblocked again;
// it dies with restart-host.
pid_t start_child(const Options& options, const sigset_t& original_mask) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "restart-host: fork: %s\n", std::strerror(errno));
        std::exit(1);
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        sigprocmask(SIG_SETMASK, &original_mask, nullptr);
        std::vector<char*> argv;
        for (const std::string& word : options.command)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "restart-host: exec %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    write_pid_file(options.pid_file, pid);
    return pid;
}

int exit_status_of(int wait_status) {
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return 1;
}

int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "restart-host: waitpid %d: %s\n", static_cast<int>(pid),
                         std::strerror(errno));
            return 1;
        }
    }
    return status;
}

// What happened while waiting.
enum class Event { timeout, child_ended, stop };

struct Waiter {
    int signals = -1;  // signalfd for SIGCHLD, SIGTERM, SIGINT
    int stop_signal = 0;

    // Waits up to wait_ms (-1: for ever) for a stop signal or the child's end.
    Event wait(pid_t child, long long wait_ms, int& wait_status) {
        const long long deadline = wait_ms < 0 ? -1 : steady_ms() + wait_ms;
        for (;;) {
            const pid_t ended = waitpid(child, &wait_status, WNOHANG);
            if (ended == child)
                return Event::child_ended;
            int timeout = -1;
            if (deadline >= 0)
                timeout = static_cast<int>(std::max(0LL, deadline - steady_ms()));
            pollfd fd{signals, POLLIN, 0};
            const int ready = poll(&fd, 1, timeout);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                std::fprintf(stderr, "restart-host: poll: %s\n", std::strerror(errno));
                std::exit(1);
            }
            if (ready == 0) {
                if (deadline >= 0 && steady_ms() >= deadline)
                    return Event::timeout;
                continue;
            }
            signalfd_siginfo info{};
            if (read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
                continue;
            const auto signal_number = static_cast<int>(info.ssi_signo);
            if (signal_number == SIGTERM || signal_number == SIGINT) {
                stop_signal = signal_number;
                return Event::stop;
            }
        }
    }
};

// Passes the stop signal on, waits for the child and exits with its status.
[[noreturn]] void stop_with_child(pid_t child, int stop_signal) {
    kill(child, stop_signal);
    std::exit(exit_status_of(reap(child)));
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);

    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGCHLD);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGINT);
    sigset_t original_mask;
    if (sigprocmask(SIG_BLOCK, &held, &original_mask) != 0) {
        std::fprintf(stderr, "restart-host: sigprocmask: %s\n", std::strerror(errno));
        return 1;
    }
    Waiter waiter;
    waiter.signals = signalfd(-1, &held, SFD_CLOEXEC);
    if (waiter.signals < 0) {
        std::fprintf(stderr, "restart-host: signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    std::mt19937_64 random(*options.seed);
    std::uniform_int_distribution<long> delay(options.min_ms, options.max_ms);
    pid_t child = start_child(options, original_mask);
    long long started_ms = steady_ms();
    long kills_done = 0;
    for (;;) {
        const bool killing = kills_done < options.kills;
        int wait_status = 0;
        switch (waiter.wait(child, killing ? delay(random) : -1, wait_status)) {
            case Event::stop:
                stop_with_child(child, waiter.stop_signal);
            case Event::child_ended: {
                int unused = 0;
                const bool stopping = waiter.wait(child, 0, unused) == Event::stop;
                if (options.restart_crashed && WIFSIGNALED(wait_status) && !stopping) {
                    std::fprintf(stderr,
                                 "restart-host: pid %d died of signal %d after %lld ms; started "
                                 "again\n",
                                 static_cast<int>(child), WTERMSIG(wait_status),
                                 steady_ms() - started_ms);
                    child = start_child(options, original_mask);
                    started_ms = steady_ms();
                    continue;
                }
                // The bench stops its hosts by process group: a child ended by
                // the same stop as this program did not end by itself.
                if (killing && !stopping)
                    std::fprintf(stderr,
                                 "restart-host: %s ended by itself before kill %ld of %ld "
                                 "(status %d)\n",
                                 options.command[0].c_str(), kills_done + 1, options.kills,
                                 exit_status_of(wait_status));
                return exit_status_of(wait_status);
            }
            case Event::timeout:
                break;
        }
        kill(child, SIGKILL);
        reap(child);
        ++kills_done;
        std::fprintf(stderr, "restart-host: killed pid %d after %lld ms (kill %ld of %ld)\n",
                     static_cast<int>(child), steady_ms() - started_ms, kills_done, options.kills);
        // A stop that came while the child was being killed: start no other.
        int unused = 0;
        if (waiter.wait(child, 0, unused) == Event::stop)
            return 128 + waiter.stop_signal;
        child = start_child(options, original_mask);
        started_ms = steady_ms();
    }
}
