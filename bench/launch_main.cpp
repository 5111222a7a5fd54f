// bench-launch FD [--preload] [--emulate EMULATOR SYSROOT LIBRARY] PROGRAM [ARG...]:
// runs inside the sandbox. A child installs the device filter, hands the
// filter's listener to the bench over the socket FD and execs the program
// (where seccomp cannot be used, or with --preload, it says so and execs the
// program with the preload library). With --emulate the program is for
// another processor: the child execs EMULATOR (qemu-user) with the target's
// library root SYSROOT and the preload library LIBRARY built for the target,
// since qemu answers the device requests itself and a filter never sees them.
// The launcher waits for it, then writes the program's status (with how many
// processes it started, how long it ran and its CPU time) and the processes still running
// in the sandbox to the run's state folder, and exits as the program did.

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "launch_message.h"
#include "seccomp_filter.h"
#include "state_files.h"

namespace {

constexpr const char* kLastPidFile = "/proc/sys/kernel/ns_last_pid";

std::string state_path(const char* name) {
    return std::string(bench::kStateDirInSandbox) + "/" + name;
}

void send_to_bench(int socket_fd, const std::string& text, int fd_to_pass) {
    struct iovec part = {const_cast<char*>(text.data()), text.size()};
    struct msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd_to_pass >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        struct cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd_to_pass, sizeof(int));
    }
    if (sendmsg(socket_fd, &message, MSG_NOSIGNAL) < 0)
        std::fprintf(stderr, "bench-launch: sendmsg: %s\n", std::strerror(errno));
}

// An emulated program's emulator and what it is given.
struct Emulation {
    const char* emulator = nullptr;  // nullptr: the program runs directly
    const char* sysroot = nullptr;
    const char* library = nullptr;
};

// Execs the program under the emulator: its loader and libraries from the
// sysroot, and the preload library (when there is one) in its environment only,
// so that the machine's programs it starts never see a library of another
// processor.
[[noreturn]] void exec_emulated(const Emulation& emulation, bool with_library,
                                char** program_argv) {
    std::string preload = std::string("LD_PRELOAD=") + emulation.library;
    std::vector<char*> argv = {const_cast<char*>(emulation.emulator), const_cast<char*>("-L"),
                               const_cast<char*>(emulation.sysroot)};
    if (with_library)
        argv.insert(argv.end(), {const_cast<char*>("-E"), preload.data()});
    for (char** word = program_argv; *word; ++word)
        argv.push_back(*word);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::fprintf(stderr, "bench-launch: execv %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
}

[[noreturn]] void run_emulated(int socket_fd, const Emulation& emulation, char** program_argv) {
    const char* name = std::strrchr(emulation.emulator, '/');
    std::string why = std::string("the program runs under ") +
                      (name ? name + 1 : emulation.emulator) +
                      ", which answers the device requests itself";
    bool with_library = access(emulation.library, R_OK) == 0;
    if (with_library)
        send_to_bench(socket_fd, std::string(bench::kPreloadMessage) + why, -1);
    else
        send_to_bench(socket_fd,
                      std::string(bench::kUnavailableMessage) + why + ", and " + emulation.library +
                          " is missing",
                      -1);
    syscall(SYS_close_range, 3U, ~0U, 0U);
    exec_emulated(emulation, with_library, program_argv);
}

[[noreturn]] void run_program(int socket_fd, bool force_preload, const Emulation& emulation,
                              char** program_argv) {
    if (emulation.emulator)
        run_emulated(socket_fd, emulation, program_argv);
    const char* failed_call = "";
    int listener = -1;
    std::string why = "asked for (--preload)";
    if (!force_preload) {
        listener = bench::install_device_filter(&failed_call);
        if (listener < 0)
            why = std::string(failed_call) + ": " + std::strerror(-listener);
    }
    if (listener >= 0) {
        send_to_bench(socket_fd, bench::kListenerMessage, listener);
        close(listener);  // only the bench may hold it: if the bench dies, ioctls fail
    } else if (access(bench::kPreloadLibrary, R_OK) == 0) {
        setenv("LD_PRELOAD", bench::kPreloadLibrary, 1);
        send_to_bench(socket_fd, std::string(bench::kPreloadMessage) + why, -1);
    } else {
        send_to_bench(socket_fd, std::string(bench::kUnavailableMessage) + why, -1);
    }
    // The program gets its standard descriptors and nothing of the bench's.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execv(program_argv[0], program_argv);
    std::fprintf(stderr, "bench-launch: execv %s: %s\n", program_argv[0], std::strerror(errno));
    _exit(127);
}

// Processes of the sandbox other than its init and this launcher, zombies
// left out.
nlohmann::json processes_left() {
    nlohmann::json list = nlohmann::json::array();
    DIR* proc = opendir("/proc");
    if (!proc)
        return list;
    while (struct dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 1 || pid == getpid())
            continue;
        std::string base = "/proc/" + std::string(entry->d_name);
        std::string stat = bench::read_file_or(base + "/stat", "");
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos || close_paren + 2 >= stat.size() ||
            stat[close_paren + 2] == 'Z')
            continue;
        // Empty while the process is between fork and exec: ask again, then
        // fall back to its command name.
        std::string cmdline;
        for (int attempt = 0; attempt < 20 && cmdline.empty(); ++attempt) {
            if (attempt > 0)
                usleep(10000);
            cmdline = bench::read_file_or(base + "/cmdline", "");
        }
        if (cmdline.empty()) {
            std::string comm = bench::read_file_or(base + "/comm", "");
            cmdline = "[" + comm.substr(0, comm.find('\n')) + "]";
        }
        while (!cmdline.empty() && cmdline.back() == '\0')
            cmdline.pop_back();
        for (char& c : cmdline) {
            if (c == '\0')
                c = ' ';
        }
        list.push_back({{"pid", pid}, {"cmdline", cmdline}});
    }
    closedir(proc);
    return list;
}

