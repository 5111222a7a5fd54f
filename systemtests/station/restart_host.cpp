// restart-host: a test-only supervisor that plays a station PC whose station
// program is killed outright (kill -9) at random moments and started again at
// once, as a power cut of the process would leave it.
//
//   restart-host --kills N --min-ms A --max-ms B --seed S [--pid-file F]
//                [--restart-crashed] [--after-output TEXT] [--first-after-output TEXT]
//                [--cpu K] -- COMMAND ARGS...
//
// COMMAND runs as its child with the same standard output and error. N times
// it waits a random time in [A, B] ms, kills the child with SIGKILL, reaps it
// and starts it again. After the N kills it waits for the child to end by
// itself and exits with its exit status (128 + N for a signal). SIGTERM and
// SIGINT are passed on to the child; restart-host then waits for it and exits.
// --restart-crashed starts a child that died of a signal of its own again at
// once (a station that crashes), at any time; the pid file follows the child.
// --after-output TEXT carries the child's standard output through a pipe to
// restart-host's own and starts each wait only once the running child has
// written TEXT there (e.g. a console line of the moment worth a kill); a
// child that never writes it again is not killed again.
// --first-after-output TEXT does the same for the first wait only, in place
// of --after-output: the first kill is aimed at a moment of its own (say, one
// that proves a run is open), the later ones as --after-output says, or from
// each restart without it.
// --cpu K runs every child on CPU K alone (restart-host stays where it was
// started): a station with a processor of its own, as the load benchmark
// wants it; a child that cannot have it exits 126 at once, saying why.
// Each kill is reported on standard error ("restart-host: killed pid ..."),
// with the time since the watched text showed when its wait started there.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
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
    std::string after_output;
    std::string first_after_output;
    int cpu = -1;  // -1: wherever the child is put
    std::vector<std::string> command;

    // The text the wait before kill number done + 1 starts at; empty: none.
    const std::string& watched_before_kill(long done) const {
        return done == 0 && !first_after_output.empty() ? first_after_output : after_output;
    }
};

