/*
 * Starts a child with fork and execve and learns, before returning, whether the exec worked. The
 * parent resolves the program, builds the argument and environment arrays and opens the namespace
 * file first; the child then sets up signals, process group, mounts, network namespace and
 * descriptors, in that order, and execs. A close-on-exec pipe links the two. A failing child
 * writes the call's name and errno to it, which the parent turns into an exception; a successful
 * exec closes it, and the parent reads end of file.
 */
#include "netns/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "posix/process.h"
#include "posix/unique_fd.h"

namespace netns {
namespace {

// What a failing child reports back: the call that failed and its errno.
struct ChildFailure {
    char call[64];
    int error;
};

// Call it straight after the failing call, since errno is read here. _exit skips the exit handlers
// and stdio buffers inherited from the parent, which must not run or be flushed a second time.
[[noreturn]] void child_fails(int report_fd, const char* call) {
    ChildFailure failure{};
    std::strncpy(failure.call, call, sizeof failure.call - 1);
    failure.error = errno;
    ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
}

}  // namespace

std::string find_on_path(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0 ? program : "";
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry, as in "/bin::/sbin", means the current directory.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        struct stat info {};
        // Directories can pass the X_OK test too, hence the regular-file check.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

pid_t spawn(const SpawnRequest& request) {
    if (request.argv.empty())
        throw std::runtime_error("spawn: empty command");
    std::string program = find_on_path(request.argv[0]);
    if (program.empty()) {
        bool is_path = request.argv[0].find('/') != std::string::npos;
        throw std::runtime_error(request.argv[0] +
                                 (is_path ? ": not an executable file" : ": not found on PATH"));
    }
    // Everything the child needs is made before fork: the child only makes
    // system calls.
    std::vector<char*> argv = os::exec_args(request.argv);
    std::vector<char*> env = os::exec_args(request.env);
    // An empty env means inherit, so a request cannot ask for an empty environment.
    char** envp = request.env.empty() ? environ : env.data();
    std::string netns_path = request.netns.empty() ? "" : "/run/netns/" + request.netns;
    std::string overlay_options = "lowerdir=" + request.overlay_lower;
    os::UniqueFd netns_fd;
    if (!netns_path.empty()) {
        netns_fd.reset(::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!netns_fd.valid())
            throw std::runtime_error("open " + netns_path + ": " + std::strerror(errno));
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    os::UniqueFd report_read(report[0]);
    os::UniqueFd report_write(report[1]);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        int out = report_write.fd;
        sigset_t none;
        sigemptyset(&none);
        // The signal mask and ignored signals survive exec, so both are reset. signal() merely
        // fails for SIGKILL and SIGSTOP, which cannot be changed.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        setpgid(0, 0);
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            child_fails(out, "prctl(PR_SET_PDEATHSIG)");
        if (!request.overlay_target.empty()) {
            if (unshare(CLONE_NEWNS) != 0)
                child_fails(out, "unshare(CLONE_NEWNS)");
            // If / is shared, the overlay mount would otherwise propagate back to the caller's
            // namespace.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                child_fails(out, "mount(/, MS_REC|MS_PRIVATE)");
            if (mount("overlay", request.overlay_target.c_str(), "overlay", MS_RDONLY,
                      overlay_options.c_str()) != 0)
                child_fails(out, "mount(overlay)");
        }
        if (netns_fd.valid() && setns(netns_fd.fd, CLONE_NEWNET) != 0)
            child_fails(out, "setns(CLONE_NEWNET)");
        // Move every source out of the way first, so no target overwrites a
        // source still to be placed.
        std::vector<std::pair<int, int>> moved;
        bool stdin_mapped = false;
        for (const auto& [from, to] : request.fds) {
            // Takes the lowest free number from 100 up, so targets are expected to stay below
            // that. For the swap (5,1), (1,5) the copies may be 100 and 101; placing 5 on 1
            // directly would have lost the old 1.
            int high = fcntl(from, F_DUPFD_CLOEXEC, 100);
            if (high < 0)
                child_fails(out, "fcntl(F_DUPFD_CLOEXEC)");
            moved.emplace_back(high, to);
            stdin_mapped = stdin_mapped || to == 0;
        }
        // Done after the copying, so a caller's descriptor 0 mapped to another number is already
        // saved.
        if (!stdin_mapped) {
            int null_fd = ::open("/dev/null", O_RDONLY);
            if (null_fd < 0 || dup2(null_fd, 0) < 0)
                child_fails(out, "open /dev/null");
        }
        for (const auto& [from, to] : moved) {
            // dup2 clears close-on-exec on the target, so the target survives the exec while the
            // high copy is closed by it.
            if (dup2(from, to) < 0)
                child_fails(out, "dup2");
        }
        execve(program.c_str(), argv.data(), envp);
        child_fails(out, "execve");
    }
    // The parent must drop its own write end, or the read below would never see end of file.
    report_write.reset();
    ChildFailure failure{};
    ssize_t n;
    do {
        n = ::read(report_read.fd, &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    // A full record means setup or exec failed; the child is reaped here because the caller never
    // gets its pid.
    if (n == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        waitpid(pid, &status, 0);
        throw std::runtime_error(request.argv[0] + ": " + failure.call + ": " +
                                 std::strerror(failure.error));
    }
    return pid;
}

}  // namespace netns