// The last process id the kernel gave out in this pid namespace (the sandbox
// has its own), or -1 when it cannot be read.
long last_pid_given_out() {
    std::string text = bench::read_file_or(kLastPidFile, "");
    char* end = nullptr;
    long pid = std::strtol(text.c_str(), &end, 10);
    return end != text.c_str() ? pid : -1;
}

// Pids given out from before to after: every process and every thread
// started in the sandbox meanwhile. Null when a reading failed or the
// numbers wrapped round.
nlohmann::json pids_given_out(long before, long after) {
    if (before < 0 || after < before)
        return nullptr;
    return after - before;
}

double monotonic_seconds() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double cpu_seconds(const struct rusage& usage) {
    auto seconds = [](const struct timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void write_json(const char* name, const nlohmann::json& value) {
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    int error = bench::write_file_atomically(state_path(name), text);
    if (error)
        std::fprintf(stderr, "bench-launch: write %s: %s\n", name, std::strerror(error));
}

// The program's exit status as the launcher's own (128 + N for signal N).
int exit_code_of(int wait_status) {
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return 0;
}

// Writes the processes still running and the program's end to the state
// folder: its status, the pids given out while it ran, its time and CPU time.
void write_program_end(int wait_status, const struct rusage& usage, long last_pid_before,
                       long last_pid_after, double ran_for) {
    write_json(bench::kProcessesLeftFile, processes_left());
    nlohmann::json status = {{"exit_status", nullptr},
                             {"signal", nullptr},
                             {"processes_started", pids_given_out(last_pid_before, last_pid_after)},
                             {"program_seconds", ran_for},
                             {"program_cpu_seconds", cpu_seconds(usage)}};
    if (WIFEXITED(wait_status))
        status["exit_status"] = WEXITSTATUS(wait_status);
    else if (WIFSIGNALED(wait_status))
        status["signal"] = WTERMSIG(wait_status);
    write_json(bench::kProgramStatusFile, status);
}

}  // namespace

int main(int argc, char** argv) {
    int program_at = 2;
    bool force_preload = argc > program_at && std::strcmp(argv[program_at], "--preload") == 0;
    if (force_preload)
        ++program_at;
    Emulation emulation;
    if (argc > program_at + 3 && std::strcmp(argv[program_at], "--emulate") == 0) {
        emulation = {argv[program_at + 1], argv[program_at + 2], argv[program_at + 3]};
        program_at += 4;
    }
    char* end = nullptr;
    long socket_fd = argc > 1 ? std::strtol(argv[1], &end, 10) : -1;
    if (argc <= program_at || end == argv[1] || *end != '\0' || socket_fd < 0 ||
        socket_fd > INT_MAX) {
        std::fprintf(stderr,
                     "usage: bench-launch FD [--preload] [--emulate EMULATOR SYSROOT LIBRARY] "
                     "PROGRAM [ARG...]\n");
        return 127;
    }
    long last_pid_before = last_pid_given_out();
    double started_at = monotonic_seconds();
    pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "bench-launch: fork: %s\n", std::strerror(errno));
        return 127;
    }
    if (child == 0)
        run_program(static_cast<int>(socket_fd), force_preload, emulation, argv + program_at);
    close(static_cast<int>(socket_fd));

    int wait_status = 0;
    struct rusage usage {};  // the program's and its waited-for children's
    while (wait4(child, &wait_status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "bench-launch: wait4: %s\n", std::strerror(errno));
            return 127;
        }
    }
    double ran_for = monotonic_seconds() - started_at;
    long last_pid_after = last_pid_given_out();
    try {
        write_program_end(wait_status, usage, last_pid_before, last_pid_after, ran_for);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-launch: writing the program's end: %s\n", error.what());
    }
    return exit_code_of(wait_status);
}