[[noreturn]] void usage_error(const std::string& why) {
    std::fprintf(
        stderr,
        "restart-host: %s\n"
        "usage: restart-host --kills N --min-ms A --max-ms B --seed S [--pid-file F] "
        "[--restart-crashed] [--after-output TEXT] [--first-after-output TEXT] [--cpu K] -- "
        "COMMAND ARGS...\n",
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
        } else if (option == "--cpu") {
            const long cpu = parse_count(option, value);
            if (cpu >= CPU_SETSIZE)
                usage_error("--cpu: " + value + " is beyond the CPUs this system can name");
            options.cpu = static_cast<int>(cpu);
        } else if (option == "--after-output" || option == "--first-after-output") {
            if (value.empty())
                usage_error(option + ": needs a text that is not empty");
            (option == "--after-output" ? options.after_output : options.first_after_output) =
                value;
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

// Starts the command with the signals restart-host holds back unblocked again
// and, when stdout_fd is not -1, its standard output there; it dies with
// restart-host.
pid_t start_child(const Options& options, const sigset_t& original_mask, int stdout_fd) {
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
        if (options.cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(options.cpu, &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0) {
                std::fprintf(stderr, "restart-host: sched_setaffinity(CPU %d): %s\n", options.cpu,
                             std::strerror(errno));
                _exit(126);
            }
        }
        sigprocmask(SIG_SETMASK, &original_mask, nullptr);
        if (stdout_fd >= 0 && dup2(stdout_fd, STDOUT_FILENO) < 0)
            _exit(127);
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

// Writes all of data to fd; false when it cannot.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The child's standard output carried through a pipe to restart-host's own,
// watched for the text that starts the waits (--after-output).
struct OutputWatch {
    std::string text;    // the text watched for now; empty: none
    int read_end = -1;   // non-blocking; -1: no pipe, the child writes to our standard output
    int write_end = -1;  // every child's standard output
    std::string tail;    // the last bytes read, one fewer than the text
    bool seen = false;   // the running child has written the text
    long long seen_ms = 0;
    bool copying = true;  // false once our standard output failed

    // Makes the pipe when there is a text to watch for.
    void open(const Options& options) {
        if (options.after_output.empty() && options.first_after_output.empty())
            return;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0 || fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
            std::fprintf(stderr, "restart-host: pipe for --after-output: %s\n",
                         std::strerror(errno));
            std::exit(1);
        }
        read_end = fds[0];
        write_end = fds[1];
    }

    // Copies what waits in the pipe to standard output and notes the text.
    void pump() {
        if (read_end < 0)
            return;
        char buffer[16384];
        for (;;) {
            const ssize_t got = read(read_end, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return;  // nothing more waits
            const auto size = static_cast<std::size_t>(got);
            if (copying && !write_all(STDOUT_FILENO, buffer, size)) {
                copying = false;
                std::fprintf(stderr, "restart-host: standard output: %s\n", std::strerror(errno));
            }
            if (text.empty())
                continue;
            tail.append(buffer, size);
            if (!seen && tail.find(text) != std::string::npos) {
                seen = true;
                seen_ms = steady_ms();
            }
            if (tail.size() >= text.size())
                tail.erase(0, tail.size() - (text.size() - 1));
        }
    }

    // For a new child, watching for watched: what the one before wrote no
    // longer counts. Call it once that one is reaped and its output pumped.
    void restart(const std::string& watched) {
        text = watched;
        tail.clear();
        seen = false;
    }
};

// What happened while waiting.
enum class Event { timeout, child_ended, stop, output_seen };

struct Waiter {
    int signals = -1;  // signalfd for SIGCHLD, SIGTERM, SIGINT
    int stop_signal = 0;
    OutputWatch output;

    // Waits up to wait_ms (-1: for ever) for a stop signal or the child's end,
    // and, when until_output, for the child to write the watched text; the
    // child's output is copied meanwhile.
    Event wait(pid_t child, long long wait_ms, int& wait_status, bool until_output = false) {
        const long long deadline = wait_ms < 0 ? -1 : steady_ms() + wait_ms;
        for (;;) {
            const pid_t ended = waitpid(child, &wait_status, WNOHANG);
            if (ended == child) {
                output.pump();
                return Event::child_ended;
            }
            if (until_output && output.seen)
                return Event::output_seen;
            int timeout = -1;
            if (deadline >= 0)
                timeout = static_cast<int>(std::max(0LL, deadline - steady_ms()));
            pollfd fds[2] = {{signals, POLLIN, 0}, {output.read_end, POLLIN, 0}};
            const int ready = poll(fds, 2, timeout);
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
            if (fds[1].revents != 0)
                output.pump();
            if ((fds[0].revents & POLLIN) == 0)
                continue;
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

// Passes the stop signal on, waits for the child, copies the rest of its
// output and exits with its status.
[[noreturn]] void stop_with_child(Waiter& waiter, pid_t child) {
    kill(child, waiter.stop_signal);
    const int status = reap(child);
    waiter.output.pump();
    std::exit(exit_status_of(status));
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
    waiter.output.open(options);
    waiter.output.restart(options.watched_before_kill(0));

    std::mt19937_64 random(*options.seed);
    std::uniform_int_distribution<long> delay(options.min_ms, options.max_ms);
    const int child_stdout = waiter.output.write_end;
    pid_t child = start_child(options, original_mask, child_stdout);
    long long started_ms = steady_ms();
    long kills_done = 0;
    for (;;) {
        const bool killing = kills_done < options.kills;
        // An aimed wait before a kill starts once the watched text came.
        const bool aimed = killing && !options.watched_before_kill(kills_done).empty();
        const bool until_output = aimed && !waiter.output.seen;
        const long long wait_ms = killing && !until_output ? delay(random) : -1;
        int wait_status = 0;
        switch (waiter.wait(child, wait_ms, wait_status, until_output)) {
            case Event::output_seen:
                continue;
            case Event::stop:
                stop_with_child(waiter, child);
            case Event::child_ended: {
                int unused = 0;
                const bool stopping = waiter.wait(child, 0, unused) == Event::stop;
                if (options.restart_crashed && WIFSIGNALED(wait_status) && !stopping) {
                    std::fprintf(stderr,
                                 "restart-host: pid %d died of signal %d after %lld ms; started "
                                 "again\n",
                                 static_cast<int>(child), WTERMSIG(wait_status),
                                 steady_ms() - started_ms);
                    waiter.output.restart(options.watched_before_kill(kills_done));
                    child = start_child(options, original_mask, child_stdout);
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
        waiter.output.pump();
        ++kills_done;
        const long long now_ms = steady_ms();
        if (!aimed) {
            std::fprintf(stderr, "restart-host: killed pid %d after %lld ms (kill %ld of %ld)\n",
                         static_cast<int>(child), now_ms - started_ms, kills_done, options.kills);
        } else {
            std::fprintf(stderr,
                         "restart-host: killed pid %d after %lld ms, %lld ms after its output "
                         "showed \"%s\" (kill %ld of %ld)\n",
                         static_cast<int>(child), now_ms - started_ms,
                         now_ms - waiter.output.seen_ms, waiter.output.text.c_str(), kills_done,
                         options.kills);
        }
        waiter.output.restart(options.watched_before_kill(kills_done));
        // A stop that came while the child was being killed: start no other.
        int unused = 0;
        if (waiter.wait(child, 0, unused) == Event::stop)
            return 128 + waiter.stop_signal;
        child = start_child(options, original_mask, child_stdout);
        started_ms = steady_ms();
    }
}
