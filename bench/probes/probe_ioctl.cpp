// probe-ioctl: issues the appliance's device requests with real ioctl calls
// from inside the sandbox and prints one line per step:
//   get | set MASK | button [SECONDS] | buttons N | leave-button | wrong-node |
//   bad-fd | get-unmapped | set-unmapped | time N
// "get-unmapped" and "set-unmapped" hand the LED requests an argument in a
// page the probe cannot read or write.
// "leave-button" forks a child that waits for the button and does not wait
// for it, as the appliance's reset test leaves its watcher.
// "button SECONDS" gives up through SIGALRM (no SA_RESTART) after SECONDS.
// "time N" times N LED-mask reads and N pipe round trips with a forked child
// (one byte there and back: the least a request answered by another process
// costs), in alternating blocks so that both see the machine alike, and
// prints both and their ratio. The round trips are timed three ways: where
// the scheduler puts the two processes, both on one CPU, and on two CPUs
// (each pinned; without a second CPU that line says so):
//   time count=N failures=F microseconds_each=T
//   pipe count=N failures=F microseconds_each=P
//   pipe-one-cpu count=N failures=F microseconds_each=P1
//   pipe-two-cpus count=N failures=F microseconds_each=P2
//   ratio ioctl_over_pipe_round_trip=R ioctl_over_pipe_round_trip_one_cpu=R1
//   ioctl_over_pipe_round_trip_two_cpus=R2

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kGetLeds = 0x40045704;
constexpr unsigned long kSetLeds = 0x80045705;
constexpr unsigned long kWaitButton = 0x20004604;

const char* errno_name(int error) {
    switch (error) {
        case 0:
            return "0";
        case EIO:
            return "EIO";
        case ENOTTY:
            return "ENOTTY";
        case EINTR:
            return "EINTR";
        case EBADF:
            return "EBADF";
        case ENOSYS:
            return "ENOSYS";
        case EFAULT:
            return "EFAULT";
        default:
            return strerror(error);
    }
}

