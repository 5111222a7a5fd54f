/*
 * Runs the real cp as a child process and, only when it exits with 0, edits the finished
 * destination in place to produce the scenario's fault. The helpers that edit the copy return
 * failures as text, which goes into both the outcome's details and its err. cp's status is left as
 * it was, so a fault that could not be applied still returns 0.
 */
#include "flash_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix/unique_fd.h"

namespace bench {
namespace {

constexpr long long kBlockSize = 1024;

std::string last_name(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// The pointers in args borrow argv's strings, which outlive the execv. The child inherits stderr,
// so cp's own messages go there directly; err gains only fork and waitpid failures.
int run_system_cp(const std::string& cp, const std::vector<std::string>& argv, std::string& err) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) {
        err += std::string("cp: fork: ") + std::strerror(errno) + "\n";
        return 1;
    }
    if (child == 0) {
        execv(cp.c_str(), args.data());
        std::string text = "cp: execv " + cp + ": " + std::strerror(errno) + "\n";
        ssize_t ignored = write(2, text.data(), text.size());
        (void)ignored;
        // _exit skips the atexit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            err += std::string("cp: waitpid: ") + std::strerror(errno) + "\n";
            return 1;
        }
    }
    // A cp killed by a signal is reported as a shell would: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Inverts one byte of the copy; an empty text or what failed.
std::string damage_byte(const std::string& path, long long offset) {
    os::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid())
        return "open " + path + ": " + std::strerror(errno);
    unsigned char byte = 0;
    ssize_t n = ::pread(fd.fd, &byte, 1, offset);
    // Reading first also keeps pwrite from extending the file: at or past its end pread returns 0
    // without setting errno, hence the separate text.
    if (n != 1)
        return "pread " + path + " at " + std::to_string(offset) + ": " +
               (n < 0 ? std::strerror(errno) : "the copy is shorter");
    byte = static_cast<unsigned char>(byte ^ 0xFF);
    if (::pwrite(fd.fd, &byte, 1, offset) != 1)
        return "pwrite " + path + ": " + std::strerror(errno);
    return "";
}

// Cuts the copy's last byte; its new size, or -1 with why set.
long long shorten(const std::string& path, std::string& why) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        why = "stat " + path + ": " + std::strerror(errno);
        return -1;
    }
    // Without this check the new length would be -1, which truncate rejects with a less telling
    // error.
    if (info.st_size == 0) {
        why = "truncate " + path + ": the copy is empty";
        return -1;
    }
    if (::truncate(path.c_str(), info.st_size - 1) != 0) {
        why = "truncate " + path + ": " + std::strerror(errno);
        return -1;
    }
    return static_cast<long long>(info.st_size - 1);
}

}  // namespace

long long damaged_byte_offset(const FlashDamage& damage) {
    // Blocks count from 0, so block 3 gives 3 * 1024 + 512 = 3584.
    return damage.block * kBlockSize + kBlockSize / 2;
}

ToolOutcome run_flash_copy(const Scenario& scenario, const std::vector<std::string>& argv,
                           const ToolPaths& paths) {
    ToolOutcome outcome;
    outcome.status = run_system_cp(paths.system_cp, argv, outcome.err);
    if (outcome.status != 0 || argv.size() < 3)
        return outcome;
    const std::string& destination = argv.back();
    const std::string name = last_name(destination);
    // The whole name is compared, so a fault for copy 5 leaves file15 alone.
    if (scenario.flash_damage && name == "file" + std::to_string(scenario.flash_damage->copy)) {
        long long offset = damaged_byte_offset(*scenario.flash_damage);
        std::string why = damage_byte(destination, offset);
        if (why.empty()) {
            outcome.details["damaged_offset"] = offset;
        } else {
            outcome.details["fault_failed"] = why;
            outcome.err += "cp: " + why + "\n";
        }
    }
    // Checked independently of the damage, so one copy can get both faults; the damage is applied
    // first, at full length.
    if (scenario.flash_short && name == "file" + std::to_string(*scenario.flash_short)) {
        std::string why;
        long long size = shorten(destination, why);
        if (size >= 0) {
            outcome.details["shortened_to"] = size;
        } else {
            outcome.details["fault_failed"] = why;
            outcome.err += "cp: " + why + "\n";
        }
    }
    return outcome;
}

}  // namespace bench
