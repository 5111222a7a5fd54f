// probe-ioctl: issues the appliance's device requests with real ioctl calls
// from inside the sandbox and prints one line per step:
//   get | set MASK | button [SECONDS] | buttons N | leave-button | wrong-node |
//   bad-fd | time N
// "leave-button" forks a child that waits for the button and does not wait
// for it, as the appliance's reset test leaves its watcher.
// "button SECONDS" gives up through SIGALRM (no SA_RESTART) after SECONDS.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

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
        } else if (step == "bad-fd") {
            uint32_t mask = 0;
            int rc = ioctl(987, kGetLeds, &mask);
            print(step, rc, errno);
        } else if (step == "time") {
            long count = next_number();
            int fd = open_or_die("/dev/wtchdg", O_RDWR);
            uint32_t mask = 0;
            auto start = std::chrono::steady_clock::now();
            int failures = 0;
            for (long k = 0; k < count; ++k) {
                if (ioctl(fd, kGetLeds, &mask) != 0)
                    ++failures;
            }
            auto spent = std::chrono::steady_clock::now() - start;
            double each = std::chrono::duration<double, std::micro>(spent).count() /
                          static_cast<double>(count);
            std::printf("time count=%ld failures=%d microseconds_each=%.1f\n", count, failures,
                        each);
            close(fd);
        } else {
            std::printf("unknown step %s\n", step.c_str());
            return 2;
        }
    }
    return 0;
}