int open_or_die(const char* path, int flags) {
    int fd = open(path, flags);
    if (fd < 0) {
        std::printf("open %s: %s\n", path, std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

void on_alarm(int) {}

void print(const std::string& step, int rc, int error, const std::string& value = "") {
    std::printf("%s rc=%d errno=%s%s%s\n", step.c_str(), rc, errno_name(rc < 0 ? error : 0),
                value.empty() ? "" : " value=", value.c_str());
    std::fflush(stdout);
}

// A forked child that sends back every byte written to it through a pipe.
struct PipeEcho {
    int to_child = -1;
    int from_child = -1;
    pid_t child = -1;
    int own_cpu = -1;  // where the parent runs meanwhile; -1: anywhere
};

// The CPUs this process may run on, read before anything is pinned.
const cpu_set_t& starting_cpus() {
    static const cpu_set_t cpus = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        return set;
    }();
    return cpus;
}

// The first (last) CPU this process may run on; -1 when none is known.
int edge_cpu(bool last) {
    for (int k = 0; k < CPU_SETSIZE; ++k) {
        int cpu = last ? CPU_SETSIZE - 1 - k : k;
        if (CPU_ISSET(static_cast<size_t>(cpu), &starting_cpus()))
            return cpu;
    }
    return -1;
}

// Pins the calling process to cpu, or back to every starting CPU for -1.
void place_self(int cpu) {
    cpu_set_t set = starting_cpus();
    if (cpu >= 0) {
        CPU_ZERO(&set);
        CPU_SET(static_cast<size_t>(cpu), &set);
    }
    sched_setaffinity(0, sizeof set, &set);
}

// Starts the echoing child on child_cpu (-1: anywhere); the parent is to run
// on own_cpu while it times it. False (errno set) when the pipes or the child
// cannot be made.
bool start_pipe_echo(PipeEcho* echo, int child_cpu, int own_cpu) {
    int there[2];
    int back[2];
    if (pipe(there) != 0 || pipe(back) != 0)
        return false;
    echo->own_cpu = own_cpu;
    echo->child = fork();
    if (echo->child < 0)
        return false;
    if (echo->child == 0) {
        place_self(child_cpu);
        close(there[1]);
        close(back[0]);
        char byte = 0;
        while (read(there[0], &byte, 1) == 1) {
            if (write(back[1], &byte, 1) != 1)
                _exit(1);
        }
        _exit(0);
    }
    close(there[0]);
    close(back[1]);
    echo->to_child = there[1];
    echo->from_child = back[0];
    return true;
}

// Sends count bytes one at a time from own_cpu, each awaited back. Returns how
// many did not come back whole.
int pipe_round_trips(const PipeEcho& echo, long count) {
    place_self(echo.own_cpu);
    int failures = 0;
    for (long k = 0; k < count; ++k) {
        char byte = static_cast<char>(k);
        char answer = 0;
        if (write(echo.to_child, &byte, 1) != 1 || read(echo.from_child, &answer, 1) != 1 ||
            answer != byte)
            ++failures;
    }
    place_self(-1);
    return failures;
}

// Closes the parent's ends of the child's pipes; the child ends when no
// process holds the write end any more (later children hold copies, so they
// are all closed before any is waited for).
void close_pipe_echo(const PipeEcho& echo) {
    close(echo.to_child);
    close(echo.from_child);
}

// Microseconds since start on the monotonic clock.
double us_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

int wait_button(int seconds) {
    int fd = open_or_die("/dev/fpga", O_RDONLY);
    if (seconds > 0) {
        struct sigaction action {};
        action.sa_handler = on_alarm;
        sigaction(SIGALRM, &action, nullptr);  // no SA_RESTART: the request ends with EINTR
        alarm(static_cast<unsigned>(seconds));
    }
    int rc = ioctl(fd, kWaitButton);
    int error = errno;
    alarm(0);
    close(fd);
    errno = error;
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& step = args[i];
        auto next_number = [&]() -> long {
            if (i + 1 >= args.size()) {
                std::printf("%s needs a number\n", step.c_str());
                std::exit(2);
            }
            return std::strtol(args[++i].c_str(), nullptr, 0);
        };
        if (step == "get") {
            int fd = open_or_die("/dev/wtchdg", O_RDWR);
            uint32_t mask = 0xDEADBEEF;
            int rc = ioctl(fd, kGetLeds, &mask);
            print(step, rc, errno, std::to_string(mask));
            close(fd);
        } else if (step == "set") {
            uint32_t mask = static_cast<uint32_t>(next_number());
            int fd = open_or_die("/dev/wtchdg", O_RDWR);
            int rc = ioctl(fd, kSetLeds, &mask);
            print(step, rc, errno, std::to_string(mask));
            close(fd);
        } else if (step == "button") {
            int seconds = 0;
            if (i + 1 < args.size() && std::isdigit(static_cast<unsigned char>(args[i + 1][0])))
                seconds = static_cast<int>(next_number());
            int rc = wait_button(seconds);
            print(step, rc, errno);
        } else if (step == "buttons") {
            // Several requests waiting at once, one per child.
            long count = next_number();
            std::vector<pid_t> children;
            for (long k = 0; k < count; ++k) {
                pid_t pid = fork();
                if (pid == 0) {
                    int rc = wait_button(0);
                    print("button-" + std::to_string(k), rc, errno);
                    _exit(0);
                }
                children.push_back(pid);
            }
            for (pid_t pid : children)
                waitpid(pid, nullptr, 0);
        } else if (step == "leave-button") {
            pid_t pid = fork();
            if (pid == 0) {
                wait_button(0);
                _exit(0);
            }
            std::printf("left pid=%d\n", static_cast<int>(pid));
        } else if (step == "wrong-node") {
            int fd = open_or_die("/dev/fpga", O_RDONLY);
            uint32_t mask = 0;
            int rc = ioctl(fd, kGetLeds, &mask);
            print(step, rc, errno);
            close(fd);
        } else if (step == "get-unmapped" || step == "set-unmapped") {
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (page == MAP_FAILED) {
                std::printf("mmap: %s\n", std::strerror(errno));
                return 1;
            }
            int fd = open_or_die("/dev/wtchdg", O_RDWR);
            int rc = ioctl(fd, step == "get-unmapped" ? kGetLeds : kSetLeds, page);
            print(step, rc, errno);
            close(fd);
            munmap(page, 4096);
        } else if (step == "bad-fd") {
            uint32_t mask = 0;
            int rc = ioctl(987, kGetLeds, &mask);
            print(step, rc, errno);
        } else if (step == "time") {
            long count = next_number();
            if (count < 1) {
                std::printf("time needs a count of at least 1\n");
                return 2;
            }
            int fd = open_or_die("/dev/wtchdg", O_RDWR);
            // The round trips' placements: anywhere, one CPU, two CPUs.
            const int first_cpu = edge_cpu(false);
            const int last_cpu = edge_cpu(true);
            struct Trips {
                const char* name;
                PipeEcho echo;
                bool timed;
                int failures;
                double us;
            } trips[] = {{"pipe", {}, true, 0, 0},
                         {"pipe-one-cpu", {}, first_cpu >= 0, 0, 0},
                         {"pipe-two-cpus", {}, first_cpu >= 0 && last_cpu != first_cpu, 0, 0}};
            const int child_cpus[] = {-1, last_cpu, first_cpu};
            for (int way = 0; way < 3; ++way) {
                if (trips[way].timed &&
                    !start_pipe_echo(&trips[way].echo, child_cpus[way], way == 0 ? -1 : last_cpu)) {
                    std::printf("pipe or fork: %s\n", std::strerror(errno));
                    return 1;
                }
            }
            constexpr long kBlock = 1000;
            uint32_t mask = 0;
            int failures = 0;
            double ioctl_us = 0;
            for (long done = 0; done < count;) {
                const long block = std::min(kBlock, count - done);
                auto start = std::chrono::steady_clock::now();
                for (long k = 0; k < block; ++k) {
                    if (ioctl(fd, kGetLeds, &mask) != 0)
                        ++failures;
                }
                ioctl_us += us_since(start);
                for (Trips& way : trips) {
                    if (!way.timed)
                        continue;
                    start = std::chrono::steady_clock::now();
                    way.failures += pipe_round_trips(way.echo, block);
                    way.us += us_since(start);
                }
                done += block;
            }
            close(fd);
            const double each = ioctl_us / static_cast<double>(count);
            std::printf("time count=%ld failures=%d microseconds_each=%.1f\n", count, failures,
                        each);
            for (Trips& way : trips) {
                if (way.timed)
                    close_pipe_echo(way.echo);
            }
            for (Trips& way : trips) {
                if (way.timed)
                    waitpid(way.echo.child, nullptr, 0);
            }
            std::string ratios = "ratio";
            for (Trips& way : trips) {
                if (!way.timed) {
                    std::printf("%s: one CPU only\n", way.name);
                    continue;
                }
                const double way_each = way.us / static_cast<double>(count);
                std::printf("%s count=%ld failures=%d microseconds_each=%.1f\n", way.name, count,
                            way.failures, way_each);
                std::string key = std::string(way.name).replace(0, 4, "ioctl_over_pipe_round_trip");
                for (char& c : key)
                    c = c == '-' ? '_' : c;
                char ratio[32];
                std::snprintf(ratio, sizeof ratio, "=%.2f", each / way_each);
                ratios += " " + key + ratio;
            }
            std::printf("%s\n", ratios.c_str());
            std::fflush(stdout);
        } else {
            std::printf("unknown step %s\n", step.c_str());
            return 2;
        }
    }
    return 0;
}
